#include "binding/errors.h"

#include <cstring>

namespace quillfen {

namespace {

using CreateError = napi_status (*)(napi_env, napi_value code, napi_value msg, napi_value* result);

napi_value createError(napi_env env, CreateError create, const char* message) {
  napi_value text = nullptr;
  napi_value error = nullptr;
  if (napi_create_string_utf8(env, message, std::strlen(message), &text) != napi_ok ||
      create(env, nullptr, text, &error) != napi_ok) {
    // The runtime's own last error (or the exception already pending) takes the message's place.
    Napi::Error::New(env).ThrowAsJavaScriptException();
    return nullptr;
  }
  return error;
}

Napi::Value raise(napi_env env, CreateError create, const char* message) {
  const napi_value error = createError(env, create, message);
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

}  // namespace

Napi::Value throwTypeError(napi_env env, const char* message) {
  return raise(env, napi_create_type_error, message);
}

Napi::Value throwRangeError(napi_env env, const char* message) {
  return raise(env, napi_create_range_error, message);
}

Napi::Value throwError(napi_env env, const char* message) {
  return raise(env, napi_create_error, message);
}

napi_value makeError(napi_env env, const char* message) {
  return createError(env, napi_create_error, message);
}

void setErrorNumber(napi_env env, napi_value error, const char* name, double number) {
  napi_value value = nullptr;
  if (napi_create_double(env, number, &value) == napi_ok)
    napi_set_named_property(env, error, name, value);
}

void setSystemCallDetails(napi_env env, napi_value error, int number, const char* syscall) {
  setErrorNumber(env, error, "errno", -static_cast<double>(number));
  napi_value name = nullptr;
  if (napi_create_string_utf8(env, syscall, NAPI_AUTO_LENGTH, &name) == napi_ok)
    napi_set_named_property(env, error, "syscall", name);
}

}  // namespace quillfen
