// The patch of a kept image: which entries it carries, adds and removes, and the whole image that
// base and patch make, against a reference put together from sets of paths; the lookups they
// stand on (where a path stands among an image's paths, the entries stored smudged).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "cache/check.h"
#include "cache/patch.h"
#include "test_support.h"

namespace quillfen {
namespace {

// Copies the list's first `count` indices into a vector, so that a mismatch shows up in a test as
// two plain lists of numbers.
std::vector<uint32_t> indicesOf(const WorkList& list) {
  return std::vector<uint32_t>(list.indices.get(), list.indices.get() + list.count);
}

WorkList workListOf(const std::vector<uint32_t>& indices) {
  WorkList list;
  list.reserve(static_cast<uint32_t>(indices.size()));
  for (uint32_t index : indices)
    list.push(index);
  return list;
}

std::vector<std::string> pathsOf(const CacheImage& image) {
  const EntryTable table = entryTableOf(image.data());
  std::vector<std::string> paths;
  // The table keeps just the end of each path in one run of bytes, so a path starts where the one
  // before it ended, the first at 0. For "a" and "b/c" the ends are 1 and 4, giving the bytes 0 to
  // 1 and 1 to 4.
  for (uint32_t i = 0, start = 0; i < table.count; i++) {
    const uint32_t end = table.pathEnd(i);
    paths.emplace_back(reinterpret_cast<const char*>(table.paths) + start, end - start);
    start = end;
  }
  return paths;
}

Bytes joined(const std::vector<std::string>& paths) {
  return encodeList(paths);
}

// An image of `paths` whose entry i has inode 100 + i (a distinct mark) and a ctime, with a
// compressed and an uncompressed payload; the entries named in `smudged` have ctime 0.
CacheImage baseOf(const std::vector<std::string>& paths, const std::set<uint32_t>& smudged = {}) {
  // Callers pass `paths` sorted and without duplicates, because the tests use a path's position in
  // that vector as its entry index.
  const Bytes list = encodeList(paths);
  CacheImage image =
      buildImageFromList(list.data(), list.size(), static_cast<uint32_t>(paths.size()), 1, 3, 1, 2);
  if (!image)
    return image;
  // The header is a copy: the two marks reach the image only through storeHeader. 7 and 0x55 are
  // what the tests look for later in a patch and in a whole image.
  CacheFileHeader header = loadHeader(image.data());
  header.version = 7;
  header.userData[0] = 0x55;
  storeHeader(image.data(), header);
  const ImageLayout layout = layoutOf(header);
  // Each payload is written as its end offset and then its bytes: 2 and "uu" right behind the
  // header, 3 and "ccc" where the layout puts the compressed ones. The lengths must match the byte
  // totals 3 and 2 given to buildImageFromList.
  storeU32(image.data() + kCacheHeaderBytes, 2);
  std::memcpy(image.data() + kCacheHeaderBytes + 4, "uu", 2);
  storeU32(image.data() + layout.compressedEnds, 3);
  std::memcpy(image.data() + layout.compressedData, "ccc", 3);
  const EntryTable table = entryTableOf(image.data());
  for (uint32_t i = 0; i < table.count; i++) {
    // A normal entry gets 3000 + i, which can't be mistaken for the smudged mark.
    const uint64_t ctime = smudged.count(i) != 0 ? kSmudgedCtime : 3000 + i;
    storeEntry(table.entry(i), CacheEntry{100 + i, 2000 + i, ctime, 10, i, i});
  }
  return image;
}

// For a path the image lacks, the position is where it would be inserted: "b" gives 1, "b/d" gives
// 2, and "e", past the last entry, gives 4, the entry count. "b/c" comes before "bc" because "/"
// is a smaller byte than "c".
TEST(SeekEntryTest, FindsWhereAPathStands) {
  const CacheImage image = baseOf({"a", "b/c", "bc", "d"});
  ASSERT_TRUE(image);
  const EntryTable table = entryTableOf(image.data());
  struct Row {
    std::string path;
    uint32_t position;
    bool found;
  } rows[] = {{"", 0, false},    {"a", 0, true},  {"b", 1, false}, {"b/c", 1, true},
              {"b/d", 2, false}, {"bc", 2, true}, {"d", 3, true},  {"e", 4, false}};
  for (const Row& row : rows) {
    // 99 is no row's position, so a call that leaves it unwritten fails the row; `found` starts
    // true to do the same for the absent paths.
    uint32_t position = 99;
    bool found = true;
    ASSERT_TRUE(seekEntry(table, reinterpret_cast<const uint8_t*>(row.path.data()), row.path.size(),
                          &position, &found));
    EXPECT_EQ(position, row.position) << row.path;
    EXPECT_EQ(found, row.found) << row.path;
    // The plain lookup must agree with the seek: the same index for a path that is there, -1 in
    // place of an insertion point.
    EXPECT_EQ(findEntry(table, reinterpret_cast<const uint8_t*>(row.path.data()), row.path.size()),
              row.found ? int64_t{row.position} : -1)
        << row.path;
  }
}

TEST(BuildPatchTest, CarriesAddsAndRemovesWhatTheChangesName) {
  const std::vector<std::string> base = {"a", "b", "c", "d", "e"};
  struct Row {
    const char* what;
    // Paths are given in any order and may repeat; the patch still has each once, sorted, as "d",
    // "b", "d" becoming "b", "d" shows.
    std::vector<std::string> existing;
    std::vector<std::string> gone;
    // With a fixed list a gone path is carried in the patch instead of being removed, and a path
    // the base lacks is left out: "bb", "c" and gone "a" give "a", "c".
    bool fixedList;
    std::vector<uint32_t> smudged;
    std::vector<std::string> patch;
    // `fresh` counts in the patch and `removed` in the base. With "bb" and "f" created and "a" and
    // "zz" deleted, fresh is 0 and 1, removed is 0, and "zz", which the base never had, adds
    // nothing.
    std::vector<uint32_t> fresh;
    std::vector<uint32_t> removed;
  } rows[] = {
      {"nothing", {}, {}, false, {}, {}, {}, {}},
      {"one changed", {"c"}, {}, false, {}, {"c"}, {}, {}},
      {"named twice, out of order", {"d", "b", "d"}, {}, false, {}, {"b", "d"}, {}, {}},
      {"created and deleted", {"bb", "f"}, {"a", "zz"}, false, {}, {"bb", "f"}, {0, 1}, {0}},
      {"smudged entries too", {"e"}, {}, false, {1, 3}, {"b", "d", "e"}, {}, {}},
      {"a smudged entry deleted", {}, {"b"}, false, {1}, {}, {}, {1}},
      {"a fixed list checks what is gone and ignores what is new",
       {"bb", "c"},
       {"a"},
       true,
       {},
       {"a", "c"},
       {},
       {}},
  };
  for (const Row& row : rows) {
    const CacheImage image = baseOf(base);
    ASSERT_TRUE(image) << row.what;
    const Bytes existing = joined(row.existing);
    const Bytes gone = joined(row.gone);
    ImagePatch patch;
    ASSERT_TRUE(buildPatch(image.data(), image.length, workListOf(row.smudged), existing.data(),
                           existing.size(), gone.data(), gone.size(), row.fixedList, &patch))
        << row.what;
    ASSERT_TRUE(isUsableImage(patch.image.data(), patch.image.length)) << row.what;
    EXPECT_EQ(pathsOf(patch.image), row.patch) << row.what;
    EXPECT_EQ(indicesOf(patch.fresh), row.fresh) << row.what;
    EXPECT_EQ(indicesOf(patch.removed), row.removed) << row.what;
    // The header says what the base's does, without payloads; carried entries are the base's.
    const CacheFileHeader header = loadHeader(patch.image.data());
    EXPECT_EQ(header.version, 7u) << row.what;
    EXPECT_EQ(header.userData[0], 0x55) << row.what;
    EXPECT_EQ(header.compressedCount + header.uncompressedCount, 0u) << row.what;
    const EntryTable table = entryTableOf(patch.image.data());
    // `next` moves through row.fresh in step with the patch's entries, which works because those
    // indices ascend.
    for (uint32_t i = 0, next = 0; i < table.count; i++) {
      const bool fresh = next < row.fresh.size() && row.fresh[next] == i;
      next += fresh;
      const auto at = std::find(base.begin(), base.end(), row.patch[i]);
      // A fresh entry has inode 0, while a carried one keeps its base mark: "c", at base index 2,
      // has 102. For a fresh path `at` is the end of `base`, and its distance goes unused.
      const uint64_t inode = fresh ? 0 : 100 + static_cast<uint64_t>(at - base.begin());
      EXPECT_EQ(loadEntry(table.entry(i)).inode, inode) << row.what << " " << row.patch[i];
    }
  }
}

TEST(BuildPatchTest, RefusesAPathThatLeavesTheRoot) {
  const CacheImage image = baseOf({"a", "b"});
  ASSERT_TRUE(image);
  // The base is well formed and nothing is smudged or gone, so the refusal can only come from this
  // path.
  const Bytes existing = joined({"../outside"});
  ImagePatch patch;
  EXPECT_FALSE(buildPatch(image.data(), image.length, WorkList(), existing.data(), existing.size(),
                          nullptr, 0, false, &patch));
}

// A random base and random changes: the whole image has exactly the paths that sets of them
// give, each entry the patch's where the patch has the path and else the base's, flagged current,
// and the base's header and payloads.
TEST(ApplyPatchTest, TheWholeImageIsTheBaseWithTheChanges) {
  // A xorshift generator with a fixed seed, so every run tries the same cases. The state must not
  // be 0, which the shifts would keep at 0 for good, and `range` must not be 0 either.
  uint32_t x = 12345;
  const auto next = [&](uint32_t range) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x % range;
  };
  // There are 4 * 4 * 40 = 640 possible names, few enough that random changes also hit paths of
  // the base.
  const auto name = [&] {
    std::string path = "d" + std::to_string(next(4));
    if (next(2) != 0)
      path += "/s" + std::to_string(next(3));
    return path + "/f" + std::to_string(next(40));
  };
  for (int round = 0; round < 200; round++) {
    std::set<std::string> baseSet;
    // Draws until the set holds n distinct paths, 1 to 60; with 640 names to draw from the loop
    // comes to an end.
    for (uint32_t n = 1 + next(60); baseSet.size() < n;)
      baseSet.insert(name());
    const std::vector<std::string> base(baseSet.begin(), baseSet.end());
    std::set<uint32_t> smudged;
    for (uint32_t i = 0; i < base.size(); i++) {
      if (next(8) == 0)
        smudged.insert(i);
    }
    std::set<std::string> existingSet, goneSet;
    for (uint32_t n = next(12), i = 0; i < n; i++)
      (next(2) != 0 ? existingSet : goneSet)
          .insert(next(2) != 0 || base.empty() ? name() : base[next(base.size())]);
    // A path drawn for both lists counts as existing, so the order in which the reference applies
    // them below doesn't matter.
    for (const std::string& path : existingSet)
      goneSet.erase(path);
    const CacheImage image = baseOf(base, smudged);
    ASSERT_TRUE(image);
    const Bytes existing = joined({existingSet.begin(), existingSet.end()});
    const Bytes gone = joined({goneSet.begin(), goneSet.end()});
    const WorkList smudgedList = workListOf({smudged.begin(), smudged.end()});
    ImagePatch patch;
    ASSERT_TRUE(buildPatch(image.data(), image.length, smudgedList, existing.data(),
                           existing.size(), gone.data(), gone.size(), false, &patch));
    // The patch's entries, as a check would leave them: marked by their patch index.
    const EntryTable patchTable = entryTableOf(patch.image.data());
    std::map<std::string, uint32_t> inPatch;
    const std::vector<std::string> patchPaths = pathsOf(patch.image);
    for (uint32_t j = 0; j < patchTable.count; j++) {
      // The patch marks start at 900 and the base's end at 159 (100 plus at most 59), so an
      // entry's inode tells which image it came from.
      storeEntry(patchTable.entry(j), CacheEntry{ENTRY_CHANGED | (900 + j), 1, 1, 1, 1, 1});
      inPatch[patchPaths[j]] = j;
    }
    const CacheImage whole = applyPatch(image.data(), image.length, patch.image.data(),
                                        patch.image.length, patch.removed);
    ASSERT_TRUE(whole) << round;

    // Smudged entries need no step here: carrying them in the patch refreshes an entry but leaves
    // the set of paths as it was.
    std::set<std::string> expected(baseSet);
    for (const std::string& path : goneSet)
      expected.erase(path);
    expected.insert(existingSet.begin(), existingSet.end());
    const std::vector<std::string> paths = pathsOf(whole);
    ASSERT_EQ(paths, std::vector<std::string>(expected.begin(), expected.end())) << round;
    const EntryTable table = entryTableOf(whole.data());
    for (uint32_t i = 0; i < table.count; i++) {
      const CacheEntry entry = loadEntry(table.entry(i));
      const auto patched = inPatch.find(paths[i]);
      if (patched != inPatch.end()) {
        EXPECT_EQ(entry.inode, ENTRY_CHANGED | (900 + patched->second)) << round << paths[i];
      } else {
        const auto at = std::find(base.begin(), base.end(), paths[i]);
        ASSERT_NE(at, base.end()) << round << paths[i];
        // baseOf stores the inode without a flag, so the flag seen here was added by applyPatch.
        EXPECT_EQ(entry.inode, ENTRY_VERIFIED | (100 + (at - base.begin()))) << round << paths[i];
        // Nothing the changes did not name and that was not smudged had to go into the patch.
        EXPECT_EQ(smudged.count(at - base.begin()), 0u) << round << paths[i];
      }
    }
    const CacheFileHeader header = loadHeader(whole.data());
    EXPECT_EQ(header.version, 7u);
    const ImageLayout layout = layoutOf(header);
    // The length has to match the layout of the new header exactly, with no bytes short or left
    // over.
    ASSERT_EQ(whole.length, layout.end);
    EXPECT_EQ(loadU32(whole.data() + kCacheHeaderBytes), 2u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(whole.data() + layout.compressedData), 3),
              "ccc")
        << round << " " << base.size();
  }
}

TEST(ApplyPatchTest, RefusesBrokenOffsets) {
  CacheImage image = baseOf({"a", "b", "c"});
  const CacheImage patch = baseOf({"b"});
  ASSERT_TRUE(image && patch);
  const EntryTable table = entryTableOf(image.data());
  // The path ends are 1, 2 and 3, four bytes each; setting the second to 0 makes the path "b" end
  // before it starts.
  storeU32(const_cast<uint8_t*>(table.pathEnds) + 4, 0);
  EXPECT_FALSE(applyPatch(image.data(), image.length, patch.data(), patch.length, WorkList()));
}

TEST(FindEntriesTest, IndicesOfNamedPathsAndOfSmudgedEntries) {
  const CacheImage image = baseOf({"a", "b", "c", "d"}, {0, 2});
  ASSERT_TRUE(image);
  const EntryTable table = entryTableOf(image.data());
  // Named out of order and with "zz", which the image lacks: the result is ascending and skips it.
  const Bytes named = joined({"d", "zz", "b"});
  WorkList found;
  ASSERT_TRUE(findEntries(table, named.data(), named.size(), &found));
  EXPECT_EQ(indicesOf(found), (std::vector<uint32_t>{1, 3}));
  WorkList smudged;
  ASSERT_TRUE(findSmudgedEntries(table, &smudged));
  EXPECT_EQ(indicesOf(smudged), (std::vector<uint32_t>{0, 2}));
}

}  // namespace
}  // namespace quillfen
