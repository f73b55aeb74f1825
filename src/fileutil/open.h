// Blocking open helpers used by every file reader and writer, on worker threads and on the event
// loop alike. Paths are NUL-terminated bytes. Each returns a descriptor (0 or more) or -1, leaving
// errno as the last failing call set it; interrupted calls are repeated.
#pragma once

#include <cstddef>

namespace quillfen {

// Read-only, close-on-exec, without access-time updates; without that flag when the kernel
// refuses it (EPERM: a file the process does not own).
int openReadOnly(const char* path);
// The same, relative to the directory descriptor `directory`.
int openReadOnlyAt(int directory, const char* relativePath);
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
