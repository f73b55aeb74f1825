#include "fileutil/descriptor.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace quillfen {

namespace {

constexpr const char* kReadCall = "read";

// The loop of readUpTo and preadUpTo: `step(done)` reads at position `done` and returns what
// read(2) would.
template <typename Step>
size_t readLoop(size_t length, FileError* error, Step&& step) {
  size_t done = 0;
  while (done < length) {
    const ssize_t got = step(done);
    if (got > 0) {
      done += static_cast<size_t>(got);
    } else if (got == 0) {
      break;
    } else if (errno != EINTR) {
      if (error != nullptr)
        *error = FileError{errno, kReadCall};
      break;
    }
  }
  return done;
}

}  // namespace

FileDescriptor::~FileDescriptor() {
  // Linux releases the descriptor even when close reports EINTR, so it is never repeated.
  if (fd_ >= 0)
    close(fd_);
}

const char* fileErrorMessage(const FileError& error, const FileMessages& messages) {
  if (!error.failed())
    return nullptr;
  if (error.notRegular)
    return messages.notRegular;
  if (std::strcmp(error.syscall, kReadCall) == 0)
    return messages.readError;
  if (std::strcmp(error.syscall, "fstat") == 0 && messages.cannotStat != nullptr)
    return messages.cannotStat;
  return messages.cannotOpen;
}

int64_t fileSize(int fd) {
  struct stat info;
  int result;
  do {
    result = fstat(fd, &info);
  } while (result != 0 && errno == EINTR);
  return result == 0 ? static_cast<int64_t>(info.st_size) : -1;
}

ssize_t readOnce(int fd, void* buffer, size_t length) {
  ssize_t count;
  do {
    count = read(fd, buffer, length);
  } while (count < 0 && errno == EINTR);
  return count;
}

size_t readUpTo(int fd, void* buffer, size_t length, FileError* error) {
  char* bytes = static_cast<char*>(buffer);
  return readLoop(length, error,
                  [&](size_t done) { return read(fd, bytes + done, length - done); });
}

size_t preadUpTo(int fd, void* buffer, size_t length, off_t offset, FileError* error) {
  char* bytes = static_cast<char*>(buffer);
  return readLoop(length, error, [&](size_t done) {
    return pread(fd, bytes + done, length - done, offset + static_cast<off_t>(done));
  });
}

bool writeFully(int fd, const void* data, size_t length, FileError* error) {
  const char* bytes = static_cast<const char*>(data);
  size_t done = 0;
  while (done < length) {
    const ssize_t put = write(fd, bytes + done, length - done);
    if (put > 0) {
      done += static_cast<size_t>(put);
    } else if (put == 0 || errno != EINTR) {
      if (error != nullptr)
        *error = FileError{put == 0 ? ENOSPC : errno, "write"};
      return false;
    }
  }
  return true;
}

}  // namespace quillfen
