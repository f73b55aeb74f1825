/*
 * Converts between cache files on disk and decoded images in memory. loadImage checks the header,
 * reads section and body, verifies the checksum, decodes LZ4 in place and vets the stored paths
 * before it hands out an image. buildImageFromList lays out a zeroed image for a path list, and
 * rebuildImageForList carries matching entries of an old image into such a one. writeCacheFile
 * stores an image, through assembleBody when payloads are involved, and storeImage compresses,
 * checksums and writes. Offsets come from layoutOf, so a header must pass the limits before they
 * are used. The storing functions close the descriptor they are given; the loader leaves it open.
 */
#include "cache/format.h"

#include <errno.h>
#include <fcntl.h>
#include <lz4.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>

#include "fileutil/descriptor.h"

namespace quillfen {

namespace {

// Backslashes count as well, so the path rules also stop "..\x" and "\x".
bool isSeparator(uint8_t byte) {
  return byte == '/' || byte == '\\';
}

// `blockBytes` may exceed `length`: the surplus is working room for in-place decoding and is not
// part of the image. The bytes start out uninitialised, so the caller has to fill everything up to
// `length`.
CacheImage allocateImage(size_t blockBytes, size_t length) {
  CacheImage image;
  image.bytes.reset(static_cast<uint8_t*>(std::malloc(blockBytes)));
  if (image.bytes != nullptr)
    image.length = length;
  return image;
}

// Zeroed memory matters here: entries that no old entry is copied into stay all zero, as do the
// header fields that are not set.
CacheImage allocateZeroedImage(size_t length) {
  CacheImage image;
  image.bytes.reset(static_cast<uint8_t*>(std::calloc(length, 1)));
  if (image.bytes != nullptr)
    image.length = length;
  return image;
}

// Reads exactly `length` bytes at `offset`, in preads of at most one piece each; false on an
// error or an early end of file.
bool readFully(int descriptor, uint8_t* out, size_t length, off_t offset) {
  // A length of 0 succeeds without a read, which files with an empty section or body rely on.
  for (size_t done = 0; done < length;) {
    const size_t piece = std::min(length - done, kCacheReadPieceBytes);
    if (preadUpTo(descriptor, out + done, piece, offset + static_cast<off_t>(done)) != piece)
      return false;
    done += piece;
  }
  return true;
}

// Without an expected fingerprint the stored one must be 16 zero bytes to match.
bool sameFingerprint(const uint8_t* stored, const uint8_t* expected) {
  static constexpr uint8_t kNone[16] = {};
  return std::memcmp(stored, expected != nullptr ? expected : kNone, 16) == 0;
}

// The version is compared first, so a file that differs in both version and fingerprint reports
// the version mismatch.
uint8_t verdictOf(const CacheFileHeader& header, uint32_t expectedVersion,
                  const uint8_t* expectedFingerprint) {
  if (header.version != expectedVersion)
    return kVerdictVersionMismatch;
  return sameFingerprint(header.fingerprint, expectedFingerprint) ? kVerdictMatch
                                                                  : kVerdictFingerprintMismatch;
}

// The stored paths of a decoded image: free of NUL bytes, end offsets in order and within the
// path area, each path non-empty and safe.
bool storedPathsAreSafe(const uint8_t* image, const CacheFileHeader& header,
                        const ImageLayout& layout) {
  const uint8_t* paths = image + layout.paths;
  // A NUL inside a path would end it early once it is used as a C string, so the file opened would
  // not be the path that was checked.
  if (std::memchr(paths, 0, header.pathBytes) != nullptr)
    return false;
  uint32_t start = 0;
  for (uint32_t i = 0; i < header.entryCount; i++) {
    const uint32_t end = loadU32(image + layout.pathEnds + 4 * uint64_t{i});
    // `end <= start` refuses empty paths as well as offsets that run backwards, and keeps `end -
    // start` below from wrapping. End offsets 3, 3 fail at the second entry.
    if (end <= start || end > header.pathBytes)
      return false;
    if (!isSafeRelativePath(paths + start, end - start))
      return false;
    start = end;
  }
  return true;
}

// XXH3-128 over the stored bytes of a file, as its checksum covers them.
class Checksum {
 public:
  Checksum() { XXH3_128bits_reset(&state_); }
  // Pieces hash as if they were one run of bytes: where they are cut does not matter, but they
  // must be added in file order.
  void add(const uint8_t* bytes, size_t length) { XXH3_128bits_update(&state_, bytes, length); }
  // The checksum as stored: low 64 bits, then high 64 bits, little-endian.
  void storeTo(uint8_t* out) {
    const XXH128_hash_t hash = XXH3_128bits_digest(&state_);
    storeStatHash(out, StatHash{hash.low64, hash.high64});
  }

 private:
  XXH3_state_t state_;
};

// Decodes the body of an LZ4 file whose I stored bytes were read into the end of the block,
// towards the block's front, which the block's size keeps from overtaking the input.
bool decodeLz4Body(uint8_t* block, size_t blockBytes, const ImageLayout& layout,
                   uint64_t storedBytes) {
  const uint8_t* stored = block + blockBytes - storedBytes;
  const int decoded =
      LZ4_decompress_safe(reinterpret_cast<const char*>(stored),
                          reinterpret_cast<char*>(block + kCacheHeaderBytes + layout.sectionBytes),
                          static_cast<int>(storedBytes), static_cast<int>(layout.bodyBytes));
  // A malformed block gives a negative count. A valid block that decodes to fewer bytes is refused
  // too, since the rest of the body would hold uninitialised memory.
  return decoded >= 0 && static_cast<uint64_t>(decoded) == layout.bodyBytes;
}

// True when the checksum at `offset` equals that of the stored header, section and body.
bool checksumMatches(int descriptor, off_t offset, const uint8_t* storedHeader,
                     const uint8_t* section, size_t sectionLength, const uint8_t* body,
                     size_t bodyLength) {
  uint8_t stored[kChecksumBytes];
  if (!readFully(descriptor, stored, sizeof stored, offset))
    return false;
  // The header goes in as it was read, checksum mark included, and the body in its stored form. An
  // LZ4 body must therefore be checked before it is decoded, because decoding overwrites the
  // packed bytes.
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
  // A mark with only some of its bits set is refused rather than read as a file without a
  // checksum.
  const uint8_t mark = flags & kChecksumMark;
  return (flags & ~(kBodyStored | kChecksumMark)) == 0 && (mark == 0 || mark == kChecksumMark);
}

// Splits an EncodedPathList into exactly `count` terminated paths, checking each non-empty one
// against the path rules; calls `visit(path, length)` for each. False when the list is not such a
// list.
template <typename Visit>
bool forEachListedPath(const uint8_t* list, size_t listLength, uint32_t count, Visit&& visit) {
  // Paths are visited as they are found, so visits may already have happened when a later path
  // makes this return false. For the six bytes "a", NUL, "b/c", NUL and a count of 2, the visits
  // get lengths 1 and 3 and `start` ends at 6, the list length.
  size_t start = 0;
  for (uint32_t i = 0; i < count; i++) {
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
  // Bytes left over after `count` paths mean that the count and the list disagree.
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
  const uint64_t flag = (entry.inode & ENTRY_FLAGS) == ENTRY_REHASH ? ENTRY_REHASH : ENTRY_CHECK;
  // The new flag replaces the whole flag field, so an entry that was verified in the old image has
  // to be checked again. Stat data and hash are carried over as they are.
  entry.inode = (entry.inode & INODE_MASK) | flag;
  storeEntry(to, entry);
}

// Total bytes of a payload list, or false when it breaks the header limits.
bool payloadTotal(const PayloadList& list, uint32_t* total) {
  if (list.count > kMaxCacheItems)
    return false;
  uint64_t sum = 0;
  for (size_t i = 0; i < list.count; i++) {
    // The sum is 64 bits wide and is compared after each item, so the narrowing to 32 bits is
    // reached only with a total within the area limit.
    sum += list.items[i].length;
    if (sum > kMaxCacheAreaBytes)
      return false;
  }
  *total = static_cast<uint32_t>(sum);
  return true;
}

// Writes the list's cumulative end offsets at `ends`, then, at `data`, its items' bytes.
void writePayload(const PayloadList& list, uint8_t* ends, uint8_t* data) {
  // Lengths 3, 0 and 5 store the end offsets 3, 3 and 8: an empty item repeats the previous end.
  // Both areas must have been sized from the same list, as nothing is checked here.
  uint32_t end = 0;
  for (size_t i = 0; i < list.count; i++) {
    const PayloadItem& item = list.items[i];
    if (item.length > 0)
      std::memcpy(data + end, item.data, item.length);
    end += static_cast<uint32_t>(item.length);
    storeU32(ends + 4 * i, end);
  }
}

// Flags are working state of an image in memory; the stored entries keep only the inode bits of
// that word.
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
  // writev sets no errno when it returns 0. Clearing it keeps the error of some earlier call from
  // being reported, and writeFile turns the 0 into EIO.
  errno = 0;
  while (count > 0) {
    const ssize_t wrote = writev(descriptor, vectors, count);
    if (wrote < 0 && errno == EINTR)
      continue;
    // A return of 0 counts as a failure, since repeating the call without progress could loop
    // forever.
    if (wrote <= 0)
      return false;
    size_t left = static_cast<size_t>(wrote);
    // Drops the vectors that were written whole, then moves the start of the one cut short. With
    // lengths 10, 20 and 30 and 25 bytes written, the first is dropped and the second goes on 15
    // bytes in with 5 left. The caller's array is changed on the way.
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
bool reserveSize(int descriptor, off_t total, CallFailure* failure) {
  struct stat before;
  if (!fstatRetrying(descriptor, &before)) {
    noteFailure(failure, FailedCall::kFstat, errno);
    return false;
  }
  int result;
  do {
    // Mode 0 grows the file when `total` is beyond its end, but never shrinks it; a longer old
    // file is cut by writeFile after the write.
    result = fallocate(descriptor, 0, 0, total);
  } while (result != 0 && errno == EINTR);
  if (result == 0 || errno == EOPNOTSUPP || errno == ENOSYS)
    return true;
  // Noted before the calls below, which may overwrite errno.
  noteFailure(failure, FailedCall::kFallocate, errno);
  struct stat after;
  if (fstatRetrying(descriptor, &after) && after.st_size != before.st_size)
    truncateTo(descriptor, before.st_size);
  return false;
}

bool writeFile(int descriptor, iovec* vectors, int count, off_t total, CallFailure* failure) {
  // The order matters: reserve while the old content is intact, then overwrite from the start,
  // then cut. A write that fails midway leaves new bytes over old ones, which the checksum is
  // there to reveal at the next load.
  if (!reserveSize(descriptor, total, failure))
    return false;
  // writev writes at the descriptor's current offset, which may be anywhere when the descriptor
  // arrives.
  if (lseek(descriptor, 0, SEEK_SET) != 0) {
    noteFailure(failure, FailedCall::kWrite, errno);
    return false;
  }
  if (!writeAll(descriptor, vectors, count)) {
    noteFailure(failure, FailedCall::kWrite, errno != 0 ? errno : EIO);
    return false;
  }
  // Removes the tail of a longer old file: with 900 old bytes and 700 new ones, the file is still
  // 900 bytes long up to here. A leftover tail would make the size disagree with the header at
  // load.
  if (!truncateTo(descriptor, total)) {
    noteFailure(failure, FailedCall::kFtruncate, errno);
    return false;
  }
  return true;
}

}  // namespace

int comparePaths(const uint8_t* a, size_t aLength, const uint8_t* b, size_t bLength) {
  const int common = std::memcmp(a, b, std::min(aLength, bLength));
  if (common != 0)
    return common;
  // When one path is a prefix of the other, the shorter comes first: "src" sorts before "src/a".
  // rebuildImageForList depends on both of its lists being in this order.
  return aLength < bLength ? -1 : (aLength > bLength ? 1 : 0);
}

bool fstatRetrying(int descriptor, struct stat* info) {
  int result;
  do {
    result = fstat(descriptor, info);
  } while (result != 0 && errno == EINTR);
  return result == 0;
}

// The areas follow each other: header, uncompressed section (end offsets, then data), entries,
// compressed end offsets, path end offsets, paths, compressed data. The 52 bytes per entry are its
// record plus its 4-byte path end. Two entries with 10 path bytes and one compressed item of 100
// bytes give a body of 104 + 4 + 10 + 100 = 218 bytes. The sums are 64-bit, so the 32-bit header
// fields cannot overflow them.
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

bool loadImage(int descriptor, uint32_t expectedVersion, const uint8_t* expectedFingerprint,
               ImageLoad* out) {
  struct stat info;
  if (!fstatRetrying(descriptor, &info))
    return false;
  // Set before any check of the content, so the caller has it even when the load fails.
  // `headerAccepted` may likewise be true on a false return: a file without a checksum can have a
  // good header and a bad body.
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
  // From here on `header` describes an image, while `headerBytes` keeps the stored form for the
  // checksum.
  header.magic[3] = storedFlags & kBodyStored;
  if (!headerWithinLimits(header))
    return false;
  const ImageLayout layout = layoutOf(header);
  const uint64_t trailerBytes = checksummed ? kChecksumBytes : 0;
  // Must come before the subtraction below, which would wrap to a huge size for a file shorter
  // than its own section.
  if (size < kCacheHeaderBytes + layout.sectionBytes + trailerBytes)
    return false;
  const uint64_t storedBytes = size - kCacheHeaderBytes - layout.sectionBytes - trailerBytes;
  const bool lz4Body = header.magic[3] == kBodyLz4;
  if (storedBytes == 0 && layout.bodyBytes != 0)
    return false;
  // A raw body has exactly the length its header implies. For LZ4 the packed length says nothing
  // about the decoded one, so decodeLz4Body compares that after decoding.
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
  // In-place decoding needs slack so that the output never catches up with input not yet read, and
  // the slack grows with the packed size. A section of 20 bytes, a body of 100,000 and 51,200
  // stored bytes ask for 20 + 100,000 + 200 + 112 = 100,332 bytes. The inner maximum covers a
  // packed body longer than the decoded one.
  if (decodeInPlace) {
    blockBytes =
        std::max(blockBytes, layout.sectionBytes + std::max(layout.bodyBytes, storedBytes) +
                                 storedBytes / 256 + 112);
  }
  CacheImage image = allocateImage(blockBytes, layout.end);
  if (!image)
    return false;
  // Images carry the LZ4 flag however the file stored its body; the body in memory is always the
  // decoded one.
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
  // When the header implies an empty body, the image has no room for stored bytes, so none are
  // read.
  const uint64_t readBytes = lz4Body && !decodeInPlace ? 0 : storedBytes;
  if (!readFully(descriptor, stored, readBytes, bodyOffset))
    return false;
  if (checksummed) {
    // Runs on the bytes as stored, so it has to come before the decoding below.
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
  // Handed over only after every check has passed; each earlier return leaves `out->image`
  // untouched.
  out->image = std::move(image);
  return true;
}

CacheImage buildImageFromList(const uint8_t* list, size_t listLength, uint32_t count,
                              uint32_t compressedCount, uint32_t compressedBytes,
                              uint32_t uncompressedCount, uint32_t uncompressedBytes) {
  if (!payloadWithinLimits(compressedCount, compressedBytes) ||
      !payloadWithinLimits(uncompressedCount, uncompressedBytes)) {
    return CacheImage();
  }
  CacheFileHeader header = {};
  // Without paths the image is just the header and the zeroed uncompressed section; the list and
  // the compressed counts are not used.
  if (count == 0) {
    header.uncompressedCount = uncompressedCount;
    header.uncompressedBytes = uncompressedBytes;
    const uint64_t sectionBytes = layoutOf(header).sectionBytes;
    CacheImage image = allocateZeroedImage(kCacheHeaderBytes + sectionBytes);
    // With an empty section too, the header stays all zero, and lacking its magic the image is
    // refused by isUsableImage.
    if (image && sectionBytes > 0) {
      setMagic(&header, kBodyLz4);
      storeHeader(image.data(), header);
    }
    return image;
  }
  if (count > kMaxCacheItems || list == nullptr || listLength == 0)
    return CacheImage();
  // Each path costs one NUL, so `listLength - count` is the number of path bytes: 6 list bytes
  // with 2 paths hold 4. The first test keeps that subtraction from wrapping.
  if (listLength < count || listLength - count > kMaxCacheAreaBytes)
    return CacheImage();
  // A dry pass over the whole list, so nothing is allocated for a bad one and the copying pass
  // below can ignore its result.
  if (!forEachListedPath(list, listLength, count, [](const uint8_t*, size_t) {})) {
    return CacheImage();
  }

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
  uint32_t end = 0;
  // Stores the paths without their NULs and with running end offsets: "a" and "b/c" become "ab/c"
  // with ends 1 and 4.
  forEachListedPath(list, listLength, count, [&](const uint8_t* path, size_t length) {
    if (length > 0)
      std::memcpy(paths + end, path, length);
    end += static_cast<uint32_t>(length);
    storeU32(ends, end);
    ends += 4;
  });
  return image;
}

bool pathListEquals(const uint8_t* list, size_t listLength, uint32_t count, const uint8_t* image,
                    size_t imageLength) {
  if (count == 0 || count > kMaxCacheItems || !isUsableImage(image, imageLength))
    return false;
  const CacheFileHeader header = loadHeader(image);
  // Path bytes plus one NUL per path must make up the list. The sum is taken in 64 bits so that it
  // cannot wrap.
  if (header.entryCount != count || uint64_t{header.pathBytes} + count != listLength)
    return false;
  const ImageLayout layout = layoutOf(header);
  const uint8_t* paths = image + layout.paths;
  uint32_t start = 0;
  size_t listed = 0;
  for (uint32_t i = 0; i < count; i++) {
    const uint32_t end = loadU32(image + layout.pathEnds + 4 * uint64_t{i});
    if (end < start || end > header.pathBytes)
      return false;
    const size_t length = end - start;
    // The remaining length is tested first, so neither the comparison nor the NUL test reads
    // beyond the list.
    if (listLength - listed < length + 1 ||
        std::memcmp(list + listed, paths + start, length) != 0 || list[listed + length] != 0) {
      return false;
    }
    listed += length + 1;
    start = end;
  }
  return true;
}

// Merges two sorted lists in one pass. For old paths a, c and new paths a, b, c: a matches and
// both sides advance, b is smaller than c so only the new side advances, then c matches. The entry
// of b stays zero. Both lists must be in comparePaths order, or entries present in both can be
// passed over.
CacheImage rebuildImageForList(const uint8_t* oldImage, size_t oldLength, const uint8_t* list,
                               size_t listLength, uint32_t count) {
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

  const ImageLayout from = layoutOf(old);
  const ImageLayout to = layoutOf(header);
  const uint8_t* oldPaths = oldImage + from.paths;
  const uint8_t* newPaths = image.data() + to.paths;
  uint32_t oldIndex = 0, newIndex = 0, oldStart = 0, newStart = 0;
  while (oldIndex < old.entryCount && newIndex < header.entryCount) {
    const uint32_t oldEnd = loadU32(oldImage + from.pathEnds + 4 * uint64_t{oldIndex});
    // An offset out of order ends the merge; entries carried so far are kept and the rest stay
    // zero. The new offsets need no such test, since they were just built from a checked list.
    if (oldEnd < oldStart || oldEnd > old.pathBytes)
      break;
    const uint32_t newEnd = loadU32(image.data() + to.pathEnds + 4 * uint64_t{newIndex});
    const int order = comparePaths(oldPaths + oldStart, oldEnd - oldStart, newPaths + newStart,
                                   newEnd - newStart);
    if (order == 0) {
      copyCarriedEntry(oldImage + from.entries + kCacheEntryBytes * uint64_t{oldIndex},
                       image.data() + to.entries + kCacheEntryBytes * uint64_t{newIndex});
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
  std::memcpy(image.data() + kCacheHeaderBytes, oldImage + kCacheHeaderBytes, from.sectionBytes);
  std::memcpy(image.data() + to.compressedEnds, oldImage + from.compressedEnds,
              4 * uint64_t{old.compressedCount});
  std::memcpy(image.data() + to.compressedData, oldImage + from.compressedData,
              old.compressedBytes);
  return image;
}

bool assembleBody(uint8_t* image, const PayloadList& compressed, const PayloadList& uncompressed,
                  int descriptor, StatHash* statHashOut, CallFailure* failure) {
  CacheFileHeader header = loadHeader(image);
  const ImageLayout from = layoutOf(header);
  uint32_t compressedBytes = 0, uncompressedBytes = 0;
  if (!payloadTotal(compressed, &compressedBytes) ||
      !payloadTotal(uncompressed, &uncompressedBytes)) {
    // The descriptor is owned here from the start, so early failures close it just as storeImage
    // does.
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
  const bool sectionPlaced =
      uncompressed.placed.block != nullptr && uncompressed.placed.length == sectionLength;
  const PlacedPayload& placedBody = compressed.placed;
  // A block already laid out by the caller is used only if entry count and path bytes still agree,
  // because these decide where the compressed data begins inside it. The total length alone could
  // match by chance.
  const bool bodyPlaced = placedBody.block != nullptr && placedBody.length == bodyLength &&
                          placedBody.entryCount == header.entryCount &&
                          placedBody.pathBytes == header.pathBytes;
  // malloc(0) may return null, which the test below would take for running out of memory; asking
  // for at least 1 byte rules that out.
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
  if (!sectionPlaced)
    writePayload(uncompressed, section, section + 4 * uncompressed.count);

  // Body offsets relative to the body's start, which is `to.entries` in the new layout.
  const uint64_t entryBytes = kCacheEntryBytes * uint64_t{header.entryCount};
  // Entries are copied before their flags are cleared, so `image` keeps its own flags.
  std::memcpy(body, image + from.entries, entryBytes);
  clearEntryFlags(body, header.entryCount);
  uint8_t* pathArea = body + (to.pathEnds - to.entries);
  // The path end offsets and the paths lie next to each other in both layouts, so one copy moves
  // both.
  std::memcpy(pathArea, image + from.pathEnds, 4 * uint64_t{header.entryCount} + header.pathBytes);
  if (!bodyPlaced) {
    writePayload(compressed, body + (to.compressedEnds - to.entries),
                 body + (to.compressedData - to.entries));
  }

  // The new payload fields describe the stored file, not `image`, whose layout stays as it was.
  uint8_t storedHeader[kCacheHeaderBytes];
  storeHeader(storedHeader, header);
  return storeImage(storedHeader, section, sectionLength, body, bodyLength, descriptor, statHashOut,
                    failure);
}

bool storeImage(uint8_t* header, const uint8_t* section, size_t sectionLength, const uint8_t* body,
                size_t bodyLength, int descriptor, StatHash* statHashOut, CallFailure* failure) {
  *statHashOut = StatHash();
  if (bodyLength > kMaxCacheFileBytes || descriptor < 0) {
    if (descriptor >= 0)
      close(descriptor);
    return false;
  }
  std::unique_ptr<uint8_t[], FreeDeleter> packed;
  uint8_t flags = kBodyStored;
  // Smaller bodies cannot save the 17 bytes that make an LZ4 block worth storing.
  if (bodyLength >= 18) {
    // The output buffer itself enforces the saving: LZ4 returns 0 when the result does not fit,
    // and the body is then stored raw. A body of 1,000 bytes is packed only if it shrinks to 983
    // or fewer.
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
      // `body` now points into `packed`, which has to live until the write is done.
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
  // Same pieces in the same order as in checksumMatches; the two must change together.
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
  // Taken after the last change to the file and before the close, so it describes the file as
  // written. If it fails, the write still counts as done and `*statHashOut` keeps the value set at
  // the start.
  struct stat info;
  if (written && fstatRetrying(descriptor, &info))
    *statHashOut = statHashOf(info);
  close(descriptor);
  return written;
}

bool writeCacheFile(uint8_t* image, const PayloadList& compressed, const PayloadList& uncompressed,
                    int descriptor, StatHash* statHashOut, CallFailure* failure) {
  CacheFileHeader header = loadHeader(image);
  // With no payloads, old or new, the image already has the layout of the file, so it can be
  // stored directly without a second copy of the body.
  const bool noPayloads = compressed.count == 0 && uncompressed.count == 0 &&
                          header.compressedCount == 0 && header.uncompressedCount == 0 &&
                          header.uncompressedBytes == 0;
  if (!noPayloads)
    return assembleBody(image, compressed, uncompressed, descriptor, statHashOut, failure);
  // The test above does not look at this field. Compressed data is the last area of the layout, so
  // zeroing its size only shortens the body and moves nothing.
  header.compressedBytes = 0;
  header.uncompressedCount = 0;
  header.uncompressedBytes = 0;
  storeHeader(image, header);
  // Entries start right after the header because the section is empty. Unlike assembleBody, this
  // path clears the flags in the caller's image itself.
  clearEntryFlags(image + kCacheHeaderBytes, header.entryCount);
  const size_t bodyLength = layoutOf(header).bodyBytes;
  return storeImage(image, nullptr, 0, image + kCacheHeaderBytes, bodyLength, descriptor,
                    statHashOut, failure);
}

}  // namespace quillfen
