#include "hash/utf16_to_utf8.h"

#include <emmintrin.h>

#include <cstdint>

namespace quillfen {

namespace {

constexpr char16_t kReplacement = 0xfffd;

constexpr bool isHighSurrogate(char16_t unit) {
  return unit >= 0xd800 && unit <= 0xdbff;
}

constexpr bool isLowSurrogate(char16_t unit) {
  return unit >= 0xdc00 && unit <= 0xdfff;
}

// Paths are nearly always ASCII, so writeUtf8 takes eight units at a time while they are: SSE2,
// which every x86-64 processor has, tests the eight at once and packs them to bytes.
constexpr size_t kBlockUnits = 8;

// The eight units from `units` on, if all of them are ASCII.
inline bool loadAsciiBlock(const char16_t* units, __m128i* block) {
  *block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(units));
  const __m128i high = _mm_and_si128(*block, _mm_set1_epi16(static_cast<int16_t>(0xff80)));
  return _mm_movemask_epi8(_mm_cmpeq_epi16(high, _mm_setzero_si128())) == 0xffff;
}

}  // namespace

size_t writeUtf8(const char16_t* units, size_t count, unsigned char* out) {
  unsigned char* const start = out;
  size_t index = 0;
  while (index < count) {
    __m128i block;
    if (index + kBlockUnits <= count && loadAsciiBlock(units + index, &block)) {
      _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(block, block));
      out += kBlockUnits;
      index += kBlockUnits;
      continue;
    }
    char32_t point = units[index++];
    if (point < 0x80) {
      *out++ = static_cast<unsigned char>(point);
      continue;
    }
    if (point < 0x800) {
      *out++ = static_cast<unsigned char>(0xc0 | (point >> 6));
      *out++ = static_cast<unsigned char>(0x80 | (point & 0x3f));
      continue;
    }
    if (isHighSurrogate(static_cast<char16_t>(point)) && index < count &&
        isLowSurrogate(units[index])) {
      point = 0x10000 + ((point - 0xd800) << 10) + (units[index++] - 0xdc00);
      *out++ = static_cast<unsigned char>(0xf0 | (point >> 18));
      *out++ = static_cast<unsigned char>(0x80 | ((point >> 12) & 0x3f));
      *out++ = static_cast<unsigned char>(0x80 | ((point >> 6) & 0x3f));
      *out++ = static_cast<unsigned char>(0x80 | (point & 0x3f));
      continue;
    }
    if (isHighSurrogate(static_cast<char16_t>(point)) ||
        isLowSurrogate(static_cast<char16_t>(point)))
      point = kReplacement;
    *out++ = static_cast<unsigned char>(0xe0 | (point >> 12));
    *out++ = static_cast<unsigned char>(0x80 | ((point >> 6) & 0x3f));
    *out++ = static_cast<unsigned char>(0x80 | (point & 0x3f));
  }
  return static_cast<size_t>(out - start);
}

}  // namespace quillfen
