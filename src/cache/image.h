// The in-memory image of a cache file: an image in one block, the loader that reads, checks and
// decodes a file into one (image_load.cc), and the builder and rebuild merge that make one for a
// path list (image_build.cc). Plain C++ (no Node-API), tested natively and fuzzed.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "cache/format.h"
#include "cache/status.h"
#include "fileutil/malloc_block.h"

namespace quillfen {

// An image in one malloc'd block (so that it can pass to a Buffer whose finalizer calls free).
// `length` is the image length; the block may be larger.
struct CacheImage {
  std::unique_ptr<uint8_t[], FreeDeleter> bytes;
  size_t length = 0;

  uint8_t* data() const { return bytes.get(); }
  explicit operator bool() const { return bytes != nullptr; }
};

// An image of `length` zero bytes; empty when the memory cannot be had.
CacheImage allocateZeroedImage(size_t length);

// The loader (image_load.cc).

// What a load reports besides the image. `statHash` is zero when the file could not be examined;
// `version` is meaningful when `headerAccepted` is set (the magic, the limits and the length
// relations passed), even if the load failed afterwards.
struct ImageLoad {
  CacheImage image;
  CacheStatus verdict = kStatusUnchanged;
  bool headerAccepted = false;
  uint32_t version = 0;
  StatHash statHash;
};

// Loads the cache file open on `descriptor` (which it neither moves nor closes): size 80 to
// 512 MiB, header within its limits, section and body lengths exact, the checksum (when the flags
// byte announces one) equal to that of the bytes before it, the body decoded, and every
// stored path non-empty, free of NUL bytes, in order and safe. The verdict is
// kStatusVersionMismatch when the file's version differs from `expectedVersion`, else
// kStatusFingerprintMismatch when the fingerprint differs from `expectedFingerprint` (16 bytes;
// null means none, which matches only an all-zero fingerprint), else kStatusUnchanged; it does
// not fail the load. The image's flags byte is set to 0. Returns false when no
// usable image results (out->image is then empty); out->statHash and out->version are filled as
// far as the load got. Reads with pread, at most 512 KiB at a time.
bool loadImage(int descriptor, uint32_t expectedVersion, const uint8_t* expectedFingerprint,
               ImageLoad* out);

// An image kept from an earlier load or store of the same file, in place of a load while the file
// has not moved on. When the file open on `descriptor` still has the StatHash `keptHash` (not
// zero), `out` receives a copy of the `kept` image (which must be usable, with stored paths as a
// load accepts them) with the verdict and version a load would give, and the result is true;
// otherwise it is false with out->statHash filled as far as the fstat got, and the caller loads
// the file.
bool reuseKeptImage(int descriptor, const uint8_t* kept, size_t keptLength, StatHash keptHash,
                    uint32_t expectedVersion, const uint8_t* expectedFingerprint, ImageLoad* out);
// The test of reuseKeptImage without the copy: true when the file open on `descriptor` still has
// the StatHash `keptHash` (not zero) and `kept` is usable, with out->verdict, version and
// headerAccepted as a load would give them and no image; otherwise false with out->statHash
// filled as far as the fstat got. The stored paths are not examined.
bool keptImageIsCurrent(int descriptor, const uint8_t* kept, size_t keptLength, StatHash keptHash,
                        uint32_t expectedVersion, const uint8_t* expectedFingerprint,
                        ImageLoad* out);

// The builder and the rebuild merge (image_build.cc).

// A fresh image for an EncodedPathList (`count` paths, each followed by one NUL, `listLength`
// bytes in all), all entries and payload areas zero, with room for the given payload sizes. With
// count 0 the list is ignored and the image is the header plus a zero uncompressed section (or 80
// zero bytes when that section is empty). Fails (empty image) for more than 1,048,576 paths, a
// list that does not hold exactly `count` terminated paths, more than 128 MiB of path bytes, a
// non-empty path that breaks the path rules, payload sizes beyond the header limits, or a failed
// allocation. Empty paths are accepted here.
CacheImage buildImageFromList(const uint8_t* list, size_t listLength, uint32_t count,
                              uint32_t compressedCount, uint32_t compressedBytes,
                              uint32_t uncompressedCount, uint32_t uncompressedBytes);

// True when the usable image of `imageLength` bytes stores exactly the `count` paths of `list`,
// in order (count 1 to 1,048,576).
bool pathListEquals(const uint8_t* list, size_t listLength, uint32_t count, const uint8_t* image,
                    size_t imageLength);

// Entry indices, ascending.
struct WorkList {
  std::unique_ptr<uint32_t[], FreeDeleter> indices;
  uint32_t count = 0;

  // Room for `capacity` indices, none taken; false when the memory cannot be had.
  bool reserve(uint32_t capacity) {
    indices.reset(
        static_cast<uint32_t*>(std::malloc(sizeof(uint32_t) * std::max<uint32_t>(capacity, 1))));
    count = 0;
    return indices != nullptr;
  }
  void push(uint32_t index) { indices[count++] = index; }

  // Drops every index that the ascending `taken` holds; the list stays ascending.
  void removeEach(const WorkList& taken) {
    uint32_t kept = 0;
    for (uint32_t i = 0, next = 0; i < count; i++) {
      const uint32_t index = indices[i];
      while (next < taken.count && taken.indices[next] < index)
        next++;
      if (next == taken.count || taken.indices[next] != index)
        indices[kept++] = index;
    }
    count = kept;
  }
};

// Where two sorted path lists differ: the new list's paths that the old one lacks (`added`,
// indices into the new list) and the old list's paths that the new one lacks (`removed`, indices
// into the old list).
struct ListDifference {
  WorkList added;
  WorkList removed;
};

// A fresh image for `list` (sorted ascending bytewise) that keeps the old image's version,
// fingerprint, user data and payloads, and carries over the entry of every path found in both
// (old paths taken as sorted too) with its flags replaced by ENTRY_CHECK, or kept as ENTRY_REHASH
// when they are that (the content is still to be hashed). The old image must be
// usable (isUsableImage); fails like buildImageFromList, or when it is not, or when `difference`
// (may be null) cannot be had.
CacheImage rebuildImageForList(const uint8_t* oldImage, size_t oldLength, const uint8_t* list,
                               size_t listLength, uint32_t count,
                               ListDifference* difference = nullptr);

}  // namespace quillfen
