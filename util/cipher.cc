// The sector cipher: AES (Nettle) in CBC mode, restarted from the fixed
// vector on every call, so each sector enciphers on its own.

#include <nettle/aes.h>
#include <nettle/cbc.h>
#include <string.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "util/cipher_format.h"
#include "util/vesk_util.h"

// Owned by its CipherHandle; zero means "not keyed".
struct CipherContext {
  // Only the first 16, 24 or 32 bytes feed the AES schedule. When the length is given in bits
  // (128, 192 or 256), more bytes are copied here, but the schedule still reads only that prefix.
  uint8_t key[kCipherKeyFieldSize];  // the caller's key bytes, the rest zero
  // Set from kSectorCipherIv in VeskInitCrypto. Calls never change it: each call copies it into a
  // local chain.
  uint8_t iv[kSectorCipherIvSize];
  // 128, 192 or 256; 0 when the key length selects no AES schedule, and the
  // block step then leaves each block as it is.
  uint32_t key_bits;
  // Only the member that matches key_bits holds a schedule. All members start at the same address,
  // so a pointer to the union can be passed to any of the adapters.
  union Schedule {
    aes128_ctx aes128;
    aes192_ctx aes192;
    aes256_ctx aes256;
  };
  Schedule encrypt;
  Schedule decrypt;
};

namespace {

// Takes either a byte count or a bit count. For example, 24 and 192 both give 192, while 20 or 100
// give 0.
uint32_t KeyBitsForLength(uint32_t length) {
  switch (length) {
    case 16:
    case 128:
      return 128;
    case 24:
    case 192:
      return 192;
    case 32:
    case 256:
      return 256;
    default:
      return 0;
  }
}

// Stands in for the block cipher when key_bits is 0. CBC then reduces to XOR chaining: each output
// block is the input block XOR the previous output block, and the first block is XORed with the
// vector.
void IdentityBlocks(const void*, size_t length, uint8_t* dst, const uint8_t* src) {
  if (dst != src) std::memmove(dst, src, length);
}
// These adapters fit the Nettle typed decrypt calls to the generic nettle_cipher_func signature
// that cbc_decrypt takes.
void Aes128Decrypt(const void* ctx, size_t length, uint8_t* dst, const uint8_t* src) {
  aes128_decrypt(static_cast<const aes128_ctx*>(ctx), length, dst, src);
}
void Aes192Decrypt(const void* ctx, size_t length, uint8_t* dst, const uint8_t* src) {
  aes192_decrypt(static_cast<const aes192_ctx*>(ctx), length, dst, src);
}
void Aes256Decrypt(const void* ctx, size_t length, uint8_t* dst, const uint8_t* src) {
  aes256_decrypt(static_cast<const aes256_ctx*>(ctx), length, dst, src);
}

// The checks both directions share. True when the buffer is to be processed;
// else *result holds the answer.
bool ShouldProcess(const uint8_t* buffer, size_t length, const CipherHandle* handle,
                   ResultCode* result) {
  *result = kVeskOk;
  // A missing handle or context is an error, because there is nothing to cipher with.
  if (handle == nullptr || handle->context == nullptr) {
    *result = kVeskError;
    return false;
  }
  // A disabled handle, a zero length, or a length that is not a multiple of 16 returns kVeskOk and
  // leaves the buffer untouched. For example, a 520-byte buffer passes through as it is.
  if (handle->disabled != 0 || length % AES_BLOCK_SIZE != 0 || length == 0) return false;
  // The buffer is checked after the length, so a null buffer with length 0 still returns kVeskOk.
  if (buffer == nullptr) {
    *result = kVeskError;
    return false;
  }
  return true;
}

}  // namespace

extern "C" {

VESK_UTIL_API CipherHandle* VeskAllocCryptoCtx(void) {
  // calloc zeroes the handle, so disabled starts at 0. The context also starts zeroed, so key_bits
  // is 0 until VeskInitCrypto runs.
  auto* handle = static_cast<CipherHandle*>(std::calloc(1, sizeof(CipherHandle)));
  if (handle == nullptr) return nullptr;
  handle->context = static_cast<CipherContext*>(std::calloc(1, sizeof(CipherContext)));
  // If the second allocation fails, the handle is released too, so the caller never receives a
  // half-built handle.
  if (handle->context == nullptr) {
    std::free(handle);
    return nullptr;
  }
  return handle;
}

VESK_UTIL_API void VeskFreeCryptoCtx(CipherHandle* handle) {
  if (handle == nullptr) return;
  if (handle->context != nullptr) {
    // The key and schedules are wiped before the memory is returned to the allocator.
    explicit_bzero(handle->context, sizeof(CipherContext));
    std::free(handle->context);
  }
  std::free(handle);
}

[[nodiscard]] VESK_UTIL_API ResultCode VeskInitCrypto(const uint8_t* key, uint32_t length,
                                                      CipherHandle* handle) {
  if (handle == nullptr || handle->context == nullptr) return kVeskError;
  CipherContext* context = handle->context;
  // Zeroing first clears any earlier key and schedule, so calling this again on a keyed handle
  // rekeys it from scratch.
  explicit_bzero(context, sizeof *context);
  if (key != nullptr) {
    // Copies at most 256 bytes. For example, a 4096-byte key keeps its first 256 bytes, and
    // because 4096 selects no schedule, key_bits becomes 0.
    std::memcpy(context->key, key, std::min<size_t>(length, sizeof context->key));
  }
  std::memcpy(context->iv, kSectorCipherIv, sizeof context->iv);
  context->key_bits = key != nullptr ? KeyBitsForLength(length) : 0;
  // There is no default case: when key_bits is 0, both schedules stay zero. The call still returns
  // kVeskOk, so an unsupported length is not reported.
  switch (context->key_bits) {
    case 128:
      aes128_set_encrypt_key(&context->encrypt.aes128, context->key);
      aes128_invert_key(&context->decrypt.aes128, &context->encrypt.aes128);
      break;
    case 192:
      aes192_set_encrypt_key(&context->encrypt.aes192, context->key);
      aes192_invert_key(&context->decrypt.aes192, &context->encrypt.aes192);
      break;
    case 256:
      aes256_set_encrypt_key(&context->encrypt.aes256, context->key);
      aes256_invert_key(&context->decrypt.aes256, &context->encrypt.aes256);
      break;
  }
  return kVeskOk;
}

// Wipes the context but keeps the allocation. key_bits drops to 0, so the handle only chains with
// a zero vector until VeskInitCrypto keys it again.
VESK_UTIL_API void VeskFreeCrypto(CipherHandle* handle) {
  if (handle == nullptr || handle->context == nullptr) return;
  explicit_bzero(handle->context, sizeof(CipherContext));
}

[[nodiscard]] VESK_UTIL_API ResultCode VeskEncryptDataBlk(uint8_t* buffer, size_t length,
                                                          CipherHandle* handle) {
  ResultCode result;
  if (!ShouldProcess(buffer, length, handle, &result)) return result;
  const CipherContext* context = handle->context;
  uint8_t chain[AES_BLOCK_SIZE];  // Nettle advances the vector it is given
  // Starting each call from the stored vector makes sectors independent. Encrypting the same
  // sector twice gives the same ciphertext.
  std::memcpy(chain, context->iv, sizeof chain);
  switch (context->key_bits) {
    case 128:
      cbc_aes128_encrypt(&context->encrypt.aes128, chain, length, buffer, buffer);
      break;
    case 192:
      cbc_aes192_encrypt(&context->encrypt.aes192, chain, length, buffer, buffer);
      break;
    case 256:
      cbc_aes256_encrypt(&context->encrypt.aes256, chain, length, buffer, buffer);
      break;
    default:
      // When key_bits is 0 the context is never read, so a null pointer is passed as the schedule.
      cbc_encrypt(nullptr, IdentityBlocks, AES_BLOCK_SIZE, chain, length, buffer, buffer);
      break;
  }
  return kVeskOk;
}

[[nodiscard]] VESK_UTIL_API ResultCode VeskDecryptDataBlk(uint8_t* buffer, size_t length,
                                                          CipherHandle* handle) {
  ResultCode result;
  if (!ShouldProcess(buffer, length, handle, &result)) return result;
  const CipherContext* context = handle->context;
  uint8_t chain[AES_BLOCK_SIZE];
  std::memcpy(chain, context->iv, sizeof chain);
  // This is the union's address. Each adapter casts it to the AES member that key_bits chose.
  const void* schedule = &context->decrypt;
  nettle_cipher_func* decrypt = IdentityBlocks;
  switch (context->key_bits) {
    case 128:
      decrypt = Aes128Decrypt;
      break;
    case 192:
      decrypt = Aes192Decrypt;
      break;
    case 256:
      decrypt = Aes256Decrypt;
      break;
  }
  // Decrypts in place, using the same fresh chain as encryption, so a buffer enciphered by one
  // call deciphers in one call of the same length.
  cbc_decrypt(schedule, decrypt, AES_BLOCK_SIZE, chain, length, buffer, buffer);
  return kVeskOk;
}

// Enciphers and deciphers 1 MiB with a handle that holds only the vector and
// checks that the data comes back. 1 when it does.
VESK_UTIL_API int VeskTestAES(void) {
  // 1 << 20 is a multiple of 16, so ShouldProcess accepts the buffer.
  constexpr size_t kSize = 1 << 20;
  std::unique_ptr<CipherHandle, decltype(&VeskFreeCryptoCtx)> handle(VeskAllocCryptoCtx(),
                                                                     VeskFreeCryptoCtx);
  std::unique_ptr<uint8_t[]> data(new (std::nothrow) uint8_t[kSize]);
  std::unique_ptr<uint8_t[]> copy(new (std::nothrow) uint8_t[kSize]);
  if (!handle || !data || !copy) return 0;
  // With a null key, key_bits is 0, so this exercises the XOR-chaining path and not AES.
  if (VeskInitCrypto(nullptr, 0, handle.get()) != kVeskOk) return 0;
  // The pattern is i * 131 + (i >> 9), truncated to a byte.
  for (size_t i = 0; i < kSize; ++i) data[i] = static_cast<uint8_t>(i * 131 + (i >> 9));
  std::memcpy(copy.get(), data.get(), kSize);
  if (VeskEncryptDataBlk(data.get(), kSize, handle.get()) != kVeskOk) return 0;
  // Requiring a change makes the test fail if the buffer was passed through untouched.
  bool changed = std::memcmp(copy.get(), data.get(), kSize) != 0;
  if (VeskDecryptDataBlk(data.get(), kSize, handle.get()) != kVeskOk) return 0;
  return changed && std::memcmp(copy.get(), data.get(), kSize) == 0 ? 1 : 0;
}

}  // extern "C"
