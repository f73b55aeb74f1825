// The parts of an open that names every change: the difference a rebuild finds between two lists,
// the marks before the check, the report after it, the encoded path lists, the lookup of one
// entry; and the images kept in place of a load: the reuse of one while its file is unchanged,
// and the image of what a store wrote.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cache/changes.h"
#include "cache/image.h"
#include "cache/store.h"
#include "test_support.h"

namespace quillfen {
namespace {

// An empty list gives an empty vector, so a row can expect {} for it.
std::vector<uint32_t> indicesOf(const WorkList& list) {
  return std::vector<uint32_t>(list.indices.get(), list.indices.get() + list.count);
}

// The length is passed along because the block holds NUL bytes; a string built from the pointer
// alone would end at the first one.
std::string textOf(const PathListBlock& block) {
  return std::string(reinterpret_cast<const char*>(block.bytes.get()), block.length);
}

// The tests' expected indices are positions in `paths`, so an entry keeps the place its path has
// here. The rows list their paths in byte order.
CacheImage imageOf(const std::vector<std::string>& paths) {
  const Bytes list = encodeList(paths);
  return buildImageFromList(list.data(), list.size(), static_cast<uint32_t>(paths.size()), 0, 0, 0,
                            0);
}

TEST(ListDifferenceTest, TheRebuildNamesWhatWasAddedAndRemoved) {
  struct Row {
    const char* what;
    std::vector<std::string> before;
    std::vector<std::string> after;
    // Added indices count positions in `after`, removed ones positions in `before`. In the third
    // row "b" and "d" are 0 and 2 of the new list, while "a" and "c" are 0 and 2 of the old one.
    std::vector<uint32_t> added;
    std::vector<uint32_t> removed;
  } rows[] = {
      {"one added in the middle", {"a", "c", "d"}, {"a", "b", "c", "d"}, {1}, {}},
      {"one removed at each end", {"a", "b", "c", "d"}, {"b", "c"}, {}, {0, 3}},
      {"added, removed and kept at once", {"a", "b/x", "c"}, {"b", "b/x", "d"}, {0, 2}, {0, 2}},
      {"a prefix is another path", {"a", "ab"}, {"a/b", "ab"}, {0}, {0}},
      {"nothing in common", {"a", "b"}, {"c", "d", "e"}, {0, 1, 2}, {0, 1}},
      {"the same list", {"a", "b"}, {"a", "b"}, {}, {}},
  };
  for (const Row& row : rows) {
    const CacheImage old = imageOf(row.before);
    ASSERT_TRUE(old) << row.what;
    const EntryTable from = entryTableOf(old.data());
    // Gives each old entry an inode that is not zero (100, 101, ...), so that a zero inode after
    // the rebuild can only mean an entry that was not carried over.
    for (uint32_t i = 0; i < from.count; i++)
      storeEntry(from.entry(i), CacheEntry{100 + i, 1, 2, 3, 4, 5});
    const Bytes list = encodeList(row.after);
    ListDifference difference;
    const CacheImage image =
        rebuildImageForList(old.data(), old.length, list.data(), list.size(),
                            static_cast<uint32_t>(row.after.size()), &difference);
    ASSERT_TRUE(image) << row.what;
    EXPECT_EQ(indicesOf(difference.added), row.added) << row.what;
    EXPECT_EQ(indicesOf(difference.removed), row.removed) << row.what;
    // Every entry that is not added carries the stored one of its path.
    const EntryTable to = entryTableOf(image.data());
    // `next` walks the ascending row.added in step with `i`. With {0, 2}, entry 0 matches and
    // moves `next` to 1, entry 1 does not match, and entry 2 matches and moves it to 2.
    for (uint32_t i = 0, next = 0; i < to.count; i++) {
      const bool added = next < row.added.size() && row.added[next] == i;
      next += added;
      // The inode field also holds the entry's flags, which are masked off so that a flag on a
      // carried entry cannot pass for an inode.
      EXPECT_EQ((loadEntry(to.entry(i)).inode & INODE_MASK) == 0, added) << row.what << " " << i;
    }
  }
}

TEST(CheckMarksTest, FreshEntriesAreLeftForTheRefresh) {
  const CacheImage image = imageOf({"a", "b", "c", "d", "e"});
  ASSERT_TRUE(image);
  const EntryTable table = entryTableOf(image.data());
  WorkList fresh;
  fresh.reserve(2);
  fresh.push(1);
  fresh.push(3);
  struct Row {
    const char* what;
    bool hinted;
    std::string hint;
    // `work` lists the entries left with ENTRY_CHECK, and `flags` has one value per entry from "a"
    // to "e". The hint "b\0c" names entries 1 and 2, but 1 is fresh: it keeps its zero flags and
    // stays out of the work, which leaves {2}.
    std::vector<uint32_t> work;
    std::vector<uint64_t> flags;
  } rows[] = {
      {"no hint: every carried entry",
       false,
       "",
       {0, 2, 4},
       {ENTRY_CHECK, 0, ENTRY_CHECK, 0, ENTRY_CHECK}},
      {"a hint naming a carried and a fresh entry",
       true,
       std::string("b\0c", 3),
       {2},
       {ENTRY_VERIFIED, 0, ENTRY_CHECK, 0, ENTRY_VERIFIED}},
      {"a hint naming nothing listed",
       true,
       "z",
       {},
       {ENTRY_VERIFIED, 0, ENTRY_VERIFIED, 0, ENTRY_VERIFIED}},
  };
  // The rows share one image, so each call has to replace the flags of the row before: entry 2
  // leaves the second row as ENTRY_CHECK and must be ENTRY_VERIFIED after the third.
  for (const Row& row : rows) {
    WorkList work;
    ASSERT_TRUE(markForCheck(table, row.hinted, reinterpret_cast<const uint8_t*>(row.hint.data()),
                             row.hint.size(), fresh, &work))
        << row.what;
    EXPECT_EQ(indicesOf(work), row.work) << row.what;
    for (uint32_t i = 0; i < table.count; i++)
      EXPECT_EQ(entryFlags(table.entry(i)), row.flags[i]) << row.what << " " << i;
  }
}

TEST(CheckReportTest, ChangesUncheckedAndStaleEntries) {
  const CacheImage image = imageOf({"a", "b", "c", "d", "e", "f"});
  ASSERT_TRUE(image);
  const EntryTable table = entryTableOf(image.data());
  // a unchanged, b content changed, c resized or gone, d left unchecked, e fresh, f fresh and
  // hashed by nobody yet.
  const uint64_t flags[] = {ENTRY_VERIFIED, ENTRY_CHANGED, ENTRY_REHASH, ENTRY_CHECK, 0, 0};
  for (uint32_t i = 0; i < 6; i++)
    setEntryFlags(table.entry(i), flags[i]);
  WorkList fresh;
  fresh.reserve(2);
  fresh.push(4);
  fresh.push(5);
  CheckReport report;
  ASSERT_TRUE(reportCheck(table, fresh, &report));
  // Both ENTRY_CHANGED and ENTRY_REHASH count as changed, which gives "b" and "c". The fresh
  // entries 4 and 5 are not named here, though they do count as stale.
  EXPECT_EQ(indicesOf(report.changed), std::vector<uint32_t>({1, 2}));
  EXPECT_EQ(report.unchecked, 1u);
  EXPECT_EQ(report.stale, 4u);  // c, d and the two fresh ones
  PathListBlock changed;
  ASSERT_TRUE(encodeEntryPaths(table, report.changed, &changed));
  // Each path ends with a NUL, the last one too, so two paths of one letter take 4 bytes. The
  // explicit length keeps the literal from ending at its first NUL.
  EXPECT_EQ(textOf(changed), std::string("b\0c\0", 4));
  PathListBlock none;
  ASSERT_TRUE(encodeEntryPaths(table, WorkList(), &none));
  EXPECT_EQ(none.length, 0u);
}

TEST(FindEntryTest, BisectsTheSortedPaths) {
  // Sorted by bytes: "/" is below the letters, so "a/b" and "a/b/c" come before "ab".
  const std::vector<std::string> paths = {"a", "a/b", "a/b/c", "ab", "b", "z/y"};
  const CacheImage image = imageOf(paths);
  ASSERT_TRUE(image);
  const EntryTable table = entryTableOf(image.data());
  for (size_t i = 0; i < paths.size(); i++) {
    EXPECT_EQ(findEntry(table, reinterpret_cast<const uint8_t*>(paths[i].data()), paths[i].size()),
              static_cast<int64_t>(i))
        << paths[i];
  }
  // These fall before the first path (""), between two neighbours ("aa" lies between "a/b/c" and
  // "ab") and after the last ("z/y/x"). "a/", "a/b/" and "z" are mere prefixes of listed paths,
  // which must not match.
  for (const std::string missing : {"", "a/", "a/b/", "aa", "c", "z", "z/y/x"}) {
    EXPECT_EQ(findEntry(table, reinterpret_cast<const uint8_t*>(missing.data()), missing.size()),
              -1)
        << missing;
  }
}

// Tests store an image first, then compare what they were given without reading the file against
// what loadImage reads from it.
class KeptImageTest : public TempDirTest {
 protected:
  // A cache file holding `image` written by the store, open read-write.
  int storedFile(uint8_t* image, StatHash* statHash, CacheImage* written,
                 const PayloadList& compressed = {}) {
    const std::string file = dir_ + "/cache.qln";
    const int descriptor = open(file.c_str(), O_RDWR | O_CREAT, 0644);
    // EXPECT rather than ASSERT, since a gtest ASSERT returns without a value and cannot be used
    // in a function that returns one.
    EXPECT_GE(descriptor, 0);
    // The writer gets a duplicate, so the descriptor returned here stays open even if the writer
    // closes its own. The caller closes the returned one.
    EXPECT_TRUE(writeCacheFile(image, compressed, PayloadList{}, dup(descriptor), statHash, nullptr,
                               written));
    return descriptor;
  }
};

TEST_F(KeptImageTest, AKeptImageStandsInWhileTheFileHasItsStatHash) {
  CacheImage image = imageOf({"a", "b"});
  ASSERT_TRUE(image);
  StatHash statHash;
  CacheImage written;
  const int descriptor = storedFile(image.data(), &statHash, &written);
  EXPECT_FALSE(written) << "an image stored as its own body is the written image itself";
  ImageLoad loaded;
  ASSERT_TRUE(loadImage(descriptor, 0, nullptr, &loaded));
  ImageLoad kept;
  ASSERT_TRUE(reuseKeptImage(descriptor, image.data(), image.length, statHash, 0, nullptr, &kept));
  // Stops the test when the lengths differ, because memcmp below would then read past the shorter
  // image.
  ASSERT_EQ(kept.image.length, loaded.image.length);
  EXPECT_EQ(std::memcmp(kept.image.data(), loaded.image.data(), kept.image.length), 0);
  EXPECT_EQ(kept.verdict, kStatusUnchanged);
  EXPECT_NE(kept.image.data(), image.data()) << "a copy";

  ImageLoad other;
  // Asking for 9 where the image was built with 0 still succeeds; the mismatch is told by the
  // verdict and not by the return value.
  EXPECT_TRUE(reuseKeptImage(descriptor, image.data(), image.length, statHash, 9, nullptr, &other));
  EXPECT_EQ(other.verdict, kStatusVersionMismatch);
  // Any other stat hash, or none, means a load.
  ImageLoad stale;
  StatHash moved = statHash;
  // One flipped bit is enough to make the hash differ.
  moved.low ^= 1;
  EXPECT_FALSE(reuseKeptImage(descriptor, image.data(), image.length, moved, 0, nullptr, &stale));
  EXPECT_FALSE(stale.image);
  EXPECT_FALSE(
      reuseKeptImage(descriptor, image.data(), image.length, StatHash(), 0, nullptr, &stale));
  // An image whose stored paths a load would refuse is not taken either.
  const EntryTable table = entryTableOf(image.data());
  // Turns the stored path "a" into "/" in memory only. The file and its stat hash still match, so
  // the refusal must come from the path itself. This step comes last because it spoils the image
  // for any further reuse.
  const_cast<uint8_t*>(table.paths)[0] = '/';
  EXPECT_FALSE(
      reuseKeptImage(descriptor, image.data(), image.length, statHash, 0, nullptr, &stale));
  close(descriptor);
}

TEST_F(KeptImageTest, TheStoreGivesTheImageOfWhatItWroteWithNewPayloads) {
  CacheImage image = imageOf({"a", "b", "c"});
  ASSERT_TRUE(image);
  const EntryTable table = entryTableOf(image.data());
  storeEntry(table.entry(1), CacheEntry{7 | ENTRY_VERIFIED, 1, 2, 3, 4, 5});
  const std::string item = "payload item";
  // The item points into the string `item`, which therefore has to outlive the store.
  const PayloadItem items[] = {{reinterpret_cast<const uint8_t*>(item.data()), item.size()}};
  StatHash statHash;
  CacheImage written;
  const int descriptor = storedFile(image.data(), &statHash, &written, PayloadList{items, 1});
  // With a payload, the file holds more than the image passed in, so here the store hands back an
  // image of its own, unlike in the test above.
  ASSERT_TRUE(written);
  ImageLoad loaded;
  ASSERT_TRUE(loadImage(descriptor, 0, nullptr, &loaded));
  ASSERT_EQ(written.length, loaded.image.length);
  EXPECT_EQ(std::memcmp(written.data(), loaded.image.data(), written.length), 0);
  close(descriptor);
}

}  // namespace
}  // namespace quillfen
