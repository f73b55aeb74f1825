// The cache file format: its header, entries, limits, byte offsets and path rules, as plain C++ (no
// Node-API), so that the codec is tested natively and fuzzed. cache/image.h declares the image
// (load, build, rebuild) and cache/store.h the store.
//
// A cache file is the 80-byte CacheFileHeader, the uncompressed payload section (G bytes: E 32-bit
// end offsets, then F item bytes), the body (H bytes once decoded: N 48-byte CacheEntry records,
// P 32-bit end offsets of the compressed items, N 32-bit path end offsets, the path bytes, the
// compressed items' bytes), stored as is or as one LZ4 block, and a 16-byte checksum of all bytes
// before it. A CacheImage is header, section and decoded body in one buffer laid out as in the
// file, without the checksum. All integers are little-endian and sit at any byte offset; they are
// read and written through memcpy. doc/cache-format.md describes the format in full.
//
// The header limits and the path rules live in format.cc.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "hash/xxh3.h"

namespace quillfen {

inline constexpr double kCacheAbiVersion = 1;
inline constexpr double kCacheFileHeaderSize = 80;

inline constexpr size_t kCacheHeaderBytes = 80;
inline constexpr size_t kCacheEntryBytes = 48;
// Limits of the header fields: items per list (entries, compressed and uncompressed payload items)
// and bytes per area (paths, compressed items, uncompressed items).
inline constexpr uint32_t kMaxCacheItems = 0x100000;
inline constexpr uint32_t kMaxCacheAreaBytes = 0x8000000;
// Cache files (and stored bodies) above this size are refused.
inline constexpr uint64_t kMaxCacheFileBytes = 0x20000000;
// Largest single read of the loader.
inline constexpr size_t kCacheReadPieceBytes = 524288;
// LZ4 acceleration of stored bodies.
inline constexpr int kCacheStoreAcceleration = 2;

// Flags byte (magic[3]). Bit 0 tells how the body is stored; in an image it is 0.
inline constexpr uint8_t kBodyLz4 = 0;
inline constexpr uint8_t kBodyStored = 1;
// Bits 1 and 2 together mark a file that ends in a checksum. Every file written now carries it;
// older files (flags 0 or 1) have none, and older readers refuse flags 6 and 7. The mark takes two
// bits so that no single flipped bit turns a checksummed file into one read without its checksum.
inline constexpr uint8_t kChecksumMark = 6;
// The checksum: XXH3-128 (seed 0) of every byte before it, low 64 bits first.
inline constexpr size_t kChecksumBytes = 16;

inline constexpr uint64_t INODE_MASK = 0x1FFFFFFFFFFFFFFFULL;
// Transient entry flags in bits 61 to 63 of `inode`, in memory only; every store clears them.
inline constexpr uint64_t ENTRY_CHECK = 0x8000000000000000ULL;
inline constexpr uint64_t ENTRY_VERIFIED = 0x4000000000000000ULL;
inline constexpr uint64_t ENTRY_REHASH = 0xC000000000000000ULL;
inline constexpr uint64_t ENTRY_CHANGED = 0x2000000000000000ULL;
inline constexpr uint64_t ENTRY_FLAGS = ~INODE_MASK;

struct CacheFileHeader {
  uint8_t magic[4];  // "QLN" and the flags byte
  uint32_t version;
  uint32_t entryCount;
  uint32_t compressedCount;
  uint8_t fingerprint[16];  // all zero: none
  uint8_t userData[32];
  uint32_t pathBytes;
  uint32_t compressedBytes;
  uint32_t uncompressedCount;
  uint32_t uncompressedBytes;
};
static_assert(sizeof(CacheFileHeader) == kCacheHeaderBytes, "the header has no padding");

// Byte offsets of the header fields, the one place that names them: the format document lists
// them, and JavaScript reads them through cacheAbiLayout().
inline constexpr size_t kHeaderMagicAt = 0;
inline constexpr size_t kHeaderVersionAt = 4;
inline constexpr size_t kHeaderEntryCountAt = 8;
inline constexpr size_t kHeaderCompressedCountAt = 12;
inline constexpr size_t kHeaderFingerprintAt = 16;
inline constexpr size_t kHeaderUserDataAt = 32;
inline constexpr size_t kHeaderPathBytesAt = 64;
inline constexpr size_t kHeaderCompressedBytesAt = 68;
inline constexpr size_t kHeaderUncompressedCountAt = 72;
inline constexpr size_t kHeaderUncompressedBytesAt = 76;
static_assert(offsetof(CacheFileHeader, magic) == kHeaderMagicAt);
static_assert(offsetof(CacheFileHeader, version) == kHeaderVersionAt);
static_assert(offsetof(CacheFileHeader, entryCount) == kHeaderEntryCountAt);
static_assert(offsetof(CacheFileHeader, compressedCount) == kHeaderCompressedCountAt);
static_assert(offsetof(CacheFileHeader, fingerprint) == kHeaderFingerprintAt);
static_assert(offsetof(CacheFileHeader, userData) == kHeaderUserDataAt);
static_assert(offsetof(CacheFileHeader, pathBytes) == kHeaderPathBytesAt);
static_assert(offsetof(CacheFileHeader, compressedBytes) == kHeaderCompressedBytesAt);
static_assert(offsetof(CacheFileHeader, uncompressedCount) == kHeaderUncompressedCountAt);
static_assert(offsetof(CacheFileHeader, uncompressedBytes) == kHeaderUncompressedBytesAt);

// One file's record. `contentHash` is XXH3-128 of the content, low 64 bits first; an all-zero
// entry was never examined.
struct CacheEntry {
  uint64_t inode;  // masked with INODE_MASK; bits 61..63 hold the transient flags
  uint64_t mtimeNs;
  uint64_t ctimeNs;
  uint64_t size;
  uint64_t hashLow;
  uint64_t hashHigh;
};
static_assert(sizeof(CacheEntry) == kCacheEntryBytes, "entries are 48 bytes");

// Byte offsets of the entry fields.
inline constexpr size_t kEntryInodeAt = 0;
inline constexpr size_t kEntryMtimeAt = 8;
inline constexpr size_t kEntryCtimeAt = 16;
inline constexpr size_t kEntrySizeAt = 24;
inline constexpr size_t kEntryHashAt = 32;
static_assert(offsetof(CacheEntry, inode) == kEntryInodeAt);
static_assert(offsetof(CacheEntry, mtimeNs) == kEntryMtimeAt);
static_assert(offsetof(CacheEntry, ctimeNs) == kEntryCtimeAt);
static_assert(offsetof(CacheEntry, size) == kEntrySizeAt);
static_assert(offsetof(CacheEntry, hashLow) == kEntryHashAt);
static_assert(offsetof(CacheEntry, hashHigh) == kEntryHashAt + 8);

// XXH3-128 of the empty content.
inline constexpr uint64_t kEmptyHashLow = 0x6001C324468D497FULL;
inline constexpr uint64_t kEmptyHashHigh = 0x99AA06D3014798D8ULL;

inline uint32_t loadU32(const uint8_t* bytes) {
  uint32_t value;
  std::memcpy(&value, bytes, sizeof value);
  return value;
}

inline void storeU32(uint8_t* bytes, uint32_t value) {
  std::memcpy(bytes, &value, sizeof value);
}

inline CacheFileHeader loadHeader(const uint8_t* image) {
  CacheFileHeader header;
  std::memcpy(&header, image, sizeof header);
  return header;
}

inline void storeHeader(uint8_t* image, const CacheFileHeader& header) {
  std::memcpy(image, &header, sizeof header);
}

inline CacheEntry loadEntry(const uint8_t* bytes) {
  CacheEntry entry;
  std::memcpy(&entry, bytes, sizeof entry);
  return entry;
}

inline void storeEntry(uint8_t* bytes, const CacheEntry& entry) {
  std::memcpy(bytes, &entry, sizeof entry);
}

// Sets magic to "QLN" with the given flags byte.
inline void setMagic(CacheFileHeader* header, uint8_t flags) {
  header->magic[0] = 'Q';
  header->magic[1] = 'L';
  header->magic[2] = 'N';
  header->magic[3] = flags;
}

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

inline constexpr size_t kStatHashBytes = 16;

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

// The layout and its rules (format.cc, and inline here).

// fstat, repeated while it is interrupted.
bool fstatRetrying(int descriptor, struct stat* info);

// Byte offsets of the areas of an image, derived from its header (64-bit, so that they cannot
// overflow for any header within the limits).
struct ImageLayout {
  uint64_t sectionBytes;    // G: uncompressed end offsets and items, from offset 80
  uint64_t bodyBytes;       // H: the decoded body
  uint64_t entries;         // N entries
  uint64_t compressedEnds;  // P end offsets of the compressed items
  uint64_t pathEnds;        // N path end offsets
  uint64_t paths;           // pathBytes path bytes
  uint64_t compressedData;  // compressedBytes item bytes
  uint64_t end;             // 80 + G + H, the image length
};

inline ImageLayout layoutOf(const CacheFileHeader& header) {
  ImageLayout layout;
  const uint64_t n = header.entryCount;
  layout.sectionBytes = 4 * uint64_t{header.uncompressedCount} + header.uncompressedBytes;
  layout.bodyBytes =
      52 * n + 4 * uint64_t{header.compressedCount} + header.pathBytes + header.compressedBytes;
  layout.entries = kCacheHeaderBytes + layout.sectionBytes;
  layout.compressedEnds = layout.entries + kCacheEntryBytes * n;
  layout.pathEnds = layout.compressedEnds + 4 * uint64_t{header.compressedCount};
  layout.paths = layout.pathEnds + 4 * n;
  layout.compressedData = layout.paths + header.pathBytes;
  layout.end = layout.compressedData + header.compressedBytes;
  return layout;
}

// True when magic is "QLN" with flags byte 0 or 1 and every count and total is within its limit.
bool headerWithinLimits(const CacheFileHeader& header);

// True when `image` holds a usable image: at least 80 bytes, a header within its limits, and at
// least layoutOf(header).end bytes. The stored paths are not examined.
bool isUsableImage(const uint8_t* image, size_t length);

// The path rules for a stored or listed path of `length` bytes: not absolute ("/" or "\" first),
// no drive letter (":" second), no ".." component between separators ("/" or "\") or the ends.
// An empty path passes (the loader rejects empty paths on its own).
bool isSafeRelativePath(const uint8_t* path, size_t length);

// The order of sorted path lists: bytewise, the shorter of two paths that agree on their common
// length first. Negative, 0 or positive as for memcmp.
inline int comparePaths(const uint8_t* a, size_t aLength, const uint8_t* b, size_t bLength) {
  const int common = std::memcmp(a, b, std::min(aLength, bLength));
  if (common != 0)
    return common;
  return aLength < bLength ? -1 : (aLength > bLength ? 1 : 0);
}

}  // namespace quillfen
