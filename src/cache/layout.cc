/*
 * Publishes the sizes, offsets and flag values that the native code was compiled with as one plain
 * JavaScript object. Constant tables pair a property name with a number; one helper turns such a
 * table into an object, another turns a table of names into an array, and the exported function
 * assembles the results. Nothing is kept between calls.
 */
#include "cache/layout.h"

#include <cstddef>
#include <cstdint>

#include "cache/failure.h"
#include "cache/format.h"
#include "cache/state.h"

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
// Brings a 64-bit flag down to its value within that single byte: bits 56 to 63 become bits 0 to
// 7, so 1 << 57 gives 2. Lower bits are dropped.
constexpr uint64_t flagsByte(uint64_t flag) {
  return flag >> 56;
}

// `byte` is a position inside the entry, while the other members are values found in the byte at
// that position.
constexpr Field kFlagFields[] = {
    {"byte", kFlagsByteAt},
    {"check", flagsByte(ENTRY_CHECK)},
    {"verified", flagsByte(ENTRY_VERIFIED)},
    {"rehash", flagsByte(ENTRY_REHASH)},
    {"changed", flagsByte(ENTRY_CHANGED)},
};

// Offsets come from offsetof, so moving a struct member needs no edit here, but a new member
// reaches JavaScript only once it is listed. The path starts right behind the fixed header.
constexpr Field kStateFields[] = {
    {"fingerprint", offsetof(CacheStateHeader, fingerprint)},
    {"version", offsetof(CacheStateHeader, version)},
    {"lockTimeoutMs", offsetof(CacheStateHeader, lockTimeoutMs)},
    {"status", offsetof(CacheStateHeader, status)},
    {"lockFd", offsetof(CacheStateHeader, lockFd)},
    {"statHash", offsetof(CacheStateHeader, statHash)},
    {"userData", offsetof(CacheStateHeader, userData)},
    {"cancel", offsetof(CacheStateHeader, cancel)},
    {"fileCount", offsetof(CacheStateHeader, fileCount)},
    {"failureErrno", offsetof(CacheStateHeader, failureErrno)},
    {"failureCall", offsetof(CacheStateHeader, failureCall)},
    {"reserved", offsetof(CacheStateHeader, reserved)},
    {"flags", offsetof(CacheStateHeader, flags)},
    {"path", kCacheStateHeaderBytes},
};

constexpr Field kStateFlagFields[] = {
    {"noWrite", kStateFlagNoWrite},
};

// N is deduced from the array itself. A name's index is its code, so reordering a native table
// renumbers what JavaScript sees.
template <size_t N>
Napi::Array namesOf(Napi::Env env, const char* const (&names)[N]) {
  Napi::Array array = Napi::Array::New(env, N);
  for (size_t i = 0; i < N; i++)
    array.Set(static_cast<uint32_t>(i), Napi::String::New(env, names[i]));
  return array;
}

// Numbers pass through double, which holds integers exactly up to 2^53.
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
  layout.Set("stateBytes", Napi::Number::New(env, kCacheStateHeaderBytes));
  layout.Set("state", objectOf(env, kStateFields));
  layout.Set("stateFlags", objectOf(env, kStateFlagFields));
  layout.Set("statuses", namesOf(env, kCacheStatusNames));
  layout.Set("failedCalls", namesOf(env, kFailedCallNames));
  return layout;
}

}  // namespace quillfen
