/*
 * Describes the binary layout of the cache to JavaScript through Node-API, so that script code can
 * find header and entry fields without offsets of its own. Constant tables pair each name with a
 * number, objectOf turns a table into an object, and cacheAbiLayout gathers these with the fixed
 * sizes. It reads no image and keeps no state.
 */
#include "cache/layout.h"

#include <cstddef>
#include <cstdint>

#include "cache/format.h"

namespace quillfen {

namespace {

struct Field {
  const char* name;
  size_t value;
};

constexpr Field kHeaderFields[] = {
    {"magic", kHeaderMagicAt},
    {"version", kHeaderVersionAt},
    {"entryCount", kHeaderEntryCountAt},
    {"compressedCount", kHeaderCompressedCountAt},
    {"fingerprint", kHeaderFingerprintAt},
    {"userData", kHeaderUserDataAt},
    {"pathBytes", kHeaderPathBytesAt},
    {"compressedBytes", kHeaderCompressedBytesAt},
    {"uncompressedCount", kHeaderUncompressedCountAt},
    {"uncompressedBytes", kHeaderUncompressedBytesAt},
};

constexpr Field kEntryFields[] = {
    {"inode", kEntryInodeAt}, {"mtimeNs", kEntryMtimeAt},    {"ctimeNs", kEntryCtimeAt},
    {"size", kEntrySizeAt},   {"contentHash", kEntryHashAt},
};

// The flags sit in the top byte of the little-endian `inode`.
constexpr size_t kFlagsByteAt = kEntryInodeAt + 7;
// Moves a flag from its place in the 64-bit `inode` to its value within the top byte: bit 63
// becomes 128.
constexpr uint64_t flagsByte(uint64_t flag) {
  return flag >> 56;
}

// Unlike the tables above, only "byte" is an offset, counted from the entry's start; the rest are
// values to test in that byte.
constexpr Field kFlagFields[] = {
    {"byte", kFlagsByteAt},
    {"check", flagsByte(ENTRY_CHECK)},
    {"verified", flagsByte(ENTRY_VERIFIED)},
    {"rehash", flagsByte(ENTRY_REHASH)},
    {"changed", flagsByte(ENTRY_CHANGED)},
};

// N is deduced from the table, so a new row needs no change here.
template <size_t N>
Napi::Object objectOf(Napi::Env env, const Field (&fields)[N]) {
  Napi::Object object = Napi::Object::New(env);
  for (const Field& field : fields)
    object.Set(field.name, Napi::Number::New(env, static_cast<double>(field.value)));
  return object;
}

}  // namespace

Napi::Value cacheAbiLayout(const Napi::CallbackInfo& info) {
  const Napi::Env env = info.Env();
  Napi::Object layout = Napi::Object::New(env);
  layout.Set("headerBytes", Napi::Number::New(env, kCacheHeaderBytes));
  layout.Set("entryBytes", Napi::Number::New(env, kCacheEntryBytes));
  layout.Set("checksumBytes", Napi::Number::New(env, kChecksumBytes));
  layout.Set("header", objectOf(env, kHeaderFields));
  layout.Set("entry", objectOf(env, kEntryFields));
  layout.Set("entryFlags", objectOf(env, kFlagFields));
  return layout;
}

}  // namespace quillfen
