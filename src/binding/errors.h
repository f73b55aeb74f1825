// Raising errors, and making the Errors that failed work steps settle their Promises with.
//
// Every Error is made through Node-API with its message and no code; when even that fails, the
// runtime's own error is raised in its place. Nothing here throws a C++ exception.
#pragma once

#include <napi.h>

namespace quillfen {

// Raise an error of the given kind with a fixed message and no code; each returns the empty value
// that the entry point then returns.
Napi::Value throwTypeError(napi_env env, const char* message);
Napi::Value throwRangeError(napi_env env, const char* message);
Napi::Value throwError(napi_env env, const char* message);

// True when a JavaScript exception is pending in `env`.
inline bool isExceptionPending(napi_env env) {
  bool pending = false;
  napi_is_exception_pending(env, &pending);
  return pending;
}

// A plain Error carrying `message`, not raised; null, with the runtime's error pending, when it
// cannot be made.
napi_value makeError(napi_env env, const char* message);

// Sets the number property `name` of `error`; left out when the number cannot be made.
void setErrorNumber(napi_env env, napi_value error, const char* name, double number);

// The failed system call behind `error`, as Node's own errors carry it: `errno` (the error
// number negated) and `syscall`.
void setSystemCallDetails(napi_env env, napi_value error, int number, const char* syscall);

}  // namespace quillfen
