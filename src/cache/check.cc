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

// Estimates how coarsely a time was recorded from its trailing decimal zeros: 120,000,000 ns past
// the second divides by 10,000,000 but not by 100,000,000, giving 10 ms. Zero divides by
// everything, so it is handled before the loop.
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
  // With a reading of 10 s, a time of 9.99 s has a granularity of 10 ms and counts as recent,
  // while 9.995 s has 1 ms and does not. A time later than the reading is recent too.
  return signedTime >= reading - granularityOf(signedTime);
}

// The entry as it may be stored: smudged when its stat data is racily clean.
CacheEntry recordable(CacheEntry entry, bool racy) {
  // The next sameStat then compares the file's ctime with this marker, so that a write within the
  // same clock step is not missed.
  if (racy)
    entry.ctimeNs = kSmudgedCtime;
  return entry;
}

CacheEntry flagged(CacheEntry entry, uint64_t flags) {
  // Replaces the earlier flags rather than adding to them, so an entry leaves its old state here.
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

bool sameStatData(const struct stat& a, const struct stat& b) {
  return a.st_ino == b.st_ino && a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
         a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

int statRetrying(const EntryFiles& files, struct stat* info, int flags) {
  int result;
  do {
    result = files.root >= 0 ? fstatat(files.root, files.path->relative(), info, flags)
                             : fstatat(AT_FDCWD, files.path->full(), info, flags);
  } while (result != 0 && errno == EINTR);
  return result;
}

// Whether a stat or open that failed with `error` may have followed a symbolic link that is to be
// recorded as itself: one to a directory, or one that leads nowhere.
bool mayBeRecordedLink(int error) {
  return error == EISDIR || error == ENOENT || error == ELOOP || error == ENOTDIR;
}

// A symbolic link that is recorded as itself: its lstat data into `info`. False for anything else
// (a directory itself, a file that is gone).
bool isRecordedLink(const EntryFiles& files, struct stat* info) {
  return statRetrying(files, info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info->st_mode);
}

// Stats the entry's file, following a link to a file, and giving the link's own stat data for a
// link to a directory or one that leads nowhere; false when the entry is gone or is neither a
// regular file nor such a link, which is then treated as a file that cannot be read.
bool statFile(const EntryFiles& files, struct stat* info) {
  if (statRetrying(files, info, 0) != 0)
    return mayBeRecordedLink(errno) && isRecordedLink(files, info);
  if (S_ISDIR(info->st_mode))
    return isRecordedLink(files, info);
  return !regularFileRefusal(info->st_mode).failed();
}

ContentHash hashOf(const XXH128_hash_t& hash) {
  return ContentHash{hash.low64, hash.high64};
}

// Continues a hash whose first full buffer has been read: streams the rest of the file.
FileContent streamRest(RegularFile* file, uint8_t* buffer) {
  XXH3_state_t state;
  XXH3_128bits_reset(&state);
  FileContent content;
  size_t got = kEntryReadBytes;
  for (;;) {
    XXH3_128bits_update(&state, buffer, got);
    content.length += got;
    if (got < kEntryReadBytes)
      break;
    FileError error;
    got = file->read(buffer, kEntryReadBytes, &error);
    if (error.failed())
      return FileContent{ContentHash(), content.length + got, true};
  }
  content.hash = hashOf(XXH3_128bits_digest(&state));
  return content;
}

// The record of a symbolic link recorded as itself: its lstat data and the XXH3-128 of its
// target's bytes, as read between two lstat calls that agree.
EntryRecord readLink(const EntryFiles& files, const struct stat& before) {
  EntryRecord record{true, before, ContentHash(), false};
  char target[kEntryPathBytes];
  ssize_t length;
  do {
    length = files.root >= 0 ? readlinkat(files.root, files.path->relative(), target, sizeof target)
                             : readlink(files.path->full(), target, sizeof target);
  } while (length < 0 && errno == EINTR);
  struct stat after;
  if (length < 0 || static_cast<size_t>(length) == sizeof target ||
      !isRecordedLink(files, &after) || !sameStatData(before, after))
    return record;
  record.hash = hashOf(XXH3_128bits(target, static_cast<size_t>(length)));
  record.proven = true;
  return record;
}

// Reads the entry's file for its record.
EntryRecord readEntry(const EntryFiles& files) {
  EntryRecord record{false, {}, ContentHash(), false};
  FileError error;
  RegularFile file;
  const bool opened = files.root >= 0 ? file.open(files.root, files.path->relative(), &error)
                                      : file.open(AT_FDCWD, files.path->full(), &error);
  if (!opened) {
    // A link to a directory, or one that leads nowhere, is recorded as the link.
    if (mayBeRecordedLink(error.number) && isRecordedLink(files, &record.info))
      return readLink(files, record.info);
    return record;
  }
  record.found = true;
  record.info = file.info();
  const int64_t size = static_cast<int64_t>(record.info.st_size);
  if (static_cast<uint64_t>(size) > kEntryReadBytes)
    posix_fadvise(file.fd(), 0, size, POSIX_FADV_SEQUENTIAL);
  const FileContent content = hashOpenFile(&file, size, files.buffer);
  struct stat after;
  const bool steady = fstat(file.fd(), &after) == 0 && sameStatData(record.info, after);
  record.proven =
      !content.readFailed && steady && (size == 0 || content.length == static_cast<uint64_t>(size));
  if (record.proven)
    record.hash = content.hash;
  return record;
}

// The entry as `record` gives it, over `entry` (whose hash is replaced): stored smudged when its
// stat data is racily clean or does not prove the content, which then reads as the zero hash.
CacheEntry recorded(const CacheEntry& entry, const EntryRecord& record, int64_t statClock) {
  const CacheEntry fresh = withStat(entry, record.info);
  return withHash(recordable(fresh, !record.proven || isRacilyClean(fresh, statClock)),
                  record.hash);
}

// An entry marked ENTRY_CHECK: stat again, and read only when the stat data moved.
CacheEntry refreshChecked(const CacheEntry& old, const EntryFiles& files) {
  struct stat info;
  if (!statFile(files, &info))
    return zeroEntry(ENTRY_CHANGED);
  const CacheEntry fresh = withStat(old, info);
  if (sameStat(fresh, old) && !isRacilyClean(fresh, files.statClock))
    return flagged(fresh, ENTRY_VERIFIED);
  const EntryRecord record = readEntry(files);
  if (!record.found)
    return zeroEntry(ENTRY_CHANGED);
  const bool same = record.proven && sameHash(old, record.hash);
  return flagged(recorded(old, record, files.statClock), same ? ENTRY_VERIFIED : ENTRY_CHANGED);
}

// An entry marked ENTRY_REHASH: its stat data is the current one, its hash is stale. A vanished
// file keeps the zero hash, so that a file re-created empty later does not match the empty
// file's hash. The stat data stays; a read that does not prove its content smudges it.
CacheEntry refreshRehashed(const CacheEntry& old, const EntryFiles& files) {
  if (isVanished(old))
    return zeroEntry(ENTRY_CHANGED);
  const EntryRecord record = readEntry(files);
  if (!record.found)
    return zeroEntry(ENTRY_CHANGED);
  const bool same = record.proven && sameHash(old, record.hash);
  return flagged(withHash(recordable(old, !record.proven), record.hash),
                 same ? ENTRY_VERIFIED : ENTRY_CHANGED);
}

// An entry never examined: open, stat the open file and hash it.
CacheEntry refreshNew(const EntryFiles& files) {
  const EntryRecord record = readEntry(files);
  if (!record.found)
    return zeroEntry(ENTRY_CHANGED);
  return flagged(recorded(zeroEntry(0), record, files.statClock), ENTRY_CHANGED);
}

bool isListed(const PathSegment* sorted, size_t count, const PathSegment& path) {
  const PathSegment* found = std::lower_bound(sorted, sorted + count, path, pathSegmentBefore);
  return found != sorted + count && !pathSegmentBefore(path, *found);
}

}  // namespace

bool pathSegmentBefore(const PathSegment& a, const PathSegment& b) {
  return comparePaths(a.data, a.length, b.data, b.length) < 0;
}

size_t splitPathSegments(const uint8_t* bytes, size_t length, PathSegment* out) {
  size_t count = 0;
  size_t start = 0;
  while (start < length) {
    const void* nul = std::memchr(bytes + start, 0, length - start);
    const size_t end = nul != nullptr ? static_cast<const uint8_t*>(nul) - bytes : length;
    if (end > start)
      out[count++] = PathSegment{bytes + start, end - start};
    start = end + 1;
  }
  return count;
}

int64_t readStatClock() {
  timespec now;
  // Linux file systems commonly stamp files from this coarse clock, so a finer one could already
  // read past a stamp being given in the same tick.
  clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return static_cast<int64_t>(now.tv_sec) * kNsPerSecond + now.tv_nsec;
}

bool isRacilyClean(const CacheEntry& entry, int64_t reading) {
  return isRecent(entry.mtimeNs, reading) || isRecent(entry.ctimeNs, reading);
}

// The table borrows the image, which must outlive it. Path offsets are not checked here but when
// an entry's path is selected or matched.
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

// The check bit outweighs the others, and an entry with no flags has never been examined, so it is
// stale as well.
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
  // A root of "/src/" loses its slash above and regains it below; "/" and an empty root both
  // become "/". A root over the limit is cut, but setRelative then refuses every path.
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
  // Read before the files are examined: a write after this moment should carry a time no earlier
  // than the reading, so it counts as recent.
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
  // A path starts where the one before it ends: with ends 5 and 9, entry 1 has the 4 bytes from 5.
  // The offsets come from the image, so they are checked before a pointer is made from them.
  const uint32_t start = index == 0 ? 0 : table.pathEnd(index - 1);
  const uint32_t end = table.pathEnd(index);
  if (end < start || end > table.pathBytes)
    return PathSelect::kBadOffset;
  if (!files.path->setRelative(table.paths + start, end - start))
    return PathSelect::kTooLong;
  return PathSelect::kSelected;
}

FileContent hashOpenFile(RegularFile* file, int64_t size, uint8_t* buffer) {
  // One byte more than a known small size: a file that is longer than its stat says shows it,
  // and one that is not ends its read at that size without another call.
  const bool small = size > 0 && static_cast<uint64_t>(size) < kEntryReadBytes;
  const size_t want = small ? static_cast<size_t>(size) + 1 : kEntryReadBytes;
  FileError error;
  size_t got = file->read(buffer, want, &error);
  if (!error.failed() && got == want && want < kEntryReadBytes)
    got += file->read(buffer + got, kEntryReadBytes - got, &error);
  if (error.failed())
    return FileContent{ContentHash(), got, true};
  if (got < kEntryReadBytes)
    return FileContent{hashOf(XXH3_128bits(buffer, got)), got, false};
  return streamRest(file, buffer);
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
  // The new stat data now sits beside the old hash, so hashCheckedEntry has to follow with `old`:
  // refreshEntry could find the stat data equal and keep the stale hash.
  storeEntry(entry, flagged(recordable(fresh, racy), ENTRY_CHECK));
  return EntryCheck::kStatChanged;
}

bool hashCheckedEntry(uint8_t* entry, const EntryFiles& files, const CacheEntry& old) {
  const CacheEntry fresh = loadEntry(entry);
  const EntryRecord record = readEntry(files);
  if (!record.found) {
    // Vanished since its stat: its stat data proves nothing, and the next check reads again.
    storeEntry(entry, flagged(withHash(recordable(fresh, true), ContentHash()), ENTRY_VERIFIED));
    return false;
  }
  storeEntry(entry, flagged(recorded(fresh, record, files.statClock), ENTRY_VERIFIED));
  return record.proven && sameHash(old, record.hash);
}

void refreshEntry(uint8_t* entry, const EntryFiles& files) {
  if (isCurrentEntry(entry))
    return;
  const CacheEntry old = loadEntry(entry);
  // ENTRY_REHASH acts as a mask that also covers the check bit: a full match means a stale hash,
  // the check bit alone means stat first, and neither means never examined.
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
  std::unique_ptr<PathSegment[], FreeDeleter> segments(
      static_cast<PathSegment*>(std::malloc(sizeof(PathSegment) * (changedLength / 2 + 1))));
  if (segments == nullptr || !work->reserve(table.count))
    return false;
  const size_t count = splitPathSegments(changed, changedLength, segments.get());
  std::sort(segments.get(), segments.get() + count, pathSegmentBefore);
  uint32_t start = 0;
  for (uint32_t i = 0; i < table.count; i++) {
    const uint32_t end = table.pathEnd(i);
    const bool broken = end < start || end > table.pathBytes;
    // A smudged entry is checked as a full check would.
    if (broken || isSmudged(loadEntry(table.entry(i))) ||
        isListed(segments.get(), count, PathSegment{table.paths + start, end - start})) {
      setEntryFlags(table.entry(i), ENTRY_CHECK);
      work->push(i);
    } else {
      setEntryFlags(table.entry(i), ENTRY_VERIFIED);
    }
    start = end;
  }
  return true;
}

}  // namespace quillfen
