#include "binding/errors.h"

#include <uv.h>

#include <cstdio>

namespace quillfen {

namespace {

using CreateError = napi_status (*)(napi_env, napi_value code, napi_value msg, napi_value* result);

CreateError creatorOf(ErrorClass errorClass) {
  switch (errorClass) {
    case kTypeError:
      return napi_create_type_error;
    case kRangeError:
      return napi_create_range_error;
    case kError:
      break;
  }
  return napi_create_error;
}

// The name Node gives the (positive) errno value `number`, from libuv's table, as
// util.getSystemErrorName does.
const char* errnoName(int number) {
  switch (-number) {
#define QUILLFEN_ERRNO_NAME(name, description) \
  case UV_##name:                              \
    return #name;
    UV_ERRNO_MAP(QUILLFEN_ERRNO_NAME)
#undef QUILLFEN_ERRNO_NAME
  }
  return "UNKNOWN";
}

napi_value createString(napi_env env, const char* text) {
  napi_value string = nullptr;
  return napi_create_string_utf8(env, text, NAPI_AUTO_LENGTH, &string) == napi_ok ? string
                                                                                  : nullptr;
}

}  // namespace

napi_value makeError(napi_env env, const ErrorEntry& entry, const char* origin) {
  // An origin is a name and a text one sentence: every message fits.
  char message[256];
  if (origin != nullptr) {
    std::snprintf(message, sizeof message, "%s: %s", origin, entry.text);
  } else {
    std::snprintf(message, sizeof message, "%s", entry.text);
  }
  const napi_value text = createString(env, message);
  const napi_value code = entry.code != nullptr ? createString(env, entry.code->name) : nullptr;
  napi_value error = nullptr;
  if (text == nullptr || (entry.code != nullptr && code == nullptr) ||
      creatorOf(entry.errorClass())(env, code, text, &error) != napi_ok) {
    // The runtime's own last error (or the exception already pending) takes the message's place.
    Napi::Error::New(env).ThrowAsJavaScriptException();
    return nullptr;
  }
  return error;
}

Napi::Value throwError(napi_env env, const ErrorEntry& entry, const char* origin) {
  return raiseError(env, makeError(env, entry, origin));
}

Napi::Value raiseError(napi_env env, napi_value error) {
  if (error == nullptr)
    return Napi::Value();
  // A worker thread's environment that is being terminated refuses the throw (as it refuses any
  // call into JavaScript) with napi_pending_exception; nobody is left to catch it, so it is
  // dropped, as is a throw while another exception is pending.
  const napi_status thrown = napi_throw(env, error);
  if (thrown != napi_ok && thrown != napi_pending_exception) {
    napi_fatal_error("Error::ThrowAsJavaScriptException", NAPI_AUTO_LENGTH, "napi_throw",
                     NAPI_AUTO_LENGTH);
  }
  return Napi::Value();
}

void setErrorNumber(napi_env env, napi_value error, const char* name, double number) {
  napi_value value = nullptr;
  if (napi_create_double(env, number, &value) == napi_ok)
    napi_set_named_property(env, error, name, value);
}

void setErrorText(napi_env env, napi_value error, const char* name, const char* text) {
  const napi_value value = createString(env, text);
  if (value != nullptr)
    napi_set_named_property(env, error, name, value);
}

void setSystemCallDetails(napi_env env, napi_value error, int number, const char* syscall,
                          bool refused) {
  setErrorNumber(env, error, "errno", -static_cast<double>(number));
  setErrorText(env, error, "syscall", syscall);
  setErrorText(env, error, "code", refused ? codes::kNotRegularFile.name : errnoName(number));
}

}  // namespace quillfen
