/*
 * Answers queries about cache images held in JavaScript typed arrays, without opening a file. Each
 * exported function takes byte views of its arguments and tests the image with isUsableImage
 * before it takes an entry table from it. The lookup of one hash asks the patch first, then the
 * removed paths, then the base image, so nothing is merged for it. The merge turns the removed
 * paths into base indices and leaves the rest to applyPatch, and the path listing encodes the
 * whole table.
 */
#include "cache/image_lookup.h"

#include "binding/args.h"
#include "binding/errors.h"
#include "cache/changes.h"
#include "cache/image.h"
#include "cache/patch.h"
#include "cache/shared_image.h"
#include "hash/utf8.h"
#include "hash/xxh3.h"

namespace quillfen {

namespace {

// True when the encoded path list `paths` holds exactly the `length` bytes at `path` among its
// paths.
bool listHolds(ByteView paths, const uint8_t* path, size_t length) {
  for (size_t start = 0; start < paths.length;) {
    const void* nul = std::memchr(paths.data + start, 0, paths.length - start);
    // A last path without its NUL runs to the end of the list; `start` then lands past the length
    // and the loop ends.
    const size_t end =
        nul != nullptr ? static_cast<const uint8_t*>(nul) - paths.data : paths.length;
    // The lengths are compared first, so a mere prefix does not match and memcmp stays inside both
    // paths. In "a", NUL, "bc", NUL, the path "bc" is met at start 2, end 4.
    if (end - start == length && std::memcmp(paths.data + start, path, length) == 0)
      return true;
    start = end + 1;
  }
  return false;
}

// The entry for `path`: the patch's when it has one, none for a removed path, else the image's.
bool lookUp(ByteView image, ByteView patch, ByteView removed, const uint8_t* path, size_t length,
            CacheEntry* entry) {
  // Without a usable patch the removed list is not consulted either, and the base alone answers.
  if (isUsableImage(patch.data, patch.length)) {
    const EntryTable table = entryTableOf(patch.data);
    const int64_t index = findEntry(table, path, length);
    if (index >= 0) {
      *entry = loadEntry(table.entry(static_cast<uint64_t>(index)));
      return true;
    }
    // This must come before the base is searched, because the base still holds the entries of
    // removed paths. A path that the patch holds has already been answered, even if it is listed
    // here too.
    if (listHolds(removed, path, length))
      return false;
  }
  const EntryTable table = entryTableOf(image.data);
  const int64_t index = findEntry(table, path, length);
  if (index < 0)
    return false;
  *entry = loadEntry(table.entry(static_cast<uint64_t>(index)));
  return true;
}

}  // namespace

napi_value cacheImageHash(napi_env env, napi_callback_info info) {
  const FixedArgs<4> args(env, info);
  const ByteView image = readTypedArrayBytes(args[0], env);
  napi_value result = nullptr;
  napi_get_undefined(env, &result);
  // `result` is already undefined here, so an unusable image gives undefined and no exception.
  // lookUp relies on this test, as it does not check the base itself.
  if (!isUsableImage(image.data, image.length))
    return result;
  const ByteView patch = readTypedArrayBytes(args[2], env);
  const ByteView removed = readTypedArrayBytes(args[3], env);
  bool found = false;
  CacheEntry entry;
  const bool read = withUtf8(env, args[1], [&](const char* path, size_t length) {
    found = lookUp(image, patch, removed, reinterpret_cast<const uint8_t*>(path), length, &entry);
  });
  // `read` tells whether the path's bytes could be had, `found` whether they name an entry; only
  // the first is an error.
  if (!read)
    return throwError(env, errors::kOutOfMemory, "cacheImageHash");
  if (!found)
    return result;
  // Both halves must be zero; a hash with one zero half is still formatted as a digest.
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

Napi::Value cacheImageMerge(const Napi::CallbackInfo& info) {
  const napi_env env = info.Env();
  const ByteView base = readTypedArrayBytes(info[0], env);
  const ByteView patch = readTypedArrayBytes(info[1], env);
  const ByteView removedPaths = readTypedArrayBytes(info[2], env);
  if (!isUsableImage(base.data, base.length))
    return throwError(env, errors::kCacheImageFailed, "cacheImageMerge");
  WorkList removed;
  CacheImage whole;
  // When the removed paths cannot be resolved, `whole` stays empty, so the one test below covers
  // both failures.
  if (findEntries(entryTableOf(base.data), removedPaths.data, removedPaths.length, &removed))
    whole = applyPatch(base.data, base.length, patch.data, patch.length, removed);
  if (!whole)
    return throwError(env, errors::kCacheImageFailed, "cacheImageMerge");
  return imageBuffer(env, std::move(whole), "cacheImageMerge");
}

Napi::Value cacheImagePaths(const Napi::CallbackInfo& info) {
  const napi_env env = info.Env();
  const ByteView image = readTypedArrayBytes(info[0], env);
  if (!isUsableImage(image.data, image.length))
    return throwError(env, errors::kCacheImageFailed, "cacheImagePaths");
  const EntryTable table = entryTableOf(image.data);
  WorkList every;
  PathListBlock list;
  if (!everyIndex(table.count, &every) || !encodeEntryPaths(table, every, &list))
    return throwError(env, errors::kOutOfMemory, "cacheImagePaths");
  return pathListBuffer(env, std::move(list), "cacheImagePaths");
}

}  // namespace quillfen
