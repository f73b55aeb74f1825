// xxHash, compiled into each build variant with that variant's vector width, and the Digest128
// form in which every content digest reaches JavaScript.
#pragma once

#define XXH_INLINE_ALL
#include <xxhash.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace quillfen {

inline constexpr size_t kDigestBytes = 16;

// Digest128: xxHash's canonical form, the high 64 bits then the low 64 bits, each big-endian.
// Written with an unaligned store; no byte outside the 16 is touched. Two byte swaps (the module is
// built for little-endian x86-64 only) in place of XXH128_canonicalFromHash, which the compiler
// leaves out of line.
inline void storeDigest128(uint8_t* out, XXH128_hash_t hash) {
  static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__);
  const uint64_t words[2] = {__builtin_bswap64(hash.high64), __builtin_bswap64(hash.low64)};
  std::memcpy(out, words, kDigestBytes);
}

inline constexpr size_t kDigestHexChars = 2 * kDigestBytes;

// The digest as xxhsum prints it: Digest128's bytes in order as 32 lowercase hexadecimal digits
// (no NUL is written).
inline void formatDigestHex(XXH128_hash_t hash, char* out) {
  constexpr char kDigits[] = "0123456789abcdef";
  const uint64_t words[2] = {hash.high64, hash.low64};
  for (int word = 0; word < 2; ++word) {
    for (int nibble = 0; nibble < 16; ++nibble)
      out[16 * word + nibble] = kDigits[(words[word] >> (60 - 4 * nibble)) & 0xf];
  }
}

// One-shot XXH3-128 (default secret, seed 0) of `length` bytes, stored as Digest128.
inline void digestBytes(const void* data, size_t length, uint8_t* out) {
  storeDigest128(out, XXH3_128bits(data, length));
}

}  // namespace quillfen
