// The status of a cache open, shared with JavaScript through the state array; plain C++, so that
// the loader's verdict on a header is one of them.
#pragma once

#include <cstdint>
#include <iterator>

namespace quillfen {

// Values of the state array's `status`.
enum CacheStatus : uint32_t {
  kStatusUnchanged = 0,
  kStatusChanged = 1,
  kStatusFingerprintMismatch = 2,
  kStatusNoData = 3,
  kStatusStatRefreshed = 4,
  kStatusNotLocked = 5,
  kStatusVersionMismatch = 6,
};

// The status names, by code: what FileHashCache reports as `status`.
inline constexpr const char* kCacheStatusNames[] = {
    "Unchanged",     "Changed",   "FingerprintMismatch", "NoData",
    "StatRefreshed", "NotLocked", "VersionMismatch",
};
static_assert(std::size(kCacheStatusNames) == kStatusVersionMismatch + 1);

}  // namespace quillfen
