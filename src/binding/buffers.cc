#include "binding/buffers.h"

#include <cstdlib>
#include <cstring>

#include "binding/errors.h"

namespace quillfen {

namespace {

void freeBlock(napi_env, void* data, void*) {
  std::free(data);
}

// True when `error` is Node's own for a Buffer above the largest length that it makes.
bool isBufferTooLarge(napi_env env, napi_value error) {
  napi_valuetype type = napi_undefined;
  napi_value code = nullptr;
  char name[32] = "";
  size_t length = 0;
  return napi_typeof(env, error, &type) == napi_ok && type == napi_object &&
         napi_get_named_property(env, error, "code", &code) == napi_ok &&
         napi_get_value_string_utf8(env, code, name, sizeof name, &length) == napi_ok &&
         std::strcmp(name, codes::kBufferTooLarge.name) == 0;
}

}  // namespace

Napi::Value throwNotCreated(napi_env env, const char* origin) {
  if (isExceptionPending(env)) {
    napi_value pending = nullptr;
    napi_get_and_clear_last_exception(env, &pending);
    // A length above Node's largest Buffer is not a want of memory, and Node's error says so.
    if (pending != nullptr && isBufferTooLarge(env, pending))
      return raiseError(env, pending);
  }
  return throwError(env, errors::kOutOfMemory, origin);
}

Napi::Value newBuffer(napi_env env, size_t length, const char* origin, uint8_t** data) {
  napi_value buffer = nullptr;
  void* memory = nullptr;
  if (napi_create_buffer(env, length, &memory, &buffer) != napi_ok)
    return throwNotCreated(env, origin);
  *data = static_cast<uint8_t*>(memory);
  return Napi::Value(env, buffer);
}

Napi::Value copyBuffer(napi_env env, const void* data, size_t length, const char* origin) {
  napi_value buffer = nullptr;
  if (napi_create_buffer_copy(env, length, data, nullptr, &buffer) != napi_ok)
    return throwNotCreated(env, origin);
  return Napi::Value(env, buffer);
}

Napi::Value externalBuffer(napi_env env, MallocBlock block, size_t length, const char* origin) {
  napi_value buffer = nullptr;
  // The block passes to Node-API with the call, failed or not: where Node refuses the Buffer (a
  // length above its largest) it calls the finalizer at once, which frees the block.
  if (napi_create_external_buffer(env, length, block.release(), freeBlock, nullptr, &buffer) !=
      napi_ok) {
    return throwNotCreated(env, origin);
  }
  return Napi::Value(env, buffer);
}

}  // namespace quillfen
