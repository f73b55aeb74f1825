// Why a cache operation failed, when a system call is the cause: a FileError (the call's name and
// its errno), which the state array carries as the errno and the call's number in
// kFailedCallNames, and which the JavaScript layer turns into an error that names the cause.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>

#include "fileutil/descriptor.h"

namespace quillfen {

// The system calls a cache operation reports, by number ("" for none); JavaScript reads the
// names from cacheAbiLayout().
inline constexpr const char* kFailedCallNames[] = {
    "", "open", "fstat", "read", "write", "fallocate", "ftruncate", "flock", "mkdir"};

// The number of `error`'s call in kFailedCallNames: 0 for no failure, and 1 ("open") for a call
// the table does not name, as JavaScript takes an unknown number.
inline uint8_t failedCallNumber(const FileError& error) {
  if (!error.failed())
    return 0;
  for (size_t i = 1; i < std::size(kFailedCallNames); i++) {
    if (error.syscall != nullptr && std::strcmp(error.syscall, kFailedCallNames[i]) == 0)
      return static_cast<uint8_t>(i);
  }
  return 1;
}

// Notes the failure in `out` when there is an `out`.
inline void noteFailure(FileError* out, const char* syscall, int errnum) {
  if (out != nullptr)
    *out = FileError{errnum, syscall};
}

}  // namespace quillfen
