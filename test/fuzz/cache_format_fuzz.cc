// Feeds arbitrary bytes to the cache codec: as a cache file to loadImage (through a memfd) and as
// a path to isSafeRelativePath. A load must never crash, touch memory out of bounds or allocate
// beyond what the format's limits allow (run with -malloc_limit_mb). An image that loads must
// survive a store and a second load unchanged.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "cache/image.h"
#include "cache/store.h"

namespace quillfen {
namespace {

void require(bool condition) {
  if (!condition)
    __builtin_trap();
}

bool isSeparator(uint8_t byte) {
  return byte == '/' || byte == '\\';
}

// The path rules restated as components: none may be "..", the path may not start with a
// separator, and its second byte may not be ':'.
bool referenceSafe(const uint8_t* path, size_t length) {
  if (length > 0 && isSeparator(path[0]))
    return false;
  if (length > 1 && path[1] == ':')
    return false;
  size_t start = 0;
  for (size_t i = 0; i <= length; i++) {
    if (i < length && !isSeparator(path[i]))
      continue;
    if (i - start == 2 && std::memcmp(path + start, "..", 2) == 0)
      return false;
    start = i + 1;
  }
  return true;
}

int memoryFile(const uint8_t* data, size_t size) {
  const int fd = memfd_create("cache", MFD_CLOEXEC);
  require(fd >= 0);
  require(size == 0 || pwrite(fd, data, size, 0) == static_cast<ssize_t>(size));
  return fd;
}

// The items of one payload list whose end offsets are in order and end at the area's size;
// false when they are not.
bool payloadItems(const uint8_t* ends, uint32_t count, const uint8_t* data, uint32_t bytes,
                  std::vector<PayloadItem>* items) {
  uint32_t start = 0;
  for (uint32_t i = 0; i < count; i++) {
    const uint32_t end = loadU32(ends + 4 * uint64_t{i});
    if (end < start || end > bytes)
      return false;
    items->push_back({data + start, end - start});
    start = end;
  }
  return start == bytes;
}

void checkStoredPaths(const CacheImage& image) {
  const CacheFileHeader header = loadHeader(image.data());
  const ImageLayout layout = layoutOf(header);
  std::vector<uint8_t> list;
  uint32_t start = 0;
  for (uint32_t i = 0; i < header.entryCount; i++) {
    const uint32_t end = loadU32(image.data() + layout.pathEnds + 4 * uint64_t{i});
    require(end > start && end <= header.pathBytes);
    const uint8_t* path = image.data() + layout.paths + start;
    require(referenceSafe(path, end - start));
    list.insert(list.end(), path, path + (end - start));
    list.push_back(0);
    start = end;
  }
  if (header.entryCount == 0)
    return;
  // The list names the stored paths exactly when no unused bytes follow the last one.
  require(pathListEquals(list.data(), list.size(), header.entryCount, image.data(), image.length) ==
          (start == header.pathBytes));
  const CacheImage rebuilt =
      rebuildImageForList(image.data(), image.length, list.data(), list.size(), header.entryCount);
  require(static_cast<bool>(rebuilt));
}

// Stores the image with its own payloads and loads it again: the same image must come back, its
// entry flags cleared.
void checkRoundTrip(const CacheImage& image) {
  const CacheFileHeader header = loadHeader(image.data());
  const ImageLayout layout = layoutOf(header);
  std::vector<uint8_t> expected(image.data(), image.data() + image.length);
  std::vector<PayloadItem> compressed, uncompressed;
  const uint8_t* base = expected.data();
  if (!payloadItems(base + kCacheHeaderBytes, header.uncompressedCount,
                    base + kCacheHeaderBytes + 4 * uint64_t{header.uncompressedCount},
                    header.uncompressedBytes, &uncompressed) ||
      !payloadItems(base + layout.compressedEnds, header.compressedCount,
                    base + layout.compressedData, header.compressedBytes, &compressed)) {
    return;
  }
  for (uint32_t i = 0; i < header.entryCount; i++) {
    uint8_t* bytes = expected.data() + layout.entries + kCacheEntryBytes * uint64_t{i};
    CacheEntry entry = loadEntry(bytes);
    entry.inode &= INODE_MASK;
    storeEntry(bytes, entry);
  }
  std::vector<uint8_t> working(image.data(), image.data() + image.length);
  const int fd = memoryFile(nullptr, 0);
  StatHash written;
  require(writeCacheFile(working.data(), {compressed.data(), compressed.size()},
                         {uncompressed.data(), uncompressed.size()}, dup(fd), &written));
  ImageLoad again;
  require(loadImage(fd, header.version, header.fingerprint, &again));
  close(fd);
  require(again.verdict == kStatusUnchanged && again.statHash == written);
  require(again.image.length == expected.size());
  require(std::memcmp(again.image.data(), expected.data(), expected.size()) == 0);
}

}  // namespace
}  // namespace quillfen

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillfen;
  require(isSafeRelativePath(data, size) == referenceSafe(data, size));
  const int fd = memoryFile(data, size);
  ImageLoad load;
  const bool loaded = loadImage(fd, 0, nullptr, &load);
  close(fd);
  if (loaded) {
    checkStoredPaths(load.image);
    checkRoundTrip(load.image);
  }
  return 0;
}
