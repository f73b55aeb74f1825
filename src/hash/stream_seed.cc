/*
 * Starts a stream from two seed halves, choosing the unseeded reset when both are zero.
 */
#include "hash/stream_seed.h"

namespace quillfen {

void resetStreamWithSeed(XXH3_state_t* state, uint32_t low, uint32_t high) {
  const uint64_t seed = streamSeed(low, high);
  if (seed == 0) {
    XXH3_128bits_reset(state);
  } else {
    XXH3_128bits_reset_withSeed(state, seed);
  }
}

}  // namespace quillfen
