#include "project/lookup.h"

namespace quillfen {

namespace {

// A stop path argument: read when it is a string, else left empty (not given).
bool readOptionalPath(const Napi::CallbackInfo& info, size_t index, std::string* path) {
  if (index >= info.Length() || !info[index].IsString())
    return true;
  *path = info[index].As<Napi::String>().Utf8Value();
  return !isExceptionPending(info.Env());
}

// The field as a string, or null when it is empty or cannot be converted.
napi_value propertyValue(napi_env env, const std::string& field) {
  napi_value value = nullptr;
  if (!field.empty() &&
      napi_create_string_utf8(env, field.data(), field.size(), &value) == napi_ok) {
    return value;
  }
  if (napi_get_null(env, &value) != napi_ok)
    return nullptr;
  return value;
}

}  // namespace

bool hasStartPath(const Napi::CallbackInfo& info) {
  return info.Length() > 0 && info[0].IsString();
}

bool readLookupPaths(const Napi::CallbackInfo& info, LookupPaths* paths) {
  paths->start = info[0].As<Napi::String>().Utf8Value();
  if (isExceptionPending(info.Env()))
    return false;
  return readOptionalPath(info, 1, &paths->stop1) && readOptionalPath(info, 2, &paths->stop2);
}

napi_value buildResultObject(napi_env env, std::initializer_list<ResultProperty> properties) {
  napi_value object = nullptr;
  if (napi_create_object(env, &object) != napi_ok)
    return nullptr;
  for (const ResultProperty& property : properties) {
    const napi_value value = propertyValue(env, *property.value);
    if (value == nullptr || napi_set_named_property(env, object, property.name, value) != napi_ok) {
      return nullptr;
    }
  }
  return object;
}

Napi::Value rejectedWithTypeError(napi_env env, const char* message) {
  const Napi::Promise::Deferred deferred = Napi::Promise::Deferred::New(env);
  deferred.Reject(Napi::TypeError::New(env, message).Value());
  return deferred.Promise();
}

}  // namespace quillfen
