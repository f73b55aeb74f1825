// Blocking open helpers used by every file reader and writer, on worker threads and on the event
// loop alike. Paths are NUL-terminated bytes. Each returns a descriptor (0 or more) or -1, leaving
// errno as the last failing call set it; interrupted calls are repeated.
#pragma once

#include <sys/stat.h>

#include <cstddef>

#include "fileutil/descriptor.h"

namespace quillfen {

// Read-only, close-on-exec, without access-time updates; without that flag when the kernel
// refuses it (EPERM: a file the process does not own).
int openReadOnly(const char* path);
// The same, relative to the directory descriptor `directory`.
int openReadOnlyAt(int directory, const char* relativePath);
// Opens the file at `path` for reading only when it is a regular file, so that no FIFO, device or
// directory reaches a read loop: the open carries O_NONBLOCK (a FIFO without a writer would block
// it) and the type comes from fstat of the open descriptor. The descriptor keeps O_NONBLOCK, which
// reads of a regular file ignore; the read loops (descriptor.h) clear it should a file system
// answer EAGAIN. Read-only, close-on-exec, without access-time updates where the kernel allows
// it. `info` (when not null) receives the fstat data. Returns the descriptor, or -1
// with `*error` set: the errno of a failed "open" or "fstat", EISDIR with "read" for a directory
// (as reading it would report), EINVAL with "open" for any other file that is not regular.
int openRegularFile(const char* path, FileError* error, struct stat* info = nullptr);
// The same, relative to the directory descriptor `directory`, with `extraFlags` added to the
// open's flags (O_NOFOLLOW: a symbolic link in the last component fails with ELOOP).
int openRegularFileAt(int directory, const char* relativePath, FileError* error,
                      struct stat* info = nullptr, int extraFlags = 0);
// The first half of openRegularFile: the open with O_NONBLOCK (and `extraFlags`), without the type
// check. -1 with `*error` set when it fails.
int openUnexamined(int directory, const char* path, FileError* error, int extraFlags = 0);
// The second half: fstat of `fd` into `info` and the type check; no failure for a regular file.
FileError examineRegularFile(int fd, struct stat* info);
// The refusal of a file of type `mode` that openRegularFile gives; no failure for a regular file.
FileError regularFileRefusal(mode_t mode);

// Read-write, created with mode 0666 (before the umask) when missing, close-on-exec. Existing
// content is kept.
int openForWriting(const char* path);
// Creates every directory of the first `length` bytes of `path` (mode 0777 before the umask).
// Existing entries are accepted. 0 on success, -1 on failure or when `length` exceeds 4095.
int makeDirectories(const char* path, size_t length);
// openForWriting, creating the missing parent directories when the first attempt fails with
// ENOENT.
int openCreatingParents(const char* path);

}  // namespace quillfen
