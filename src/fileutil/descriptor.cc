#include "fileutil/descriptor.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quillfen {

FileDescriptor::~FileDescriptor() {
  // Linux releases the descriptor even when close reports EINTR, so it is never repeated.
  if (fd_ >= 0)
    close(fd_);
}

int64_t fileSize(int fd) {
  struct stat info;
  int result;
  do {
    result = fstat(fd, &info);
  } while (result != 0 && errno == EINTR);
  return result == 0 ? static_cast<int64_t>(info.st_size) : -1;
}

size_t readUpTo(int fd, void* buffer, size_t length) {
  char* bytes = static_cast<char*>(buffer);
  size_t done = 0;
  while (done < length) {
    const ssize_t got = read(fd, bytes + done, length - done);
    if (got > 0) {
      done += static_cast<size_t>(got);
    } else if (got == 0 || errno != EINTR) {
      break;
    }
  }
  return done;
}

bool writeFully(int fd, const void* data, size_t length) {
  const char* bytes = static_cast<const char*>(data);
  size_t done = 0;
  while (done < length) {
    const ssize_t put = write(fd, bytes + done, length - done);
    if (put > 0) {
      done += static_cast<size_t>(put);
    } else if (put == 0 || errno != EINTR) {
      return false;
    }
  }
  return true;
}

}  // namespace quillfen
