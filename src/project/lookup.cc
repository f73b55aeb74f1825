#include "project/lookup.h"

#include "module/addon.h"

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

// The name string of a result property, kept in the environment's key slot; null (the caller
// then names the property by its text) when there is no AddonData or the string cannot be made.
napi_value resultKey(napi_env env, AddonData* addon, size_t slot, const char* name) {
  if (addon == nullptr || slot >= kResultKeyCount)
    return nullptr;
  napi_value key = nullptr;
  napi_ref& ref = addon->resultKeys[slot];
  if (ref == nullptr) {
    if (napi_create_string_utf8(env, name, NAPI_AUTO_LENGTH, &key) != napi_ok ||
        napi_create_reference(env, key, 1, &ref) != napi_ok) {
      ref = nullptr;
      return nullptr;
    }
    return key;
  }
  if (napi_get_reference_value(env, ref, &key) != napi_ok)
    return nullptr;
  return key;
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

napi_value buildResultObject(napi_env env, size_t firstKeySlot,
                             std::initializer_list<ResultProperty> properties) {
  AddonData* addon = getAddonData(env);
  napi_property_descriptor descriptors[kMaxResultProperties];
  size_t count = 0;
  for (const ResultProperty& property : properties) {
    if (count == kMaxResultProperties)
      return nullptr;
    const napi_value value = propertyValue(env, *property.value);
    if (value == nullptr)
      return nullptr;
    const napi_value key = resultKey(env, addon, firstKeySlot + count, property.name);
    descriptors[count++] = {key == nullptr ? property.name : nullptr,
                            key,
                            nullptr,
                            nullptr,
                            nullptr,
                            value,
                            napi_default_jsproperty,
                            nullptr};
  }
  napi_value object = nullptr;
  if (napi_create_object(env, &object) != napi_ok ||
      napi_define_properties(env, object, count, descriptors) != napi_ok) {
    return nullptr;
  }
  return object;
}

Napi::Value rejectedWithTypeError(napi_env env, const char* message) {
  const Napi::Promise::Deferred deferred = Napi::Promise::Deferred::New(env);
  deferred.Reject(Napi::TypeError::New(env, message).Value());
  return deferred.Promise();
}

}  // namespace quillfen
