// The cache state array shared with JavaScript: its header, the flags of the calls, and the view
// through which the native side reads and writes it (cache/status.h holds the status codes).
//
// JavaScript keeps one byte array per cache: the 96-byte CacheStateHeader, then the cache file's
// path and a NUL. The native side keeps no object per cache. Only the event-loop thread reads or
// writes the array, so a cancel set while a task runs reaches the task only through
// cacheFireCancel, not by writing the cancel byte. While JavaScript
// holds a lock, its descriptor number is in `lockFd` and the descriptor is owned by the lock
// table (CacheLocks::table).
#pragma once

#include <napi.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "binding/args.h"
#include "cache/failure.h"
#include "cache/format.h"
#include "cache/status.h"

namespace quillfen {

inline constexpr double kCacheStateHeaderSize = 96;
inline constexpr size_t kCacheStateHeaderBytes = 96;

// Bit 0 of CacheStateHeader::flags, for cacheWrite.
inline constexpr uint32_t kStateFlagNoWrite = 1;

// The layout shared with JavaScript, in the platform's (little-endian) byte order. The array may
// sit at any alignment, so fields are accessed through CacheState, never through this struct.
struct CacheStateHeader {
  uint8_t fingerprint[16];  // all zero: none
  uint32_t version;
  int32_t lockTimeoutMs;  // 0: one attempt, negative: no limit
  uint32_t status;
  int32_t lockFd;  // -1 when JavaScript holds no lock
  uint8_t statHash[16];
  uint8_t userData[32];
  uint32_t cancel;  // a non-zero lowest byte stops every operation on this state
  uint32_t fileCount;
  uint16_t failureErrno;  // errno of the system call that failed the last operation, or 0
  uint8_t failureCall;    // that call's number in kFailedCallNames
  uint8_t reserved;
  uint32_t flags;
};
static_assert(sizeof(CacheStateHeader) == kCacheStateHeaderBytes, "the state header is 96 bytes");
static_assert(offsetof(CacheStateHeader, cancel) == 80, "cancel word at byte 80");
static_assert(offsetof(CacheStateHeader, failureErrno) == 88, "failure at byte 88");
static_assert(offsetof(CacheStateHeader, flags) == 92, "flags at byte 92");

// A state array of at least 96 bytes, or none (isValid() false). Borrowed: valid during the
// call or completion that read it.
class CacheState {
 public:
  CacheState() = default;
  // `bytes` must hold at least 96 bytes; shorter views make an invalid state.
  explicit CacheState(ByteView bytes);

  bool isValid() const { return bytes_ != nullptr; }
  uint8_t* bytes() const { return bytes_; }
  size_t length() const { return length_; }

  // The cache path: the bytes from offset 96 up to a NUL within the array; null when the array
  // holds no NUL there, so that nothing reads past its end.
  const char* path() const;
  // The lowest byte of the cancel word.
  const uint8_t* cancelByte() const { return bytes_ + offsetof(CacheStateHeader, cancel); }

  const uint8_t* fingerprint() const { return bytes_ + offsetof(CacheStateHeader, fingerprint); }
  const uint8_t* userData() const { return bytes_ + offsetof(CacheStateHeader, userData); }
  uint32_t version() const { return field<uint32_t>(offsetof(CacheStateHeader, version)); }
  int32_t lockTimeoutMs() const {
    return field<int32_t>(offsetof(CacheStateHeader, lockTimeoutMs));
  }
  int32_t lockFd() const { return field<int32_t>(offsetof(CacheStateHeader, lockFd)); }
  uint32_t fileCount() const { return field<uint32_t>(offsetof(CacheStateHeader, fileCount)); }
  uint32_t flags() const { return field<uint32_t>(offsetof(CacheStateHeader, flags)); }
  StatHash statHash() const { return loadStatHash(bytes_ + offsetof(CacheStateHeader, statHash)); }

  // Event-loop thread only.
  void setVersion(uint32_t value) { setField(offsetof(CacheStateHeader, version), value); }
  void setStatus(uint32_t value) { setField(offsetof(CacheStateHeader, status), value); }
  void setLockFd(int32_t value) { setField(offsetof(CacheStateHeader, lockFd), value); }
  void setCancel(uint32_t value) { setField(offsetof(CacheStateHeader, cancel), value); }
  void setStatHash(const StatHash& hash) {
    storeStatHash(bytes_ + offsetof(CacheStateHeader, statHash), hash);
  }
  // Every completion records why its operation failed, or that no system call did.
  void setFailure(const FileError& failure) {
    setField(offsetof(CacheStateHeader, failureErrno), static_cast<uint16_t>(failure.number));
    setField(offsetof(CacheStateHeader, failureCall), failedCallNumber(failure));
  }

 private:
  template <typename T>
  T field(size_t offset) const {
    T value;
    std::memcpy(&value, bytes_ + offset, sizeof value);
    return value;
  }
  template <typename T>
  void setField(size_t offset, T value) {
    std::memcpy(bytes_ + offset, &value, sizeof value);
  }

  uint8_t* bytes_ = nullptr;
  size_t length_ = 0;
};

// Reads argument `index` as a state array: present, a typed array, and at least 96 bytes (element
// size times count). Anything else gives an invalid state; nothing is raised.
CacheState readCacheState(const Napi::CallbackInfo& info, size_t index = 0);

}  // namespace quillfen
