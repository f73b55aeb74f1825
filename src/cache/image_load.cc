// The loader: a cache file read, checked and decoded into an image.
#include "cache/image.h"

#include <lz4.h>

#include <algorithm>

#include "cache/checksum.h"
#include "fileutil/descriptor.h"

namespace quillfen {

namespace {

CacheImage allocateImage(size_t blockBytes, size_t length) {
  CacheImage image;
  image.bytes.reset(static_cast<uint8_t*>(std::malloc(blockBytes)));
  if (image.bytes != nullptr)
    image.length = length;
  return image;
}

// Reads exactly `length` bytes at `offset`, in preads of at most one piece each; false on an
// error or an early end of file.
bool readFully(int descriptor, uint8_t* out, size_t length, off_t offset) {
  for (size_t done = 0; done < length;) {
    const size_t piece = std::min(length - done, kCacheReadPieceBytes);
    if (preadUpTo(descriptor, out + done, piece, offset + static_cast<off_t>(done)) != piece)
      return false;
    done += piece;
  }
  return true;
}

bool sameFingerprint(const uint8_t* stored, const uint8_t* expected) {
  static constexpr uint8_t kNone[16] = {};
  return std::memcmp(stored, expected != nullptr ? expected : kNone, 16) == 0;
}

CacheStatus verdictOf(const CacheFileHeader& header, uint32_t expectedVersion,
                      const uint8_t* expectedFingerprint) {
  if (header.version != expectedVersion)
    return kStatusVersionMismatch;
  return sameFingerprint(header.fingerprint, expectedFingerprint) ? kStatusUnchanged
                                                                  : kStatusFingerprintMismatch;
}

// The stored paths of a decoded image: free of NUL bytes, end offsets in order and within the
// path area, each path non-empty and safe.
bool storedPathsAreSafe(const uint8_t* image, const CacheFileHeader& header,
                        const ImageLayout& layout) {
  const uint8_t* paths = image + layout.paths;
  if (std::memchr(paths, 0, header.pathBytes) != nullptr)
    return false;
  uint32_t start = 0;
  for (uint32_t i = 0; i < header.entryCount; i++) {
    const uint32_t end = loadU32(image + layout.pathEnds + 4 * uint64_t{i});
    if (end <= start || end > header.pathBytes)
      return false;
    if (!isSafeRelativePath(paths + start, end - start))
      return false;
    start = end;
  }
  return true;
}

// Decodes the body of an LZ4 file whose I stored bytes were read into the end of the block,
// towards the block's front, which the block's size keeps from overtaking the input.
bool decodeLz4Body(uint8_t* block, size_t blockBytes, const ImageLayout& layout,
                   uint64_t storedBytes) {
  const uint8_t* stored = block + blockBytes - storedBytes;
  const int decoded =
      LZ4_decompress_safe(reinterpret_cast<const char*>(stored),
                          reinterpret_cast<char*>(block + kCacheHeaderBytes + layout.sectionBytes),
                          static_cast<int>(storedBytes), static_cast<int>(layout.bodyBytes));
  return decoded >= 0 && static_cast<uint64_t>(decoded) == layout.bodyBytes;
}

// True when the checksum at `offset` equals that of the stored header, section and body.
bool checksumMatches(int descriptor, off_t offset, const uint8_t* storedHeader,
                     const uint8_t* section, size_t sectionLength, const uint8_t* body,
                     size_t bodyLength) {
  uint8_t stored[kChecksumBytes];
  if (!readFully(descriptor, stored, sizeof stored, offset))
    return false;
  Checksum checksum;
  checksum.add(storedHeader, kCacheHeaderBytes);
  checksum.add(section, sectionLength);
  checksum.add(body, bodyLength);
  uint8_t expected[kChecksumBytes];
  checksum.storeTo(expected);
  return std::memcmp(stored, expected, sizeof stored) == 0;
}

// Flags bytes a file may carry: the body bit, with or without the whole checksum mark.
bool isStoredFlags(uint8_t flags) {
  const uint8_t mark = flags & kChecksumMark;
  return (flags & ~(kBodyStored | kChecksumMark)) == 0 && (mark == 0 || mark == kChecksumMark);
}

}  // namespace

bool loadImage(int descriptor, uint32_t expectedVersion, const uint8_t* expectedFingerprint,
               ImageLoad* out) {
  struct stat info;
  if (!fstatRetrying(descriptor, &info))
    return false;
  out->statHash = statHashOf(info);
  const uint64_t size = static_cast<uint64_t>(info.st_size);
  if (size < kCacheHeaderBytes || size > kMaxCacheFileBytes)
    return false;

  uint8_t headerBytes[kCacheHeaderBytes];
  if (!readFully(descriptor, headerBytes, sizeof headerBytes, 0))
    return false;
  CacheFileHeader header = loadHeader(headerBytes);
  const uint8_t storedFlags = header.magic[3];
  if (!isStoredFlags(storedFlags))
    return false;
  const bool checksummed = (storedFlags & kChecksumMark) != 0;
  header.magic[3] = storedFlags & kBodyStored;
  if (!headerWithinLimits(header))
    return false;
  const ImageLayout layout = layoutOf(header);
  const uint64_t trailerBytes = checksummed ? kChecksumBytes : 0;
  if (size < kCacheHeaderBytes + layout.sectionBytes + trailerBytes)
    return false;
  const uint64_t storedBytes = size - kCacheHeaderBytes - layout.sectionBytes - trailerBytes;
  const bool lz4Body = header.magic[3] == kBodyLz4;
  if (storedBytes == 0 && layout.bodyBytes != 0)
    return false;
  if (!lz4Body && storedBytes != layout.bodyBytes)
    return false;
  // A checksummed LZ4 file stores exactly the bytes its body needs, none without one.
  if (checksummed && lz4Body && layout.bodyBytes == 0 && storedBytes != 0)
    return false;
  // The header of a checksummed file counts only once its checksum has matched.
  const auto acceptHeader = [&] {
    out->headerAccepted = true;
    out->version = header.version;
    out->verdict = verdictOf(header, expectedVersion, expectedFingerprint);
  };
  if (!checksummed)
    acceptHeader();

  const bool decodeInPlace = lz4Body && layout.bodyBytes > 0;
  uint64_t blockBytes = layout.end;
  if (decodeInPlace) {
    blockBytes =
        std::max(blockBytes, layout.sectionBytes + std::max(layout.bodyBytes, storedBytes) +
                                 storedBytes / 256 + 112);
  }
  CacheImage image = allocateImage(blockBytes, layout.end);
  if (!image)
    return false;
  setMagic(&header, kBodyLz4);
  storeHeader(image.data(), header);
  uint8_t* section = image.data() + kCacheHeaderBytes;
  if (!readFully(descriptor, section, layout.sectionBytes, static_cast<off_t>(kCacheHeaderBytes)))
    return false;
  // The stored body: at the end of the block for an LZ4 body (decoded in place below), else
  // where the image keeps it.
  const off_t bodyOffset = static_cast<off_t>(kCacheHeaderBytes + layout.sectionBytes);
  uint8_t* stored =
      decodeInPlace ? image.data() + blockBytes - storedBytes : section + layout.sectionBytes;
  const uint64_t readBytes = lz4Body && !decodeInPlace ? 0 : storedBytes;
  if (!readFully(descriptor, stored, readBytes, bodyOffset))
    return false;
  if (checksummed) {
    if (!checksumMatches(descriptor, bodyOffset + static_cast<off_t>(storedBytes), headerBytes,
                         section, layout.sectionBytes, stored, readBytes)) {
      return false;
    }
    acceptHeader();
  }
  if (decodeInPlace && !decodeLz4Body(image.data(), blockBytes, layout, storedBytes))
    return false;
  // The stored paths decide which files are opened later, so they are checked on every load.
  if (header.entryCount > 0 && !storedPathsAreSafe(image.data(), header, layout))
    return false;
  out->image = std::move(image);
  return true;
}

bool keptImageIsCurrent(int descriptor, const uint8_t* kept, size_t keptLength, StatHash keptHash,
                        uint32_t expectedVersion, const uint8_t* expectedFingerprint,
                        ImageLoad* out) {
  struct stat info;
  if (!fstatRetrying(descriptor, &info))
    return false;
  out->statHash = statHashOf(info);
  if (keptHash.isZero() || out->statHash != keptHash || !isUsableImage(kept, keptLength))
    return false;
  const CacheFileHeader header = loadHeader(kept);
  out->headerAccepted = true;
  out->version = header.version;
  out->verdict = verdictOf(header, expectedVersion, expectedFingerprint);
  return true;
}

bool reuseKeptImage(int descriptor, const uint8_t* kept, size_t keptLength, StatHash keptHash,
                    uint32_t expectedVersion, const uint8_t* expectedFingerprint, ImageLoad* out) {
  if (!keptImageIsCurrent(descriptor, kept, keptLength, keptHash, expectedVersion,
                          expectedFingerprint, out)) {
    return false;
  }
  CacheFileHeader header = loadHeader(kept);
  const ImageLayout layout = layoutOf(header);
  if (header.entryCount > 0 && !storedPathsAreSafe(kept, header, layout))
    return false;
  CacheImage image = allocateImage(layout.end, layout.end);
  if (!image)
    return false;
  std::memcpy(image.data(), kept, layout.end);
  setMagic(&header, kBodyLz4);
  storeHeader(image.data(), header);
  out->image = std::move(image);
  return true;
}

}  // namespace quillfen
