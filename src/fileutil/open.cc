#include "fileutil/open.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>

namespace quillfen {

namespace {

constexpr int kReadFlags = O_RDONLY | O_CLOEXEC | O_NOATIME;
constexpr int kFallbackReadFlags = O_RDONLY | O_CLOEXEC;
constexpr int kWriteFlags = O_RDWR | O_CREAT | O_CLOEXEC;
constexpr mode_t kFileMode = 0666;
constexpr mode_t kDirectoryMode = 0777;
constexpr size_t kPathBufferBytes = 4096;

int openAtRetrying(int directory, const char* path, int flags) {
  int fd;
  do {
    fd = openat(directory, path, flags, kFileMode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

int openReadOnlyFrom(int directory, const char* path) {
  const int fd = openAtRetrying(directory, path, kReadFlags);
  if (fd < 0 && errno == EPERM)
    return openAtRetrying(directory, path, kFallbackReadFlags);
  return fd;
}

bool makeDirectory(const char* path) {
  return mkdir(path, kDirectoryMode) == 0 || errno == EEXIST;
}

}  // namespace

int openReadOnly(const char* path) {
  return openReadOnlyFrom(AT_FDCWD, path);
}

int openReadOnlyAt(int directory, const char* relativePath) {
  return openReadOnlyFrom(directory, relativePath);
}

int openForWriting(const char* path) {
  return openAtRetrying(AT_FDCWD, path, kWriteFlags);
}

int makeDirectories(const char* path, size_t length) {
  if (length >= kPathBufferBytes)
    return -1;
  char buffer[kPathBufferBytes];
  std::memcpy(buffer, path, length);
  buffer[length] = '\0';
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
  if (fd >= 0 || errno != ENOENT)
    return fd;
  const char* slash = std::strrchr(path, '/');
  if (slash == nullptr || slash == path)
    return -1;
  if (makeDirectories(path, static_cast<size_t>(slash - path)) != 0)
    return -1;
  return openForWriting(path);
}

}  // namespace quillfen
