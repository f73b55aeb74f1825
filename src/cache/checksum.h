// The checksum that ends a cache file, shared by the loader and the store: XXH3-128 (seed 0) over
// every stored byte before it, kept as a StatHash is (low 64 bits first, little-endian).
#pragma once

#include <cstddef>
#include <cstdint>

#include "cache/format.h"
#include "hash/xxh3.h"

namespace quillfen {

class Checksum {
 public:
  Checksum() { XXH3_128bits_reset(&state_); }
  void add(const uint8_t* bytes, size_t length) { XXH3_128bits_update(&state_, bytes, length); }
  // Writes the kChecksumBytes of the checksum as stored.
  void storeTo(uint8_t* out) {
    const XXH128_hash_t hash = XXH3_128bits_digest(&state_);
    storeStatHash(out, StatHash{hash.low64, hash.high64});
  }

 private:
  XXH3_state_t state_;
};

}  // namespace quillfen
