/*
 * Runs the read helpers, the descriptor owner, the regular-file reader and the file comparison
 * against real kernel objects: pipes, FIFOs, devices and /proc entries. Input comes from a thread
 * feeding a pipe in pieces or from files written into the fixture's directory. RegularFile is
 * driven two ways: open() refuses an unsuitable path itself, while after openForReading() the
 * refusal may surface only in read(). Since a count of 0 can mean either end of file or failure,
 * the tests also inspect FileError.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "compare/compare.h"
#include "fileutil/descriptor.h"
#include "fileutil/open.h"
#include "test_support.h"

namespace quillfen {
namespace {

// A pipe whose writer delivers "abcdefgh" in three pieces with pauses, so that reads come back
// partial.
class SlowPipe {
 public:
  SlowPipe() {
    EXPECT_EQ(pipe(fds_), 0);
    // Started only after pipe() has filled fds_. The thread keeps using this object's members, so
    // the object must outlive it.
    writer_ = std::thread([this] {
      for (const char* piece : {"abc", "de", "fgh"}) {
        EXPECT_TRUE(writeFully(fds_[1], piece, std::char_traits<char>::length(piece)));
        usleep(20000);
      }
      // Closing the write end is what gives the reader end of file; without it, a request for more
      // than 8 bytes would wait forever.
      close(fds_[1]);
    });
  }
  ~SlowPipe() {
    // Join first: closing the read end while the thread still writes would raise SIGPIPE, and
    // destroying a joinable std::thread terminates the process.
    writer_.join();
    close(fds_[0]);
  }
  int readEnd() const { return fds_[0]; }

 private:
  int fds_[2];
  std::thread writer_;
};

TEST(ReadUpTo, ContinuesAfterPartialReads) {
  SlowPipe pipe;
  char buffer[8];
  // One plain read would typically return just the 3 bytes of "abc". The assertion stops the test
  // before it builds a string from bytes that were never filled.
  ASSERT_EQ(readUpTo(pipe.readEnd(), buffer, sizeof buffer), 8u);
  EXPECT_EQ(std::string(buffer, 8), "abcdefgh");
}

TEST(ReadUpTo, StopsAtEndOfFileWithWhatArrived) {
  SlowPipe pipe;
  char buffer[32];
  EXPECT_EQ(readUpTo(pipe.readEnd(), buffer, sizeof buffer), 8u);
}

TEST(ReadUpTo, WaitsOnADescriptorLeftNonBlocking) {
  // The pipe answers EAGAIN between the pieces; the loop switches it to blocking and reads on.
  SlowPipe pipe;
  ASSERT_EQ(fcntl(pipe.readEnd(), F_SETFL, O_NONBLOCK), 0);
  char buffer[8];
  FileError error;
  EXPECT_EQ(readUpTo(pipe.readEnd(), buffer, sizeof buffer, &error), 8u);
  EXPECT_FALSE(error.failed());
  EXPECT_EQ(std::string(buffer, 8), "abcdefgh");
}

TEST(ReadUpTo, ReportsNothingForAnUnreadableDescriptor) {
  char buffer[4];
  FileError error;
  EXPECT_EQ(readUpTo(-1, buffer, sizeof buffer, &error), 0u);
  EXPECT_EQ(error.number, EBADF);
  EXPECT_STREQ(error.syscall, "read");
}

TEST(FileDescriptor, ClosesOnDestruction) {
  int raw = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  { const FileDescriptor owner(raw); }
  // F_GETFD fails on a number that is no longer open, so -1 shows that leaving the scope closed
  // it.
  EXPECT_EQ(fcntl(raw, F_GETFD), -1);
}

class SameFileContentsTest : public TempDirTest {
 protected:
  // Returns at most 65536 bytes; longer content is cut off there.
  static std::string readAll(const char* path) {
    const FileDescriptor fd(open(path, O_RDONLY | O_CLOEXEC));
    char buffer[65536];
    return std::string(buffer, readUpTo(fd.get(), buffer, sizeof buffer));
  }
  // The descriptor closes on return, so callers get the path of a file that is completely written.
  // An existing file of that name is replaced.
  std::string fileWith(const std::string& name, const std::string& content) {
    const std::string path = dir_ + "/" + name;
    const FileDescriptor fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    EXPECT_TRUE(writeFully(fd.get(), content.data(), content.size()));
    return path;
  }
};

TEST_F(SameFileContentsTest, PreadUpToReadsAtTheOffsetAndLeavesThePosition) {
  const FileDescriptor fd(open(fileWith("p", "0123456789").c_str(), O_RDONLY | O_CLOEXEC));
  char buffer[16];
  // [offset, length asked, bytes expected]
  const struct {
    off_t offset;
    size_t length;
    const char* expected;
  } rows[] = {{0, 4, "0123"}, {6, 16, "6789"}, {10, 4, ""}, {3, 0, ""}};
  // At offset 6 only 4 of the 10 bytes remain, so asking for 16 yields "6789". Offset 10 is
  // exactly the end and gives 0 bytes without an error.
  for (const auto& row : rows) {
    FileError error;
    const size_t got = preadUpTo(fd.get(), buffer, row.length, row.offset, &error);
    EXPECT_EQ(std::string(buffer, got), row.expected) << row.offset;
    EXPECT_FALSE(error.failed());
  }
  EXPECT_EQ(lseek(fd.get(), 0, SEEK_CUR), 0);
}

// The regular-file reader: what it refuses and how it finds the end of a file.
using RegularFileTest = SameFileContentsTest;

TEST_F(RegularFileTest, RefusesWhatIsNotARegularFileWithoutWaiting) {
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // [path, errno, syscall, refused as not regular]
  const struct {
    std::string path;
    int number;
    const char* syscall;
    bool notRegular;
  } rows[] = {
      {fifo, EINVAL, "open", true},         // would block the open without O_NONBLOCK
      {"/dev/zero", EINVAL, "open", true},  // would never end
      {"/dev/null", EINVAL, "open", true},  // ends at once, as an empty file would
      {dir_, EISDIR, "read", false},        // as reading a directory reports
      {dir_ + "/missing", ENOENT, "open", false},
  };
  for (const auto& row : rows) {
    RegularFile file;
    FileError error;
    EXPECT_FALSE(file.open(AT_FDCWD, row.path.c_str(), &error)) << row.path;
    EXPECT_EQ(error.number, row.number) << row.path;
    EXPECT_STREQ(error.syscall, row.syscall) << row.path;
    EXPECT_EQ(error.notRegular, row.notRegular) << row.path;

    // Unexamined, the reads find the same: the file ends in an error before much was read.
    FileError readError;
    uint64_t total = 0;
    // A refusal may come from this call, which skips the loop and leaves total at 0, or from a
    // later read that returns 0. Both fill readError, so the checks below serve either case.
    if (file.openForReading(row.path.c_str(), &readError)) {
      std::string block(RegularFile::kUncheckedReadBytes, '\0');
      size_t got;
      while ((got = file.read(block.data(), block.size(), &readError)) > 0)
        total += got;
    }
    EXPECT_LE(total, RegularFile::kUncheckedReadBytes) << row.path;
    EXPECT_EQ(readError.number, row.number) << row.path;
    EXPECT_STREQ(readError.syscall, row.syscall) << row.path;
    EXPECT_EQ(readError.notRegular, row.notRegular) << row.path;
  }
}

TEST_F(RegularFileTest, RefusesAFifoWithAWriterOnceItsReadWouldWait) {
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Opening with O_RDWR does not wait for a reader on Linux and keeps a writer present. Once "abc"
  // is drained, a read therefore finds no data yet rather than end of file.
  const FileDescriptor writer(open(fifo.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(writeFully(writer.get(), "abc", 3));
  RegularFile file;
  FileError error;
  ASSERT_TRUE(file.openForReading(fifo.c_str(), &error));
  char buffer[16];
  // The count is deliberately unchecked; what matters is that the refusal is reported, and that
  // the next read returns 0.
  file.read(buffer, sizeof buffer, &error);
  EXPECT_EQ(error.number, EINVAL);
  EXPECT_TRUE(error.notRegular);
  EXPECT_EQ(file.read(buffer, sizeof buffer, &error), 0u);
}

TEST_F(RegularFileTest, AnEmptyRegularFileIsNoRefusal) {
  RegularFile file;
  FileError error;
  ASSERT_TRUE(file.openForReading(fileWith("empty", "").c_str(), &error));
  char buffer[16];
  // /dev/null also ends at once but is refused, so an empty result must be told apart by the
  // file's type.
  EXPECT_EQ(file.read(buffer, sizeof buffer, &error), 0u);
  EXPECT_FALSE(error.failed());
}

TEST_F(RegularFileTest, ReadsPastTheReportedSizeOfAFileThatGrew) {
  const std::string path = fileWith("grows", "0123456789");
  RegularFile file;
  FileError error;
  ASSERT_TRUE(file.open(AT_FDCWD, path.c_str(), &error));
  // Appending after open() makes the size seen there, 10, out of date: the file now holds 20
  // bytes.
  const FileDescriptor appender(open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  ASSERT_TRUE(writeFully(appender.get(), "abcdefghij", 10));
  char buffer[100];
  EXPECT_EQ(file.read(buffer, sizeof buffer, &error), 20u);
  EXPECT_EQ(std::string(buffer, 20), "0123456789abcdefghij");
  EXPECT_EQ(file.read(buffer, sizeof buffer, &error), 0u);
  EXPECT_FALSE(error.failed());
}

TEST_F(RegularFileTest, ReadsAProcFileThatReportsSizeZeroToItsEnd) {
  RegularFile file;
  FileError error;
  ASSERT_TRUE(file.open(AT_FDCWD, "/proc/self/maps", &error));
  // The reported size is 0 although content follows, so the end can only be found by reading until
  // 0 comes back.
  EXPECT_EQ(file.info().st_size, 0);
  std::string content;
  char buffer[100];  // far smaller than the content, so that many reads are needed
  size_t got;
  while ((got = file.read(buffer, sizeof buffer, &error)) > 0)
    content.append(buffer, got);
  EXPECT_FALSE(error.failed());
  EXPECT_GT(content.size(), 1000u);
  EXPECT_EQ(content.back(), '\n');
}

TEST_F(SameFileContentsTest, ComparesAcrossSeveralChunks) {
  const std::string content(3 * 65536 + 5, 'q');
  std::string changed = content;
  // Index 131072 is the first byte of the third 65536-byte stretch. The length stays 196613, so
  // only comparing content that far in reveals the change.
  changed[2 * 65536] = 'r';
  const std::string a = fileWith("a", content);
  EXPECT_TRUE(sameFileContents(a.c_str(), fileWith("b", content).c_str()));
  EXPECT_FALSE(sameFileContents(a.c_str(), fileWith("c", changed).c_str()));
}

TEST_F(SameFileContentsTest, FifosAreRefusedWithoutWaiting) {
  // Opening a FIFO without a writer would block, and reading one with a writer would wait for
  // data; neither is a file to compare. Both cases give false at once.
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string empty = fileWith("empty", "");
  // Without a writer, a non-blocking read of the FIFO would end at once and look equal to the
  // empty file, so false has to come from the refusal.
  EXPECT_FALSE(sameFileContents(fifo.c_str(), empty.c_str()));
  const FileDescriptor writer(open(fifo.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(writer.isOpen());
  EXPECT_FALSE(sameFileContents(empty.c_str(), fifo.c_str()));
}

TEST_F(SameFileContentsTest, ReadsPastAReportedSizeOfZero) {
  const std::string copy = fileWith("version", readAll("/proc/version"));
  EXPECT_TRUE(sameFileContents("/proc/version", copy.c_str()));
  // Both files report size 0 here, so equal sizes alone must not count as equal contents.
  EXPECT_FALSE(sameFileContents("/proc/version", fileWith("empty", "").c_str()));
}

}  // namespace
}  // namespace quillfen
