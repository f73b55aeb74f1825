// xxHash, compiled into each build variant with that variant's vector width, and the Digest128
// form in which every content digest reaches JavaScript.
#pragma once

#define XXH_INLINE_ALL
#include <xxhash.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include <tmmintrin.h>

namespace quillfen {

inline constexpr size_t kDigestBytes = 16;

// A digest's two halves arrive in registers; the compiler would otherwise spill them and reload
// them as one 16-byte vector, which stalls on store forwarding (about a third of a 32-byte
// digest's time). The empty asm keeps a half in its register.
inline uint64_t keptInRegister(uint64_t value) {
  asm("" : "+r"(value));
  return value;
}

// Digest128: xxHash's canonical form, the high 64 bits then the low 64 bits, each big-endian.
// Written with unaligned stores; no byte outside the 16 is touched. Two byte swaps (the module is
// built for little-endian x86-64 only) in place of XXH128_canonicalFromHash, which the compiler
// leaves out of line.
inline void storeDigest128(uint8_t* out, XXH128_hash_t hash) {
  static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__);
  const uint64_t high = __builtin_bswap64(keptInRegister(hash.high64));
  const uint64_t low = __builtin_bswap64(keptInRegister(hash.low64));
  std::memcpy(out, &high, sizeof high);
  std::memcpy(out + sizeof high, &low, sizeof low);
}

inline constexpr size_t kDigestHexChars = 2 * kDigestBytes;

// The digest as xxhsum prints it: Digest128's bytes in order as 32 lowercase hexadecimal digits
// (no NUL is written). Each nibble indexes a 16-byte table of digits with one byte shuffle
// (SSSE3, part of every variant's baseline), so the 32 digits cost a handful of instructions.
inline void formatDigestHex(XXH128_hash_t hash, char* out) {
  const __m128i bytes =
      _mm_set_epi64x(static_cast<int64_t>(__builtin_bswap64(keptInRegister(hash.low64))),
                     static_cast<int64_t>(__builtin_bswap64(keptInRegister(hash.high64))));
  const __m128i nibbleMask = _mm_set1_epi8(0x0f);
  const __m128i digits =
      _mm_setr_epi8('0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b', 'c', 'd', 'e', 'f');
  const __m128i high =
      _mm_shuffle_epi8(digits, _mm_and_si128(_mm_srli_epi16(bytes, 4), nibbleMask));
  const __m128i low = _mm_shuffle_epi8(digits, _mm_and_si128(bytes, nibbleMask));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi8(high, low));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), _mm_unpackhi_epi8(high, low));
}

// One-shot XXH3-128 (default secret, seed 0) of `length` bytes, stored as Digest128.
inline void digestBytes(const void* data, size_t length, uint8_t* out) {
  storeDigest128(out, XXH3_128bits(data, length));
}

}  // namespace quillfen
