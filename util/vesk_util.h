// VeskUtil: the exports of the utility library, all extern "C" with their
// fixed names. Lengths are size_t (32-bit lengths would overflow on large
// buffers); every other contract is as the names' users expect.
#ifndef VESK_UTIL_VESK_UTIL_H_
#define VESK_UTIL_VESK_UTIL_H_

#include <cstddef>
#include <cstdint>

#include "util/result_code.h"
#include "util/rw_lock.h"

#if defined(VESK_UTIL_BUILD)
#define VESK_UTIL_API __attribute__((visibility("default")))
#else
#define VESK_UTIL_API
#endif

// The platform's 16-byte GUID record.
struct Guid {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};
static_assert(sizeof(Guid) == 16);

struct CipherContext;  // key, vector and both AES schedules; owned by the handle

// The sector-cipher handle. The client creates it, sets `disabled`, and
// passes it back to VeskCore, which keys it at open and uses it for every
// sector it reads or writes.
struct CipherHandle {
  CipherContext* context;
  uint32_t reserved1;
  uint64_t key_identity;  // per-inode key the context was last keyed with
  uint32_t disabled;      // non-zero: both cipher calls leave buffers as they are
  uint32_t reserved2;
};

// State of the rolling checksum; a zeroed state starts a new sum.
struct Rollsum {
  uint32_t count;
  uint32_t s1;
  uint32_t s2;
};

extern "C" {

// Status texts: the English text of a code, or "" for a code outside the table.
VESK_UTIL_API const char* VeskResultText(ResultCode code);

// Reader-writer lock, recursive per thread; waiting writers go before new
// readers. Time-outs in ms; 0 tries, 0xFFFFFFFF waits without limit. A
// failed acquisition leaves the thread's holds as they were. A reader that
// asks for write access gets it at once when it is the only reader; else it
// waits, within its time-out, for the other readers to leave, except that
// with a time limit it answers 0 at once while another upgrade is waiting.
inline constexpr uint32_t kVeskInfinite = 0xFFFFFFFF;
VESK_UTIL_API int InitRWLock(RWLock* lock);
VESK_UTIL_API void DeleteRWLock(RWLock* lock);
VESK_UTIL_API int AcquireReaderLock2(RWLock* lock, uint32_t timeout_ms);
VESK_UTIL_API void ReleaseReaderLock2(RWLock* lock);
VESK_UTIL_API int AcquireWriterLock2(RWLock* lock, uint32_t timeout_ms);
VESK_UTIL_API void ReleaseWriterLock2(RWLock* lock);
VESK_UTIL_API void ReleaseAllRWLocks2(RWLock* lock);

// Sector cipher: AES (FIPS-197) in CBC mode restarted from a fixed vector
// (util/cipher_format.h) on every call, in place. Keying keeps at most 256
// key bytes. A null handle answers kVeskError.
VESK_UTIL_API CipherHandle* VeskAllocCryptoCtx(void);
VESK_UTIL_API void VeskFreeCryptoCtx(CipherHandle* handle);
[[nodiscard]] VESK_UTIL_API ResultCode VeskInitCrypto(const uint8_t* key, uint32_t length,
                                                      CipherHandle* handle);
VESK_UTIL_API void VeskFreeCrypto(CipherHandle* handle);
[[nodiscard]] VESK_UTIL_API ResultCode VeskEncryptDataBlk(uint8_t* buffer, size_t length,
                                                          CipherHandle* handle);
[[nodiscard]] VESK_UTIL_API ResultCode VeskDecryptDataBlk(uint8_t* buffer, size_t length,
                                                          CipherHandle* handle);
VESK_UTIL_API int VeskTestAES(void);

// Hashes, checksums and digests.
VESK_UTIL_API uint32_t MyFnv32(const void* data, size_t length);
VESK_UTIL_API uint64_t MyFnv64(const void* data, size_t length);
VESK_UTIL_API uint64_t MyFnv64_2(const void* data, size_t length);
VESK_UTIL_API void RollsumUpdate(Rollsum* state, const void* data, size_t length);
VESK_UTIL_API uint32_t WeakHash(const void* data, size_t length);
// type's low byte: 4 = MD4, 5 = MD5; any other leaves `out` untouched.
[[nodiscard]] VESK_UTIL_API ResultCode VeskDigest(uint8_t out[16], const void* data, size_t length,
                                                  uint32_t type);
// Writes 32 lower-case hex digits and a terminator into `out` (34 units).
VESK_UTIL_API void VeskDigestToString(const uint8_t digest[16], char16_t* out);
VESK_UTIL_API void VeskTestDigest(void);

// GUIDs and their upper-case text forms (36 with dashes / 32 without).
[[nodiscard]] VESK_UTIL_API ResultCode VeskCreateGuid(Guid* guid);
VESK_UTIL_API char16_t* VeskGuidToString(const Guid* guid);
VESK_UTIL_API char* VeskGuidToStringA(const Guid* guid);
VESK_UTIL_API void VeskFreeGuidString(void* text);

// Pseudo-random numbers from 15-bit draws.
VESK_UTIL_API void VeskInitRand(void);
VESK_UTIL_API uint32_t VeskRand32(void);
VESK_UTIL_API uint64_t VeskRand64(void);

// zlib one-call compression.
VESK_UTIL_API void* VeskAllocOutBufForCompress(size_t input_size, size_t* output_size);
VESK_UTIL_API void VeskFreeOutBufForCompress(void* buffer);
[[nodiscard]] VESK_UTIL_API ResultCode VeskCompress(const void* source, size_t source_length,
                                                    void* destination, size_t* destination_length);
[[nodiscard]] VESK_UTIL_API ResultCode VeskUncompress(const void* source, size_t source_length,
                                                      void* destination,
                                                      size_t* destination_length);

// Command-line switches "-name[:value]" or "/name[:value]". `name` holds 16
// units and `value` 250, terminators included; a name or value that does not
// fit answers 0 and writes nothing.
VESK_UTIL_API int ProcessParamsW(int argc, char16_t** argv, int index, char16_t* name,
                                 char16_t* value);
VESK_UTIL_API int ProcessParamsA(int argc, char** argv, int index, char* name, char* value);

}  // extern "C"

#endif  // VESK_UTIL_VESK_UTIL_H_
