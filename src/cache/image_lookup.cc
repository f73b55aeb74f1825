#include "cache/image_lookup.h"

#include <cstdint>
#include <cstring>

#include "binding/args.h"
#include "binding/errors.h"
#include "cache/changes.h"
#include "cache/image.h"
#include "cache/patch.h"
#include "cache/shared_image.h"
#include "hash/tree_digest.h"
#include "hash/utf8.h"
#include "hash/xxh3.h"

namespace quillfen {

namespace {

// Gives up a share of an image when it goes.
struct ImageShare {
  explicit ImageShare(SharedImage* image) : image(image) {}
  ~ImageShare() {
    if (image != nullptr)
      releaseSharedImage(image);
  }
  ImageShare(const ImageShare&) = delete;
  ImageShare& operator=(const ImageShare&) = delete;

  SharedImage* const image;
};

// What treeDigest may take of one entry (kKnown bits), by the note of the stat behind it.
uint8_t knownOf(const CacheEntry& entry, uint8_t note) {
  if ((note & kNoteTaken) == 0)
    return 0;
  uint8_t known = (note & kNoteLink) != 0 ? kKnownLink : 0;
  if ((note & kNoteRegular) == 0)
    return known;
  known |= kKnownRegular;
  if ((note & kNoteExecutable) != 0)
    known |= kKnownExecutable;
  // A zero hash was not proven. A size of 0 proves nothing either when the content was not empty:
  // files of /proc and /sys report it and have content, which the digest's size must count.
  const bool proven = entry.hashLow != 0 || entry.hashHigh != 0;
  const bool sized =
      entry.size != 0 || (entry.hashLow == kEmptyHashLow && entry.hashHigh == kEmptyHashHigh);
  if (proven && sized)
    known |= kKnownDigest;
  return known;
}

// The leaves' three Buffers, filled for `count` positions by `entryAt(position)`: the index of
// the entry for that position, or -1 for none.
template <typename EntryAt>
napi_value makeLeaves(napi_env env, const EntryTable& table, const uint8_t* notes, uint64_t count,
                      EntryAt&& entryAt) {
  napi_value digests = nullptr;
  napi_value known = nullptr;
  napi_value sizes = nullptr;
  void* digestBytes = nullptr;
  void* knownBytes = nullptr;
  void* sizeBytes = nullptr;
  napi_value result = nullptr;
  if (napi_create_buffer(env, count * kDigestBytes, &digestBytes, &digests) != napi_ok ||
      napi_create_buffer(env, count, &knownBytes, &known) != napi_ok ||
      napi_create_buffer(env, count * sizeof(uint64_t), &sizeBytes, &sizes) != napi_ok ||
      napi_create_object(env, &result) != napi_ok) {
    return throwError(env, errors::kOutOfMemory, "cacheImageLeaves");
  }
  for (uint64_t position = 0; position < count; position++) {
    const int64_t index = entryAt(position);
    CacheEntry entry = {};
    uint8_t leaf = 0;
    if (index >= 0) {
      entry = loadEntry(table.entry(static_cast<uint64_t>(index)));
      leaf = knownOf(entry, notes[index]);
    }
    static_cast<uint8_t*>(knownBytes)[position] = leaf;
    storeDigest128(static_cast<uint8_t*>(digestBytes) + position * kDigestBytes,
                   XXH128_hash_t{entry.hashLow, entry.hashHigh});
    std::memcpy(static_cast<uint8_t*>(sizeBytes) + position * sizeof(uint64_t), &entry.size,
                sizeof(uint64_t));
  }
  if (napi_set_named_property(env, result, "digests", digests) != napi_ok ||
      napi_set_named_property(env, result, "known", known) != napi_ok ||
      napi_set_named_property(env, result, "sizes", sizes) != napi_ok) {
    return nullptr;
  }
  return result;
}

// True when the encoded path list `paths` holds exactly the `length` bytes at `path` among its
// paths.
bool listHolds(ByteView paths, const uint8_t* path, size_t length) {
  for (size_t start = 0; start < paths.length;) {
    const void* nul = std::memchr(paths.data + start, 0, paths.length - start);
    const size_t end =
        nul != nullptr ? static_cast<const uint8_t*>(nul) - paths.data : paths.length;
    if (end - start == length && std::memcmp(paths.data + start, path, length) == 0)
      return true;
    start = end + 1;
  }
  return false;
}

// The entry for `path`: the patch's when it has one, none for a removed path, else the image's.
bool lookUp(ByteView image, ByteView patch, ByteView removed, const uint8_t* path, size_t length,
            CacheEntry* entry) {
  if (isUsableImage(patch.data, patch.length)) {
    const EntryTable table = entryTableOf(patch.data);
    const int64_t index = findEntry(table, path, length);
    if (index >= 0) {
      *entry = loadEntry(table.entry(static_cast<uint64_t>(index)));
      return true;
    }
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

napi_value cacheImageLeaves(napi_env env, napi_callback_info info) {
  const FixedArgs<2> args(env, info);
  napi_value undefined = nullptr;
  napi_get_undefined(env, &undefined);
  // Anything but an image Buffer holds no leaves, as cacheImageHash finds no entry in it.
  if (!isTypedArray(env, args[0]))
    return undefined;
  const ImageShare share(shareImage(env, args[0]));
  SharedImage* image = share.image;
  if (image == nullptr || !isUsableImage(image->data, image->length))
    return undefined;
  const EntryTable table = entryTableOf(image->data);
  if (image->notes == nullptr || image->noteCount != table.count)
    return undefined;
  if (!isTypedArray(env, args[1])) {
    return makeLeaves(env, table, image->notes, table.count,
                      [](uint64_t position) { return static_cast<int64_t>(position); });
  }
  // The listed paths, each followed by a NUL, are taken in order, one per position.
  const ByteView list = readTypedArrayBytes(args[1], env);
  uint64_t count = 0;
  for (size_t at = 0; at < list.length; at++)
    count += list.data[at] == 0 ? 1 : 0;
  size_t start = 0;
  return makeLeaves(env, table, image->notes, count, [&](uint64_t) {
    const size_t end =
        static_cast<const uint8_t*>(std::memchr(list.data + start, 0, list.length - start)) -
        list.data;
    const int64_t index = findEntry(table, list.data + start, end - start);
    start = end + 1;
    return index;
  });
}

napi_value cacheImageHash(napi_env env, napi_callback_info info) {
  const FixedArgs<4> args(env, info);
  const ByteView image = readTypedArrayBytes(args[0], env);
  napi_value result = nullptr;
  napi_get_undefined(env, &result);
  if (!isUsableImage(image.data, image.length))
    return result;
  const ByteView patch = readTypedArrayBytes(args[2], env);
  const ByteView removed = readTypedArrayBytes(args[3], env);
  bool found = false;
  CacheEntry entry;
  const bool read = withUtf8(env, args[1], [&](const char* path, size_t length) {
    found = lookUp(image, patch, removed, reinterpret_cast<const uint8_t*>(path), length, &entry);
  });
  if (!read)
    return throwError(env, errors::kOutOfMemory, "cacheImageHash");
  if (!found)
    return result;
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
