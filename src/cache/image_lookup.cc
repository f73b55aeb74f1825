#include "cache/image_lookup.h"

#include "binding/args.h"
#include "binding/errors.h"
#include "cache/changes.h"
#include "cache/image.h"
#include "hash/utf8.h"
#include "hash/xxh3.h"

namespace quillfen {

napi_value cacheImageHash(napi_env env, napi_callback_info info) {
  const FixedArgs<2> args(env, info);
  const ByteView image = readTypedArrayBytes(args[0], env);
  napi_value result = nullptr;
  napi_get_undefined(env, &result);
  if (!isUsableImage(image.data, image.length))
    return result;
  const EntryTable table = entryTableOf(image.data);
  int64_t index = -1;
  const bool read = withUtf8(env, args[1], [&](const char* path, size_t length) {
    index = findEntry(table, reinterpret_cast<const uint8_t*>(path), length);
  });
  if (!read)
    return throwError(env, errors::kOutOfMemory, "cacheImageHash");
  if (index < 0)
    return result;
  const CacheEntry entry = loadEntry(table.entry(static_cast<uint64_t>(index)));
  if (entry.hashLow == 0 && entry.hashHigh == 0) {
    napi_get_null(env, &result);
    return result;
  }
  char hex[kDigestHexChars];
  formatDigestHex(XXH128_hash_t{entry.hashLow, entry.hashHigh}, hex);
  if (napi_create_string_latin1(env, hex, kDigestHexChars, &result) != napi_ok)
    return throwError(env, errors::kResultStringFailed, "cacheImageHash");
  return result;
}

}  // namespace quillfen
