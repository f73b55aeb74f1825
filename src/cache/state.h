// The cache state array shared with JavaScript, the lock handover between tasks, JavaScript and
// the lock table, and the frame every asynchronous cache task is built on.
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
#include <string>

#include "binding/args.h"
#include "cache/failure.h"
#include "cache/format.h"
#include "cache/lock.h"
#include "work/task.h"

namespace quillfen {

inline constexpr double kCacheStateHeaderSize = 96;
inline constexpr size_t kCacheStateHeaderBytes = 96;

// Values of CacheStateHeader::status.
enum CacheStatus : uint32_t {
  kStatusUnchanged = 0,
  kStatusChanged = 1,
  kStatusFingerprintMismatch = 2,
  kStatusNoData = 3,
  kStatusStatRefreshed = 4,
  kStatusNotLocked = 5,
  kStatusVersionMismatch = 6,
};

// Bit 0 of CacheStateHeader::flags, for cacheWrite.
inline constexpr uint32_t kStateFlagNoWrite = 1;
// Bit 1, for cacheOpen with a file list: the image comes back ready for a refresh that names every
// change. A stored list that differs comes back as stored (to be compared with the caller's), data
// that does not count as the caller's list with empty entries, and an entry whose content the
// check found changed is flagged ENTRY_CHANGED (a check cut short leaves the rest to the refresh).
inline constexpr uint32_t kStateFlagReportChanges = 2;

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
  uint8_t failureCall;    // that call, a FailedCall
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
  void setFailure(const CallFailure& failure) {
    setField(offsetof(CacheStateHeader, failureErrno), static_cast<uint16_t>(failure.errnum));
    setField(offsetof(CacheStateHeader, failureCall), static_cast<uint8_t>(failure.call));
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

// A Promise already fulfilled with `value`, for calls that end before any task exists.
Napi::Value fulfilledPromise(napi_env env, napi_value value);

// Lock handover. A LockEntry owns its descriptor while it is not negative.
//
// Closes the target's descriptor (if any), then moves the source's descriptor and `held` flag
// into it and leaves the source at -1, not held.
void moveLock(LockEntry* target, LockEntry* source);
// Closes the descriptor (if any), which releases the lock, and leaves the entry at -1.
void releaseLock(LockEntry* lock);
// Hands the descriptor to a function that takes it over (storeImage, buildAndStore,
// writeCacheFile) and leaves the entry at -1. Returns -1 when the entry holds none.
int takeLockDescriptor(LockEntry* lock);
// Completion: files the held lock in the lock table under its descriptor, writes the number to
// `lockFd` and leaves `lock` at -1.
void registerLock(CacheLocks* locks, CacheState state, LockEntry* lock);
// Call time: takes the lock whose number is in `lockFd` out of the lock table into `lock` and
// sets `lockFd` to -1. A number the table does not hold gives no lock and is never closed.
void takeHeldLock(CacheLocks* locks, CacheState state, LockEntry* lock);

// The frame of every asynchronous cache task. Created on the event-loop thread with the state
// array already read. Workers never touch the array, which JavaScript may detach or shrink while
// they run: the task copies the cache path and reads the cancel byte at the call, and a cancel
// that comes later reaches it through its LockWaitNode, linked at the front of the environment's
// wait list (and unlinked when the task is destroyed), which cacheFireCancel marks. The
// task holds a strong reference to the array, through which its completion writes the results. A
// lock still held at destruction is closed.
struct CacheTask : PoolTask {
  // `function` names the export in a rejection.
  CacheTask(napi_env env, const char* function, napi_value stateValue, CacheState state);
  ~CacheTask() override;

  // Worker: true when the task was cancelled or the pool is stopping; long steps poll it and end
  // early.
  bool shouldStop() const;
  // Event loop: the state array as it is now, for the completion to write into. When it no
  // longer has the length it had at the call, the task's Promise is rejected with
  // "<function>: state buffer was detached or resized" and the state returned is invalid.
  CacheState liveState();
  // Event loop: rejects the task's Promise with `changed` (one of the rows "<what> was detached
  // or resized"), from `function`.
  void rejectChangedBuffer(const ErrorEntry& changed);

  const char* function;
  CacheLocks* locks;  // null when registration failed
  napi_ref stateRef = nullptr;
  size_t stateLength;
  std::string pathCopy;
  const char* path;  // the cache path, null when the state holds no terminated path
  LockWaitNode waitNode;
  LockEntry lock;       // the lock this task holds, -1 until it holds one
  CallFailure failure;  // the system call that failed the task, if one did
};

Napi::Value cacheOpenLockOnly(const Napi::CallbackInfo& info);
Napi::Value cacheClose(const Napi::CallbackInfo& info);

}  // namespace quillfen
