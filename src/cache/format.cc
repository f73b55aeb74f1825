// The layout of an image as its header describes it, the header limits, the rules and order of
// stored paths, and zero-filled images.
#include "cache/format.h"

#include <errno.h>

#include <algorithm>

namespace quillfen {

namespace {

bool isSeparator(uint8_t byte) {
  return byte == '/' || byte == '\\';
}

}  // namespace

int comparePaths(const uint8_t* a, size_t aLength, const uint8_t* b, size_t bLength) {
  const int common = std::memcmp(a, b, std::min(aLength, bLength));
  if (common != 0)
    return common;
  return aLength < bLength ? -1 : (aLength > bLength ? 1 : 0);
}

bool fstatRetrying(int descriptor, struct stat* info) {
  int result;
  do {
    result = fstat(descriptor, info);
  } while (result != 0 && errno == EINTR);
  return result == 0;
}

CacheImage allocateZeroedImage(size_t length) {
  CacheImage image;
  image.bytes.reset(static_cast<uint8_t*>(std::calloc(length, 1)));
  if (image.bytes != nullptr)
    image.length = length;
  return image;
}

ImageLayout layoutOf(const CacheFileHeader& header) {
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

bool headerWithinLimits(const CacheFileHeader& header) {
  return header.magic[0] == 'Q' && header.magic[1] == 'L' && header.magic[2] == 'N' &&
         (header.magic[3] == kBodyLz4 || header.magic[3] == kBodyStored) &&
         header.entryCount <= kMaxCacheItems && header.compressedCount <= kMaxCacheItems &&
         header.uncompressedCount <= kMaxCacheItems && header.pathBytes <= kMaxCacheAreaBytes &&
         header.compressedBytes <= kMaxCacheAreaBytes &&
         header.uncompressedBytes <= kMaxCacheAreaBytes;
}

bool isUsableImage(const uint8_t* image, size_t length) {
  if (image == nullptr || length < kCacheHeaderBytes)
    return false;
  const CacheFileHeader header = loadHeader(image);
  return headerWithinLimits(header) && length >= layoutOf(header).end;
}

bool isSafeRelativePath(const uint8_t* path, size_t length) {
  if (length == 0) {
    return true;
  }
  if (isSeparator(path[0])) {
    return false;
  }
  if (length >= 2 && path[1] == ':') {
    return false;
  }
  // A ".." component is two dots with a separator or an end on each side. Jumping from dot to
  // dot keeps this cheap: most paths hold one or two dots.
  const uint8_t* end = path + length;
  for (const uint8_t* dot = path;
       (dot = static_cast<const uint8_t*>(std::memchr(dot, '.', end - dot))) != nullptr; dot++) {
    if (end - dot >= 2 && dot[1] == '.' && (dot == path || isSeparator(dot[-1])) &&
        (end - dot == 2 || isSeparator(dot[2]))) {
      return false;
    }
  }
  return true;
}

}  // namespace quillfen
