#include "hash/digest.h"

#include "binding/args.h"
#include "hash/utf8.h"
#include "hash/xxh3.h"

namespace quillfen {

namespace {

// An optional offset: 0 when the caller did not pass it, without a Node-API call for it.
template <size_t N>
uint32_t optionalUint32(const FixedArgs<N>& args, size_t index, napi_env env) {
  return index < args.count ? readUint32(args[index], env) : 0;
}

// The digest as a new 32-character string, made from the hash without an intermediate Buffer;
// `function` names the export in the error raised when the string cannot be created.
napi_value hexString(napi_env env, XXH128_hash_t hash, const char* function) {
  char hex[kDigestHexChars];
  formatDigestHex(hash, hex);
  napi_value result = nullptr;
  if (napi_create_string_latin1(env, hex, kDigestHexChars, &result) != napi_ok)
    return throwError(env, errors::kResultStringFailed, function);
  return result;
}

}  // namespace

// Each returns its output argument: the caller's array, or undefined when none was passed.

napi_value digestBufferTo(napi_env env, napi_callback_info info) {
  const FixedArgs<3> args(env, info);
  const ByteView input = readElementsAsBytes(args[0], env);
  const ByteView output = readElementsAsBytes(args[1], env);
  const uint32_t outOffset = optionalUint32(args, 2, env);
  if (!checkDigestOutput(env, "digestBufferTo", output, outOffset))
    return nullptr;
  digestBytes(input.data, input.length, output.data + outOffset);
  return args[1];
}

napi_value digestBufferRangeTo(napi_env env, napi_callback_info info) {
  const FixedArgs<5> args(env, info);
  const ByteView input = readElementsAsBytes(args[0], env);
  const uint32_t offset = readUint32(args[1], env);
  const uint32_t length = optionalUint32(args, 2, env);
  const ByteView output = readElementsAsBytes(args[3], env);
  const uint32_t outOffset = optionalUint32(args, 4, env);
  if (length > input.length || offset > input.length - length) {
    return throwError(env, errors::kRangeExceedsBufferSize, "digestBufferRangeTo");
  }
  if (!checkDigestOutput(env, "digestBufferRangeTo", output, outOffset))
    return nullptr;
  digestBytes(input.data + offset, length, output.data + outOffset);
  return args[3];
}

napi_value digestStringTo(napi_env env, napi_callback_info info) {
  const FixedArgs<3> args(env, info);
  const ByteView output = readElementsAsBytes(args[1], env);
  const uint32_t outOffset = optionalUint32(args, 2, env);
  if (!checkDigestOutput(env, "digestStringTo", output, outOffset))
    return nullptr;
  const bool read = withUtf8(env, args[0], [&](const char* bytes, size_t length) {
    digestBytes(bytes, length, output.data + outOffset);
  });
  if (!read)
    return throwError(env, errors::kOutOfMemory, "digestStringTo");
  return args[1];
}

napi_value digestBufferHex(napi_env env, napi_callback_info info) {
  const FixedArgs<1> args(env, info);
  const ByteView input = readElementsAsBytes(args[0], env);
  return hexString(env, XXH3_128bits(input.data, input.length), "digestBufferHex");
}

napi_value digestStringHex(napi_env env, napi_callback_info info) {
  const FixedArgs<1> args(env, info);
  XXH128_hash_t hash{};
  const bool read = withUtf8(env, args[0], [&hash](const char* bytes, size_t length) {
    hash = XXH3_128bits(bytes, length);
  });
  if (!read)
    return throwError(env, errors::kOutOfMemory, "digestStringHex");
  return hexString(env, hash, "digestStringHex");
}

}  // namespace quillfen
