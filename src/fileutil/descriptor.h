// Blocking descriptor helpers shared by every file reader and writer: an owner that closes the
// descriptor on every path, the description of a failed system call, and read, pread and write
// loops that repeat interrupted calls.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace quillfen {

// Owns one descriptor (or none, -1) and closes it when destroyed.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor();
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  bool isOpen() const { return fd_ >= 0; }
  int get() const { return fd_; }
  // Closes the descriptor held (if any) and holds `fd` instead.
  void reset(int fd);
  // Gives up ownership: returns the descriptor, which the holder no longer closes.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// A failed system call as Node names it: the (positive) errno value and the call, "open",
// "read", "fstat" and so on. `number` 0 means no failure; `syscall` is then null. `notRegular`
// marks the refusal of a FIFO, device or socket (EINVAL, "open"), which no system call reported.
struct FileError {
  int number = 0;
  const char* syscall = nullptr;
  bool notRegular = false;

  bool failed() const { return number != 0; }
};

// Every read below blocks: a call interrupted by a signal is repeated, and a descriptor in
// non-blocking mode that answers EAGAIN (openRegularFile leaves O_NONBLOCK set, which reads of a
// regular file ignore on most file systems) is switched to blocking mode and read again.

// Reads into `buffer` until `length` bytes have arrived, the end of the file or an error,
// continuing after partial reads. Returns the number of bytes read; a failed read also sets
// `*error` (its errno and "read") when `error` is not null. Fewer than `length` bytes without an
// error means the end of the file.
size_t readUpTo(int fd, void* buffer, size_t length, FileError* error = nullptr);

// The same with pread(2) from byte `offset`, which leaves the file position alone.
size_t preadUpTo(int fd, void* buffer, size_t length, off_t offset, FileError* error = nullptr);

// A regular file opened for reading (see openRegularFile) and read from its start to its end.
class RegularFile {
 public:
  // Opens `path`, relative to the directory descriptor `directory` unless that is AT_FDCWD, and
  // checks its type at once, which makes info() available. `extraFlags` are added to the open's
  // flags (O_NOFOLLOW). False, with `*error` set, when it cannot be opened or is not a regular
  // file.
  bool open(int directory, const char* path, FileError* error, int extraFlags = 0);
  // Opens `path` without examining it, for readers that need no size: the reads check the type
  // where a file that is not regular could show itself (see read), so that reading a small file
  // costs no fstat. False, with `*error` set, when the open fails.
  bool openForReading(const char* path, FileError* error);

  int fd() const { return fd_.get(); }
  // The fstat data taken by open(), or after openForReading by the read that checked the type
  // (zeros until then).
  const struct stat& info() const { return info_; }
  // The bytes the reads have returned so far.
  uint64_t bytesRead() const { return offset_; }

  // Reads on as readUpTo does, from the start to the end of the file. The end is a read that
  // returns 0, or a short read that stops exactly at the size fstat reported, when that is above
  // 0: a regular file answers short only at its end, so one more read would only confirm it. A
  // reported size of 0 ends nothing (files of /proc and /sys report it and have content), nor
  // does a larger one reached by full reads.
  //
  // After openForReading the type is checked, and a file that is not regular refused through
  // `*error` as open() would, wherever reading such a file could go wrong: before the first
  // read that could take the total past kUncheckedReadBytes (a device never ends), on EAGAIN (a
  // FIFO with a writer but no data) and at an end with nothing read (/dev/null, a FIFO without a
  // writer). A FIFO whose writer wrote less than that and left before the read reads as a file of
  // what it held.
  size_t read(void* buffer, size_t length, FileError* error);

  // Reads as read() does, but from byte `offset` with pread(2), leaving the file position and
  // every member alone, so that several threads may read one file at once. For a file that has
  // been examined; the end is found as read() finds it, against the size then reported.
  size_t readAt(void* buffer, size_t length, uint64_t offset, FileError* error) const;
  // Records that readAt() calls took the file to its end (or a failure) at byte `end`:
  // bytesRead() returns it from now on, and read() returns nothing more.
  void markEnded(uint64_t end) {
    offset_ = end;
    ended_ = true;
  }

  // What a file opened by openForReading may give before its type is checked (bytes).
  static constexpr uint64_t kUncheckedReadBytes = 131072;

 private:
  bool examine(FileError* error);
  // The size fstat reported, 0 for none (or a negative one).
  uint64_t reportedSize() const {
    return info_.st_size > 0 ? static_cast<uint64_t>(info_.st_size) : 0;
  }

  FileDescriptor fd_{-1};
  struct stat info_ = {};
  uint64_t offset_ = 0;
  bool examined_ = false;
  bool ended_ = false;
};

// Writes all `length` bytes, continuing after partial writes. False on an error or a write that
// makes no progress (counted as ENOSPC); `*error` (when not null) then names it, with "write".
bool writeFully(int fd, const void* data, size_t length, FileError* error = nullptr);

}  // namespace quillfen
