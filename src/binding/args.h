// Argument reading and range checks shared by every exported function.
//
// Entry points read positional arguments through these helpers and, after any helper that can
// raise, return an empty value when a JavaScript exception is pending. The helpers raise through
// binding/errors.h, which comes with this header. Nothing here throws a C++ exception.
#pragma once

#include <napi.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "binding/errors.h"
#include "fileutil/memory.h"

namespace quillfen {

// A Buffer or typed-array argument is read as a ByteView (fileutil/memory.h). Borrowed: valid
// during the call only; a task that needs the bytes later keeps a reference to the JavaScript
// value or a copy.

// A copy of a byte argument in memory that a task owns. Work that runs after the call reads the
// copy, never the caller's buffer: JavaScript may detach that buffer (a transfer) or shrink it (a
// resizable ArrayBuffer) while the work runs, which frees or unmaps its memory. Its memory is made
// as kArgumentCopyReuse says: a large copy goes to memory mapped for it in huge pages, since
// malloc would map it afresh in 4 KiB pages, and filling those costs a fault each, which for a
// 64 MiB input takes four times as long as the copy itself.
class ByteCopy {
 public:
  ByteCopy() = default;
  ByteCopy(const ByteCopy&) = delete;
  ByteCopy& operator=(const ByteCopy&) = delete;

  // Copies `source`; false when the memory cannot be had (the copy is then empty).
  bool copyFrom(ByteView source);
  // Makes room for `length` bytes to be filled through view(); false as for copyFrom.
  bool allocate(size_t length);
  ByteView view() const { return ByteView{block_.data(), length_}; }

 private:
  MemoryBlock block_;
  size_t length_ = 0;
};

// The arguments of a hot entry point, read with one napi_get_cb_info into a fixed array rather than
// through Napi::CallbackInfo (which also fetches the receiver and the function data). Slots past
// the caller's arguments hold undefined; `count` is the number the caller passed.
template <size_t N>
struct FixedArgs {
  FixedArgs(napi_env env, napi_callback_info info) {
    napi_get_cb_info(env, info, &count, values, nullptr, nullptr);
  }
  napi_value operator[](size_t index) const { return values[index]; }

  size_t count = N;
  napi_value values[N] = {};
};

// The small readers below are defined here so that they inline into the entry points: on a call
// that digests 32 bytes, a call per argument costs as much as the hash.

// True when the argument exists and is not undefined.
inline bool isPresent(const Napi::CallbackInfo& info, size_t index) {
  return index < info.Length() && !info[index].IsUndefined();
}

// Unsigned 32-bit read; a missing value or one that is not a number reads as 0.
inline uint32_t readUint32(napi_value value, napi_env env) {
  uint32_t result = 0;
  if (value != nullptr)
    napi_get_value_uint32(env, value, &result);
  return result;
}

// Signed 32-bit read; a missing value or one that is not a number reads as 0.
inline int32_t readInt32(napi_value value, napi_env env) {
  int32_t result = 0;
  if (value != nullptr)
    napi_get_value_int32(env, value, &result);
  return result;
}

// Only a real boolean replaces the fallback; any other value (a number, null, undefined) keeps it.
inline bool readBoolean(napi_value value, napi_env env, bool fallback) {
  bool result = fallback;
  if (value != nullptr && napi_get_value_bool(env, value, &result) != napi_ok)
    result = fallback;
  return result;
}

// The readers below that take an argument of one kind check the kind themselves, before any
// conversion, and raise the table's row for a value of another kind (with the text that
// Node-API's own conversion error had), so that every such error carries its code.

// A number argument as a signed 32-bit integer, converted as readInt32 does; false, with the
// TypeError "A number was expected" pending, when `value` is not a number.
bool readNumberAsInt32(napi_env env, napi_value value, int32_t* result);

// Whole form of a string argument: its UTF-8 bytes, of any length; false, with the TypeError
// "A string was expected" pending, when `value` is not a string.
bool readString(napi_env env, napi_value value, std::string* result);

// Checked form of a byte argument: false, with the TypeError "Invalid argument" pending, when
// `value` is not a typed array. The element count is the byte length.
bool readByteArray(napi_env env, napi_value value, ByteView* view);
// The same check without the view.
bool requireTypedArray(napi_env env, napi_value value);
// True when `value` is a typed array of any kind; raises nothing.
bool isTypedArray(napi_env env, napi_value value);

// Direct form: element count and data of a typed array, the count taken as the byte length. A
// value that is not a typed array reads as an empty view; nothing is raised.
inline ByteView readElementsAsBytes(napi_value value, napi_env env) {
  ByteView view;
  size_t count = 0;
  void* data = nullptr;
  if (value != nullptr &&
      napi_get_typedarray_info(env, value, nullptr, &count, &data, nullptr, nullptr) == napi_ok) {
    view.data = static_cast<uint8_t*>(data);
    view.length = data != nullptr ? count : 0;
  }
  return view;
}

// Byte length as element size times element count, for re-reading a buffer through a reference
// in a completion. A value that is no longer a usable typed array reads as an empty view.
ByteView readTypedArrayBytes(napi_value value, napi_env env);
// The same through a strong reference; an empty reference reads as an empty view.
ByteView readReferencedBytes(napi_ref ref, napi_env env);

// Selects offset (argument `offsetIndex`, default 0) and length (argument `lengthIndex`, default
// the rest of the view) within `view`. Returns false with a RangeError pending.
bool readInputRange(const Napi::CallbackInfo& info, size_t offsetIndex, size_t lengthIndex,
                    ByteView* view);

// Reads the output offset at `index` (default 0) and narrows `output` to the room after it.
// Returns false with a RangeError "outputOffset exceeds output buffer" pending.
bool readOutputOffset(const Napi::CallbackInfo& info, size_t index, ByteView* output);

// The 16-byte digest output check: false, with the RangeError
// "<function>: outOffset + 16 exceeds output buffer size" pending, when fewer than 16 bytes
// follow `offset` in `output`.
inline bool checkDigestOutput(napi_env env, const char* function, ByteView output,
                              uint32_t offset) {
  if (output.length >= offset && output.length - offset >= 16)
    return true;
  throwError(env, errors::kDigestExceedsOutput, function);
  return false;
}

}  // namespace quillfen
