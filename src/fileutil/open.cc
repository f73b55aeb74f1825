/*
 * Opens files for reading or writing and creates missing directories, repeating an openat(2) that
 * a signal interrupts. The checked opens run in two steps: openUnexamined opens without blocking,
 * then examineRegularFile looks at the type through the descriptor, so the file checked is the one
 * later read even if the path is replaced in between. Plain opens report through errno, checked
 * ones through a FileError.
 */
#include "fileutil/open.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>

#include "fileutil/descriptor.h"

namespace quillfen {

namespace {

constexpr int kReadFlags = O_RDONLY | O_CLOEXEC | O_NOATIME;
constexpr int kFallbackReadFlags = O_RDONLY | O_CLOEXEC;
constexpr int kWriteFlags = O_RDWR | O_CREAT | O_CLOEXEC;
constexpr mode_t kFileMode = 0666;
constexpr mode_t kDirectoryMode = 0777;
constexpr size_t kPathBufferBytes = 4096;
constexpr const char* kOpenCall = "open";
constexpr const char* kFstatCall = "fstat";
constexpr const char* kReadCall = "read";

int openAtRetrying(int directory, const char* path, int flags) {
  int fd;
  do {
    // The mode counts only when `flags` has O_CREAT; read-only opens ignore it.
    fd = openat(directory, path, flags, kFileMode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

int openReadOnlyFrom(int directory, const char* path, int extraFlags = 0) {
  const int fd = openAtRetrying(directory, path, kReadFlags | extraFlags);
  // The retry drops just O_NOATIME; `extraFlags` such as O_NOFOLLOW must stay, or the second open
  // would accept what the first refuses.
  if (fd < 0 && errno == EPERM)
    return openAtRetrying(directory, path, kFallbackReadFlags | extraFlags);
  return fd;
}

int openRegularFrom(int directory, const char* path, FileError* error, struct stat* info,
                    int extraFlags) {
  // Owns the descriptor until release(), so a file that the check refuses is closed on return.
  FileDescriptor file(openUnexamined(directory, path, error, extraFlags));
  if (!file.isOpen())
    return -1;
  struct stat own;
  *error = examineRegularFile(file.get(), info != nullptr ? info : &own);
  return error->failed() ? -1 : file.release();
}

bool makeDirectory(const char* path) {
  // EEXIST covers a directory that another process made first. It also covers a plain file of that
  // name, which then fails the next step beneath it.
  return mkdir(path, kDirectoryMode) == 0 || errno == EEXIST;
}

}  // namespace

int openReadOnly(const char* path) {
  return openReadOnlyFrom(AT_FDCWD, path);
}

int openReadOnlyAt(int directory, const char* relativePath) {
  return openReadOnlyFrom(directory, relativePath);
}

int openRegularFile(const char* path, FileError* error, struct stat* info) {
  return openRegularFrom(AT_FDCWD, path, error, info, 0);
}

int openRegularFileAt(int directory, const char* relativePath, FileError* error, struct stat* info,
                      int extraFlags) {
  return openRegularFrom(directory, relativePath, error, info, extraFlags);
}

int openUnexamined(int directory, const char* path, FileError* error, int extraFlags) {
  int fd = openReadOnlyFrom(directory, path, O_NONBLOCK | extraFlags);
  // A file under another process's write lease refuses a non-blocking open; a blocking one waits
  // for the lease to be given up, as a plain open would.
  if (fd < 0 && errno == EWOULDBLOCK)
    fd = openReadOnlyFrom(directory, path, extraFlags);
  if (fd < 0)
    *error = FileError{errno, kOpenCall};
  return fd;
}

FileError examineRegularFile(int fd, struct stat* info) {
  int result;
  do {
    result = fstat(fd, info);
  } while (result != 0 && errno == EINTR);
  if (result != 0)
    return FileError{errno, kFstatCall};
  return regularFileRefusal(info->st_mode);
}

FileError regularFileRefusal(mode_t mode) {
  if (S_ISREG(mode))
    return FileError();
  // A directory can be opened read-only and fails at the read, so its error names that call.
  return S_ISDIR(mode) ? FileError{EISDIR, kReadCall, false} : FileError{EINVAL, kOpenCall, true};
}

int openForWriting(const char* path) {
  return openAtRetrying(AT_FDCWD, path, kWriteFlags);
}

int makeDirectories(const char* path, size_t length) {
  // The buffer also needs the final NUL, hence `>=`.
  if (length >= kPathBufferBytes)
    return -1;
  char buffer[kPathBufferBytes];
  std::memcpy(buffer, path, length);
  buffer[length] = '\0';
  // Starts at 1 so that a leading slash does not yield an empty path. For "/a/b/c" the loop makes
  // "/a" and "/a/b", and the call after it makes "/a/b/c".
  for (size_t i = 1; i < length; i++) {
    if (buffer[i] != '/')
      continue;
    buffer[i] = '\0';
    const bool made = makeDirectory(buffer);
    buffer[i] = '/';
    if (!made)
      return -1;
  }
  return makeDirectory(buffer) ? 0 : -1;
}

int openCreatingParents(const char* path) {
  const int fd = openForWriting(path);
  // Trying the open first costs nothing extra when the parents exist; errors other than ENOENT
  // would not be cured by making directories.
  if (fd >= 0 || errno != ENOENT)
    return fd;
  const char* slash = std::strrchr(path, '/');
  // With no slash, or only the leading one, there is no parent to create, and errno is still the
  // open's ENOENT.
  if (slash == nullptr || slash == path)
    return -1;
  if (makeDirectories(path, static_cast<size_t>(slash - path)) != 0)
    return -1;
  return openForWriting(path);
}

}  // namespace quillfen
