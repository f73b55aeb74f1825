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
// Written with an unaligned store; no byte outside the 16 is touched.
inline void storeDigest128(uint8_t* out, XXH128_hash_t hash) {
  XXH128_canonical_t canonical;
  XXH128_canonicalFromHash(&canonical, hash);
  std::memcpy(out, canonical.digest, kDigestBytes);
}

// One-shot XXH3-128 (default secret, seed 0) of `length` bytes, stored as Digest128.
inline void digestBytes(const void* data, size_t length, uint8_t* out) {
  storeDigest128(out, XXH3_128bits(data, length));
}

}  // namespace quillfen
