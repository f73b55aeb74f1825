// Why a cache operation failed, when a system call is the cause: the call and its errno, which
// the JavaScript layer turns into an error that names the cause.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>

namespace quillfen {

// The numbers are shared with JavaScript, which reads their names from cacheAbiLayout().
enum class FailedCall : uint8_t {
  kNone = 0,
  kOpen = 1,
  kFstat = 2,
  kRead = 3,
  kWrite = 4,
  kFallocate = 5,
  kFtruncate = 6,
  kFlock = 7,
  kMkdir = 8,
};

// The system calls' names, by number ("" for none).
inline constexpr const char* kFailedCallNames[] = {
    "", "open", "fstat", "read", "write", "fallocate", "ftruncate", "flock", "mkdir"};
static_assert(std::size(kFailedCallNames) == static_cast<size_t>(FailedCall::kMkdir) + 1);

struct CallFailure {
  int errnum = 0;  // positive errno; 0 when no system call failed
  FailedCall call = FailedCall::kNone;

  bool failed() const { return errnum != 0; }
};

// Notes the failure in `out` when there is an `out`.
inline void noteFailure(CallFailure* out, FailedCall call, int errnum) {
  if (out != nullptr)
    *out = CallFailure{errnum, call};
}

}  // namespace quillfen
