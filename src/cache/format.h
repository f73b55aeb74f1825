// The cache file format and its in-memory image.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <cstring>

#include "hash/xxh3.h"

namespace quillfen {

inline constexpr double kCacheAbiVersion = 1;
inline constexpr double kCacheFileHeaderSize = 80;

inline constexpr uint64_t INODE_MASK = 0x1FFFFFFFFFFFFFFFULL;

// Identity of one version of a file, computed from its stat data without reading it: XXH3-128 of
// the inode (masked), ctime, mtime and size, each 64-bit little-endian. Held low half first.
// Compared as 16 bytes: equal when every byte is equal, non-zero when any byte is.
struct StatHash {
  uint64_t low = 0;
  uint64_t high = 0;

  bool isZero() const { return low == 0 && high == 0; }
  bool operator==(const StatHash& other) const { return low == other.low && high == other.high; }
  bool operator!=(const StatHash& other) const { return !(*this == other); }
};

inline uint64_t timeNs(const timespec& time) {
  return static_cast<uint64_t>(time.tv_sec) * 1000000000ULL + static_cast<uint64_t>(time.tv_nsec);
}

inline StatHash statHashOf(const struct stat& info) {
  const uint64_t record[4] = {static_cast<uint64_t>(info.st_ino) & INODE_MASK, timeNs(info.st_ctim),
                              timeNs(info.st_mtim), static_cast<uint64_t>(info.st_size)};
  const XXH128_hash_t hash = XXH3_128bits(record, sizeof record);
  return StatHash{hash.low64, hash.high64};
}

// Reads and writes the 16 bytes of a StatHash as stored (low half, then high half, little-endian).
inline StatHash loadStatHash(const uint8_t* bytes) {
  StatHash hash;
  std::memcpy(&hash.low, bytes, 8);
  std::memcpy(&hash.high, bytes + 8, 8);
  return hash;
}

inline void storeStatHash(uint8_t* bytes, const StatHash& hash) {
  std::memcpy(bytes, &hash.low, 8);
  std::memcpy(bytes + 8, &hash.high, 8);
}

}  // namespace quillfen
