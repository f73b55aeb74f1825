// Blocking descriptor helpers shared by the file readers and writers: an owner that closes the
// descriptor on every path, and size, read and write loops that repeat interrupted calls.
#pragma once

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

 private:
  int fd_;
};

// The size that fstat reports for `fd`, or -1 when fstat fails.
int64_t fileSize(int fd);

// Reads into `buffer` until `length` bytes have arrived, end of file or an error, continuing
// after partial reads. Returns the number of bytes read.
size_t readUpTo(int fd, void* buffer, size_t length);

// Writes all `length` bytes, continuing after partial writes. False on an error or a write that
// makes no progress.
bool writeFully(int fd, const void* data, size_t length);

}  // namespace quillfen
