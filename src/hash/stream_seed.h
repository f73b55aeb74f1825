// Seeding of the streaming XXH3-128 state, kept free of Node-API so that native tests link it.
#pragma once

#include <cstdint>

#include "hash/xxh3.h"

namespace quillfen {

// The 64-bit seed from the two unsigned 32-bit halves JavaScript passes, low half first.
inline uint64_t streamSeed(uint32_t low, uint32_t high) {
  return (static_cast<uint64_t>(high) << 32) | low;
}

// Starts a new stream in `state`. Seed 0 is the unseeded XXH3-128 (default secret), so that such a
// stream matches the one-shot digests; any other seed derives the secret from the seed.
void resetStreamWithSeed(XXH3_state_t* state, uint32_t low, uint32_t high);

}  // namespace quillfen
