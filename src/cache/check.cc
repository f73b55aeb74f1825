#include "cache/check.h"

#include <errno.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "fileutil/descriptor.h"
#include "fileutil/open.h"
#include "hash/xxh3.h"

namespace quillfen {

namespace {

// Longest root part (without its "/") and the room it leaves for a relative path.
constexpr size_t kLongestRoot = kEntryPathBytes - 2;

bool sameStat(const CacheEntry& a, const CacheEntry& b) {
  return (a.inode & INODE_MASK) == (b.inode & INODE_MASK) && a.mtimeNs == b.mtimeNs &&
         a.ctimeNs == b.ctimeNs && a.size == b.size;
}

// The entry with the stat data of `info` and no flags; the hash is kept.
CacheEntry withStat(CacheEntry entry, const struct stat& info) {
  entry.inode = static_cast<uint64_t>(info.st_ino) & INODE_MASK;
  entry.mtimeNs = timeNs(info.st_mtim);
  entry.ctimeNs = timeNs(info.st_ctim);
  entry.size = static_cast<uint64_t>(info.st_size);
  return entry;
}

constexpr int64_t kNsPerSecond = 1000000000;
constexpr int64_t kWholeSecondsGranularity = 2 * kNsPerSecond;

int64_t granularityOf(int64_t time) {
  const int64_t nanoseconds = time % kNsPerSecond;
  if (nanoseconds == 0)
    return kWholeSecondsGranularity;
  int64_t granularity = 1;
  while (nanoseconds % (granularity * 10) == 0)
    granularity *= 10;
  return granularity;
}

bool isRecent(uint64_t time, int64_t reading) {
  const int64_t signedTime = static_cast<int64_t>(time);
  // Times before 1970 are old; so is anything older than the coarsest granularity, which spares
  // the granularity's divisions for nearly every file.
  if (signedTime < 0 || signedTime < reading - kWholeSecondsGranularity)
    return false;
  return signedTime >= reading - granularityOf(signedTime);
}

// The entry as it may be stored: smudged when its stat data is racily clean.
CacheEntry recordable(CacheEntry entry, bool racy) {
  if (racy)
    entry.ctimeNs = kSmudgedCtime;
  return entry;
}

CacheEntry flagged(CacheEntry entry, uint64_t flags) {
  entry.inode = (entry.inode & INODE_MASK) | flags;
  return entry;
}

CacheEntry zeroEntry(uint64_t flags) {
  CacheEntry entry = {};
  entry.inode = flags;
  return entry;
}

bool isVanished(const CacheEntry& entry) {
  return (entry.inode & INODE_MASK) == 0 && entry.mtimeNs == 0 && entry.ctimeNs == 0 &&
         entry.size == 0;
}

bool sameHash(const CacheEntry& entry, const ContentHash& hash) {
  return entry.hashLow == hash.low && entry.hashHigh == hash.high;
}

CacheEntry withHash(CacheEntry entry, const ContentHash& hash) {
  entry.hashLow = hash.low;
  entry.hashHigh = hash.high;
  return entry;
}

// Stats the entry's file; false when that fails or the entry is not a regular file, which is then
// treated as a file that cannot be read.
bool statFile(const EntryFiles& files, struct stat* info) {
  int result;
  do {
    result = files.root >= 0 ? fstatat(files.root, files.path->relative(), info, 0)
                             : stat(files.path->full(), info);
  } while (result != 0 && errno == EINTR);
  return result == 0 && !regularFileRefusal(info->st_mode).failed();
}

// Opens the entry's file when it is a regular one (see openRegularFile); -1 otherwise.
int openFile(const EntryFiles& files, struct stat* info = nullptr) {
  FileError error;
  return files.root >= 0 ? openRegularFileAt(files.root, files.path->relative(), &error, info)
                         : openRegularFile(files.path->full(), &error, info);
}

ContentHash hashOf(const XXH128_hash_t& hash) {
  return ContentHash{hash.low64, hash.high64};
}

// Continues a hash whose first full buffer has been read: streams the rest of the file.
ContentHash streamRest(int descriptor, uint8_t* buffer) {
  XXH3_state_t state;
  XXH3_128bits_reset(&state);
  size_t got = kEntryReadBytes;
  for (;;) {
    XXH3_128bits_update(&state, buffer, got);
    if (got < kEntryReadBytes)
      break;
    FileError error;
    got = readUpTo(descriptor, buffer, kEntryReadBytes, &error);
    if (error.failed())
      return ContentHash();
    if (got == 0)
      break;
  }
  return hashOf(XXH3_128bits_digest(&state));
}

// Opens the entry's file and hashes it; the zero hash when it cannot be opened.
ContentHash hashEntryFile(const EntryFiles& files) {
  const int descriptor = openFile(files);
  if (descriptor < 0)
    return ContentHash();
  const ContentHash hash = hashOpenFile(descriptor, -1, files.buffer);
  close(descriptor);
  return hash;
}

// An entry marked ENTRY_CHECK: stat again, and hash only when the stat data moved.
CacheEntry refreshChecked(const CacheEntry& old, const EntryFiles& files) {
  struct stat info;
  if (!statFile(files, &info))
    return zeroEntry(ENTRY_CHANGED);
  const CacheEntry fresh = withStat(old, info);
  const bool racy = isRacilyClean(fresh, files.statClock);
  if (sameStat(fresh, old) && !racy)
    return flagged(fresh, ENTRY_VERIFIED);
  const ContentHash hash = hashEntryFile(files);
  return flagged(withHash(recordable(fresh, racy), hash),
                 sameHash(old, hash) ? ENTRY_VERIFIED : ENTRY_CHANGED);
}

// An entry marked ENTRY_REHASH: its stat data is the current one, its hash is stale. A vanished
// file keeps the zero hash, so that a file re-created empty later does not match the empty
// file's hash.
CacheEntry refreshRehashed(const CacheEntry& old, const EntryFiles& files) {
  if (isVanished(old))
    return zeroEntry(ENTRY_CHANGED);
  const ContentHash hash = hashEntryFile(files);
  return flagged(withHash(old, hash), sameHash(old, hash) ? ENTRY_VERIFIED : ENTRY_CHANGED);
}

// An entry never examined: open, stat the open file and hash it.
CacheEntry refreshNew(const EntryFiles& files) {
  struct stat info;
  const int descriptor = openFile(files, &info);
  if (descriptor < 0)
    return zeroEntry(ENTRY_CHANGED);
  if (static_cast<uint64_t>(info.st_size) > kEntryReadBytes)
    posix_fadvise(descriptor, 0, info.st_size, POSIX_FADV_SEQUENTIAL);
  const ContentHash hash = hashOpenFile(descriptor, info.st_size, files.buffer);
  close(descriptor);
  const CacheEntry fresh = withStat(zeroEntry(ENTRY_CHANGED), info);
  return flagged(withHash(recordable(fresh, isRacilyClean(fresh, files.statClock)), hash),
                 ENTRY_CHANGED);
}

struct Segment {
  const uint8_t* data;
  size_t length;
};

bool segmentBefore(const Segment& a, const Segment& b) {
  return comparePaths(a.data, a.length, b.data, b.length) < 0;
}

// The non-empty NUL-separated segments of `bytes`, into `out` (room for length / 2 + 1).
size_t splitSegments(const uint8_t* bytes, size_t length, Segment* out) {
  size_t count = 0;
  size_t start = 0;
  while (start < length) {
    const void* nul = std::memchr(bytes + start, 0, length - start);
    const size_t end = nul != nullptr ? static_cast<const uint8_t*>(nul) - bytes : length;
    if (end > start)
      out[count++] = Segment{bytes + start, end - start};
    start = end + 1;
  }
  return count;
}

bool isListed(const Segment* sorted, size_t count, const Segment& path) {
  const Segment* found = std::lower_bound(sorted, sorted + count, path, segmentBefore);
  return found != sorted + count && !segmentBefore(path, *found);
}

}  // namespace

int64_t readStatClock() {
  timespec now;
  clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return static_cast<int64_t>(now.tv_sec) * kNsPerSecond + now.tv_nsec;
}

bool isRacilyClean(const CacheEntry& entry, int64_t reading) {
  return isRecent(entry.mtimeNs, reading) || isRecent(entry.ctimeNs, reading);
}

EntryTable entryTableOf(uint8_t* image) {
  const CacheFileHeader header = loadHeader(image);
  const ImageLayout layout = layoutOf(header);
  EntryTable table;
  table.entries = image + layout.entries;
  table.pathEnds = image + layout.pathEnds;
  table.paths = image + layout.paths;
  table.pathBytes = header.pathBytes;
  table.count = header.entryCount;
  return table;
}

void setEntryFlags(uint8_t* entry, uint64_t flags) {
  storeEntry(entry, flagged(loadEntry(entry), flags));
}

void markAllEntries(const EntryTable& table, uint64_t flags) {
  for (uint32_t i = 0; i < table.count; i++)
    setEntryFlags(table.entry(i), flags);
}

bool isCurrentEntry(const uint8_t* entry) {
  const uint64_t flags = entryFlags(entry);
  return (flags & ENTRY_CHECK) == 0 && (flags & (ENTRY_VERIFIED | ENTRY_CHANGED)) != 0;
}

uint32_t countStaleEntries(const EntryTable& table, uint32_t cap) {
  uint32_t stale = 0;
  for (uint32_t i = 0; i < table.count && stale < cap; i++) {
    if (!isCurrentEntry(table.entry(i)))
      stale++;
  }
  return stale;
}

EntryPath::EntryPath(const uint8_t* root, size_t rootLength) {
  if (rootLength > 0 && root[rootLength - 1] == '/')
    rootLength--;
  rootLength = std::min(rootLength, kLongestRoot);
  if (rootLength > 0)
    std::memcpy(buffer_, root, rootLength);
  buffer_[rootLength] = '/';
  rootLength_ = rootLength + 1;
  buffer_[rootLength_] = '\0';
}

bool EntryPath::setRelative(const uint8_t* path, size_t length) {
  // Room as the root part leaves it: 4,094 bytes in all for the root part and the path.
  if (rootLength_ + length > kLongestRoot)
    return false;
  if (length > 0)
    std::memcpy(buffer_ + rootLength_, path, length);
  buffer_[rootLength_ + length] = '\0';
  return true;
}

EntryRoot::~EntryRoot() {
  if (directory_ >= 0)
    close(directory_);
}

void EntryRoot::open(const uint8_t* root, size_t rootLength, uint64_t files) {
  root_ = root;
  rootLength_ = rootLength;
  if (files >= 4)
    directory_ = EntryPath(root, rootLength).openRoot();
  statClock_ = readStatClock();
}

int EntryPath::openRoot() {
  buffer_[rootLength_] = '\0';
  int descriptor;
  do {
    descriptor = open(buffer_, O_RDONLY | O_CLOEXEC | O_DIRECTORY);
  } while (descriptor < 0 && errno == EINTR);
  return descriptor;
}

PathSelect selectEntryPath(const EntryTable& table, uint64_t index, const EntryFiles& files) {
  const uint32_t start = index == 0 ? 0 : table.pathEnd(index - 1);
  const uint32_t end = table.pathEnd(index);
  if (end < start || end > table.pathBytes)
    return PathSelect::kBadOffset;
  if (!files.path->setRelative(table.paths + start, end - start))
    return PathSelect::kTooLong;
  return PathSelect::kSelected;
}

ContentHash hashOpenFile(int descriptor, int64_t size, uint8_t* buffer) {
  const bool small = size > 0 && static_cast<uint64_t>(size) <= kEntryReadBytes;
  FileError error;
  const size_t got =
      readUpTo(descriptor, buffer, small ? static_cast<size_t>(size) : kEntryReadBytes, &error);
  if (error.failed() && got == 0)
    return ContentHash();
  if (small || got < kEntryReadBytes)
    return hashOf(XXH3_128bits(buffer, got));
  return streamRest(descriptor, buffer);
}

EntryCheck statCheckEntry(uint8_t* entry, const EntryFiles& files, CacheEntry* old) {
  *old = loadEntry(entry);
  struct stat info;
  if (!statFile(files, &info)) {
    storeEntry(entry, zeroEntry(ENTRY_REHASH));
    return EntryCheck::kChanged;
  }
  const CacheEntry fresh = withStat(*old, info);
  const bool racy = isRacilyClean(fresh, files.statClock);
  if (sameStat(fresh, *old) && !racy) {
    storeEntry(entry, flagged(fresh, ENTRY_VERIFIED));
    return EntryCheck::kUnchanged;
  }
  if (fresh.size != old->size) {
    storeEntry(entry, flagged(recordable(fresh, racy), ENTRY_REHASH));
    return EntryCheck::kChanged;
  }
  storeEntry(entry, flagged(recordable(fresh, racy), ENTRY_CHECK));
  return EntryCheck::kStatChanged;
}

bool hashCheckedEntry(uint8_t* entry, const EntryFiles& files, const CacheEntry& old) {
  const CacheEntry fresh = loadEntry(entry);
  ContentHash hash;
  const int descriptor = openFile(files);
  if (descriptor >= 0) {
    hash = hashOpenFile(descriptor, static_cast<int64_t>(fresh.size), files.buffer);
    close(descriptor);
  }
  storeEntry(entry, flagged(withHash(fresh, hash), ENTRY_VERIFIED));
  return sameHash(old, hash);
}

void refreshEntry(uint8_t* entry, const EntryFiles& files) {
  if (isCurrentEntry(entry))
    return;
  const CacheEntry old = loadEntry(entry);
  const uint64_t mark = old.inode & ENTRY_REHASH;
  CacheEntry fresh;
  if (mark == ENTRY_REHASH) {
    fresh = refreshRehashed(old, files);
  } else if (mark == ENTRY_CHECK) {
    fresh = refreshChecked(old, files);
  } else {
    fresh = refreshNew(files);
  }
  storeEntry(entry, fresh);
}

bool markChangedEntries(const EntryTable& table, const uint8_t* changed, size_t changedLength,
                        WorkList* work) {
  std::unique_ptr<Segment[], FreeDeleter> segments(
      static_cast<Segment*>(std::malloc(sizeof(Segment) * (changedLength / 2 + 1))));
  work->indices.reset(
      static_cast<uint32_t*>(std::malloc(sizeof(uint32_t) * std::max<uint32_t>(table.count, 1))));
  work->count = 0;
  if (segments == nullptr || work->indices == nullptr)
    return false;
  const size_t count = splitSegments(changed, changedLength, segments.get());
  std::sort(segments.get(), segments.get() + count, segmentBefore);
  uint32_t start = 0;
  for (uint32_t i = 0; i < table.count; i++) {
    const uint32_t end = table.pathEnd(i);
    const bool broken = end < start || end > table.pathBytes;
    // A smudged entry's stat data proves nothing, so it is checked as a full check would. (An
    // entry without an inode holds no stat data at all.)
    const CacheEntry stored = loadEntry(table.entry(i));
    const bool smudged = stored.ctimeNs == kSmudgedCtime && (stored.inode & INODE_MASK) != 0;
    if (broken || smudged ||
        isListed(segments.get(), count, Segment{table.paths + start, end - start})) {
      setEntryFlags(table.entry(i), ENTRY_CHECK);
      work->indices[work->count++] = i;
    } else {
      setEntryFlags(table.entry(i), ENTRY_VERIFIED);
    }
    start = end;
  }
  return true;
}

}  // namespace quillfen
