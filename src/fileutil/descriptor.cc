#include "fileutil/descriptor.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fileutil/open.h"

namespace quillfen {

namespace {

constexpr const char* kReadCall = "read";

// Clears O_NONBLOCK of `fd`; false when it was not set (the EAGAIN is then a real failure) or
// fcntl fails.
bool makeBlocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && (flags & O_NONBLOCK) != 0 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

struct LoopResult {
  size_t done = 0;
  bool ended = false;  // a read returned 0, or `endsAt` said a short read was the end
};

// The loop of every read helper: `step(done)` reads into the buffer at `done` and returns what
// read(2) would; `endsAt(done)` tells whether a short read that brought the count to `done` ended
// the file; `mayBlock()` whether a descriptor that answered EAGAIN may be switched to blocking.
template <typename Step, typename EndsAt, typename MayBlock>
LoopResult readLoop(int fd, size_t length, FileError* error, Step&& step, EndsAt&& endsAt,
                    MayBlock&& mayBlock) {
  LoopResult result;
  while (result.done < length) {
    const ssize_t got = step(result.done);
    if (got > 0) {
      result.done += static_cast<size_t>(got);
      if (result.done < length && endsAt(result.done)) {
        result.ended = true;
        break;
      }
    } else if (got == 0) {
      result.ended = true;
      break;
    } else if (errno != EINTR && !(errno == EAGAIN && mayBlock() && makeBlocking(fd))) {
      if (error != nullptr && !error->failed())
        *error = FileError{errno, kReadCall};
      break;
    }
  }
  return result;
}

constexpr auto kNoEndHint = [](size_t) { return false; };
constexpr auto kAlwaysBlock = [] { return true; };

}  // namespace

FileDescriptor::~FileDescriptor() {
  reset(-1);
}

void FileDescriptor::reset(int fd) {
  // Linux releases the descriptor even when close reports EINTR, so it is never repeated.
  if (fd_ >= 0)
    close(fd_);
  fd_ = fd;
}

size_t readUpTo(int fd, void* buffer, size_t length, FileError* error) {
  char* bytes = static_cast<char*>(buffer);
  return readLoop(
             fd, length, error, [&](size_t done) { return read(fd, bytes + done, length - done); },
             kNoEndHint, kAlwaysBlock)
      .done;
}

size_t preadUpTo(int fd, void* buffer, size_t length, off_t offset, FileError* error) {
  char* bytes = static_cast<char*>(buffer);
  return readLoop(
             fd, length, error,
             [&](size_t done) {
               return pread(fd, bytes + done, length - done, offset + static_cast<off_t>(done));
             },
             kNoEndHint, kAlwaysBlock)
      .done;
}

bool RegularFile::open(int directory, const char* path, FileError* error, int extraFlags) {
  fd_.reset(openRegularFileAt(directory, path, error, &info_, extraFlags));
  offset_ = 0;
  examined_ = true;
  ended_ = false;
  return fd_.isOpen();
}

bool RegularFile::openForReading(const char* path, FileError* error) {
  fd_.reset(openUnexamined(AT_FDCWD, path, error));
  info_ = {};
  offset_ = 0;
  examined_ = false;
  ended_ = false;
  return fd_.isOpen();
}

bool RegularFile::examine(FileError* error) {
  examined_ = true;
  *error = examineRegularFile(fd_.get(), &info_);
  ended_ = error->failed();
  return !ended_;
}

size_t RegularFile::read(void* buffer, size_t length, FileError* error) {
  if (ended_)
    return 0;
  if (!examined_ && offset_ + length > kUncheckedReadBytes && !examine(error))
    return 0;
  char* bytes = static_cast<char*>(buffer);
  const int fd = fd_.get();
  const uint64_t reported = reportedSize();
  const LoopResult result = readLoop(
      fd, length, error, [&](size_t done) { return ::read(fd, bytes + done, length - done); },
      [&](size_t done) { return reported != 0 && offset_ + done == reported; },
      [&] { return examined_ || examine(error); });
  offset_ += result.done;
  ended_ = result.ended || error->failed();
  if (result.ended && offset_ == 0 && !examined_ && !examine(error))
    return 0;
  return result.done;
}

size_t RegularFile::readAt(void* buffer, size_t length, uint64_t offset, FileError* error) const {
  char* bytes = static_cast<char*>(buffer);
  const int fd = fd_.get();
  const uint64_t reported = reportedSize();
  return readLoop(
             fd, length, error,
             [&](size_t done) {
               return pread(fd, bytes + done, length - done, static_cast<off_t>(offset + done));
             },
             [&](size_t done) { return reported != 0 && offset + done == reported; }, kAlwaysBlock)
      .done;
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
