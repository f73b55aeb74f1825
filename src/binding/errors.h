// Raising the errors of the table (binding/error_table.h), and making the Errors that failed work
// steps settle their Promises with.
//
// Every Error is made through Node-API with its row's class, code and message; when even that
// fails, the runtime's own error is raised in its place. Nothing here throws a C++ exception.
#pragma once

#include <napi.h>

#include "binding/error_table.h"

namespace quillfen {

// Raises the row `entry` as an Error of its class with its code and the message
// "<origin>: <text>" (the text alone when `origin` is null); returns the empty value that the
// entry point then returns.
Napi::Value throwError(napi_env env, const ErrorEntry& entry, const char* origin = nullptr);

// True when a JavaScript exception is pending in `env`.
inline bool isExceptionPending(napi_env env) {
  bool pending = false;
  napi_is_exception_pending(env, &pending);
  return pending;
}

// The Error that throwError raises, not raised; null, with the runtime's error pending, when it
// cannot be made.
napi_value makeError(napi_env env, const ErrorEntry& entry, const char* origin = nullptr);
inline napi_value makeError(napi_env env, const ErrorReport& report) {
  return makeError(env, *report.entry, report.origin);
}

// Raises `error` (made by makeError, null when that failed) and returns the empty value.
Napi::Value raiseError(napi_env env, napi_value error);

// Sets the number property `name` of `error`; left out when the number cannot be made.
void setErrorNumber(napi_env env, napi_value error, const char* name, double number);
// Sets the string property `name` of `error`; left out when the string cannot be made.
void setErrorText(napi_env env, napi_value error, const char* name, const char* text);

// The failed system call behind `error`, as Node's own errors carry it: `errno` (the error
// number negated), `syscall`, and as `code` the errno's name ("ENOENT"), or
// codes::kNotRegularFile when the call was a reader's refusal of a file that is not regular.
void setSystemCallDetails(napi_env env, napi_value error, int number, const char* syscall,
                          bool refused);

}  // namespace quillfen
