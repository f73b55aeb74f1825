#include "project/lookup.h"

#include <string>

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

// "(function (v0, v1) { return { "name0": v0, "name1": v1 }; })" for the properties' names.
std::string factorySource(std::initializer_list<ResultProperty> properties) {
  std::string parameters;
  std::string fields;
  size_t index = 0;
  for (const ResultProperty& property : properties) {
    const std::string value = "v" + std::to_string(index++);
    parameters += (parameters.empty() ? "" : ", ") + value;
    fields += (fields.empty() ? "\"" : ", \"") + std::string(property.name) + "\": " + value;
  }
  return "(function (" + parameters + ") { return { " + fields + " }; })";
}

// The environment's factory of the result object in `slot`, compiled on first use; null (with no
// exception left pending) when registration failed or the function cannot be made.
napi_value resultFactory(napi_env env, size_t slot,
                         std::initializer_list<ResultProperty> properties) {
  ResultFactories* factories = resultFactories(env);
  if (factories == nullptr || slot >= kResultFactoryCount)
    return nullptr;
  napi_value factory = nullptr;
  napi_ref& ref = factories->slots[slot];
  if (ref != nullptr)
    return napi_get_reference_value(env, ref, &factory) == napi_ok ? factory : nullptr;
  const std::string source = factorySource(properties);
  napi_value script = nullptr;
  if (napi_create_string_utf8(env, source.data(), source.size(), &script) != napi_ok ||
      napi_run_script(env, script, &factory) != napi_ok ||
      napi_create_reference(env, factory, 1, &ref) != napi_ok) {
    ref = nullptr;
    napi_value ignored = nullptr;
    napi_get_and_clear_last_exception(env, &ignored);
    return nullptr;
  }
  return factory;
}

// Without a factory: a new object and the properties defined by name in one call.
napi_value defineResultObject(napi_env env, std::initializer_list<ResultProperty> properties,
                              const napi_value* values) {
  napi_property_descriptor descriptors[kMaxResultProperties];
  size_t count = 0;
  for (const ResultProperty& property : properties) {
    descriptors[count] = {
        property.name,           nullptr, nullptr, nullptr, nullptr, values[count],
        napi_default_jsproperty, nullptr};
    ++count;
  }
  napi_value object = nullptr;
  if (napi_create_object(env, &object) != napi_ok ||
      napi_define_properties(env, object, count, descriptors) != napi_ok) {
    return nullptr;
  }
  return object;
}

}  // namespace

void releaseResultFactories(napi_env env, ResultFactories* factories) {
  for (napi_ref& factory : factories->slots) {
    if (factory != nullptr)
      napi_delete_reference(env, factory);
    factory = nullptr;
  }
}

bool hasStartPath(const Napi::CallbackInfo& info) {
  return info.Length() > 0 && info[0].IsString();
}

bool readLookupPaths(const Napi::CallbackInfo& info, LookupPaths* paths) {
  paths->start = info[0].As<Napi::String>().Utf8Value();
  if (isExceptionPending(info.Env()))
    return false;
  return readOptionalPath(info, 1, &paths->stop1) && readOptionalPath(info, 2, &paths->stop2);
}

napi_value buildResultObject(napi_env env, size_t factorySlot,
                             std::initializer_list<ResultProperty> properties) {
  if (properties.size() > kMaxResultProperties)
    return nullptr;
  napi_value values[kMaxResultProperties];
  size_t count = 0;
  for (const ResultProperty& property : properties) {
    values[count] = propertyValue(env, *property.value);
    if (values[count++] == nullptr)
      return nullptr;
  }
  const napi_value factory = resultFactory(env, factorySlot, properties);
  if (factory == nullptr)
    return defineResultObject(env, properties, values);
  napi_value receiver = nullptr;
  napi_value object = nullptr;
  if (napi_get_undefined(env, &receiver) != napi_ok ||
      napi_call_function(env, receiver, factory, count, values, &object) != napi_ok) {
    return nullptr;
  }
  return object;
}

Napi::Value rejectedWith(napi_env env, const ErrorEntry& entry, const char* origin) {
  const Napi::Promise::Deferred deferred = Napi::Promise::Deferred::New(env);
  deferred.Reject(makeError(env, entry, origin));
  return deferred.Promise();
}

}  // namespace quillfen
