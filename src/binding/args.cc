/*
 * Turns JavaScript call arguments into C++ numbers, strings and byte views, and keeps owned copies
 * of bytes for work that outlives the call. The checked readers test the argument's kind first; on
 * a mismatch they leave a JavaScript exception pending and return false without touching the
 * result. The range readers then narrow a view the caller already holds, changing it only after
 * their checks pass.
 */
#include "binding/args.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace quillfen {

namespace {

// Element sizes by napi_typedarray_type, in the runtime's numbering (int8 .. biguint64).
constexpr size_t kElementSizes[] = {1, 1, 1, 2, 2, 4, 4, 4, 8, 8, 8};

}  // namespace

// The source must not point into this copy's own block, because allocate frees that block before
// the bytes are copied.
bool ByteCopy::copyFrom(ByteView source) {
  if (!allocate(source.length))
    return false;
  if (source.length > 0)
    std::memcpy(block_.data(), source.data, source.length);
  return true;
}

// The length is reset before the attempt and set again only on success, so a failure leaves an
// empty view. Zero bytes succeed without a block.
bool ByteCopy::allocate(size_t length) {
  block_.free();
  length_ = 0;
  if (length == 0)
    return true;
  if (!block_.allocate(length, kArgumentCopyReuse))
    return false;
  length_ = length;
  return true;
}

bool readNumberAsInt32(napi_env env, napi_value value, int32_t* result) {
  napi_valuetype type = napi_undefined;
  if (napi_typeof(env, value, &type) != napi_ok || type != napi_number) {
    throwError(env, errors::kNumberExpected);
    return false;
  }
  *result = readInt32(value, env);
  return true;
}

bool readString(napi_env env, napi_value value, std::string* result) {
  napi_valuetype type = napi_undefined;
  size_t length = 0;
  if (napi_typeof(env, value, &type) != napi_ok || type != napi_string ||
      napi_get_value_string_utf8(env, value, nullptr, 0, &length) != napi_ok) {
    throwError(env, errors::kStringExpected);
    return false;
  }
  // The conversion writes a terminating NUL, for which std::string keeps room past its size.
  result->resize(length);
  napi_get_value_string_utf8(env, value, result->data(), length + 1, &length);
  return true;
}

bool readByteArray(napi_env env, napi_value value, ByteView* view) {
  if (!requireTypedArray(env, value))
    return false;
  *view = readElementsAsBytes(value, env);
  return true;
}

bool requireTypedArray(napi_env env, napi_value value) {
  if (isTypedArray(env, value))
    return true;
  throwError(env, errors::kTypedArrayExpected);
  return false;
}

bool isTypedArray(napi_env env, napi_value value) {
  bool result = false;
  return napi_is_typedarray(env, value, &result) == napi_ok && result;
}

ByteView readTypedArrayBytes(napi_value value, napi_env env) {
  ByteView view;
  napi_typedarray_type type = napi_uint8_array;
  size_t count = 0;
  void* data = nullptr;
  // The bound on the type keeps a kind numbered past the table's eleven entries from indexing
  // beyond it; such an array reads as empty.
  if (value == nullptr ||
      napi_get_typedarray_info(env, value, &type, &count, &data, nullptr, nullptr) != napi_ok ||
      data == nullptr || static_cast<size_t>(type) >= std::size(kElementSizes)) {
    return view;
  }
  view.data = static_cast<uint8_t*>(data);
  // A Float64Array of 3 elements gives 3 * 8 = 24 bytes, where readElementsAsBytes would give 3.
  view.length = count * kElementSizes[type];
  return view;
}

ByteView readReferencedBytes(napi_ref ref, napi_env env) {
  napi_value value = nullptr;
  if (ref == nullptr || napi_get_reference_value(env, ref, &value) != napi_ok)
    return ByteView();
  return readTypedArrayBytes(value, env);
}

bool readInputRange(const Napi::CallbackInfo& info, size_t offsetIndex, size_t lengthIndex,
                    ByteView* view) {
  const size_t total = view->length;
  const size_t offset = offsetIndex < info.Length() ? readUint32(info[offsetIndex], info.Env()) : 0;
  if (offset > total) {
    throwError(info.Env(), errors::kOffsetExceedsBuffer);
    return false;
  }
  size_t length = total - offset;
  // An undefined length keeps the rest of the view, but null counts as present and reads as 0.
  if (offsetIndex < info.Length() && isPresent(info, lengthIndex)) {
    length = readUint32(info[lengthIndex], info.Env());
    // Subtracting avoids a sum that could overflow. With total 10 and offset 4, length 6 passes (4
    // < 4 is false) and length 7 raises (3 < 4).
    if (length > total || total - length < offset) {
      throwError(info.Env(), errors::kRangeExceedsBuffer);
      return false;
    }
  }
  view->data += offset;
  view->length = length;
  return true;
}

bool readOutputOffset(const Napi::CallbackInfo& info, size_t index, ByteView* output) {
  const size_t offset = index < info.Length() ? readUint32(info[index], info.Env()) : 0;
  // An offset equal to the length passes and leaves an empty view.
  if (offset > output->length) {
    throwError(info.Env(), errors::kOutputOffsetExceedsOutput);
    return false;
  }
  output->data += offset;
  output->length -= offset;
  return true;
}

}  // namespace quillfen
