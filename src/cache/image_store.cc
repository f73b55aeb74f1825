// The store: an image written back as a cache file, its payloads assembled behind it.
#include "cache/image.h"
#include "cache/store.h"

#include <errno.h>
#include <fcntl.h>
#include <lz4.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>

#include "cache/checksum.h"

namespace quillfen {

namespace {

// Total bytes of a payload list, or false when it breaks the header limits.
bool payloadTotal(const PayloadList& list, uint32_t* total) {
  // Bounding the count here also lets buildAndStore narrow it to 32 bits.
  if (list.count > kMaxCacheItems)
    return false;
  uint64_t sum = 0;
  for (size_t i = 0; i < list.count; i++) {
    sum += list.items[i].length;
    // Tested after each item, so the loop stops at the first one past the limit and the final sum
    // fits the 32-bit total.
    if (sum > kMaxCacheAreaBytes)
      return false;
  }
  *total = static_cast<uint32_t>(sum);
  return true;
}

// Writes the list's cumulative end offsets at `ends`, then, at `data`, its items' bytes.
void writePayload(const PayloadList& list, uint8_t* ends, uint8_t* data) {
  // Items of 3, 0 and 5 bytes give the ends 3, 3 and 8, with the bytes placed at 0 and 3; an empty
  // item repeats the end before it. The 32-bit `end` relies on payloadTotal having accepted the
  // list.
  uint32_t end = 0;
  for (size_t i = 0; i < list.count; i++) {
    const PayloadItem& item = list.items[i];
    if (item.length > 0)
      std::memcpy(data + end, item.data, item.length);
    end += static_cast<uint32_t>(item.length);
    storeU32(ends + 4 * i, end);
  }
}

// The flags share the inode field with the inode number, so masking drops them and keeps the
// number. The entries are changed in place.
void clearEntryFlags(uint8_t* entries, uint32_t count) {
  for (uint32_t i = 0; i < count; i++) {
    uint8_t* bytes = entries + kCacheEntryBytes * uint64_t{i};
    CacheEntry entry = loadEntry(bytes);
    entry.inode &= INODE_MASK;
    storeEntry(bytes, entry);
  }
}

bool truncateTo(int descriptor, off_t size) {
  int result;
  do {
    result = ftruncate(descriptor, size);
  } while (result != 0 && errno == EINTR);
  return result == 0;
}

// One gathered write of every vector, continuing after partial writes.
bool writeAll(int descriptor, iovec* vectors, int count) {
  // A writev that returns 0 sets no errno; starting from 0 lets writeFile tell that case apart and
  // report EIO.
  errno = 0;
  while (count > 0) {
    const ssize_t wrote = writev(descriptor, vectors, count);
    if (wrote < 0 && errno == EINTR)
      continue;
    if (wrote <= 0)
      return false;
    size_t left = static_cast<size_t>(wrote);
    // Skips the vectors written whole. With vectors of 80, 100 and 8 bytes and 130 written, the
    // first is dropped and the second goes on from its byte 50 with 50 left. The caller's vectors
    // are used up on the way.
    while (count > 0 && left >= vectors->iov_len) {
      left -= vectors->iov_len;
      vectors++;
      count--;
    }
    if (count > 0) {
      vectors->iov_base = static_cast<uint8_t*>(vectors->iov_base) + left;
      vectors->iov_len -= left;
    }
  }
  return true;
}

// Reserves the file's new size before any byte of it is overwritten, so that a full disk or a
// quota leaves the old cache as it was. Only a file system that cannot reserve at all
// (EOPNOTSUPP) is written without. Some file systems keep what they managed to add before
// running out, size included, so the old size is restored after a refusal.
bool reserveSize(int descriptor, off_t total, FileError* failure) {
  struct stat before;
  if (!fstatRetrying(descriptor, &before)) {
    noteFailure(failure, "fstat", errno);
    return false;
  }
  int result;
  do {
    // Mode 0 grows a shorter file to `total` but never shrinks a longer one; writeFile cuts that
    // one at the end.
    result = fallocate(descriptor, 0, 0, total);
  } while (result != 0 && errno == EINTR);
  if (result == 0 || errno == EOPNOTSUPP || errno == ENOSYS)
    return true;
  // Noted before the calls below, which may change errno.
  noteFailure(failure, "fallocate", errno);
  struct stat after;
  if (fstatRetrying(descriptor, &after) && after.st_size != before.st_size)
    truncateTo(descriptor, before.st_size);
  return false;
}

bool writeFile(int descriptor, iovec* vectors, int count, off_t total, FileError* failure) {
  if (!reserveSize(descriptor, total, failure))
    return false;
  // writev writes at the descriptor's current position, which may be anywhere when the descriptor
  // arrives.
  if (lseek(descriptor, 0, SEEK_SET) != 0) {
    noteFailure(failure, "write", errno);
    return false;
  }
  if (!writeAll(descriptor, vectors, count)) {
    noteFailure(failure, "write", errno != 0 ? errno : EIO);
    return false;
  }
  // Cut last: when a 1000-byte file is replaced by 600 bytes, the old bytes from 600 on would
  // otherwise stay behind the checksum, and the loader derives the body's length from the file
  // size.
  if (!truncateTo(descriptor, total)) {
    noteFailure(failure, "ftruncate", errno);
    return false;
  }
  return true;
}

}  // namespace

// Assembles the section and the body in blocks apart from `image`, which is only read, and passes
// them to storeImage. Entries and paths are found through the old layout `from` and placed through
// the new layout `to`, since other payload sizes move them. The descriptor is used up: each way
// out has it closed, here or in storeImage.
bool buildAndStore(uint8_t* image, const PayloadList& compressed, const PayloadList& uncompressed,
                   int descriptor, StatHash* statHashOut, FileError* failure, CacheImage* written) {
  CacheFileHeader header = loadHeader(image);
  const ImageLayout from = layoutOf(header);
  uint32_t compressedBytes = 0, uncompressedBytes = 0;
  if (!payloadTotal(compressed, &compressedBytes) ||
      !payloadTotal(uncompressed, &uncompressedBytes)) {
    close(descriptor);
    *statHashOut = StatHash();
    return false;
  }
  header.compressedCount = static_cast<uint32_t>(compressed.count);
  header.compressedBytes = compressedBytes;
  header.uncompressedCount = static_cast<uint32_t>(uncompressed.count);
  header.uncompressedBytes = uncompressedBytes;
  const ImageLayout to = layoutOf(header);

  const size_t sectionLength = to.sectionBytes;
  const size_t bodyLength = to.bodyBytes;
  // A payload may already lie in a block of exactly the section's size; it is then written from
  // there without a copy.
  const bool sectionPlaced =
      uncompressed.placed.block != nullptr && uncompressed.placed.length == sectionLength;
  const PlacedPayload& placedBody = compressed.placed;
  // The length alone is not enough: the entry count and the path bytes decide where the compressed
  // ends and data begin, so a body of equal length but another split would have its payload at the
  // wrong offsets.
  const bool bodyPlaced = placedBody.block != nullptr && placedBody.length == bodyLength &&
                          placedBody.entryCount == header.entryCount &&
                          placedBody.pathBytes == header.pathBytes;
  // Owns only a block made here; a placed block is not freed by this function. At least one byte
  // is asked for, because malloc(0) may return null and would look like a failure.
  std::unique_ptr<uint8_t[], FreeDeleter> ownSection(
      sectionPlaced ? nullptr
                    : static_cast<uint8_t*>(std::malloc(std::max<size_t>(sectionLength, 1))));
  std::unique_ptr<uint8_t[], FreeDeleter> ownBody(
      bodyPlaced ? nullptr : static_cast<uint8_t*>(std::malloc(std::max<size_t>(bodyLength, 1))));
  uint8_t* section = sectionPlaced ? uncompressed.placed.block : ownSection.get();
  uint8_t* body = bodyPlaced ? placedBody.block : ownBody.get();
  if (section == nullptr || body == nullptr) {
    close(descriptor);
    *statHashOut = StatHash();
    return false;
  }
  // The end offsets come first, 4 bytes per item, so three items put their bytes at offset 12.
  if (!sectionPlaced)
    writePayload(uncompressed, section, section + 4 * uncompressed.count);

  // Body offsets relative to the body's start, which is `to.entries` in the new layout.
  const uint64_t entryBytes = kCacheEntryBytes * uint64_t{header.entryCount};
  // Done for a placed body too: it brings only its payload, and its entries and paths are filled
  // in here.
  std::memcpy(body, image + from.entries, entryBytes);
  clearEntryFlags(body, header.entryCount);
  uint8_t* pathArea = body + (to.pathEnds - to.entries);
  // One copy takes the end offsets and the path bytes that follow them; both layouts agree on this
  // stretch because the entry count and path bytes are unchanged.
  std::memcpy(pathArea, image + from.pathEnds, 4 * uint64_t{header.entryCount} + header.pathBytes);
  if (!bodyPlaced) {
    writePayload(compressed, body + (to.compressedEnds - to.entries),
                 body + (to.compressedData - to.entries));
  }

  // The new payload fields describe the stored file, not `image`, whose layout stays as it was.
  uint8_t storedHeader[kCacheHeaderBytes];
  storeHeader(storedHeader, header);
  if (!storeImage(storedHeader, section, sectionLength, body, bodyLength, descriptor, statHashOut,
                  failure)) {
    return false;
  }
  // The file is already written at this point, so a failed allocation leaves `*written` empty and
  // the result is still true.
  if (written != nullptr) {
    *written = allocateZeroedImage(to.end);
    if (*written) {
      setMagic(&header, kBodyLz4);
      storeHeader(written->data(), header);
      if (sectionLength > 0)
        std::memcpy(written->data() + kCacheHeaderBytes, section, sectionLength);
      // `body` still points to the uncompressed bytes, as storeImage switches only its own copy of
      // the pointer to the packed ones.
      std::memcpy(written->data() + to.entries, body, bodyLength);
    }
  }
  return true;
}

// Writes header, section, body and checksum as one file and closes a valid descriptor on every
// return. The first four bytes of `header` are overwritten, which changes the image itself when
// the caller passes its start, as writeCacheFile does. The stat hash is zeroed first, so a failed
// store leaves it zero.
bool storeImage(uint8_t* header, const uint8_t* section, size_t sectionLength, const uint8_t* body,
                size_t bodyLength, int descriptor, StatHash* statHashOut, FileError* failure) {
  *statHashOut = StatHash();
  // The body limit also keeps the lengths passed to LZ4 within an int.
  if (bodyLength > kMaxCacheFileBytes || descriptor < 0) {
    if (descriptor >= 0)
      close(descriptor);
    return false;
  }
  std::unique_ptr<uint8_t[], FreeDeleter> packed;
  uint8_t flags = kBodyStored;
  // Smaller bodies cannot save the 17 bytes that make an LZ4 block worth storing.
  if (bodyLength >= 18) {
    // The output room is the limit of what is worth storing: a body of 100 bytes gets 83. LZ4
    // returns 0 when the result does not fit, and the body is then stored as it is under
    // kBodyStored.
    const size_t capacity = bodyLength - 17;
    packed.reset(static_cast<uint8_t*>(std::malloc(capacity)));
    if (packed == nullptr) {
      close(descriptor);
      return false;
    }
    const int size = LZ4_compress_fast(
        reinterpret_cast<const char*>(body), reinterpret_cast<char*>(packed.get()),
        static_cast<int>(bodyLength), static_cast<int>(capacity), kCacheStoreAcceleration);
    if (size >= 1) {
      body = packed.get();
      bodyLength = static_cast<size_t>(size);
      flags = kBodyLz4;
    }
  }
  header[0] = 'Q';
  header[1] = 'L';
  header[2] = 'N';
  header[3] = flags;
  // The stored header carries the checksum mark; `header` itself keeps the image's flags.
  uint8_t storedHeader[kCacheHeaderBytes];
  std::memcpy(storedHeader, header, sizeof storedHeader);
  storedHeader[3] = flags | kChecksumMark;
  Checksum checksum;
  // The checksum covers the bytes as stored, with the mark in the header and the body after
  // packing, in the order in which the loader's checksumMatches adds them.
  checksum.add(storedHeader, sizeof storedHeader);
  checksum.add(section, sectionLength);
  checksum.add(body, bodyLength);
  uint8_t trailer[kChecksumBytes];
  checksum.storeTo(trailer);

  iovec vectors[4];
  int count = 0;
  vectors[count++] = {storedHeader, kCacheHeaderBytes};
  if (sectionLength > 0)
    vectors[count++] = {const_cast<uint8_t*>(section), sectionLength};
  if (bodyLength > 0)
    vectors[count++] = {const_cast<uint8_t*>(body), bodyLength};
  vectors[count++] = {trailer, kChecksumBytes};
  const off_t total =
      static_cast<off_t>(kCacheHeaderBytes + sectionLength + bodyLength + kChecksumBytes);
  const bool written = writeFile(descriptor, vectors, count, total, failure);
  struct stat info;
  // Taken after the last write and the cut, so that it describes the finished file. If the fstat
  // fails the store still succeeds with a zero hash, which keptImageIsCurrent never accepts, so
  // the next open loads the file.
  if (written && fstatRetrying(descriptor, &info))
    *statHashOut = statHashOf(info);
  close(descriptor);
  return written;
}

// True when no payload is given and the header counts none, so that the entries and paths behind
// the header can serve as the body without being assembled anew.
bool writesImageAsBody(const uint8_t* image, const PayloadList& compressed,
                       const PayloadList& uncompressed) {
  const CacheFileHeader header = loadHeader(image);
  return compressed.count == 0 && uncompressed.count == 0 && header.compressedCount == 0 &&
         header.uncompressedCount == 0 && header.uncompressedBytes == 0;
}

bool writeCacheFile(uint8_t* image, const PayloadList& compressed, const PayloadList& uncompressed,
                    int descriptor, StatHash* statHashOut, FileError* failure,
                    CacheImage* written) {
  // Only this branch can fill `written`; the direct one below leaves it untouched and changes
  // `image` instead.
  if (!writesImageAsBody(image, compressed, uncompressed))
    return buildAndStore(image, compressed, uncompressed, descriptor, statHashOut, failure,
                         written);
  CacheFileHeader header = loadHeader(image);
  // writesImageAsBody does not look at compressedBytes; with all payload fields zero, the layout's
  // body ends with the paths.
  header.compressedBytes = 0;
  header.uncompressedCount = 0;
  header.uncompressedBytes = 0;
  storeHeader(image, header);
  // The section is empty here, so the entries start right behind the header. Their flags are
  // cleared in the caller's image, not in a copy.
  clearEntryFlags(image + kCacheHeaderBytes, header.entryCount);
  const size_t bodyLength = layoutOf(header).bodyBytes;
  return storeImage(image, nullptr, 0, image + kCacheHeaderBytes, bodyLength, descriptor,
                    statHashOut, failure);
}

}  // namespace quillfen
