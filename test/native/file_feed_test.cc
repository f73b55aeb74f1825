// The whole-file feed on a pool of its own: the digest equals the library's one-shot XXH3-128 at
// the sizes where the reads change hands, with the second worker there and kept away (every
// worker busy); bytesRead() ends where the file does; teardown stops a feed between chunks. The
// ThreadSanitizer build runs these: the two workers share the hash state and the relay's words.

#include "hash/file_feed.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"
#include "work/pool.h"
#include "work_support.h"
#include "xxhash_reference.h"

namespace quillfen {
namespace {

// A pread that fails, once: the first made by another thread than `reader` at `from` or later,
// after a pause long enough for the reader to take the chunk over. Armed by a test.
struct FailingPread {
  std::atomic<bool> armed{false};
  std::atomic<int> fired{0};
  pthread_t reader = {};
  off_t from = 0;
};
FailingPread failingPread;

}  // namespace
}  // namespace quillfen

// The executable's pread comes before the C library's: the feed's reads come here.
extern "C" ssize_t pread(int fd, void* buffer, size_t length, off_t offset) {
  using quillfen::failingPread;
  static const auto real =
      reinterpret_cast<ssize_t (*)(int, void*, size_t, off_t)>(dlsym(RTLD_NEXT, "pread"));
  if (failingPread.armed.load() && !pthread_equal(pthread_self(), failingPread.reader) &&
      offset >= failingPread.from && failingPread.armed.exchange(false)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    failingPread.fired.fetch_add(1);
    errno = EIO;
    return -1;
  }
  return real(fd, buffer, length, offset);
}

namespace quillfen {
namespace {

using Digest = std::array<uint8_t, 16>;

constexpr size_t kChunk = kFileBlockBytes;
// The relay starts after the first two blocks.
constexpr size_t kChunksStart = 2 * kFileBlockBytes;

struct FeedResult {
  FileError error;
  Digest digest = {};
  uint64_t bytesRead = 0;
};

// What openAndDigestFile does with a file whose first block is full: feeds it through feedRest.
FeedResult feedWholeFile(const std::string& path, WorkPool* pool, bool overlap) {
  FeedResult result;
  RegularFile file;
  if (!file.openForReading(path.c_str(), &result.error))
    return result;
  std::vector<uint8_t> block(kFileBlockBytes);
  XXH3_state_t state;
  XXH3_128bits_reset(&state);
  const size_t got = file.read(block.data(), kFileBlockBytes, &result.error);
  XXH3_128bits_update(&state, block.data(), got);
  if (got == kFileBlockBytes && !result.error.failed())
    result.error = feedRest(&file, &state, block.data(), FeedOptions{pool, overlap});
  storeDigest128(result.digest.data(), XXH3_128bits_digest(&state));
  result.bytesRead = file.bytesRead();
  return result;
}

Digest referenceDigest(const Bytes& bytes) {
  Digest digest;
  reference::digest128(bytes.data(), bytes.size(), digest.data());
  return digest;
}

class FileFeedTest : public TempDirTest {
 protected:
  std::string writeFile(const char* name, const Bytes& bytes) {
    const std::string path = dir_ + "/" + name;
    FILE* out = std::fopen(path.c_str(), "wb");
    EXPECT_NE(out, nullptr);
    EXPECT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), out), bytes.size());
    std::fclose(out);
    return path;
  }
};

// The sizes where the relay changes hands: the threshold, chunk boundaries and one byte either
// side, after even and odd numbers of chunks.
constexpr size_t kSizes[] = {
    kOverlapMinBytes - 1,
    kOverlapMinBytes,
    kOverlapMinBytes + 1,
    kChunksStart + 40 * kChunk - 1,
    kChunksStart + 41 * kChunk,
    kChunksStart + 42 * kChunk + 1,
    kChunksStart + 77 * kChunk + 12345,
};

TEST_F(FileFeedTest, DigestsEqualTheLibraryWithTheSecondWorkerAndWithout) {
  TestPool test;
  const Bytes source = seededBytes(kSizes[std::size(kSizes) - 1], 41);
  for (const size_t size : kSizes) {
    const Bytes bytes(source.begin(), source.begin() + size);
    const std::string path = writeFile("large", bytes);
    for (const bool overlap : {true, false}) {
      // Several rounds: which worker reads which chunk, and finds the end, changes between them.
      for (int round = 0; round < 8; round++) {
        const FeedResult result = feedWholeFile(path, &test.pool, overlap);
        ASSERT_FALSE(result.error.failed()) << size << " bytes: errno " << result.error.number;
        ASSERT_EQ(result.digest, referenceDigest(bytes)) << size << " bytes, overlap " << overlap;
        ASSERT_EQ(result.bytesRead, size) << size << " bytes, overlap " << overlap;
      }
    }
  }
}

TEST_F(FileFeedTest, AFeedWhoseSecondWorkerNeverComesReadsTheFileAlone) {
  // Declared before the pool, so that they outlive its workers.
  Gate gate;
  std::vector<std::unique_ptr<GatedItem>> busy;
  TestPool test;
  ASSERT_TRUE(occupyWorkers(&test.pool, &gate, maxThreads(), &busy));
  const Bytes bytes = seededBytes(3 * kOverlapMinBytes + 777, 42);
  const std::string path = writeFile("large", bytes);
  for (int round = 0; round < 3; round++) {
    const FeedResult result = feedWholeFile(path, &test.pool, true);
    ASSERT_FALSE(result.error.failed());
    ASSERT_EQ(result.digest, referenceDigest(bytes));
  }
  // The helpers shut out run once the workers are free, and let go of their relays.
  gate.open();
}

// The helper's read of a chunk fails, slowly: the first worker takes the chunk over and reads it
// well, but the failed read fails the feed, as it would have failed one reader.
TEST_F(FileFeedTest, AFailedReadOfAChunkTakenOverStillFailsTheFeed) {
  TestPool test;
  const Bytes bytes = seededBytes(4 * kOverlapMinBytes, 44);
  const std::string path = writeFile("large", bytes);
  failingPread.reader = pthread_self();
  failingPread.from = 1 << 20;
  failingPread.armed = true;
  const FeedResult result = feedWholeFile(path, &test.pool, true);
  failingPread.armed = false;
  ASSERT_EQ(failingPread.fired.load(), 1) << "the helper read no chunk past 1 MiB";
  EXPECT_EQ(result.error.number, EIO);
  EXPECT_STREQ(result.error.syscall, "read");
}

// Both workers on one core: the second is off the core most of the time while it holds a chunk,
// and the first takes such chunks over, racing with it when it comes back.
TEST_F(FileFeedTest, DigestsStayExactWithBothWorkersOnOneCore) {
  cpu_set_t before;
  ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; cpu++) {
    if (CPU_ISSET(cpu, &before)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  // The pool's threads, made from this thread, start on its core.
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  {
    TestPool test;
    const Bytes bytes = seededBytes(16 * kOverlapMinBytes + 4321, 43);
    const std::string path = writeFile("large", bytes);
    for (int round = 0; round < 4; round++) {
      const FeedResult result = feedWholeFile(path, &test.pool, true);
      EXPECT_FALSE(result.error.failed());
      EXPECT_EQ(result.digest, referenceDigest(bytes)) << "round " << round;
      EXPECT_EQ(result.bytesRead, bytes.size()) << "round " << round;
    }
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof before, &before), 0);
}

TEST_F(FileFeedTest, TeardownStopsTheFeedOfAHugeSparseFileBetweenChunks) {
  const std::string path = dir_ + "/sparse";
  const int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  const bool made = ftruncate(fd, off_t{1} << 40) == 0;
  close(fd);
  if (!made)
    GTEST_SKIP() << "no 1 TiB sparse file here";
  for (const bool overlap : {true, false}) {
    auto pool = std::make_unique<TestPool>();
    std::future<FeedResult> feed =
        std::async(std::launch::async, [&] { return feedWholeFile(path, &pool->pool, overlap); });
    // Reading 1 TiB of zeros takes minutes.
    ASSERT_EQ(feed.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    stopPool(&pool->pool);
    ASSERT_EQ(feed.wait_for(std::chrono::seconds(5)), std::future_status::ready)
        << "overlap " << overlap << ": the feed went on after teardown";
    const FeedResult result = feed.get();
    EXPECT_EQ(result.error.number, kFeedStopped.number) << "overlap " << overlap;
  }
}

}  // namespace
}  // namespace quillfen
