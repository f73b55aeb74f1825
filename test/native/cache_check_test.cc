#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "cache/check.h"
#include "cache/image.h"
#include "hash/xxh3.h"
#include "test_support.h"

namespace quillfen {
namespace {

// Takes the expected hash straight from the library's one-shot call, so that it does not depend on
// the buffered reading under test.
ContentHash referenceHash(const Bytes& bytes) {
  const XXH128_hash_t hash = XXH3_128bits(bytes.data(), bytes.size());
  return ContentHash{hash.low64, hash.high64};
}

// A temporary directory with files in it, removed at the end of the test.
class TreeTest : public TempDirTest {
 protected:
  std::string full(const std::string& name) const { return dir_ + "/" + name; }

  // The ASSERT macros need a function returning void, and a failure leaves this helper only, not
  // the test that called it.
  void write(const std::string& name, const Bytes& content) const {
    const int fd = open(full(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    close(fd);
  }

  // The entry a write of the file as it is now would store.
  CacheEntry currentEntry(const std::string& name, const Bytes& content) const {
    struct stat info;
    EXPECT_EQ(stat(full(name).c_str(), &info), 0);
    const ContentHash hash = referenceHash(content);
    // The inode number is masked because the other bits of its word hold flags. The entry comes
    // back without flags, so callers can OR in the ones they need.
    return CacheEntry{static_cast<uint64_t>(info.st_ino) & INODE_MASK,
                      timeNs(info.st_mtim),
                      timeNs(info.st_ctim),
                      static_cast<uint64_t>(info.st_size),
                      hash.low,
                      hash.high};
  }
};

// The files of one lane: the root descriptor (or none) and the lane's buffers.
struct Lane {
  explicit Lane(const std::string& root, bool withRoot)
      : path(reinterpret_cast<const uint8_t*>(root.data()), root.size()), buffer(kEntryReadBytes) {
    // The files member points at the path and the buffer of this same Lane, so a Lane must stay
    // where it was built. A root of -1 means no descriptor. kNoRacyStats keeps files written
    // moments ago from counting as racily clean, which the tests expecting kUnchanged rely on.
    files = EntryFiles{withRoot ? path.openRoot() : -1, &path, buffer.data(), kNoRacyStats};
  }
  ~Lane() {
    if (files.root >= 0)
      close(files.root);
  }
  // Points the lane at `name`.
  void select(const std::string& name) {
    // Changing the path in place is enough: files.path points at it, so the next check sees the
    // new name.
    ASSERT_TRUE(path.setRelative(reinterpret_cast<const uint8_t*>(name.data()), name.size()));
  }

  EntryPath path;
  Bytes buffer;
  EntryFiles files;
};

uint64_t flagsOf(const CacheEntry& entry) {
  return entry.inode & ENTRY_FLAGS;
}

// Leaves the flags out on purpose, so that one expected record can serve for results that differ
// only in them.
void expectSameRecord(const CacheEntry& got, const CacheEntry& want, const char* what) {
  EXPECT_EQ(got.inode & INODE_MASK, want.inode & INODE_MASK) << what;
  EXPECT_EQ(got.mtimeNs, want.mtimeNs) << what;
  EXPECT_EQ(got.ctimeNs, want.ctimeNs) << what;
  EXPECT_EQ(got.size, want.size) << what;
  EXPECT_EQ(got.hashLow, want.hashLow) << what;
  EXPECT_EQ(got.hashHigh, want.hashHigh) << what;
}

TEST_F(TreeTest, HashOpenFileMatchesOneShotXxh3) {
  // Sizes around the 128 KiB buffer, read with the size known and unknown.
  const size_t sizes[] = {0,
                          1,
                          1000,
                          kEntryReadBytes - 1,
                          kEntryReadBytes,
                          kEntryReadBytes + 1,
                          3 * kEntryReadBytes,
                          3 * kEntryReadBytes + 7};
  Bytes buffer(kEntryReadBytes);
  for (size_t size : sizes) {
    const Bytes content = seededBytes(size, static_cast<uint32_t>(size) + 3);
    write("f", content);
    for (int64_t known : {static_cast<int64_t>(size), int64_t{-1}}) {
      RegularFile file;
      FileError error;
      ASSERT_TRUE(file.open(AT_FDCWD, full("f").c_str(), &error));
      const FileContent read = hashOpenFile(&file, known, buffer.data());
      const ContentHash want = referenceHash(content);
      EXPECT_FALSE(read.readFailed);
      EXPECT_EQ(read.length, size) << size << " known " << known;
      EXPECT_EQ(read.hash.low, want.low) << size << " known " << known;
      EXPECT_EQ(read.hash.high, want.high) << size << " known " << known;
    }
  }
}

// A size that a stat reported too small does not cut the content: the reads go on to the end,
// and the length they found tells the caller that the stat did not describe the file.
TEST_F(TreeTest, HashOpenFileReadsPastAKnownSizeThatIsTooSmall) {
  for (size_t length : {size_t{5000}, 3 * kEntryReadBytes}) {
    const Bytes content = seededBytes(length, 9);
    write("f", content);
    Bytes buffer(kEntryReadBytes);
    RegularFile file;
    FileError error;
    ASSERT_TRUE(file.open(AT_FDCWD, full("f").c_str(), &error));
    const FileContent read = hashOpenFile(&file, 100, buffer.data());
    const ContentHash want = referenceHash(content);
    EXPECT_EQ(read.length, length);
    EXPECT_EQ(read.hash.low, want.low);
    EXPECT_EQ(read.hash.high, want.high);
  }
}

TEST_F(TreeTest, HashOpenFileGivesZeroWhenNothingCanBeRead) {
  write("f", seededBytes(10, 1));
  Bytes buffer(kEntryReadBytes);
  for (int64_t size : {int64_t{10}, int64_t{-1}, int64_t{1} << 20}) {
    // A directory is refused by the open, and every read of the file that did not open fails.
    RegularFile file;
    FileError error;
    ASSERT_FALSE(file.open(AT_FDCWD, full("").c_str(), &error));
    const FileContent read = hashOpenFile(&file, size, buffer.data());
    EXPECT_TRUE(read.readFailed);
    EXPECT_EQ(read.hash.low, 0u);
    EXPECT_EQ(read.hash.high, 0u);
  }
}

TEST(EntryPathTest, RootPartAndRoom) {
  struct Row {
    std::string root;
    std::string relative;
    std::string full;
  } rows[] = {
      {"/a/b", "c/d", "/a/b/c/d"},
      {"/a/b/", "c", "/a/b/c"},  // one trailing "/" is dropped
      {"", "x", "/x"},           // an empty root is "/"
      {"/", "x", "/x"},
  };
  for (const Row& row : rows) {
    EntryPath path(reinterpret_cast<const uint8_t*>(row.root.data()), row.root.size());
    ASSERT_TRUE(path.setRelative(reinterpret_cast<const uint8_t*>(row.relative.data()),
                                 row.relative.size()));
    EXPECT_STREQ(path.full(), row.full.c_str()) << row.root;
    EXPECT_STREQ(path.relative(), row.relative.c_str()) << row.root;
  }
  // The root part and the relative path share 4,094 bytes.
  const std::string root = "/r";
  EntryPath path(reinterpret_cast<const uint8_t*>(root.data()), root.size());
  // The root "/r" and its separator take 3 bytes, so 4,091 more just fit: 3 + 4,091 = 4,094. The
  // longer name has 4,092 and must be refused.
  const std::string fits(4094 - 3, 'a');
  const std::string longer(4094 - 2, 'a');
  EXPECT_TRUE(path.setRelative(reinterpret_cast<const uint8_t*>(fits.data()), fits.size()));
  EXPECT_FALSE(path.setRelative(reinterpret_cast<const uint8_t*>(longer.data()), longer.size()));
  // A root that fills the buffer leaves no room.
  const std::string huge(5000, 'r');
  // The constructor returns no result, so a root that is too long shows only when setRelative
  // refuses even a single byte.
  EntryPath full(reinterpret_cast<const uint8_t*>(huge.data()), huge.size());
  EXPECT_FALSE(full.setRelative(reinterpret_cast<const uint8_t*>("x"), 1));
}

TEST_F(TreeTest, StatCheckOfOneEntry) {
  const Bytes content = seededBytes(300, 2);
  write("same", content);
  write("touched", content);
  write("grown", content);
  // The same expectations hold whether the file is reached through the root descriptor or without
  // one.
  for (bool withRoot : {true, false}) {
    Lane lane(dir_, withRoot);
    uint8_t entry[kCacheEntryBytes];
    CacheEntry old;

    // Unchanged stat data: verified, nothing else moves.
    const CacheEntry same = currentEntry("same", content);
    storeEntry(entry, CacheEntry{same.inode | ENTRY_CHECK, same.mtimeNs, same.ctimeNs, same.size,
                                 same.hashLow, same.hashHigh});
    lane.select("same");
    EXPECT_EQ(statCheckEntry(entry, lane.files, &old), EntryCheck::kUnchanged);
    EXPECT_EQ(flagsOf(loadEntry(entry)), ENTRY_VERIFIED);
    expectSameRecord(loadEntry(entry), same, "same");

    // A new mtime with the same size: the hash decides.
    CacheEntry touched = currentEntry("touched", content);
    // Lowering the stored mtime by 1 ns makes the stat data differ while the size still agrees, so
    // the stat check alone cannot tell whether the content changed.
    storeEntry(entry, CacheEntry{touched.inode | ENTRY_CHECK, touched.mtimeNs - 1, touched.ctimeNs,
                                 touched.size, touched.hashLow, touched.hashHigh});
    lane.select("touched");
    ASSERT_EQ(statCheckEntry(entry, lane.files, &old), EntryCheck::kStatChanged);
    EXPECT_TRUE(hashCheckedEntry(entry, lane.files, old));
    EXPECT_EQ(flagsOf(loadEntry(entry)), ENTRY_VERIFIED);
    expectSameRecord(loadEntry(entry), touched, "touched");
    // The hash 1, 2 cannot be that of the content, so the comparison must fail. The record must
    // then carry the hash just computed in place of 1, 2.
    storeEntry(entry, CacheEntry{touched.inode | ENTRY_CHECK, touched.mtimeNs - 1, touched.ctimeNs,
                                 touched.size, 1, 2});
    ASSERT_EQ(statCheckEntry(entry, lane.files, &old), EntryCheck::kStatChanged);
    EXPECT_FALSE(hashCheckedEntry(entry, lane.files, old));
    expectSameRecord(loadEntry(entry), touched, "touched, stored hash differs");

    // Another size: the new stat data with the old hash, to be rehashed.
    CacheEntry grown = currentEntry("grown", content);
    // The stored size is one more than the file's, which already proves a change. The made-up hash
    // 7, 8 is a marker: finding 7 afterwards shows that the check did not hash the file.
    storeEntry(entry, CacheEntry{grown.inode | ENTRY_CHECK, grown.mtimeNs, grown.ctimeNs,
                                 grown.size + 1, 7, 8});
    lane.select("grown");
    EXPECT_EQ(statCheckEntry(entry, lane.files, &old), EntryCheck::kChanged);
    const CacheEntry rehash = loadEntry(entry);
    EXPECT_EQ(flagsOf(rehash), ENTRY_REHASH);
    EXPECT_EQ(rehash.size, grown.size);
    EXPECT_EQ(rehash.hashLow, 7u);

    // A missing file: all zero, ENTRY_REHASH.
    lane.select("missing");
    // The entry still holds the record of "grown" from the step before, so the zeros prove that
    // the old fields were cleared.
    EXPECT_EQ(statCheckEntry(entry, lane.files, &old), EntryCheck::kChanged);
    expectSameRecord(loadEntry(entry), CacheEntry{}, "missing");
    EXPECT_EQ(flagsOf(loadEntry(entry)), ENTRY_REHASH);
  }
}

TEST_F(TreeTest, RefreshOfOneEntryByItsFlags) {
  const Bytes content = seededBytes(1000, 5);
  const Bytes other = seededBytes(1000, 6);
  write("file", content);
  write("empty", {});
  const CacheEntry now = currentEntry("file", content);
  const CacheEntry empty = currentEntry("empty", {});
  // These values belong to no file here. If a refresh looked at the file despite the flags, real
  // stat data would replace them and the row would fail.
  const CacheEntry sentinel = {123 | ENTRY_VERIFIED, 1, 2, 3, 4, 5};
  const ContentHash otherHash = referenceHash(other);

  // Takes the entry by value, so the shared base records stay as they are while each row gets its
  // own flags.
  auto with = [](CacheEntry entry, uint64_t flags) {
    entry.inode = (entry.inode & INODE_MASK) | flags;
    return entry;
  };
  // An mtime 1 ns off with an unchanged size leaves the decision to the hash. With sameHash false
  // the stored hash is that of other content of the same length, as if the file had been
  // rewritten.
  auto stale = [&](uint64_t flags, bool sameHash) {
    CacheEntry entry = with(now, flags);
    entry.mtimeNs -= 1;
    if (!sameHash) {
      entry.hashLow = otherHash.low;
      entry.hashHigh = otherHash.high;
    }
    return entry;
  };
  CacheEntry rehashedEmpty = with(empty, ENTRY_REHASH);
  rehashedEmpty.hashLow = 1;  // stored hash of the content before it was emptied

  // A rehash keeps the stat data already in the entry and replaces just the hash: the row "rehash,
  // other content" starts with an mtime 1 ns below the file's and must end with that same mtime. A
  // check, in contrast, ends with the file's present stat data.
  struct Row {
    const char* what;
    const char* file;
    CacheEntry before;
    CacheEntry after;  // flags included
  } rows[] = {
      {"verified: left alone", "file", sentinel, sentinel},
      {"changed by an earlier refresh: left alone", "file", with(sentinel, ENTRY_CHANGED),
       with(sentinel, ENTRY_CHANGED)},
      {"check, same stat", "file", with(now, ENTRY_CHECK), with(now, ENTRY_VERIFIED)},
      {"check, new stat, same content", "file", stale(ENTRY_CHECK, true),
       with(now, ENTRY_VERIFIED)},
      {"check, new stat, other content", "file", stale(ENTRY_CHECK, false),
       with(now, ENTRY_CHANGED)},
      {"check, file gone", "missing", with(now, ENTRY_CHECK), with(CacheEntry{}, ENTRY_CHANGED)},
      {"rehash, same content", "file", with(now, ENTRY_REHASH), with(now, ENTRY_VERIFIED)},
      {"rehash, other content", "file", stale(ENTRY_REHASH, false),
       with(stale(0, true), ENTRY_CHANGED)},
      {"rehash, emptied file", "empty", rehashedEmpty, with(empty, ENTRY_CHANGED)},
      // A vanished file keeps the zero hash even though the file is back (empty) by now.
      {"rehash, vanished", "empty", with(CacheEntry{}, ENTRY_REHASH),
       with(CacheEntry{}, ENTRY_CHANGED)},
      {"new", "file", CacheEntry{}, with(now, ENTRY_CHANGED)},
      {"new, file missing", "missing", CacheEntry{}, with(CacheEntry{}, ENTRY_CHANGED)},
  };
  for (bool withRoot : {true, false}) {
    Lane lane(dir_, withRoot);
    for (const Row& row : rows) {
      uint8_t entry[kCacheEntryBytes];
      // The refresh writes into the entry in place, so each row stores its own starting record
      // first.
      storeEntry(entry, row.before);
      lane.select(row.file);
      refreshEntry(entry, lane.files);
      const CacheEntry got = loadEntry(entry);
      expectSameRecord(got, row.after, row.what);
      EXPECT_EQ(flagsOf(got), flagsOf(row.after)) << row.what;
    }
  }
}

// Every way of reaching an entry notes what its stat showed: the kind of the path and the mode of
// the file whose size and hash the entry records (a link's target for a link to a file).
TEST_F(TreeTest, NotesTellTheKindAndModeBehindEachEntry) {
  write("plain", seededBytes(100, 1));
  write("tool", seededBytes(200, 2));
  ASSERT_EQ(chmod(full("plain").c_str(), 0644), 0);
  ASSERT_EQ(chmod(full("tool").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(full("dir").c_str(), 0755), 0);
  ASSERT_EQ(symlink("tool", full("to-tool").c_str()), 0);
  ASSERT_EQ(symlink("dir", full("to-dir").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", full("dangling").c_str()), 0);
  constexpr uint8_t kFile = kNoteTaken | kNoteRegular;
  constexpr uint8_t kNone = 0xff;  // no function wrote the note
  const struct {
    const char* file;
    uint8_t note;
  } rows[] = {
      {"plain", kFile},
      {"tool", kFile | kNoteExecutable},
      {"to-tool", kFile | kNoteExecutable | kNoteLink},
      {"to-dir", kNoteTaken | kNoteLink},
      {"dangling", kNoteTaken | kNoteLink},
      {"dir", 0},
      {"missing", 0},
  };
  auto flaggedAs = [](CacheEntry entry, uint64_t flags) {
    entry.inode = (entry.inode & INODE_MASK) | flags;
    return entry;
  };
  for (bool withRoot : {true, false}) {
    Lane lane(dir_, withRoot);
    for (const auto& row : rows) {
      lane.select(row.file);
      uint8_t entry[kCacheEntryBytes];
      uint8_t note = kNone;
      storeEntry(entry, CacheEntry{});
      refreshEntry(entry, lane.files, &note);
      EXPECT_EQ(note, row.note) << row.file << ", new";
      const CacheEntry recorded = loadEntry(entry);

      CacheEntry old;
      note = kNone;
      storeEntry(entry, flaggedAs(recorded, ENTRY_CHECK));
      statCheckEntry(entry, lane.files, &old, &note);
      EXPECT_EQ(note, row.note) << row.file << ", checked";
      note = kNone;
      storeEntry(entry, flaggedAs(recorded, ENTRY_CHECK));
      refreshEntry(entry, lane.files, &note);
      EXPECT_EQ(note, row.note) << row.file << ", refreshed after a check";
      note = kNone;
      refreshEntry(entry, lane.files, &note);
      EXPECT_EQ(note, kNone) << row.file << ", current: its note stays";
      if (row.note == 0)
        continue;

      CacheEntry moved = flaggedAs(recorded, ENTRY_CHECK);
      moved.mtimeNs -= 1;
      storeEntry(entry, moved);
      ASSERT_EQ(statCheckEntry(entry, lane.files, &old), EntryCheck::kStatChanged) << row.file;
      note = kNone;
      hashCheckedEntry(entry, lane.files, old, &note);
      EXPECT_EQ(note, row.note) << row.file << ", read after its stat moved";

      note = kNone;
      storeEntry(entry, flaggedAs(recorded, ENTRY_REHASH));
      refreshEntry(entry, lane.files, &note);
      EXPECT_EQ(note, row.note) << row.file << ", rehashed";
      // A rehash keeps the stat data of its check: when the file has moved on since, the note
      // would describe another version of it than the entry's size does.
      storeEntry(entry, flaggedAs(moved, ENTRY_REHASH));
      refreshEntry(entry, lane.files, &note);
      EXPECT_EQ(note, 0) << row.file << ", rehashed after the file moved on";
    }
  }
}

TEST(RacilyCleanTest, TimesNotClearlyOlderThanTheReading) {
  constexpr int64_t kSecond = 1000000000;
  const int64_t reading = 1000 * kSecond + 500000000;  // 1000.5 s
  // More than ten seconds before the reading and not on a round microsecond or second, so in the
  // rows that use it the other time alone decides.
  const uint64_t old = 990 * kSecond + 123456789;
  // The margin depends on how finely the time seems to be kept. A time 1 ns before the reading is
  // racy and one 2 ns before is not; on a whole microsecond the limits are 1,000 and 2,000 ns; on
  // a whole second, 999 s is racy against a reading of 1000.5 s and 998 s is not. One recent time
  // of the two is enough.
  struct Row {
    const char* what;
    // Unsigned as in the entry. A time before 1970 becomes a huge number here and must be compared
    // as signed, or it would seem later than the reading.
    uint64_t mtime;
    uint64_t ctime;
    bool racy;
  } rows[] = {
      {"both a tick older (ns granularity)", reading - 4000000 + 1, reading - 4000000 + 1, false},
      {"two ns older (one ns is the same tick)", reading - 2, old, false},
      {"one ns older", reading - 1, old, true},
      {"the reading itself", static_cast<uint64_t>(reading), old, true},
      {"later than the reading", reading + 4000001, old, true},
      {"ctime recent, mtime old", old, static_cast<uint64_t>(reading), true},
      // Whole seconds may come from a file system keeping seconds or two-second steps.
      {"whole second of the reading", 1000 * kSecond, 1000 * kSecond, true},
      {"whole second before", 999 * kSecond, 999 * kSecond, true},
      {"whole seconds two earlier", 998 * kSecond, 998 * kSecond, false},
      // Microseconds: within one microsecond of the reading is the same tick.
      {"microsecond at the reading's edge", reading - 1000, old, true},
      {"microsecond clearly older", reading - 2000, old, false},
      {"times before 1970", static_cast<uint64_t>(-kSecond), static_cast<uint64_t>(-kSecond),
       false},
  };
  for (const Row& row : rows) {
    const CacheEntry entry = {1, row.mtime, row.ctime, 10, 0, 0};
    EXPECT_EQ(isRacilyClean(entry, reading), row.racy) << row.what;
  }
}

// A file written just now, checked with a reading taken after it: its stat data proves nothing,
// so it is read, and stored smudged.
TEST_F(TreeTest, RacilyCleanEntriesAreReadAndStoredSmudged) {
  const Bytes content = seededBytes(500, 9);
  const Bytes other = seededBytes(500, 10);
  write("fresh", content);
  const CacheEntry now = currentEntry("fresh", content);
  for (bool withRoot : {true, false}) {
    Lane lane(dir_, withRoot);
    // A reading in the tick the file was written in, as a check right after the write takes
    // it; reading the clock here could already be a tick later on a loaded machine.
    lane.files.statClock = static_cast<int64_t>(now.mtimeNs);
    lane.select("fresh");
    uint8_t entry[kCacheEntryBytes];
    CacheEntry old;

    // The stored stat data equals the file's, but its hash was of other content.
    storeEntry(entry, CacheEntry{now.inode | ENTRY_CHECK, now.mtimeNs, now.ctimeNs, now.size,
                                 referenceHash(other).low, referenceHash(other).high});
    // The stat data agrees in full, so without the racy reading this would be kUnchanged and the
    // wrong hash would be kept.
    ASSERT_EQ(statCheckEntry(entry, lane.files, &old), EntryCheck::kStatChanged);
    EXPECT_FALSE(hashCheckedEntry(entry, lane.files, old)) << "the content is read";
    CacheEntry checked = loadEntry(entry);
    // The smudge replaces the ctime alone; mtime, size and hash are the file's real ones. No later
    // stat can equal this ctime, which forces the next check to read the content.
    EXPECT_EQ(checked.ctimeNs, kSmudgedCtime);
    EXPECT_EQ(checked.mtimeNs, now.mtimeNs);
    EXPECT_EQ(checked.size, now.size);
    EXPECT_EQ(checked.hashLow, now.hashLow);

    // The smudged entry never matches: the next check reads again, and finds the same content.
    setEntryFlags(entry, ENTRY_CHECK);
    ASSERT_EQ(statCheckEntry(entry, lane.files, &old), EntryCheck::kStatChanged);
    EXPECT_TRUE(hashCheckedEntry(entry, lane.files, old));

    // Refreshes store the same way: new files, and checked ones.
    const CacheEntry expected = {
        now.inode | ENTRY_CHANGED, now.mtimeNs, kSmudgedCtime, now.size, now.hashLow, now.hashHigh};
    // An all-zero entry without flags is refreshed as a new file and ends as ENTRY_CHANGED. The
    // checked entry further down has the right hash already and ends as ENTRY_VERIFIED, yet both
    // are smudged.
    storeEntry(entry, CacheEntry{});
    refreshEntry(entry, lane.files);
    expectSameRecord(loadEntry(entry), expected, "new");
    EXPECT_EQ(flagsOf(loadEntry(entry)), ENTRY_CHANGED);
    storeEntry(entry, CacheEntry{now.inode | ENTRY_CHECK, now.mtimeNs, now.ctimeNs, now.size,
                                 now.hashLow, now.hashHigh});
    refreshEntry(entry, lane.files);
    // The flags in expected are those of the new file, but expectSameRecord masks them, so the
    // record fits here too.
    expectSameRecord(loadEntry(entry), expected, "checked");
    EXPECT_EQ(flagsOf(loadEntry(entry)), ENTRY_VERIFIED);

    // Once the file is clearly older than the reading, its stat data is proof again.
    lane.files.statClock = kNoRacyStats;
    storeEntry(entry, CacheEntry{now.inode | ENTRY_CHECK, now.mtimeNs, now.ctimeNs, now.size,
                                 now.hashLow, now.hashHigh});
    // The file and the stored record are the same as in the refresh above; the changed statClock
    // alone turns the outcome into kUnchanged and leaves the ctime unsmudged.
    EXPECT_EQ(statCheckEntry(entry, lane.files, &old), EntryCheck::kUnchanged);
    expectSameRecord(loadEntry(entry), now, "quiet");
  }
}

TEST(EntryTableTest, CurrentAndStaleEntries) {
  const Bytes list = encodeList({"a", "b", "c", "d", "e", "f"});
  CacheImage image = buildImageFromList(list.data(), list.size(), 6, 0, 0, 0, 0);
  ASSERT_TRUE(image);
  const EntryTable table = entryTableOf(image.data());
  // Either ENTRY_VERIFIED or ENTRY_CHANGED makes an entry current, since both mean its record
  // matches what was last read. An entry waiting for a check or a rehash, or without flags, is
  // stale.
  const uint64_t flags[] = {ENTRY_VERIFIED, ENTRY_CHANGED, ENTRY_VERIFIED | ENTRY_CHANGED,
                            ENTRY_CHECK,    ENTRY_REHASH,  0};
  const bool current[] = {true, true, true, false, false, false};
  for (uint32_t i = 0; i < 6; i++) {
    setEntryFlags(table.entry(i), flags[i]);
    EXPECT_EQ(isCurrentEntry(table.entry(i)), current[i]) << i;
  }
  EXPECT_EQ(countStaleEntries(table, 32), 3u);
  // The second argument caps the result: three entries are stale, but a limit of 2 gives 2.
  EXPECT_EQ(countStaleEntries(table, 2), 2u);
}

TEST(EntryTableTest, ChangedPathsMarkTheirEntries) {
  // The paths are in byte order, where "/" comes before "b" and so "a/b" before "ab". The indexes
  // expected below count from 0 in this order.
  const Bytes list = encodeList({"a", "a/b", "ab", "b", "c/d"});
  CacheImage image = buildImageFromList(list.data(), list.size(), 5, 0, 0, 0, 0);
  ASSERT_TRUE(image);
  const EntryTable table = entryTableOf(image.data());
  // The strings hold NUL bytes, so their lengths are given. In the first row "a", "ab" and "c/d"
  // give 0, 2 and 4 in ascending order although they arrive in another; "zz" names no entry and is
  // passed over.
  struct Row {
    const char* what;
    std::string changed;
    std::vector<uint32_t> work;
  } rows[] = {
      {"unsorted, empty segments, no final NUL", std::string("c/d\0\0a\0zz\0ab", 12), {0, 2, 4}},
      {"a prefix is not a match", std::string("a/\0c", 4), {}},
      {"nothing", std::string(), {}},
      {"every path", std::string("b\0ab\0a/b\0a\0c/d\0", 15), {0, 1, 2, 3, 4}},
  };
  for (const Row& row : rows) {
    WorkList work;
    ASSERT_TRUE(markChangedEntries(table, reinterpret_cast<const uint8_t*>(row.changed.data()),
                                   row.changed.size(), &work));
    EXPECT_EQ(std::vector<uint32_t>(work.indices.get(), work.indices.get() + work.count), row.work)
        << row.what;
    // Both i and the expected indexes ascend, so w moves on by one at each hit. Entries that are
    // not listed must come out as ENTRY_VERIFIED: the list of changes is taken as complete, and
    // what it leaves out needs no check.
    for (uint32_t i = 0, w = 0; i < table.count; i++) {
      const bool listed = w < row.work.size() && row.work[w] == i;
      w += listed;
      EXPECT_EQ(entryFlags(table.entry(i)), listed ? ENTRY_CHECK : ENTRY_VERIFIED) << row.what;
    }
  }
}

TEST(EntryTableTest, BrokenOffsetsAreReported) {
  const Bytes list = encodeList({"a", "b", "c"});
  CacheImage image = buildImageFromList(list.data(), list.size(), 3, 0, 0, 0, 0);
  ASSERT_TRUE(image);
  const EntryTable table = entryTableOf(image.data());
  // Byte 4 is where the second end offset starts, so the ends 1, 2, 3 become 1, 0, 3. The table
  // gives a const view, but the image behind it is writable.
  storeU32(const_cast<uint8_t*>(table.pathEnds) + 4, 0);  // "b" ends before it starts
  EntryPath path(reinterpret_cast<const uint8_t*>("/"), 1);
  Bytes buffer(kEntryReadBytes);
  const EntryFiles files{-1, &path, buffer.data(), kNoRacyStats};
  // The first path runs from 0 to 1 and does not depend on the broken offset, so it can still be
  // selected.
  EXPECT_EQ(selectEntryPath(table, 0, files), PathSelect::kSelected);
  EXPECT_EQ(selectEntryPath(table, 1, files), PathSelect::kBadOffset);
  WorkList work;
  // The changed path "c" finds no entry, because the third one no longer reads as "c". Index 1 is
  // listed for its bad offset alone.
  ASSERT_TRUE(markChangedEntries(table, reinterpret_cast<const uint8_t*>("c"), 1, &work));
  // "b" is broken, so the check must look at it; "c" now runs from 0 to 3: "abc".
  EXPECT_EQ(std::vector<uint32_t>(work.indices.get(), work.indices.get() + work.count),
            std::vector<uint32_t>({1}));
}

TEST(CacheRebuildFlags, RehashSurvivesARebuild) {
  // An entry whose new stat data is in place but whose content is still to be hashed must not
  // turn into a stat check, which would find it unchanged and keep its stale hash.
  const Bytes oldList = encodeList({"a", "b", "c"});
  CacheImage old = buildImageFromList(oldList.data(), oldList.size(), 3, 0, 0, 0, 0);
  ASSERT_TRUE(old);
  const EntryTable from = entryTableOf(old.data());
  // One entry per flag. The inode numbers 10, 11 and 12 set below show which old entry each new
  // one was copied from.
  const uint64_t flags[] = {ENTRY_REHASH, ENTRY_VERIFIED, ENTRY_CHANGED};
  for (uint32_t i = 0; i < 3; i++)
    storeEntry(from.entry(i), CacheEntry{(10 + i) | flags[i], 1, 2, 3, 4, 5});
  const Bytes newList = encodeList({"a", "b", "c", "d"});
  const CacheImage image =
      rebuildImageForList(old.data(), old.length, newList.data(), newList.size(), 4);
  ASSERT_TRUE(image);
  const EntryTable to = entryTableOf(image.data());
  // ENTRY_REHASH is carried over, while ENTRY_VERIFIED and ENTRY_CHANGED both turn into
  // ENTRY_CHECK, as they speak for an earlier look at the file. The added path "d" has no old
  // record and starts with a zero word.
  EXPECT_EQ(loadEntry(to.entry(0)).inode, 10 | ENTRY_REHASH);
  EXPECT_EQ(loadEntry(to.entry(1)).inode, 11 | ENTRY_CHECK);
  EXPECT_EQ(loadEntry(to.entry(2)).inode, 12 | ENTRY_CHECK);
  EXPECT_EQ(loadEntry(to.entry(3)).inode, 0u);
}

}  // namespace
}  // namespace quillfen
