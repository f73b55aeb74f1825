#include "hash/digest.h"

#include "hash/utf8.h"
#include "hash/xxh3.h"
#include "module/args.h"

namespace quillfen {

namespace {

constexpr const char* kRangeExceedsBuffer =
    "digestBufferRangeTo: offset + length exceeds buffer size";
constexpr const char* kStringOutOfMemory = "digestStringTo: out of memory";

// The output argument itself, or undefined when the call passed none.
Napi::Value outputResult(const Napi::CallbackInfo& info, size_t index) {
  return index < info.Length() ? info[index] : info.Env().Undefined();
}

uint32_t optionalUint32(const Napi::CallbackInfo& info, size_t index) {
  return index < info.Length() ? readUint32(info[index], info.Env()) : 0;
}

}  // namespace

Napi::Value digestBufferTo(const Napi::CallbackInfo& info) {
  const napi_env env = info.Env();
  const ByteView input = readBytes(info[0], env);
  const ByteView output = readBytes(info[1], env);
  const uint32_t outOffset = optionalUint32(info, 2);
  if (!checkDigestOutput(env, "digestBufferTo", output, outOffset))
    return Napi::Value();
  digestBytes(input.data, input.length, output.data + outOffset);
  return outputResult(info, 1);
}

Napi::Value digestBufferRangeTo(const Napi::CallbackInfo& info) {
  const napi_env env = info.Env();
  const ByteView input = readBytes(info[0], env);
  const uint32_t offset = readUint32(info[1], env);
  const uint32_t length = readUint32(info[2], env);
  const ByteView output = readBytes(info[3], env);
  const uint32_t outOffset = optionalUint32(info, 4);
  if (length > input.length || offset > input.length - length) {
    return throwRangeError(env, kRangeExceedsBuffer);
  }
  if (!checkDigestOutput(env, "digestBufferRangeTo", output, outOffset))
    return Napi::Value();
  digestBytes(input.data + offset, length, output.data + outOffset);
  return outputResult(info, 3);
}

Napi::Value digestStringTo(const Napi::CallbackInfo& info) {
  const napi_env env = info.Env();
  const ByteView output = readBytes(info[1], env);
  const uint32_t outOffset = optionalUint32(info, 2);
  if (!checkDigestOutput(env, "digestStringTo", output, outOffset))
    return Napi::Value();
  const bool read = withUtf8(env, info[0], [&](const char* bytes, size_t length) {
    digestBytes(bytes, length, output.data + outOffset);
  });
  if (!read)
    return throwError(env, kStringOutOfMemory);
  return outputResult(info, 1);
}

}  // namespace quillfen
