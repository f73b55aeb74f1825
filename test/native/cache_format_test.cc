/*
 * Checks how a cache file is loaded, built, rebuilt for a new path list and stored. The image in
 * memory is an 80-byte header, a section of uncompressed payloads and a body, which the file holds
 * either as one LZ4 block or as is. Loader tests mostly assemble files by hand with RawCache,
 * while writer tests go from sampleImage through writeCacheFile into a MemoryFile and back through
 * loadImage. The storing functions close the descriptor they are given, so tests hand over a
 * duplicate and inspect the file through their own.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <lz4.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include "cache/image.h"
#include "cache/store.h"
#include "test_support.h"

namespace quillfen {
namespace {

Bytes bytesOf(const std::string& text) {
  return Bytes(text.begin(), text.end());
}

// An anonymous in-memory file, closed when the test's fixture goes.
class MemoryFile {
 public:
  // An empty `content` leaves a file of size 0, which the store tests use as a fresh target.
  explicit MemoryFile(const Bytes& content = {}) : fd_(memfd_create("cache", MFD_CLOEXEC)) {
    EXPECT_GE(fd_, 0);
    if (!content.empty()) {
      // pwrite leaves the file offset at 0. Duplicates made by handOver share that offset, so a
      // plain read() or write() would have moved it for them too.
      EXPECT_EQ(pwrite(fd_, content.data(), content.size(), 0),
                static_cast<ssize_t>(content.size()));
    }
  }
  ~MemoryFile() {
    // memfd_create returns -1 on failure, and then there is nothing to close.
    if (fd_ >= 0)
      close(fd_);
  }
  int fd() const { return fd_; }
  // A duplicate for the functions that take a descriptor over and close it.
  int handOver() const { return dup(fd_); }
  // Takes the size from fstat and reads from offset 0, so it shows the whole file as it is now,
  // including what was written through a duplicate that has since been closed.
  Bytes contents() const {
    struct stat info;
    EXPECT_EQ(fstat(fd_, &info), 0);
    Bytes out(static_cast<size_t>(info.st_size));
    EXPECT_EQ(pread(fd_, out.data(), out.size(), 0), static_cast<ssize_t>(out.size()));
    return out;
  }

 private:
  int fd_;
};

// A cache file put together field by field, for files the writer would never produce.
struct RawCache {
  // The counts and sizes here are written out as they stand, even when they contradict `section`
  // and `body`; several tests depend on that.
  CacheFileHeader header = {};
  Bytes section;
  Bytes body;

  // One entry per path, with the given paths (unchecked) and no payloads.
  static RawCache withPaths(const std::vector<std::string>& paths) {
    RawCache raw;
    raw.header.entryCount = static_cast<uint32_t>(paths.size());
    // The entry records are left as zeros and come first in the body, followed by the path end
    // offsets and then the path bytes.
    raw.body.resize(kCacheEntryBytes * paths.size());
    Bytes ends, bytes;
    for (const std::string& path : paths) {
      bytes.insert(bytes.end(), path.begin(), path.end());
      ends.resize(ends.size() + 4);
      // Each end offset is the running total of path bytes. The paths "a" and "b/c" give 1 and 4,
      // so a path starts where the one before it ends.
      storeU32(ends.data() + ends.size() - 4, static_cast<uint32_t>(bytes.size()));
    }
    raw.body.insert(raw.body.end(), ends.begin(), ends.end());
    raw.body.insert(raw.body.end(), bytes.begin(), bytes.end());
    // Together with entryCount this fixes how long the loader expects the decoded body to be.
    raw.header.pathBytes = static_cast<uint32_t>(bytes.size());
    return raw;
  }

  // The file with the body stored as `stored` under the given flags byte.
  Bytes file(uint8_t flags, const Bytes& stored) const {
    // Works on a copy, so that one RawCache can be written out under several flags bytes.
    CacheFileHeader h = header;
    // The flags byte is the fourth byte of the magic, which is why tests look at index 3 of a file
    // or image.
    setMagic(&h, flags);
    Bytes out(kCacheHeaderBytes);
    storeHeader(out.data(), h);
    out.insert(out.end(), section.begin(), section.end());
    out.insert(out.end(), stored.begin(), stored.end());
    return out;
  }
  Bytes storedFile() const { return file(kBodyStored, body); }
  Bytes lz4File() const { return file(kBodyLz4, lz4(body)); }

  static Bytes lz4(const Bytes& data) {
    // LZ4_compressBound gives the worst-case size, so the compressor cannot run out of room; the
    // buffer is cut to the real size afterwards.
    Bytes out(LZ4_compressBound(static_cast<int>(data.size())));
    const int size = LZ4_compress_default(
        reinterpret_cast<const char*>(data.data()), reinterpret_cast<char*>(out.data()),
        static_cast<int>(data.size()), static_cast<int>(out.size()));
    out.resize(static_cast<size_t>(size));
    return out;
  }
};

// Expects version 0 and no fingerprint. That does not restrict which files pass, because a
// mismatch only shows in the verdict and the load still succeeds.
bool loads(const Bytes& file, ImageLoad* load) {
  MemoryFile memory(file);
  return loadImage(memory.fd(), 0, nullptr, load);
}

bool loads(const Bytes& file) {
  ImageLoad load;
  return loads(file, &load);
}

// Copies the bytes out, so the result stays usable after the image is moved or destroyed.
Bytes imageBytes(const CacheImage& image) {
  return Bytes(image.data(), image.data() + image.length);
}

// Sizes of files made of a valid empty header and then zeros (sparse).
TEST(CacheLoad, FileSizeLimits) {
  struct Case {
    off_t size;
    bool loads;
  } cases[] = {
      {79, false},              // shorter than the header
      {80, true},               // header only, all counts 0
      {81, true},               // one stray body byte of an LZ4 file without entries
      {0x20000000 + 1, false},  // above 512 MiB
  };
  for (const Case& c : cases) {
    MemoryFile memory(RawCache().file(kBodyLz4, {}));
    ASSERT_EQ(ftruncate(memory.fd(), c.size), 0);
    ImageLoad load;
    EXPECT_EQ(loadImage(memory.fd(), 0, nullptr, &load), c.loads) << c.size;
    EXPECT_FALSE(load.statHash.isZero()) << "the StatHash is taken before the checks";
    if (c.loads) {
      // The stray byte of the 81-byte case must not end up in the image, which stays at the header
      // alone.
      EXPECT_EQ(load.image.length, kCacheHeaderBytes);
    }
  }
}

// The header alone decides how long the decoded body must be, called H in the notes below. The two
// paths here give 52 bytes per entry (a 48-byte record and a 4-byte path end) plus 4 path bytes,
// so H is 108.
TEST(CacheLoad, FlagsByte) {
  const RawCache raw = RawCache::withPaths({"a", "b/c"});
  const Bytes stored = raw.body;
  const Bytes packed = RawCache::lz4(raw.body);
  struct Case {
    uint8_t flags;
    // A reference is enough, since `stored` and `packed` both outlive the table.
    const Bytes& body;
    bool loads;
  } cases[] = {
      {0, packed, true},   // LZ4 block
      {0, stored, false},  // the raw body is no LZ4 block decoding to H bytes
      {1, stored, true},   // stored as is
      {1, packed, false},  // length differs from H
      {2, stored, false}, {3, packed, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(loads(raw.file(c.flags, c.body)), c.loads) << int{c.flags};
}

TEST(CacheLoad, BodyLengthMustMatch) {
  // H is 3 * 52 + 6 = 162 bytes for these paths.
  RawCache raw = RawCache::withPaths({"a", "bb", "ccc"});
  // One byte is cut or added while the header keeps its counts, so only the comparison with H can
  // tell these files from the good one.
  Bytes shorter(raw.body.begin(), raw.body.end() - 1);
  Bytes longer = raw.body;
  longer.push_back('x');
  EXPECT_TRUE(loads(raw.storedFile()));
  EXPECT_FALSE(loads(raw.file(kBodyStored, shorter)));
  EXPECT_FALSE(loads(raw.file(kBodyStored, longer)));
  EXPECT_FALSE(loads(raw.file(kBodyStored, {})));  // entries without any body bytes

  // LZ4 blocks of any stored length are fine as long as they decode to exactly H bytes.
  EXPECT_FALSE(loads(raw.file(kBodyLz4, RawCache::lz4(shorter))));
  // The block itself is valid LZ4 but decodes to 163 bytes, one more than the header allows for.
  EXPECT_FALSE(loads(raw.file(kBodyLz4, RawCache::lz4(longer))));
  Bytes padded = raw.body;
  // Decodes to 4000 bytes where 162 are expected. The repeated filler packs well, so the size of
  // the stored block gives no hint of the overrun.
  padded.resize(4000, 'p');
  EXPECT_FALSE(loads(raw.file(kBodyLz4, RawCache::lz4(padded))));
  // Uncompressed sequences only: an LZ4 block longer than its content.
  Bytes literal = {0xF0, static_cast<uint8_t>(raw.body.size() - 15)};
  literal.insert(literal.end(), raw.body.begin(), raw.body.end());
  ImageLoad load;
  ASSERT_TRUE(loads(raw.file(kBodyLz4, literal), &load));
  // Without an uncompressed section the body follows the header directly, so everything after the
  // header must equal the original body.
  EXPECT_EQ(Bytes(load.image.data() + kCacheHeaderBytes, load.image.data() + load.image.length),
            raw.body);
}

// The limits are inclusive: a field may equal its limit, and one more is refused.
TEST(CacheLoad, HeaderLimits) {
  struct Case {
    const char* field;
    // A pointer to member lets one loop set a different header field in each case.
    uint32_t CacheFileHeader::*member;
    uint32_t limit;
  } cases[] = {
      {"entryCount", &CacheFileHeader::entryCount, kMaxCacheItems},
      {"compressedCount", &CacheFileHeader::compressedCount, kMaxCacheItems},
      {"uncompressedCount", &CacheFileHeader::uncompressedCount, kMaxCacheItems},
      {"pathBytes", &CacheFileHeader::pathBytes, kMaxCacheAreaBytes},
      {"compressedBytes", &CacheFileHeader::compressedBytes, kMaxCacheAreaBytes},
      {"uncompressedBytes", &CacheFileHeader::uncompressedBytes, kMaxCacheAreaBytes},
  };
  for (const Case& c : cases) {
    // Starts from a fresh header each time, so that only the field under test is out of range.
    CacheFileHeader header = {};
    setMagic(&header, kBodyLz4);
    EXPECT_TRUE(headerWithinLimits(header));
    header.*c.member = c.limit;
    EXPECT_TRUE(headerWithinLimits(header)) << c.field;
    header.*c.member = c.limit + 1;
    EXPECT_FALSE(headerWithinLimits(header)) << c.field;
    RawCache raw;
    raw.header = header;
    // The header now holds limit + 1, and the loader must refuse the file as headerWithinLimits
    // does. The 64 zero bytes only give it something after the header.
    EXPECT_FALSE(loads(raw.file(kBodyLz4, Bytes(64, 0)))) << c.field;
  }
}

TEST(CacheLoad, SectionMustFit) {
  // There are no entries, so the body is empty and only the section can make the load fail.
  RawCache raw;
  raw.header.uncompressedCount = 2;
  raw.header.uncompressedBytes = 3;
  // Two end offsets, 1 and 3, followed by three data bytes: item 0 is "x" and item 1 is "yz". The
  // header calls for 4 * 2 + 3 = 11 bytes, and the next check leaves 10.
  raw.section = {1, 0, 0, 0, 3, 0, 0, 0, 'x', 'y', 'z'};
  EXPECT_TRUE(loads(raw.storedFile()));
  raw.section.pop_back();
  EXPECT_FALSE(loads(raw.storedFile()));
}

// A mismatch of version or fingerprint is no load failure: loadImage still returns true with a
// complete image and reports the difference in `verdict`.
TEST(CacheLoad, VerdictAndVersion) {
  RawCache raw = RawCache::withPaths({"a"});
  raw.header.version = 7;
  // The two fingerprints differ in their first byte only; the other fifteen are zero.
  const uint8_t fingerprint[16] = {9};
  const uint8_t other[16] = {8};
  struct Case {
    const uint8_t* stored;
    uint32_t expectedVersion;
    const uint8_t* expected;
    CacheStatus verdict;
  } cases[] = {
      {nullptr, 7, nullptr, kStatusUnchanged},
      {fingerprint, 7, fingerprint, kStatusUnchanged},
      {fingerprint, 7, other, kStatusFingerprintMismatch},
      {fingerprint, 7, nullptr, kStatusFingerprintMismatch},  // none expected, one stored
      {nullptr, 7, fingerprint, kStatusFingerprintMismatch},
      {fingerprint, 8, other, kStatusVersionMismatch},  // version decides first
  };
  for (const Case& c : cases) {
    // The header is reused from case to case. Without the reset, the fifth case, which stores no
    // fingerprint, would keep {9} from the case before it and match what it expects.
    std::memset(raw.header.fingerprint, 0, 16);
    if (c.stored != nullptr)
      std::memcpy(raw.header.fingerprint, c.stored, 16);
    MemoryFile memory(raw.lz4File());
    ImageLoad load;
    ASSERT_TRUE(loadImage(memory.fd(), c.expectedVersion, c.expected, &load));
    EXPECT_EQ(load.verdict, c.verdict);
    EXPECT_TRUE(load.headerAccepted);
    // The version reported is the one stored in the file, also in the last case, where 8 was
    // expected.
    EXPECT_EQ(load.version, 7u);
    EXPECT_EQ(load.image.data()[3], kBodyLz4) << "the image's flags byte is 0";
  }
  // The version is known once the header passed, even when the body then fails.
  MemoryFile broken(raw.file(kBodyLz4, Bytes(30, 0xFF)));
  ImageLoad load;
  EXPECT_FALSE(loadImage(broken.fd(), 0, nullptr, &load));
  EXPECT_TRUE(load.headerAccepted);
  EXPECT_EQ(load.version, 7u);
}

const struct PathCase {
  const char* path;
  bool safe;
} kPathCases[] = {
    {"a/../b", false}, {"..", false},  {"../x", false},     {"x/..", false},     {"/abs", false},
    {"\\abs", false},  {"C:x", false}, {"a\\..\\b", false}, {"..\\x", false},    {"x\\..", false},
    {"a/..", false},   {"a:", false},  {"a/..b", true},     {"..a", true},       {"a..", true},
    {"./a", true},     {".", true},    {"a//b", true},      {"a/./b", true},     {"...", true},
    {"a/.../b", true}, {"b/:", true},  {"x", true},         {"a/b/c.txt", true},
};

TEST(CachePaths, SafeRelativePathRules) {
  for (const PathCase& c : kPathCases) {
    // The length is passed explicitly, so the function does not depend on a terminating NUL.
    EXPECT_EQ(isSafeRelativePath(reinterpret_cast<const uint8_t*>(c.path), std::strlen(c.path)),
              c.safe)
        << c.path;
  }
  // The empty path passes here although the loader rejects one inside a file, so that rule has to
  // be kept separately by the loader.
  EXPECT_TRUE(isSafeRelativePath(nullptr, 0));
}

TEST(CachePaths, LoaderAndBuilderApplyTheRules) {
  for (const PathCase& c : kPathCases) {
    // The path under test comes second, so a check that looked only at the first path would be
    // noticed.
    const std::vector<std::string> paths = {"0-first", c.path};
    EXPECT_EQ(loads(RawCache::withPaths(paths).lz4File()), c.safe) << c.path;
    const Bytes list = encodeList(paths);
    // The same path goes through the builder as a list, so that loader and builder cannot drift
    // apart in what they accept.
    EXPECT_EQ(static_cast<bool>(buildImageFromList(list.data(), list.size(), 2, 0, 0, 0, 0)),
              c.safe)
        << c.path;
  }
}

TEST(CachePaths, LoaderRejectsBrokenPathAreas) {
  struct Case {
    const char* what;
    std::vector<std::string> paths;
    // The cases {3, 2} and {2, 5} both describe a 4-byte area: the first would give the second
    // path a negative length, the second would read one byte past the end.
    std::vector<uint32_t> ends;  // replaces the path end offsets when not empty
  } cases[] = {
      {"empty path", {"a", "", "b"}, {}},
      {"NUL inside a path", {"a", std::string("b\0c", 3)}, {}},
      {"end offset backwards", {"ab", "cd"}, {3, 2}},
      {"end offset beyond the area", {"ab", "cd"}, {2, 5}},
  };
  for (const Case& c : cases) {
    RawCache raw = RawCache::withPaths(c.paths);
    for (size_t i = 0; i < c.ends.size(); i++) {
      // Path ends start right after the entry records. With two paths that is 48 * 2 = 96, so the
      // replaced offsets land at body bytes 96 and 100.
      storeU32(raw.body.data() + kCacheEntryBytes * c.paths.size() + 4 * i, c.ends[i]);
    }
    // The same faulty body is tried in both storage forms, so the path checks have to cover
    // decoded bodies as well as stored ones.
    EXPECT_FALSE(loads(raw.storedFile())) << c.what;
    EXPECT_FALSE(loads(raw.lz4File())) << c.what;
  }
}

// A list is a run of paths that each end in a NUL, and the count must match the number of paths
// exactly. Unlike the loader, the builder accepts empty paths.
TEST(CacheBuild, ListShapes) {
  struct Case {
    const char* what;
    Bytes list;
    uint32_t count;
    bool builds;
  } cases[] = {
      {"two paths", encodeList({"a", "b"}), 2, true},
      {"no final NUL", bytesOf(std::string("a\0b", 3)), 2, false},
      {"three paths for count 2", encodeList({"a", "b", "c"}), 2, false},
      {"one path for count 2", encodeList({"a"}), 2, false},
      {"empty paths are accepted", encodeList({"", "a", ""}), 3, true},
      {"empty list", {}, 1, false},
      {"count above the limit", encodeList({"a"}), kMaxCacheItems + 1, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(
        static_cast<bool>(buildImageFromList(c.list.data(), c.list.size(), c.count, 0, 0, 0, 0)),
        c.builds)
        << c.what;
  }
  // A null list of length 0 is treated like the empty list above: it cannot supply the one path
  // asked for.
  EXPECT_FALSE(buildImageFromList(nullptr, 0, 1, 0, 0, 0, 0));
}

TEST(CacheBuild, LayoutOfABuiltImage) {
  const Bytes list = encodeList({"a", "b"});
  // The last four arguments are compressed count and bytes, then uncompressed count and bytes.
  // They only reserve room, and the caller fills it in later.
  const CacheImage image = buildImageFromList(list.data(), list.size(), 2, 3, 5, 2, 7);
  ASSERT_TRUE(image);
  const CacheFileHeader header = loadHeader(image.data());
  EXPECT_EQ(std::memcmp(header.magic, "QLN\0", 4), 0);
  EXPECT_EQ(header.entryCount, 2u);
  EXPECT_EQ(header.pathBytes, 2u);
  EXPECT_EQ(header.compressedCount, 3u);
  EXPECT_EQ(header.compressedBytes, 5u);
  EXPECT_EQ(header.uncompressedCount, 2u);
  EXPECT_EQ(header.uncompressedBytes, 7u);
  // The sum is 218: an 80-byte header, 8 + 7 for the uncompressed section, 104 for two entries
  // with their path ends, 12 for three compressed ends, 2 path bytes and 5 compressed bytes.
  EXPECT_EQ(image.length, 80u + 4 * 2 + 7 + 52 * 2 + 4 * 3 + 2 + 5);
  const ImageLayout layout = layoutOf(header);
  // The ends are 1 and 2 over the joined bytes "ab", so no separators are kept in the image.
  EXPECT_EQ(loadU32(image.data() + layout.pathEnds), 1u);
  EXPECT_EQ(loadU32(image.data() + layout.pathEnds + 4), 2u);
  EXPECT_EQ(std::memcmp(image.data() + layout.paths, "ab", 2), 0);
  // The uncompressed section and the entry records lie before the path ends, and the builder must
  // leave them zeroed for the caller to fill.
  for (uint64_t i = kCacheHeaderBytes; i < layout.pathEnds; i++)
    ASSERT_EQ(image.data()[i], 0);
}

TEST(CacheBuild, NoFiles) {
  // With neither files nor an uncompressed section the result is 80 zero bytes, without even the
  // magic, and the 4 items and 4 bytes of compressed room are dropped.
  CacheImage empty = buildImageFromList(nullptr, 0, 0, 4, 4, 0, 0);
  ASSERT_TRUE(empty);
  EXPECT_EQ(imageBytes(empty), Bytes(80, 0));
  CacheImage section = buildImageFromList(nullptr, 0, 0, 0, 0, 1, 3);
  ASSERT_TRUE(section);
  // An uncompressed section is enough to get a real header: 80 + 4 + 3 = 87 bytes, although there
  // are no entries.
  ASSERT_EQ(section.length, 80u + 4 + 3);
  const CacheFileHeader header = loadHeader(section.data());
  EXPECT_EQ(std::memcmp(header.magic, "QLN\0", 4), 0);
  EXPECT_EQ(header.entryCount, 0u);
  EXPECT_EQ(header.uncompressedCount, 1u);
  EXPECT_EQ(header.uncompressedBytes, 3u);
}

// Compares a NUL-separated list with the paths in an image without building a second image. The
// count, the bytes and the boundaries between paths must all agree.
TEST(CacheBuild, PathListEquals) {
  const Bytes list = encodeList({"a", "bc"});
  const CacheImage image = buildImageFromList(list.data(), list.size(), 2, 0, 0, 0, 0);
  ASSERT_TRUE(image);
  struct Case {
    Bytes list;
    uint32_t count;
    bool equal;
  } cases[] = {
      {list, 2, true},
      {encodeList({"a", "bd"}), 2, false},
      {encodeList({"ab", "c"}), 2, false},  // same bytes, other split
      {encodeList({"a"}), 1, false},
      {encodeList({"a", "bc", "d"}), 3, false},
      {list, 0, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pathListEquals(c.list.data(), c.list.size(), c.count, image.data(), image.length),
              c.equal);
  }
  // An image one byte shorter than its header calls for is answered with false, even though its
  // paths match.
  EXPECT_FALSE(pathListEquals(list.data(), list.size(), 2, image.data(), image.length - 1));
}

// Fills entry i with recognisable values and the given flags.
void fillEntry(uint8_t* image, uint32_t i, uint64_t flags) {
  const ImageLayout layout = layoutOf(loadHeader(image));
  // Every field has its own hundred, so entry 2 holds 102, 202 and so on up to 602, and a mixed-up
  // field or index is visible in the value. The flags share the inode's word, in bits the small
  // inode numbers do not use.
  CacheEntry entry = {(100 + i) | flags, 200 + i, 300 + i, 400 + i, 500 + i, 600 + i};
  storeEntry(image + layout.entries + kCacheEntryBytes * i, entry);
}

CacheEntry entryAt(const uint8_t* image, uint32_t i) {
  // The position follows from the counts in the image's own header, so it is right whatever
  // payload sections the image has.
  return loadEntry(image + layoutOf(loadHeader(image)).entries + kCacheEntryBytes * i);
}

// Rebuilding keeps the version, fingerprint, user data and both payload sections, takes over the
// entries of paths found in both lists and gives new paths a zero entry. Each of these parts gets
// a recognisable value first.
TEST(CacheRebuild, CarriesOverMatchingEntries) {
  const Bytes oldList = encodeList({"a", "b", "d/e", "f"});
  CacheImage old = buildImageFromList(oldList.data(), oldList.size(), 4, 1, 2, 1, 3);
  ASSERT_TRUE(old);
  CacheFileHeader header = loadHeader(old.data());
  header.version = 5;
  header.fingerprint[0] = 0xAB;
  header.userData[31] = 0xCD;
  storeHeader(old.data(), header);
  const ImageLayout from = layoutOf(header);
  // One end offset of 3 followed by three data bytes, matching the uncompressed count 1 and size 3
  // the image was built with.
  std::memcpy(old.data() + 80, "\x03\0\0\0xyz", 7);
  // The compressed side is filled the same way: one item of 2 bytes, "pq".
  std::memcpy(old.data() + from.compressedEnds, "\x02\0\0\0", 4);
  std::memcpy(old.data() + from.compressedData, "pq", 2);
  for (uint32_t i = 0; i < 4; i++)
    fillEntry(old.data(), i, i == 0 ? ENTRY_VERIFIED : 0);

  const Bytes newList = encodeList({"a", "c", "d/e", "g"});
  const CacheImage image =
      rebuildImageForList(old.data(), old.length, newList.data(), newList.size(), 4);
  ASSERT_TRUE(image);
  const CacheFileHeader rebuilt = loadHeader(image.data());
  EXPECT_EQ(rebuilt.version, 5u);
  EXPECT_EQ(rebuilt.fingerprint[0], 0xAB);
  EXPECT_EQ(rebuilt.userData[31], 0xCD);
  EXPECT_TRUE(pathListEquals(newList.data(), newList.size(), 4, image.data(), image.length));
  struct Row {
    uint32_t index;
    uint64_t inode;  // 0: a zero entry
  } rows[] = {
      {0, 100 | ENTRY_CHECK},  // "a" carried over, its flags replaced
      {1, 0},                  // "c" is new
      {2, 102 | ENTRY_CHECK},  // "d/e" carried over
      {3, 0},                  // "g" is new
  };
  for (const Row& row : rows) {
    const CacheEntry entry = entryAt(image.data(), row.index);
    EXPECT_EQ(entry.inode, row.inode) << row.index;
    // The expected fields follow from fillEntry: inode 100 must come with mtime 200 and high hash
    // 600. A zero entry has to be zero in these fields too, so its inode cannot be tested alone.
    const uint64_t old = row.inode & INODE_MASK;
    EXPECT_EQ(entry.mtimeNs, old == 0 ? 0 : old + 100) << row.index;
    EXPECT_EQ(entry.hashHigh, old == 0 ? 0 : old + 500) << row.index;
  }
  const ImageLayout to = layoutOf(rebuilt);
  // Offset 80 serves for both images because the uncompressed section directly follows the header,
  // while the compressed parts have to be located through each image's own layout.
  EXPECT_EQ(std::memcmp(image.data() + 80, "\x03\0\0\0xyz", 7), 0);
  EXPECT_EQ(std::memcmp(image.data() + to.compressedEnds, "\x02\0\0\0", 4), 0);
  EXPECT_EQ(std::memcmp(image.data() + to.compressedData, "pq", 2), 0);
}

TEST(CacheRebuild, PrefixOrderAndUnusableImages) {
  // "a" sorts before "a/b" before "ab": a prefix comes first.
  const Bytes oldList = encodeList({"a", "a/b", "ab"});
  CacheImage old = buildImageFromList(oldList.data(), oldList.size(), 3, 0, 0, 0, 0);
  ASSERT_TRUE(old);
  for (uint32_t i = 0; i < 3; i++)
    fillEntry(old.data(), i, 0);
  // Without "a" each remaining path moves up one place, so entries must be matched by path: new
  // entry 0 carries inode 101, which was old entry 1.
  const Bytes newList = encodeList({"a/b", "ab"});
  const CacheImage image =
      rebuildImageForList(old.data(), old.length, newList.data(), newList.size(), 2);
  ASSERT_TRUE(image);
  EXPECT_EQ(entryAt(image.data(), 0).inode, 101 | ENTRY_CHECK);
  EXPECT_EQ(entryAt(image.data(), 1).inode, 102 | ENTRY_CHECK);

  // An old image shorter than its header says is refused, and so is a new list holding an unsafe
  // path, even when the old image is good.
  EXPECT_FALSE(rebuildImageForList(old.data(), old.length - 1, newList.data(), newList.size(), 2));
  const Bytes unsafe = encodeList({"../x"});
  EXPECT_FALSE(rebuildImageForList(old.data(), old.length, unsafe.data(), unsafe.size(), 1));
}

// Stores `body` through storeImage into a fresh file and returns the file.
Bytes storeBody(const Bytes& body) {
  MemoryFile memory;
  uint8_t header[kCacheHeaderBytes] = {};
  StatHash hash;
  // The header is passed as zeros. The store sets the flags byte itself, which is what callers
  // then read at index 3.
  EXPECT_TRUE(storeImage(header, nullptr, 0, body.data(), body.size(), memory.handOver(), &hash));
  EXPECT_FALSE(hash.isZero());
  return memory.contents();
}

// The body is stored as LZ4 only if that makes it at least 17 bytes shorter. At length 64 the
// block may take up to 47 bytes.
TEST(CacheStore, CompressesOnlyWhenItSavesSeventeenBytes) {
  for (size_t length = 1; length <= 64; length++) {
    const Bytes body(length, 'z');
    const Bytes packed = RawCache::lz4(body);
    // The length test has to come first: `length` is unsigned, so subtracting 17 from anything
    // smaller would wrap to a huge limit and expect LZ4.
    const bool expectLz4 = length >= 18 && packed.size() <= length - 17;
    const Bytes file = storeBody(body);
    ASSERT_EQ(file[3], (expectLz4 ? kBodyLz4 : kBodyStored) | kChecksumMark) << length;
    // The checksum trailer comes on top of header and body whichever form is chosen.
    EXPECT_EQ(file.size(), 80 + (expectLz4 ? packed.size() : length) + kChecksumBytes) << length;
  }
  // At 17 bytes the block would have to be empty to save enough, so this length is stored as is.
  const Bytes file17 = storeBody(Bytes(17, 0));
  EXPECT_EQ(file17[3], kBodyStored | kChecksumMark);
  EXPECT_EQ(storeBody(Bytes(1000, 7))[3], kBodyLz4 | kChecksumMark);
  EXPECT_EQ(storeBody(Bytes(18, 0))[3],
            kBodyStored | kChecksumMark);  // 18 bytes do not compress to 1
}

TEST(CacheStore, TruncatesAndClosesTheDescriptor) {
  MemoryFile memory(Bytes(5000, 'o'));
  const int fd = memory.handOver();
  uint8_t header[kCacheHeaderBytes] = {};
  StatHash hash;
  const Bytes body = {1, 2, 3};
  ASSERT_TRUE(storeImage(header, nullptr, 0, body.data(), body.size(), fd, &hash));
  // Checked straight after the call, before this test opens another file that could be given the
  // same descriptor number.
  EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "the descriptor is closed";
  // The old 5000 bytes must be gone: 80 for the header, 3 for the body and the checksum trailer.
  EXPECT_EQ(memory.contents().size(), 83u + kChecksumBytes);
  struct stat info;
  ASSERT_EQ(fstat(memory.fd(), &info), 0);
  // The hash covers size and times, so it must describe the finished file. One taken before the
  // last write or truncation could differ from what the next load sees.
  EXPECT_EQ(hash, statHashOf(info));

  EXPECT_FALSE(storeImage(header, nullptr, 0, body.data(), body.size(), -1, &hash));
  // `hash` still held the value of the successful store, so a failed one has to reset it actively.
  EXPECT_TRUE(hash.isZero());
  const int readOnly = open("/dev/null", O_RDONLY);
  FileError failure;
  EXPECT_FALSE(storeImage(header, nullptr, 0, body.data(), body.size(), readOnly, &hash, &failure));
  // The descriptor is given up on failure as well, so a caller must not close it again after an
  // error.
  EXPECT_EQ(fcntl(readOnly, F_GETFD), -1);
  EXPECT_TRUE(failure.failed()) << "the refused reservation is reported";
  EXPECT_STREQ(failure.syscall, "fallocate");
}

// A reservation the file system refuses stops the store before any byte is written: the file
// keeps its old content and size.
TEST(CacheStore, ARefusedReservationLeavesTheFileAsItWas) {
  char name[] = "/tmp/quillfen-store-XXXXXX";
  const int fd = mkstemp(name);
  ASSERT_GE(fd, 0);
  // Removing the name at once means the file disappears with its last descriptor, however the test
  // ends.
  unlink(name);
  const Bytes old(300, 'o');
  ASSERT_EQ(pwrite(fd, old.data(), old.size(), 0), static_cast<ssize_t>(old.size()));
  // A size limit below the new size makes the reservation fail with EFBIG (SIGXFSZ ignored).
  struct rlimit before;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
  struct rlimit limited = before;
  // The limit lies between the old size of 300 and the new one. Only the soft limit is lowered,
  // since an unprivileged process could not raise a lowered hard limit again.
  limited.rlim_cur = 1000;
  void (*previous)(int) = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
  uint8_t header[kCacheHeaderBytes] = {};
  const Bytes body = seededBytes(5000, 3);
  StatHash hash;
  FileError failure;
  // The store closes the duplicate, and `fd` stays open for looking at the file afterwards.
  const bool stored =
      storeImage(header, nullptr, 0, body.data(), body.size(), dup(fd), &hash, &failure);
  // The size limit and the signal handler apply to the whole process, so both are restored before
  // the results are checked and before later tests write files.
  setrlimit(RLIMIT_FSIZE, &before);
  signal(SIGXFSZ, previous);
  EXPECT_FALSE(stored);
  EXPECT_STREQ(failure.syscall, "fallocate");
  EXPECT_EQ(failure.number, EFBIG);
  struct stat info;
  ASSERT_EQ(fstat(fd, &info), 0);
  // The size comes first: if the file had been cut or extended, comparing its first 300 bytes
  // would not show it.
  ASSERT_EQ(info.st_size, static_cast<off_t>(old.size()));
  Bytes now(old.size());
  ASSERT_EQ(pread(fd, now.data(), now.size(), 0), static_cast<ssize_t>(now.size()));
  EXPECT_EQ(now, old);
  close(fd);
}

// An image of `paths` with filled entries that carry a transient flag, version 3 and user data.
CacheImage sampleImage(const std::vector<std::string>& paths) {
  const Bytes list = encodeList(paths);
  CacheImage image =
      buildImageFromList(list.data(), list.size(), static_cast<uint32_t>(paths.size()), 0, 0, 0, 0);
  // The flag is there to be dropped: a written file must not carry it, which withoutEntryFlags
  // allows for in comparisons.
  for (uint32_t i = 0; i < paths.size(); i++)
    fillEntry(image.data(), i, ENTRY_VERIFIED);
  CacheFileHeader header = loadHeader(image.data());
  header.version = 3;
  header.userData[0] = 1;
  storeHeader(image.data(), header);
  return image;
}

// Takes its argument by value and returns the changed copy, leaving the caller's bytes alone.
// INODE_MASK keeps the inode number and removes the flags stored above it.
Bytes withoutEntryFlags(Bytes image) {
  const CacheFileHeader header = loadHeader(image.data());
  const ImageLayout layout = layoutOf(header);
  for (uint32_t i = 0; i < header.entryCount; i++) {
    uint8_t* bytes = image.data() + layout.entries + kCacheEntryBytes * i;
    CacheEntry entry = loadEntry(bytes);
    entry.inode &= INODE_MASK;
    storeEntry(bytes, entry);
  }
  return image;
}

// Covers the combinations of payload lists, then writes each loaded image out a second time to
// show that loading and storing are exact inverses.
TEST(CacheStore, StoreThenLoadGivesTheSameImage) {
  std::vector<std::string> many;
  for (int i = 0; i < 300; i++)
    many.push_back("dir/file-" + std::to_string(1000 + i));
  const Bytes one = {'x', 'y'};
  const Bytes big(70000, 'q');
  // The items cover a short payload, an empty one with a null pointer and a large one.
  const PayloadItem items[] = {{one.data(), one.size()}, {nullptr, 0}, {big.data(), big.size()}};
  struct Case {
    const char* what;
    std::vector<std::string> paths;
    PayloadList compressed;
    PayloadList uncompressed;
  } cases[] = {
      {"no payloads, stored as is", {"a"}, {}, {}},
      {"no payloads, LZ4", many, {}, {}},
      {"compressed items only", {"a", "b"}, {items, 3}, {}},
      {"uncompressed items only", many, {}, {items, 2}},
      {"both lists", {"p/q"}, {items, 1}, {items, 3}},
      {"no files, one uncompressed item", {}, {}, {items, 1}},
  };
  for (const Case& c : cases) {
    CacheImage image = sampleImage(c.paths);
    ASSERT_TRUE(image) << c.what;
    MemoryFile memory;
    StatHash written;
    ASSERT_TRUE(
        writeCacheFile(image.data(), c.compressed, c.uncompressed, memory.handOver(), &written))
        << c.what;
    ImageLoad load;
    ASSERT_TRUE(loadImage(memory.fd(), 3, nullptr, &load)) << c.what;
    EXPECT_EQ(load.verdict, kStatusUnchanged);
    // The hash returned by the write must be the one a later load computes from the same file.
    EXPECT_EQ(load.statHash, written);
    const CacheFileHeader header = loadHeader(load.image.data());
    EXPECT_EQ(header.compressedCount, c.compressed.count) << c.what;
    EXPECT_EQ(header.uncompressedCount, c.uncompressed.count) << c.what;
    // The paths and entries came back, flags cleared; the payloads are where the header says.
    const CacheImage expected = sampleImage(c.paths);
    const ImageLayout layout = layoutOf(header);
    const Bytes loaded = imageBytes(load.image);
    // Entry flags are removed from the expected side only, because the loaded side must already be
    // without them.
    const Bytes original = withoutEntryFlags(imageBytes(expected));
    const ImageLayout originalLayout = layoutOf(loadHeader(original.data()));
    // The two images have different offsets, as only the loaded one holds payloads, so each range
    // is taken with its own layout.
    EXPECT_EQ(Bytes(loaded.begin() + layout.entries, loaded.begin() + layout.compressedEnds),
              Bytes(original.begin() + originalLayout.entries,
                    original.begin() + originalLayout.compressedEnds))
        << c.what;
    // The last case has no files, and there either answer is accepted.
    EXPECT_TRUE(pathListEquals(encodeList(c.paths).data(), encodeList(c.paths).size(),
                               static_cast<uint32_t>(c.paths.size()), load.image.data(),
                               load.image.length) ||
                c.paths.empty());
    // End offsets are running totals, so an item's length is its end minus the previous one. Items
    // of 2, 0 and 70000 bytes have the ends 2, 2 and 70002.
    uint32_t offset = 0;
    for (size_t i = 0; i < c.uncompressed.count; i++) {
      const PayloadItem& item = c.uncompressed.items[i];
      // The uncompressed ends start right after the header, and the data follows the last of them
      // at 80 + 4 * count.
      const uint32_t end = loadU32(loaded.data() + 80 + 4 * i);
      ASSERT_EQ(end - offset, item.length);
      EXPECT_EQ(Bytes(loaded.data() + 80 + 4 * c.uncompressed.count + offset,
                      loaded.data() + 80 + 4 * c.uncompressed.count + end),
                Bytes(item.data, item.data + item.length));
      offset = end;
    }
    offset = 0;
    for (size_t i = 0; i < c.compressed.count; i++) {
      const PayloadItem& item = c.compressed.items[i];
      const uint32_t end = loadU32(loaded.data() + layout.compressedEnds + 4 * i);
      ASSERT_EQ(end - offset, item.length);
      EXPECT_EQ(Bytes(loaded.data() + layout.compressedData + offset,
                      loaded.data() + layout.compressedData + end),
                Bytes(item.data, item.data + item.length));
      offset = end;
    }

    // Storing the loaded image again and loading it gives it back byte for byte.
    MemoryFile again;
    StatHash ignored;
    CacheImage copy = std::move(load.image);
    // The payload items below point into this separate copy, not into the image that is handed to
    // the writer, so they stay valid whatever happens to that image.
    const Bytes before = imageBytes(copy);
    const uint8_t* compressedEnds = before.data() + layout.compressedEnds;
    std::vector<PayloadItem> compressedItems, uncompressedItems;
    // Turns the ends back into start and length: each item begins where the previous one ended,
    // the first at 0.
    for (uint32_t i = 0, start = 0; i < header.compressedCount; i++) {
      const uint32_t end = loadU32(compressedEnds + 4 * i);
      compressedItems.push_back({before.data() + layout.compressedData + start, end - start});
      start = end;
    }
    for (uint32_t i = 0, start = 0; i < header.uncompressedCount; i++) {
      const uint32_t end = loadU32(before.data() + 80 + 4 * i);
      uncompressedItems.push_back(
          {before.data() + 80 + 4 * header.uncompressedCount + start, end - start});
      start = end;
    }
    ASSERT_TRUE(writeCacheFile(copy.data(), {compressedItems.data(), compressedItems.size()},
                               {uncompressedItems.data(), uncompressedItems.size()},
                               again.handOver(), &ignored));
    ImageLoad reload;
    ASSERT_TRUE(loadImage(again.fd(), 3, nullptr, &reload));
    // This comparison includes the header, so counts, version and user data must survive the
    // second round as well.
    EXPECT_EQ(imageBytes(reload.image), before) << c.what;
  }
}

TEST(CacheStore, PayloadLimits) {
  CacheImage image = sampleImage({"a"});
  // The pointer leads to a single byte while the length claims half the limit plus one. The
  // refusal must therefore come from adding up lengths, before any payload is read.
  const PayloadItem huge = {reinterpret_cast<const uint8_t*>(""), kMaxCacheAreaBytes / 2 + 1};
  // Either item would fit by itself; together they exceed the limit by two bytes, so it is the sum
  // that has to be checked.
  const PayloadItem twoHalves[] = {huge, huge};
  // These items are empty, so the number of items is the only limit they break.
  std::vector<PayloadItem> tooMany(kMaxCacheItems + 1, PayloadItem{nullptr, 0});
  struct Case {
    const char* what;
    PayloadList compressed;
    PayloadList uncompressed;
  } cases[] = {
      {"compressed bytes above 128 MiB", {twoHalves, 2}, {}},
      {"uncompressed bytes above 128 MiB", {}, {twoHalves, 2}},
      {"too many compressed items", {tooMany.data(), tooMany.size()}, {}},
      {"too many uncompressed items", {}, {tooMany.data(), tooMany.size()}},
  };
  for (const Case& c : cases) {
    MemoryFile memory(Bytes(10, 'k'));
    const int fd = memory.handOver();
    StatHash hash;
    EXPECT_FALSE(buildAndStore(image.data(), c.compressed, c.uncompressed, fd, &hash)) << c.what;
    // A refusal for size still uses up the descriptor, just like a failed store.
    EXPECT_EQ(fcntl(fd, F_GETFD), -1) << c.what << ": the descriptor is closed";
    // The old content survives because the lists are checked before the file is truncated or
    // written.
    EXPECT_EQ(memory.contents(), Bytes(10, 'k')) << c.what << ": nothing written";
  }
}

// An image whose uncompressed section has bytes but no items: the entries are not at offset 80,
// so the write must not take the body from there.
TEST(CacheStore, SectionBytesWithoutItems) {
  const Bytes list = encodeList({"a"});
  // Eight section bytes with no items put the entries at 88 in this image. The file is written
  // with empty lists and has no section, so there they follow the header at 80.
  CacheImage image = buildImageFromList(list.data(), list.size(), 1, 0, 0, 0, 8);
  ASSERT_TRUE(image);
  fillEntry(image.data(), 0, ENTRY_VERIFIED);
  MemoryFile memory;
  StatHash hash;
  ASSERT_TRUE(writeCacheFile(image.data(), {}, {}, memory.handOver(), &hash));
  ImageLoad load;
  ASSERT_TRUE(loadImage(memory.fd(), 0, nullptr, &load));
  // Inode 100 without ENTRY_VERIFIED shows both that the right bytes were taken as the entry and
  // that the flag was cleared.
  EXPECT_EQ(entryAt(load.image.data(), 0).inode, 100u);
  EXPECT_TRUE(pathListEquals(list.data(), list.size(), 1, load.image.data(), load.image.length));
}

// A StatHash is compared as 16 bytes. About one file in a thousand has a half whose bits form a
// NaN; such a hash must still equal itself.
TEST(CacheStatHash, NaNHalvesCompareEqual) {
  struct stat info = {};
  info.st_ino = 42;
  StatHash nanHash;
  bool found = false;
  // A double is NaN or infinite when its 11 exponent bits are all set, about 1 in 2048 for a
  // random half and so about 1 in 1000 for two. 200000 sizes leave ample room to find one.
  for (off_t size = 0; size < 200000 && !found; size++) {
    info.st_size = size;
    nanHash = statHashOf(info);
    double low, high;
    std::memcpy(&low, &nanHash.low, 8);
    std::memcpy(&high, &nanHash.high, 8);
    found = std::isnan(low) || std::isnan(high);
  }
  ASSERT_TRUE(found);
  // `info` still has the size that ended the search, so hashing it again must give the same 16
  // bytes.
  EXPECT_TRUE(nanHash == statHashOf(info));
  EXPECT_FALSE(nanHash != statHashOf(info));
  // The value is the bit pattern of -0.0, which compares equal to zero as a double but not as
  // bits.
  EXPECT_FALSE((StatHash{0x8000000000000000ULL, 0}.isZero())) << "negative zero is not zero";
  EXPECT_TRUE(StatHash{}.isZero());

  // The stored form must bring back the NaN half bit for bit.
  uint8_t stored[16];
  storeStatHash(stored, nanHash);
  EXPECT_EQ(loadStatHash(stored), nanHash);
}

TEST(CacheStatHash, ChangesWithEachField) {
  struct stat base = {};
  base.st_ino = 7;
  base.st_size = 100;
  base.st_mtim = {1000, 5};
  base.st_ctim = {2000, 6};
  const StatHash reference = statHashOf(base);
  // Four copies, each changed in one field only, so a field left out of the hash would leave its
  // copy equal to the reference.
  struct stat changed[4] = {base, base, base, base};
  changed[0].st_ino = 8;
  changed[1].st_size = 101;
  changed[2].st_mtim.tv_nsec = 6;
  changed[3].st_ctim.tv_sec = 2001;
  for (const struct stat& info : changed)
    EXPECT_NE(statHashOf(info), reference);
  struct stat flagged = base;
  flagged.st_ino = 7 | (uint64_t{1} << 62);  // bits above the inode mask do not count
  EXPECT_EQ(statHashOf(flagged), reference);
  // The record is inode, ctime, mtime, size.
  const uint64_t record[4] = {7, 2000000000006ULL, 1000000000005ULL, 100};
  const XXH128_hash_t expected = XXH3_128bits(record, sizeof record);
  EXPECT_EQ(reference, (StatHash{expected.low64, expected.high64}));
}

// The file the writer makes of an image of `paths` (version 3) with the given payloads.
Bytes writtenFile(const std::vector<std::string>& paths, const PayloadList& compressed,
                  const PayloadList& uncompressed, uint8_t userByte = 1) {
  CacheImage image = sampleImage(paths);
  EXPECT_TRUE(image);
  CacheFileHeader header = loadHeader(image.data());
  // Replaces the 1 set by sampleImage, so that two files made here can be told apart by their
  // header as well.
  header.userData[0] = userByte;
  storeHeader(image.data(), header);
  MemoryFile memory;
  StatHash hash;
  EXPECT_TRUE(writeCacheFile(image.data(), compressed, uncompressed, memory.handOver(), &hash));
  return memory.contents();
}

// The image a file loads as, or nothing.
Bytes loadedImage(const Bytes& file) {
  ImageLoad load;
  // An empty result can only mean a failed load, since a loaded image has at least its 80 header
  // bytes.
  return loads(file, &load) ? imageBytes(load.image) : Bytes();
}

std::vector<std::string> manyPaths(int count) {
  std::vector<std::string> paths;
  for (int i = 0; i < count; i++)
    paths.push_back("src/file-" + std::to_string(100 + i) + ".js");
  return paths;
}

// `list` laid out where the store writes it, as the cache writers copy payloads at the call:
// the whole section, or a body for `entryCount` entries and `pathBytes` path bytes whose
// entries and paths are left for the store (filled with 0xee here).
Bytes placedList(const PayloadList& list, bool inBody, uint32_t entryCount, uint32_t pathBytes) {
  CacheFileHeader header = {};
  uint32_t total = 0;
  for (size_t i = 0; i < list.count; i++)
    total += static_cast<uint32_t>(list.items[i].length);
  // For a section the entry counts stay 0. For a body they decide where the compressed ends and
  // data lie, so a wrong count yields a block laid out for another image.
  header.entryCount = inBody ? entryCount : 0;
  header.pathBytes = inBody ? pathBytes : 0;
  header.uncompressedCount = static_cast<uint32_t>(list.count);
  header.uncompressedBytes = total;
  header.compressedCount = static_cast<uint32_t>(list.count);
  header.compressedBytes = total;
  const ImageLayout layout = layoutOf(header);
  // Layout offsets count from the start of the image while the block starts at the entries, hence
  // the subtraction. A section block starts with its own ends, so its data begins at 4 * count.
  const size_t ends = inBody ? layout.compressedEnds - layout.entries : 0;
  const size_t data = inBody ? layout.compressedData - layout.entries : 4 * list.count;
  Bytes block(inBody ? layout.bodyBytes : layout.sectionBytes, 0xee);
  for (uint32_t i = 0, end = 0; i < list.count; i++) {
    const PayloadItem& item = list.items[i];
    std::memcpy(block.data() + data + end, item.data, item.length);
    end += static_cast<uint32_t>(item.length);
    // `end` has already been advanced, so the stored value is the item's end. Items of 10 and 20
    // bytes give 10 and 30, and a section of 8 + 30 = 38 bytes.
    storeU32(block.data() + ends + 4 * i, end);
  }
  return block;
}

// The store takes a placed list as it is when it has the store's own layout, and otherwise
// builds the list from its items. The placed blocks here hold other bytes than the items, so
// that the file shows which one was stored.
TEST(CacheStore, PlacedPayloadsAreStoredWhereTheirLayoutFits) {
  const std::vector<std::string> paths = manyPaths(6);
  const CacheFileHeader image = loadHeader(sampleImage(paths).data());
  const Bytes text = bytesOf("payload bytes of a lint result");
  const Bytes other = bytesOf("PAYLOAD BYTES OF A LINT RESULT");
  // The 30 bytes are split into items of 10 and 20. `otherItems` uses the same split, so both
  // variants have the same layout and differ only in their bytes.
  const PayloadItem items[] = {{text.data(), 10}, {text.data() + 10, text.size() - 10}};
  const PayloadItem otherItems[] = {{other.data(), 10}, {other.data() + 10, other.size() - 10}};
  const PayloadList given = {items, 2};
  const PayloadList placedBytes = {otherItems, 2};
  const Bytes ofItems = writtenFile(paths, given, given);
  const Bytes ofPlaced = writtenFile(paths, placedBytes, placedBytes);
  struct Case {
    const char* what;
    uint32_t entryCount;
    uint32_t pathBytes;
    bool bodyFits;
  } cases[] = {
      {"body and section fit", image.entryCount, image.pathBytes, true},
      {"body for one entry fewer", image.entryCount - 1, image.pathBytes, false},
      {"body for one path byte more", image.entryCount, image.pathBytes + 1, false},
      {"body for no entries", 0, 0, false},
      {"body of the same length for one entry fewer", image.entryCount - 1, image.pathBytes + 52,
       false},
  };
  for (const Case& c : cases) {
    Bytes body = placedList(placedBytes, true, c.entryCount, c.pathBytes);
    Bytes section = placedList(placedBytes, false, 0, 0);
    PayloadList compressed = given;
    // `items` still points to the lower-case text, and the placed block holds the upper-case one.
    compressed.placed = {body.data(), body.size(), c.entryCount, c.pathBytes};
    PayloadList uncompressed = given;
    uncompressed.placed = {section.data(), section.size(), 0, 0};
    const Bytes file = writtenFile(paths, compressed, uncompressed);
    // Body and section are judged separately: when the body does not fit, the section is still
    // taken from its placed block.
    const Bytes expected = c.bodyFits ? ofPlaced : writtenFile(paths, given, placedBytes);
    EXPECT_EQ(loadedImage(file), loadedImage(expected)) << c.what;
    EXPECT_EQ(file, expected) << c.what;
  }
  // A placed section of another length is not taken.
  Bytes shortSection = placedList(placedBytes, false, 0, 0);
  PayloadList uncompressed = given;
  // Only the length given is one too small; the block itself is complete. The store must then fall
  // back to the items.
  uncompressed.placed = {shortSection.data(), shortSection.size() - 1, 0, 0};
  EXPECT_EQ(writtenFile(paths, given, uncompressed), ofItems);
}

// Goes through header, section, body and trailer alike, so no part of the file may lie outside the
// check. A flip in byte 3 changes how the file is read and must be caught as well.
TEST(CacheChecksum, EveryFlippedBitLoadsAsNoData) {
  const Bytes text = bytesOf("payload bytes of a lint result");
  const PayloadItem items[] = {{text.data(), 10}, {text.data() + 10, text.size() - 10}};
  struct Case {
    const char* what;
    std::vector<std::string> paths;
    PayloadList compressed;
    PayloadList uncompressed;
    uint8_t flags;
  } cases[] = {
      {"LZ4 body with both payload lists", manyPaths(6), {items, 2}, {items, 1}, kBodyLz4},
      {"body stored as is", {"a"}, {}, {}, kBodyStored},
  };
  for (const Case& c : cases) {
    const Bytes file = writtenFile(c.paths, c.compressed, c.uncompressed);
    // Makes sure each case really has the body form it is named for, as the store chooses that by
    // size.
    ASSERT_EQ(file[3], c.flags | kChecksumMark) << c.what;
    // The unchanged file has to load, or the loop below would pass without proving anything.
    ASSERT_FALSE(loadedImage(file).empty()) << c.what;
    int loaded = 0;
    for (size_t at = 0; at < file.size(); at++) {
      for (int bit = 0; bit < 8; bit++) {
        Bytes flipped = file;
        flipped[at] ^= static_cast<uint8_t>(1 << bit);
        if (loads(flipped)) {
          loaded++;
          ADD_FAILURE() << c.what << ": bit " << bit << " of byte " << at << " flipped loads";
        }
      }
    }
    EXPECT_EQ(loaded, 0) << c.what;
  }
}

// An in-place rewrite cut short leaves the new bytes up to some point and the old ones after it
// (or, before the final truncation, the whole new file followed by the old file's tail).
TEST(CacheChecksum, TornRewriteLoadsAsOneVersionOrNoData) {
  const Bytes text(300, 'p');
  const PayloadItem item = {text.data(), text.size()};
  // The differing user bytes, 1 and 2, together with different paths and payloads, make any
  // mixture of the two versions recognisable.
  const Bytes small = writtenFile(manyPaths(3), {}, {}, 1);
  const Bytes large = writtenFile(manyPaths(8), {&item, 1}, {&item, 1}, 2);
  const struct {
    const char* what;
    const Bytes& older;
    const Bytes& newer;
  } rewrites[] = {{"growing", small, large}, {"shrinking", large, small}};
  for (const auto& rewrite : rewrites) {
    const Bytes olderImage = loadedImage(rewrite.older);
    const Bytes newerImage = loadedImage(rewrite.newer);
    // If either file did not load, its image would be empty and the comparison below would lose
    // its meaning.
    ASSERT_FALSE(olderImage.empty() || newerImage.empty());
    int mixed = 0;
    // Both ends are included: a cut at 0 is the untouched older file, and a cut at the full size
    // is the new file plus whatever tail the older one had.
    for (size_t cut = 0; cut <= rewrite.newer.size(); cut++) {
      Bytes torn(rewrite.newer.begin(), rewrite.newer.begin() + cut);
      // When the newer file is already longer than the older one, no old bytes remain and the
      // result is simply a shortened new file.
      if (rewrite.older.size() > cut)
        torn.insert(torn.end(), rewrite.older.begin() + cut, rewrite.older.end());
      const Bytes image = loadedImage(torn);
      // Loading as nothing, as the old version or as the new one is fine; only a fourth outcome
      // counts as a failure.
      if (!image.empty() && image != olderImage && image != newerImage) {
        mixed++;
        ADD_FAILURE() << rewrite.what << ": cut at " << cut << " loads as a mixture";
      }
    }
    EXPECT_EQ(mixed, 0) << rewrite.what;
  }
}

TEST(CacheChecksum, FilesWithoutOneStillLoadAndGetOneOnTheirNextWrite) {
  const Bytes text = bytesOf("older payload");
  const PayloadItem item = {text.data(), text.size()};
  const Bytes current = writtenFile(manyPaths(5), {&item, 1}, {&item, 1});
  // The same file as written before checksums: no mark, no trailer.
  Bytes older(current.begin(), current.end() - kChecksumBytes);
  // The mark has to go together with the trailer: it tells the loader that a checksum follows the
  // body.
  older[3] &= static_cast<uint8_t>(~kChecksumMark);
  ImageLoad load;
  ASSERT_TRUE(loads(older, &load));
  // The loaded images are equal although the files differ in byte 3, so the checksum mark is not
  // carried into the image.
  EXPECT_EQ(imageBytes(load.image), loadedImage(current));
  EXPECT_EQ(load.version, 3u);

  MemoryFile memory(older);
  ImageLoad again;
  ASSERT_TRUE(loadImage(memory.fd(), 3, nullptr, &again));
  const CacheFileHeader header = loadHeader(again.image.data());
  const ImageLayout layout = layoutOf(header);
  const PayloadItem compressed = {again.image.data() + layout.compressedData,
                                  header.compressedBytes};
  // There is one uncompressed item, so a single 4-byte end offset lies between the header and its
  // data.
  const PayloadItem uncompressed = {again.image.data() + kCacheHeaderBytes + 4,
                                    header.uncompressedBytes};
  StatHash hash;
  ASSERT_TRUE(writeCacheFile(again.image.data(), {&compressed, 1}, {&uncompressed, 1},
                             memory.handOver(), &hash));
  // Rewriting the file in place must yield exactly the current format, with mark and trailer back
  // and version, user data and payloads unchanged.
  EXPECT_EQ(memory.contents(), current);
}

#ifdef QUILLFEN_FUZZ_SEED_DIR
// Writes valid cache files of several shapes as the seed corpus of the cache format fuzzer.
TEST(CacheFuzzSeeds, WriteSeedCorpus) {
  const std::string dir = QUILLFEN_FUZZ_SEED_DIR;
  // The result is ignored because the directory may exist already; if it could not be created, the
  // open below fails the test.
  mkdir(dir.c_str(), 0777);
  std::vector<std::string> many;
  for (int i = 0; i < 40; i++)
    many.push_back("src/module-" + std::to_string(i) + ".js");
  const Bytes data(300, 'd');
  // Both items start at the same byte; payloads may share memory, since each is only read.
  const PayloadItem items[] = {{data.data(), 100}, {data.data(), 200}};
  struct Seed {
    const char* name;
    std::vector<std::string> paths;
    PayloadList compressed;
    PayloadList uncompressed;
  } seeds[] = {
      {"empty", {}, {}, {}},
      {"one-file-stored", {"a"}, {}, {}},
      {"many-files-lz4", many, {}, {}},
      {"payloads", {"x/y", "z"}, {items, 2}, {items, 1}},
  };
  for (const Seed& seed : seeds) {
    CacheImage image = sampleImage(seed.paths);
    ASSERT_TRUE(image);
    // O_TRUNC is not needed to replace a seed from an earlier run, as the store cuts the file to
    // its new length.
    const int fd = open((dir + "/" + seed.name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    ASSERT_GE(fd, 0);
    StatHash hash;
    // The write takes over `fd` and closes it, so there is no close here.
    ASSERT_TRUE(writeCacheFile(image.data(), seed.compressed, seed.uncompressed, fd, &hash));
  }
}
#endif

}  // namespace
}  // namespace quillfen
