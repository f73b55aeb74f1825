// Bringing cache entries up to date with the file system, one entry at a time: the stat check of
// cacheOpen, the refresh of the writers, the content hash of an open file, the paths the entries
// name below the root, and the work list of a changed-paths hint. Plain C++ (no Node-API), so that
// the per-entry rules are tested natively; the lanes that run them live with the tasks.
//
// Entries are addressed in a usable image (isUsableImage) through an EntryTable. Each function
// writes only the entry it is given, so lanes working on disjoint entries share one image.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "cache/image.h"
#include "fileutil/descriptor.h"

namespace quillfen {

// Room for a root, a relative path and the NUL.
inline constexpr size_t kEntryPathBytes = 4096;
// Read buffer of one lane, on the worker's stack; also the size up to which a file of known size
// is hashed in one shot.
inline constexpr size_t kEntryReadBytes = 131072;

// The entries and stored paths of an image.
struct EntryTable {
  uint8_t* entries = nullptr;
  const uint8_t* pathEnds = nullptr;
  const uint8_t* paths = nullptr;
  uint32_t pathBytes = 0;
  uint32_t count = 0;

  uint8_t* entry(uint64_t index) const { return entries + kCacheEntryBytes * index; }
  uint32_t pathEnd(uint64_t index) const { return loadU32(pathEnds + 4 * index); }
};

// The table of a usable image.
EntryTable entryTableOf(uint8_t* image);

inline uint64_t entryFlags(const uint8_t* entry) {
  return loadEntry(entry).inode & ENTRY_FLAGS;
}
// Replaces the entry's flag bits with `flags`.
void setEntryFlags(uint8_t* entry, uint64_t flags);

// Gives every entry the flags `flags`.
void markAllEntries(const EntryTable& table, uint64_t flags);

// True when the entry needs no refresh before a write: checked (ENTRY_VERIFIED), or refreshed
// under noWrite (ENTRY_CHANGED), and not marked for a check.
bool isCurrentEntry(const uint8_t* entry);

// Entries that are not current, counting no further than `cap`.
uint32_t countStaleEntries(const EntryTable& table, uint32_t cap);

// The path of one entry: the root with one trailing "/" dropped, cut to 4,094 bytes, then "/" (an
// empty root gives "/"), followed by the entry's relative path and a NUL. Relative paths are
// opened against the root descriptor when there is one, else the full path is used.
class EntryPath {
 public:
  EntryPath(const uint8_t* root, size_t rootLength);

  // Sets the relative part; false (nothing changed) when it does not fit.
  bool setRelative(const uint8_t* path, size_t length);
  const char* full() const { return buffer_; }
  const char* relative() const { return buffer_ + rootLength_; }

  // Opens the root as a directory (read-only, close-on-exec); -1 on failure.
  int openRoot();

 private:
  char buffer_[kEntryPathBytes];
  size_t rootLength_;
};

// Racily clean entries. A rewrite within one tick of the file system's clock keeps inode, size,
// mtime and ctime, so stat data proves the content only when its times are clearly older than the
// moment the stat was taken. That moment is a reading of the clock the kernel stamps files with
// (CLOCK_REALTIME_COARSE, which lags the precise clock by up to a tick), taken before any stat of a
// task: whatever is written after it is stamped no earlier than the reading, truncated to the file
// system's granularity. An own clock reading, rather than the cache file's mtime as git compares
// with, holds also when the cache file lives on another file system than the files.
//
// The reading of that clock, in ns.
int64_t readStatClock();
// A reading later than every time, under which no stat data is racy (for tests of other rules).
inline constexpr int64_t kNoRacyStats = INT64_MAX;
// True when the entry's mtime or ctime is not clearly older than `reading`. The granularity is the
// coarsest the time's digits allow: 2 s for whole seconds (one- and two-second file systems), else
// the largest power of ten that divides its nanoseconds.
bool isRacilyClean(const CacheEntry& entry, int64_t reading);
// A ctime of 0 never matches a file's (ctime cannot be set), so the next check of a racily clean
// entry stored this way re-reads the file; inode, mtime, size and hash stay, and the entry stays
// readable as any other.
inline constexpr uint64_t kSmudgedCtime = 0;
// True for an entry stored smudged, whose stat data proves nothing: every check examines it, hint
// or none. (An entry without an inode holds no stat data at all.)
inline bool isSmudged(const CacheEntry& entry) {
  return entry.ctimeNs == kSmudgedCtime && (entry.inode & INODE_MASK) != 0;
}

// What a lane needs to reach the files: the root descriptor (-1: none), the current path, the
// lane's read buffer of kEntryReadBytes, and the clock reading taken before the task's first stat.
struct EntryFiles {
  int root;
  EntryPath* path;
  uint8_t* buffer;
  int64_t statClock;
};

// The root side of an entry task's lanes, shared by the check and the refresh: the root directory
// (-1: none, every path is then opened in full) and the clock reading taken before the first stat.
// Closes the directory when it goes.
class EntryRoot {
 public:
  EntryRoot() = default;
  EntryRoot(const EntryRoot&) = delete;
  EntryRoot& operator=(const EntryRoot&) = delete;
  ~EntryRoot();

  // Before the lanes start, with the root's `rootLength` bytes (which must outlive the lanes):
  // opens the root for a job of four or more files, so that lanes open each path below it, then
  // reads the stat clock.
  void open(const uint8_t* root, size_t rootLength, uint64_t files);

  const uint8_t* path() const { return root_; }
  size_t pathLength() const { return rootLength_; }
  int directory() const { return directory_; }
  int64_t statClock() const { return statClock_; }

 private:
  const uint8_t* root_ = nullptr;
  size_t rootLength_ = 0;
  int directory_ = -1;
  int64_t statClock_ = 0;
};

// One lane's way to the files: its own path and read buffer over the task's root.
struct LaneFiles {
  explicit LaneFiles(const EntryRoot& root)
      : path(root.path(), root.pathLength()),
        files{root.directory(), &path, buffer, root.statClock()} {}
  // `files` points into the object itself.
  LaneFiles(const LaneFiles&) = delete;
  LaneFiles& operator=(const LaneFiles&) = delete;

  EntryPath path;
  uint8_t buffer[kEntryReadBytes];
  EntryFiles files;
};

enum class PathSelect {
  kSelected,   // `files.path` names the entry's file
  kBadOffset,  // the entry's end offset is before the previous one or beyond the path area
  kTooLong,    // the path does not fit the buffer
};

// Points `files.path` at the file of entry `index`, whose path runs from the previous entry's
// end offset (0 for entry 0) to its own.
PathSelect selectEntryPath(const EntryTable& table, uint64_t index, const EntryFiles& files);

struct ContentHash {
  uint64_t low = 0;
  uint64_t high = 0;
};

// What the reads of a file gave: the content hash (zero when a read failed) and how many bytes
// they returned.
struct FileContent {
  ContentHash hash;
  uint64_t length = 0;
  bool readFailed = false;
};

// Content hash of `file` read from its current offset with the lane's buffer; `size` is the size
// a stat reported, or -1 when unknown. A file of known size below 128 KiB is read up to one byte
// more than that size, and to its end when that byte came; anything else is read to its end, in
// one shot when it fits the buffer, else streamed. A size of 0 counts as unknown: files of /proc
// and /sys report it and have content, and an empty file costs one read that returns nothing. A
// read error anywhere gives the zero hash and `readFailed`.
FileContent hashOpenFile(RegularFile* file, int64_t size, uint8_t* buffer);

// One reading of an entry's file for its record. A regular file (a symbolic link to one is
// followed) is opened and read, its descriptor stat'ed before and after the reads; a symbolic link
// to a directory or one that leads nowhere is recorded by its own lstat data and the XXH3-128 of
// its target's bytes, as git stores a link (so a link pointed elsewhere is a change, and a
// dangling one is unchanged while it stays), read between two lstat calls. The stat data
// proves the content only when the reads succeeded, returned as many bytes as a size above 0
// said, and the two stats agree; otherwise the hash is zero and the entry is stored smudged (a
// file that changed under its read, or a file system whose sizes lie, is read again next time).
struct EntryRecord {
  bool found;        // false: it could not be opened or examined
  struct stat info;  // the stat data before the reads
  ContentHash hash;  // zero unless proven
  bool proven;
};

// Outcome of the stat check of one ENTRY_CHECK entry.
enum class EntryCheck {
  kUnchanged,    // stat data as stored: ENTRY_VERIFIED
  kStatChanged,  // new stat data written, same size: the content is to be hashed
  kChanged,      // vanished (all zero, ENTRY_REHASH) or resized (ENTRY_REHASH): a real change
};

// Stats the entry's file (following a link to a file; a link to a directory or one that leads
// nowhere counts by its own lstat data) and writes its stat data into the entry (smudged when
// racily clean). A racily clean entry whose stat data did not move is kStatChanged: only its
// content can tell. `old` receives the entry as it was.
EntryCheck statCheckEntry(uint8_t* entry, const EntryFiles& files, CacheEntry* old);
// After kStatChanged: reads the file (see EntryRecord), stores its stat data and hash with
// ENTRY_VERIFIED (smudged with the zero hash when they do not prove the content or it cannot be
// opened), and tells whether the content is proven to be the one stored in `old`.
bool hashCheckedEntry(uint8_t* entry, const EntryFiles& files, const CacheEntry& old);

// Brings one entry up to date before a write, by its flags. Current entries are left alone.
// Afterwards the entry holds the file's stat data (smudged when racily clean or when it does not
// prove the content, see EntryRecord) and content hash,
// flagged ENTRY_VERIFIED when the content is the stored one or ENTRY_CHANGED when it is new,
// differs, or could not be read (a missing file leaves a zero entry with ENTRY_CHANGED).
void refreshEntry(uint8_t* entry, const EntryFiles& files);

// One path of a NUL-separated list, and their order (comparePaths).
struct PathSegment {
  const uint8_t* data;
  size_t length;
};
bool pathSegmentBefore(const PathSegment& a, const PathSegment& b);
// The non-empty NUL-separated segments of `bytes` (the last may run to the end), in their order,
// into `out`, which has room for length / 2 + 1; returns how many there are.
size_t splitPathSegments(const uint8_t* bytes, size_t length, PathSegment* out);

// Marks the entries for a changed-paths hint: `changed` holds paths separated by NUL bytes (the
// last may run to the end; empty segments are ignored). An entry whose path is exactly one of
// them (or whose path offsets are broken, so that the check reports it), and every entry stored
// smudged (racily clean: its stat data proves nothing), gets ENTRY_CHECK and goes on `work`; every
// other entry gets ENTRY_VERIFIED. False, with nothing marked, when memory runs
// out.
bool markChangedEntries(const EntryTable& table, const uint8_t* changed, size_t changedLength,
                        WorkList* work);

}  // namespace quillfen
