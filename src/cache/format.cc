// The header limits and the path rules, and the fstat the codec's pieces share.
#include "cache/format.h"

#include <cstring>

#include <errno.h>

namespace quillfen {

namespace {

// Backslashes count as well, so the path rules also stop "..\x" and "\x".
bool isSeparator(uint8_t byte) {
  return byte == '/' || byte == '\\';
}

}  // namespace

bool fstatRetrying(int descriptor, struct stat* info) {
  int result;
  do {
    result = fstat(descriptor, info);
  } while (result != 0 && errno == EINTR);
  return result == 0;
}

// Expects the flags byte of an image, without the checksum mark, which is why loadImage strips the
// mark first. The caps must hold before sizes from layoutOf are used to allocate or to read.
bool headerWithinLimits(const CacheFileHeader& header) {
  return header.magic[0] == 'Q' && header.magic[1] == 'L' && header.magic[2] == 'N' &&
         (header.magic[3] == kBodyLz4 || header.magic[3] == kBodyStored) &&
         header.entryCount <= kMaxCacheItems && header.compressedCount <= kMaxCacheItems &&
         header.uncompressedCount <= kMaxCacheItems && header.pathBytes <= kMaxCacheAreaBytes &&
         header.compressedBytes <= kMaxCacheAreaBytes &&
         header.uncompressedBytes <= kMaxCacheAreaBytes;
}

// Covers the header and the total length only. Path end offsets are not looked at, so code that
// walks the paths of a usable image has to check each offset itself.
bool isUsableImage(const uint8_t* image, size_t length) {
  if (image == nullptr || length < kCacheHeaderBytes)
    return false;
  const CacheFileHeader header = loadHeader(image);
  return headerWithinLimits(header) && length >= layoutOf(header).end;
}

bool isSafeRelativePath(const uint8_t* path, size_t length) {
  // An empty path passes here, so a path list may contain one; storedPathsAreSafe refuses it
  // through its offsets.
  if (length == 0) {
    return true;
  }
  if (isSeparator(path[0])) {
    return false;
  }
  // Refuses drive prefixes such as "C:", and with them any name whose second byte is a colon.
  if (length >= 2 && path[1] == ':') {
    return false;
  }
  // A ".." component is two dots with a separator or an end on each side. Jumping from dot to
  // dot keeps this cheap: most paths hold one or two dots.
  const uint8_t* end = path + length;
  for (const uint8_t* dot = path;
       (dot = static_cast<const uint8_t*>(std::memchr(dot, '.', end - dot))) != nullptr; dot++) {
    // "a/../b", "..", and "x/.." are refused, while "a..b" and "..." pass because their dots are
    // not a whole component. The length tests come before the reads of dot[1] and dot[2], so
    // nothing beyond the path is read.
    if (end - dot >= 2 && dot[1] == '.' && (dot == path || isSeparator(dot[-1])) &&
        (end - dot == 2 || isSeparator(dot[2]))) {
      return false;
    }
  }
  return true;
}

}  // namespace quillfen
