'use strict';
// The state array that FileHashCache shares with the native cache: a header of fields at the
// offsets cacheAbiLayout() reports (the caller's fingerprint, version, lock timeout, file count and
// user data going in; the status, the lock's descriptor, the cache file's stat hash and the failed
// system call coming back; the cancel word), then the cache file's path and a NUL byte.

const native = require('../native');

const LAYOUT = native.cacheAbiLayout();
const AT = LAYOUT.state;
const NO_LOCK = -1;
const STAT_HASH_BYTES = AT.userData - AT.statHash;

class CacheState {
  /** A state for the cache file at the absolute path `file`, holding no lock. */
  constructor(file) {
    this.bytes = Buffer.alloc(AT.path + Buffer.byteLength(file) + 1);
    this.bytes.write(file, AT.path);
    this.bytes.writeInt32LE(NO_LOCK, AT.lockFd);
  }

  get holdsLock() {
    return this.bytes.readInt32LE(AT.lockFd) !== NO_LOCK;
  }

  get status() {
    return this.bytes.readUInt32LE(AT.status);
  }

  get cancelled() {
    return this.bytes[AT.cancel] !== 0;
  }

  /** A copy of the stat hash of the cache file as the last native operation read or wrote it. */
  statHash() {
    return Buffer.from(this.bytes.subarray(AT.statHash, AT.statHash + STAT_HASH_BYTES));
  }

  clearCancel() {
    this.bytes.writeUInt32LE(0, AT.cancel);
  }

  /** The system call that failed the last native operation, as { errno, syscall }, or null. */
  failure() {
    const errnum = this.bytes.readUInt16LE(AT.failureErrno);
    if (errnum === 0) return null;
    return { errno: -errnum, syscall: LAYOUT.failedCalls[this.bytes[AT.failureCall]] || 'open' };
  }

  // The inputs of a native call. The native open stores the version it found, so the caller's is
  // written again before each call.
  prepare({ fingerprint, version, lockTimeoutMs, fileCount, userData }) {
    const { bytes } = this;
    bytes.set(fingerprint, AT.fingerprint);
    bytes.writeUInt32LE(version, AT.version);
    bytes.writeInt32LE(lockTimeoutMs, AT.lockTimeoutMs);
    bytes.writeUInt32LE(fileCount, AT.fileCount);
    bytes.writeUInt32LE(0, AT.flags);
    if (userData !== undefined) bytes.set(userData, AT.userData);
  }
}

// The status codes by name, as the native cache numbers them.
const Status = Object.freeze(Object.fromEntries(LAYOUT.statuses.map((name, code) => [name, code])));

module.exports = { CacheState, Status, STATUS_NAMES: LAYOUT.statuses };
