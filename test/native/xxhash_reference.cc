// Compiled against the system libxxhash, without XXH_INLINE_ALL, so these calls go to the library.
#include "xxhash_reference.h"

#include <xxhash.h>

#include <cstring>

namespace reference {

namespace {

void storeCanonical(XXH128_hash_t hash, uint8_t out[16]) {
  XXH128_canonical_t canonical;
  XXH128_canonicalFromHash(&canonical, hash);
  std::memcpy(out, canonical.digest, 16);
}

}  // namespace

void seededDigest128(const void* data, size_t length, uint64_t seed, uint8_t out[16]) {
  storeCanonical(XXH3_128bits_withSeed(data, length, seed), out);
}

void digest128(const void* data, size_t length, uint8_t out[16]) {
  storeCanonical(XXH3_128bits(data, length), out);
}

}  // namespace reference
