#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "util/cipher_format.h"
#include "util/vesk_util.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes FromHex(const std::string& hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

Bytes Xor(Bytes a, const uint8_t* b) {
  for (size_t i = 0; i < a.size(); ++i) a[i] ^= b[i];
  return a;
}

const uint8_t* OurIv() { return reinterpret_cast<const uint8_t*>(kSectorCipherIv); }

struct HandleDeleter {
  void operator()(CipherHandle* handle) const { VeskFreeCryptoCtx(handle); }
};
using Handle = std::unique_ptr<CipherHandle, HandleDeleter>;

Handle Keyed(const Bytes& key) {
  Handle handle(VeskAllocCryptoCtx());
  EXPECT_NE(handle, nullptr);
  EXPECT_EQ(VeskInitCrypto(key.data(), static_cast<uint32_t>(key.size()), handle.get()), kVeskOk);
  return handle;
}

Bytes Encrypt(CipherHandle* handle, Bytes data) {
  EXPECT_EQ(VeskEncryptDataBlk(data.data(), data.size(), handle), kVeskOk);
  return data;
}

Bytes Decrypt(CipherHandle* handle, Bytes data) {
  EXPECT_EQ(VeskDecryptDataBlk(data.data(), data.size(), handle), kVeskOk);
  return data;
}

// FIPS-197 appendix C: one block per key size. Every call starts its chain
// from our fixed vector, so the first block enciphered is P XOR IV: feeding
// P XOR IV must give the published ciphertext.
TEST(CipherTest, Fips197BlockVectors) {
  const std::string plain = "00112233445566778899aabbccddeeff";
  const struct {
    std::string key;
    std::string cipher;
  } cases[] = {
      {"000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a"},
      {"000102030405060708090a0b0c0d0e0f1011121314151617", "dda97ca4864cdfe06eaf70a0ec0d7191"},
      {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
       "8ea2b7ca516745bfeafc49904b496089"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    Handle handle = Keyed(FromHex(c.key));
    Bytes input = Xor(FromHex(plain), OurIv());
    EXPECT_EQ(Encrypt(handle.get(), input), FromHex(c.cipher));
    EXPECT_EQ(Decrypt(handle.get(), FromHex(c.cipher)), input);
  }
}

// SP 800-38A F.2.1, F.2.3, F.2.5: four chained blocks from the vector
// 000102..0f. Changing only the first plaintext block by (their IV XOR ours)
// makes our chain equal theirs, so the whole published ciphertext must come out.
TEST(CipherTest, Sp80038aCbcVectors) {
  const Bytes their_iv = FromHex("000102030405060708090a0b0c0d0e0f");
  const Bytes plain = FromHex(
      "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
      "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
  const struct {
    std::string key;
    std::string cipher;
  } cases[] = {
      {"2b7e151628aed2a6abf7158809cf4f3c",
       "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
       "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7"},
      {"8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b",
       "4f021db243bc633d7178183a9fa071e8b4d9ada9ad7dedf4e5e738763f69145a"
       "571b242012fb7ae07fa9baac3df102e008b0e27988598881d920a9e64f5615cd"},
      {"603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
       "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
       "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b"},
  };
  Bytes input = plain;
  for (size_t i = 0; i < 16; ++i) input[i] ^= their_iv[i] ^ OurIv()[i];
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    Handle handle = Keyed(FromHex(c.key));
    EXPECT_EQ(Encrypt(handle.get(), input), FromHex(c.cipher));
    EXPECT_EQ(Decrypt(handle.get(), FromHex(c.cipher)), input);
    // The handle's vector is not advanced by a call: the same again.
    EXPECT_EQ(Encrypt(handle.get(), input), FromHex(c.cipher));
  }
}

// A key length given in bits picks the same schedule from the first bytes.
TEST(CipherTest, LengthInBitsSelectsTheSameKeySize) {
  Bytes key(256);
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 7 + 1);
  Bytes sector(512, 0x42);
  for (auto [bytes, bits] : {std::pair{16, 128}, {24, 192}, {32, 256}}) {
    Handle by_bytes = Keyed(Bytes(key.begin(), key.begin() + bytes));
    Handle by_bits = Keyed(Bytes(key.begin(), key.begin() + bits));
    EXPECT_EQ(Encrypt(by_bytes.get(), sector), Encrypt(by_bits.get(), sector));
  }
}

// Sectors encipher on their own: equal sectors give equal ciphertext, and
// every sector deciphers back.
TEST(CipherTest, SectorRoundTrip) {
  Handle handle = Keyed(Bytes(32, 'K'));
  Bytes sector(512);
  for (size_t i = 0; i < sector.size(); ++i) sector[i] = static_cast<uint8_t>(i);
  Bytes two = sector;
  two.insert(two.end(), sector.begin(), sector.end());
  Bytes one = Encrypt(handle.get(), sector);
  EXPECT_NE(one, sector);
  EXPECT_EQ(Decrypt(handle.get(), one), sector);
  Bytes first_half = Encrypt(handle.get(), two);
  first_half.resize(512);
  EXPECT_EQ(first_half, one);
}

TEST(CipherTest, UnsupportedKeyLengthOnlyChainsWithTheVector) {
  Handle handle = Keyed(Bytes(20, 'k'));
  Bytes data(48);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 3);
  Bytes expected = data;
  for (size_t i = 0; i < 16; ++i) expected[i] ^= OurIv()[i];
  for (size_t i = 16; i < expected.size(); ++i) expected[i] ^= expected[i - 16];
  EXPECT_EQ(Encrypt(handle.get(), data), expected);
  EXPECT_EQ(Decrypt(handle.get(), expected), data);
}

// A key field holds 256 bytes; a longer key is cut, never copied past it.
// A key longer than the key field is cut to it, and like every length
// outside 16/24/32 (or 128/192/256) it leaves the schedule zero: it
// enciphers as another such length of the same bytes does, never as AES.
TEST(CipherTest, OversizedKeyIsCut) {
  Bytes key(4096);
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 7 + i / 256);
  Handle oversized = Keyed(key);
  Handle other_length = Keyed(Bytes(key.begin(), key.begin() + 100));
  Handle aes256 = Keyed(Bytes(key.begin(), key.begin() + 32));
  Bytes data(64);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
  const Bytes enciphered = Encrypt(oversized.get(), data);
  EXPECT_EQ(enciphered, Encrypt(other_length.get(), data));
  EXPECT_NE(enciphered, Encrypt(aes256.get(), data));
  EXPECT_EQ(Decrypt(oversized.get(), enciphered), data);
}

TEST(CipherTest, BuffersLeftAlone) {
  Handle handle = Keyed(Bytes(32, 'K'));
  Bytes odd(520, 9);
  EXPECT_EQ(Encrypt(handle.get(), odd), odd);
  EXPECT_EQ(Decrypt(handle.get(), odd), odd);
  handle->disabled = 1;
  Bytes sector(512, 9);
  EXPECT_EQ(Encrypt(handle.get(), sector), sector);
  EXPECT_EQ(Decrypt(handle.get(), sector), sector);
}

TEST(CipherTest, FreeCryptoForgetsTheKey) {
  Handle keyed = Keyed(Bytes(32, 'K'));
  Bytes sector(64, 5);
  Bytes with_key = Encrypt(keyed.get(), sector);
  VeskFreeCrypto(keyed.get());
  EXPECT_NE(Encrypt(keyed.get(), sector), with_key);
  EXPECT_EQ(VeskInitCrypto(Bytes(32, 'K').data(), 32, keyed.get()), kVeskOk);
  EXPECT_EQ(Encrypt(keyed.get(), sector), with_key);
}

TEST(CipherTest, NullHandleIsAnError) {
  Bytes data(16);
  EXPECT_EQ(VeskEncryptDataBlk(data.data(), data.size(), nullptr), kVeskError);
  EXPECT_EQ(VeskInitCrypto(data.data(), 16, nullptr), kVeskError);
  VeskFreeCryptoCtx(nullptr);
}

TEST(CipherTest, SelfTest) { EXPECT_EQ(VeskTestAES(), 1); }

}  // namespace
