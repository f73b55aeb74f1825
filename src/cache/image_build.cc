// The builder: zero-filled images, fresh images for a path list, and the rebuild merge, which
// carries the entries of an old image over into the image of a new list.
#include "cache/image.h"

#include <cstring>

namespace quillfen {

namespace {

// Splits an EncodedPathList into exactly `count` terminated paths, checking each non-empty one
// against the path rules; calls `visit(path, length)` for each. False when the list is not such a
// list.
template <typename Visit>
bool forEachListedPath(const uint8_t* list, size_t listLength, uint32_t count, Visit&& visit) {
  // Start of the current path. The visitor runs before later paths are checked, so it may already
  // have seen the leading ones when the result is false.
  size_t start = 0;
  for (uint32_t i = 0; i < count; i++) {
    // Fewer paths than `count` ends here, before memchr is given an empty range.
    if (start >= listLength)
      return false;
    const void* nul = std::memchr(list + start, 0, listLength - start);
    if (nul == nullptr)
      return false;
    const size_t end = static_cast<const uint8_t*>(nul) - list;
    if (!isSafeRelativePath(list + start, end - start))
      return false;
    visit(list + start, end - start);
    start = end + 1;
  }
  // Bytes left over after the last counted path make the list invalid too.
  return start == listLength;
}

bool payloadWithinLimits(uint32_t count, uint32_t bytes) {
  return count <= kMaxCacheItems && bytes <= kMaxCacheAreaBytes;
}

// A carried entry is checked again by stat, except one whose content is still to be hashed: its
// stat data is already the new one, so a stat check would find it unchanged and keep the stale
// hash.
void copyCarriedEntry(const uint8_t* from, uint8_t* to) {
  CacheEntry entry = loadEntry(from);
  // The whole flag set is compared with ENTRY_REHASH, so every other value, ENTRY_VERIFIED among
  // them, becomes ENTRY_CHECK.
  const uint64_t flag = (entry.inode & ENTRY_FLAGS) == ENTRY_REHASH ? ENTRY_REHASH : ENTRY_CHECK;
  entry.inode = (entry.inode & INODE_MASK) | flag;
  storeEntry(to, entry);
}

}  // namespace

CacheImage allocateZeroedImage(size_t length) {
  CacheImage image;
  image.bytes.reset(static_cast<uint8_t*>(std::calloc(length, 1)));
  if (image.bytes != nullptr)
    image.length = length;
  return image;
}

CacheImage buildImageFromList(const uint8_t* list, size_t listLength, uint32_t count,
                              uint32_t compressedCount, uint32_t compressedBytes,
                              uint32_t uncompressedCount, uint32_t uncompressedBytes) {
  if (!payloadWithinLimits(compressedCount, compressedBytes) ||
      !payloadWithinLimits(uncompressedCount, uncompressedBytes)) {
    return CacheImage();
  }
  CacheFileHeader header = {};
  if (count == 0) {
    header.uncompressedCount = uncompressedCount;
    header.uncompressedBytes = uncompressedBytes;
    const uint64_t sectionBytes = layoutOf(header).sectionBytes;
    CacheImage image = allocateZeroedImage(kCacheHeaderBytes + sectionBytes);
    if (image && sectionBytes > 0) {
      setMagic(&header, kBodyLz4);
      storeHeader(image.data(), header);
    }
    return image;
  }
  if (count > kMaxCacheItems || list == nullptr || listLength == 0)
    return CacheImage();
  if (listLength < count || listLength - count > kMaxCacheAreaBytes)
    return CacheImage();
  setMagic(&header, kBodyLz4);
  header.entryCount = count;
  header.pathBytes = static_cast<uint32_t>(listLength - count);
  header.compressedCount = compressedCount;
  header.compressedBytes = compressedBytes;
  header.uncompressedCount = uncompressedCount;
  header.uncompressedBytes = uncompressedBytes;
  const ImageLayout layout = layoutOf(header);
  CacheImage image = allocateZeroedImage(layout.end);
  if (!image)
    return image;
  storeHeader(image.data(), header);
  uint8_t* ends = image.data() + layout.pathEnds;
  uint8_t* paths = image.data() + layout.paths;
  // One pass checks and copies. A list with fewer NULs than `count` paths can hold a path longer
  // than the room its shape leaves; such a list fails, and nothing is copied past the room.
  uint32_t end = 0;
  bool fits = true;
  const bool listed =
      forEachListedPath(list, listLength, count, [&](const uint8_t* path, size_t length) {
        if (length > header.pathBytes - end) {
          fits = false;
          return;
        }
        if (length > 0)
          std::memcpy(paths + end, path, length);
        end += static_cast<uint32_t>(length);
        storeU32(ends, end);
        ends += 4;
      });
  return listed && fits ? std::move(image) : CacheImage();
}

// Walks the terminated list and the image's unterminated paths side by side, without allocating. A
// count of zero is never equal, whatever the image holds.
bool pathListEquals(const uint8_t* list, size_t listLength, uint32_t count, const uint8_t* image,
                    size_t imageLength) {
  if (count == 0 || count > kMaxCacheItems || !isUsableImage(image, imageLength))
    return false;
  const CacheFileHeader header = loadHeader(image);
  // Widened to 64 bits so that the sum cannot wrap before it is compared.
  if (header.entryCount != count || uint64_t{header.pathBytes} + count != listLength)
    return false;
  const ImageLayout layout = layoutOf(header);
  const uint8_t* paths = image + layout.paths;
  uint32_t start = 0;
  size_t listed = 0;
  for (uint32_t i = 0; i < count; i++) {
    // The ends come from the image, so each is checked for order and range before it is used to
    // read path bytes.
    const uint32_t end = loadU32(image + layout.pathEnds + 4 * uint64_t{i});
    if (end < start || end > header.pathBytes)
      return false;
    const size_t length = end - start;
    // The remaining length is tested first, terminator included, so neither the memcmp nor the
    // terminator check reads past the list.
    if (listLength - listed < length + 1 ||
        std::memcmp(list + listed, paths + start, length) != 0 || list[listed + length] != 0) {
      return false;
    }
    listed += length + 1;
    start = end;
  }
  return true;
}

CacheImage rebuildImageForList(const uint8_t* oldImage, size_t oldLength, const uint8_t* list,
                               size_t listLength, uint32_t count, ListDifference* difference) {
  if (!isUsableImage(oldImage, oldLength))
    return CacheImage();
  const CacheFileHeader old = loadHeader(oldImage);
  CacheImage image =
      buildImageFromList(list, listLength, count, old.compressedCount, old.compressedBytes,
                         old.uncompressedCount, old.uncompressedBytes);
  if (!image)
    return image;
  CacheFileHeader header = loadHeader(image.data());
  header.version = old.version;
  std::memcpy(header.fingerprint, old.fingerprint, sizeof header.fingerprint);
  std::memcpy(header.userData, old.userData, sizeof header.userData);
  storeHeader(image.data(), header);

  if (difference != nullptr &&
      (!difference->added.reserve(count) || !difference->removed.reserve(old.entryCount))) {
    return CacheImage();
  }
  const ImageLayout from = layoutOf(old);
  const ImageLayout to = layoutOf(header);
  const uint8_t* oldPaths = oldImage + from.paths;
  const uint8_t* newPaths = image.data() + to.paths;
  uint32_t oldIndex = 0, newIndex = 0, oldStart = 0, newStart = 0;
  bool broken = false;
  while (oldIndex < old.entryCount && newIndex < header.entryCount) {
    const uint32_t oldEnd = loadU32(oldImage + from.pathEnds + 4 * uint64_t{oldIndex});
    if (oldEnd < oldStart || oldEnd > old.pathBytes) {
      broken = true;
      break;
    }
    const uint32_t newEnd = loadU32(image.data() + to.pathEnds + 4 * uint64_t{newIndex});
    const int order = comparePaths(oldPaths + oldStart, oldEnd - oldStart, newPaths + newStart,
                                   newEnd - newStart);
    if (order == 0) {
      copyCarriedEntry(oldImage + from.entries + kCacheEntryBytes * uint64_t{oldIndex},
                       image.data() + to.entries + kCacheEntryBytes * uint64_t{newIndex});
    } else if (difference != nullptr) {
      if (order < 0) {
        difference->removed.push(oldIndex);
      } else {
        difference->added.push(newIndex);
      }
    }
    if (order <= 0) {
      oldIndex++;
      oldStart = oldEnd;
    }
    if (order >= 0) {
      newIndex++;
      newStart = newEnd;
    }
  }
  // Past a broken old offset the old paths cannot be read: the new ones left are all new, and
  // no old one is named.
  if (difference != nullptr) {
    for (; newIndex < header.entryCount; newIndex++)
      difference->added.push(newIndex);
    for (; !broken && oldIndex < old.entryCount; oldIndex++)
      difference->removed.push(oldIndex);
  }
  std::memcpy(image.data() + kCacheHeaderBytes, oldImage + kCacheHeaderBytes, from.sectionBytes);
  std::memcpy(image.data() + to.compressedEnds, oldImage + from.compressedEnds,
              4 * uint64_t{old.compressedCount});
  std::memcpy(image.data() + to.compressedData, oldImage + from.compressedData,
              old.compressedBytes);
  return image;
}

}  // namespace quillfen
