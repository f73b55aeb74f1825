// xxHash's own compiled library, linked as the reference the inline copy in our code is tested
// against.
#pragma once

#include <cstddef>
#include <cstdint>

namespace reference {

// Canonical 16 bytes of the library's one-shot seeded XXH3-128 (XXH3_128bits_withSeed).
void seededDigest128(const void* data, size_t length, uint64_t seed, uint8_t out[16]);
// The same for the unseeded form (XXH3_128bits, default secret).
void digest128(const void* data, size_t length, uint8_t out[16]);

}  // namespace reference
