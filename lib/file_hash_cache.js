'use strict';
// FileHashCache: which of a project's files changed since the last run, from an on-disk cache of
// their stat data and content hashes that several processes may share. open() takes the cache
// file's lock and checks the files; write() stores their current state with the caller's payloads
// and releases the lock; close() releases it without writing.

const path = require('node:path');
const { constants } = require('node:os');
const native = require('./native');
const args = require('./internal/args');
const { hashString } = require('./hash');
const { CacheImage } = require('./internal/cache_image');
const { CacheState, Status, STATUS_NAMES } = require('./internal/cache_state');
const { FileList } = require('./internal/cache_file_list');
const { fileHashes } = require('./internal/file_hashes');
const { listFiles } = require('./list_files');
const { systemError } = require('./internal/errors');

// The state array reports a cache path that is not a regular file (refused before any byte of it
// is read or written) as EINVAL from open.
const REFUSED = { errno: -constants.errno.EINVAL, syscall: 'open' };
const MAX_PATH_BYTES = 4095;
const FINGERPRINT_BYTES = 16;
const USER_DATA_BYTES = 32;
const NO_DATA = new Set([Status.FingerprintMismatch, Status.NoData, Status.VersionMismatch]);
const NUL = Buffer.from([0]);

function fail(message) {
  return new Error(`FileHashCache: ${message}`);
}

function abortError(signal) {
  const error = new Error('The operation was aborted', signal ? { cause: signal.reason } : undefined);
  error.name = 'AbortError';
  error.code = 'ABORT_ERR';
  return error;
}

function readSignal(signal) {
  if (signal === undefined) return undefined;
  if (!(signal instanceof AbortSignal)) throw args.invalidType('options.signal', 'an instance of AbortSignal');
  return signal;
}

function readUint32(name, value, fallback) {
  if (value === undefined) return fallback;
  if (!Number.isInteger(value) || value < 0 || value > 0xffffffff) {
    throw args.outOfRange(name, 'an integer >= 0 and <= 4294967295');
  }
  return value;
}

// Negative and Infinity wait without limit (-1), as the native lock wait takes it.
function readTimeout(name, value, fallback) {
  if (value === undefined) return fallback;
  if (typeof value !== 'number' || Number.isNaN(value)) throw args.invalidType(name, 'a number');
  if (value < 0 || value === Infinity) return -1;
  if (!Number.isInteger(value) || value > 0x7fffffff) {
    throw args.outOfRange(name, 'an integer <= 2147483647, a negative number or Infinity');
  }
  return value;
}

// Up to `size` caller bytes, zero-padded.
function readFixedBytes(name, value, size) {
  const out = Buffer.alloc(size);
  if (value === undefined) return out;
  const bytes = args.readBytes(name, value);
  if (bytes.length > size) throw args.outOfRange(`${name}.byteLength`, `<= ${size}`);
  out.set(bytes);
  return out;
}

function nulTerminated(text) {
  return Buffer.from(`${text}\0`);
}

function readPayload(name, items) {
  if (items === undefined || items === null) return [];
  if (!Array.isArray(items)) throw args.invalidType(name, 'an array of Buffers or TypedArrays');
  return items.map((item, index) => args.readBytes(`${name}[${index}]`, item));
}

// Whether `files` holds the same strings as `last`, in the same order.
function sameStrings(files, last) {
  if (last === null || !Array.isArray(files) || files.length !== last.length) return false;
  for (let index = 0; index < files.length; index++) {
    if (files[index] !== last[index]) return false;
  }
  return true;
}

// The userData of the cache file, when its data counts.
function storedUserData({ image, trusted }) {
  return trusted ? image.userData() : Buffer.alloc(USER_DATA_BYTES);
}

// The paths of an encoded path list as strings.
function decodedPaths(encoded) {
  return encoded.length === 0 ? [] : encoded.toString('utf8', 0, encoded.length - 1).split('\0');
}

// The paths a watcher reported changed, and those that came and went (both sorted), as one sorted
// list for the check: a check made after the mark may have stored one that has vanished since.
function changedList(changes, vanished) {
  const bytes = changes.map(({ path: file }) => Buffer.from(file));
  if (vanished.length > 0) bytes.push(...vanished.map((file) => Buffer.from(file)));
  if (vanished.length > 0 && changes.length > 0) bytes.sort(Buffer.compare);
  return FileList.fromEncoded(Buffer.concat(bytes.flatMap((file) => [file, NUL])), bytes.length);
}

// A walk made after the tracker's mark may already hold some of the changes reported since: each
// path then takes the state the changes end in (there, or not), whatever the walk saw of it.
function settledChanges(changes, vanished) {
  const settled = changes.map(({ path: file, type }) => ({ path: file, type: type === 'delete' ? 'delete' : 'create' }));
  for (const file of vanished) settled.push({ path: file, type: 'delete' });
  return settled;
}

class FileHashCache {
  #cachePath;
  // As the caller named it, for error messages.
  #givenPath;
  #state;
  #version;
  #fingerprint;
  #lockTimeoutMs;
  #userData;
  #pending = false;
  // What the held lock was opened for: the file list, the root and the image to write from.
  #opened = null;
  // The list of the last open() and a copy of the array it was made from: opening the same files
  // again (a watch loop, a rerun) skips checking, sorting and encoding them.
  #lastFiles = null;
  #lastList = null;
  // The image of the cache file as this object last read or wrote it, with the file's stat hash
  // then: the next open takes it in place of reading the file while the file keeps that hash.
  #kept = null;
  // For open() and openTree() with a watcher: { watcher, tracker, checked, listing, list, walked }
  // (`walked`: the listing is a walk's, made after the tracker's mark).
  #watched = null;

  /**
   * A cache kept in the file `cachePath`. `version` (uint32) and `fingerprint` (up to 16 bytes, or
   * a string) must match for stored data to count; `lockTimeoutMs` bounds the wait for another
   * holder's lock (default: no limit; 0: one attempt); `userData` (up to 32 bytes) is stored in
   * the file's header.
   */
  constructor(cachePath, options) {
    const given = args.readPath('cachePath', cachePath);
    const file = path.resolve(given);
    if (Buffer.byteLength(file) > MAX_PATH_BYTES) throw args.outOfRange('cachePath', `at most ${MAX_PATH_BYTES} bytes long`);
    const { version, fingerprint, lockTimeoutMs, userData } = args.readOptions(options);
    this.#cachePath = file;
    this.#givenPath = given;
    this.#version = readUint32('version', version, 0);
    // A string fingerprint stands for its XXH3-128 digest.
    const fingerprintBytes = typeof fingerprint === 'string' ? hashString(fingerprint, 'buffer') : fingerprint;
    this.#fingerprint = readFixedBytes('fingerprint', fingerprintBytes, FINGERPRINT_BYTES);
    this.#lockTimeoutMs = readTimeout('lockTimeoutMs', lockTimeoutMs, -1);
    this.#userData = userData === undefined ? null : readFixedBytes('userData', userData, USER_DATA_BYTES);
    this.#state = new CacheState(file);
  }

  /** The absolute path of the cache file. */
  get cachePath() {
    return this.#cachePath;
  }

  /** True while this object holds the cache file's lock (between open() and write() or close()). */
  get holdsLock() {
    return this.#state.holdsLock;
  }

  /**
   * Locks the cache file and checks `files` (paths relative to `root`) against it. Resolves to
   * { status, statusCode, changed, added, removed, hashes, compressed, uncompressed, userData }.
   * `changedPaths`, when given, names the only files that may have changed; `signal` aborts.
   * Rejects with the system's error when the cache file cannot be opened or created.
   */
  async open(files, root = '.', options) {
    const { watcher, ...rest } = args.readOptions(options);
    if (watcher === undefined) return this.#openList(this.#fileList(files), root, options);
    if (rest.changedPaths !== undefined) throw args.invalidValue('open: changedPaths and watcher exclude each other');
    const { record, changes, vanished, trusted } = await this.#watcherChanges(watcher, root);
    const changed = trusted ? changedList(changes, vanished) : undefined;
    const result = await this.#openList(this.#fileList(files), watcher.root, { ...rest, changedPaths: changed });
    // The listing an openTree() would start from has missed these changes.
    Object.assign(record, { checked: result.status !== 'NotLocked', listing: null, list: null });
    return result;
  }
  /**
   * Lists the files below `root` as listFiles() does (with its options `gitignore`, `patterns`,
   * `excludeFiles`, `coreExcludes` and `maxDepth`) and checks them as open() does, taking the
   * walk's list as it comes. The result also holds the `listing` (its `files` and `errors`).
   */
  async openTree(root = '.', options) {
    const { changedPaths, signal, watcher, ...walkOptions } = args.readOptions(options);
    if (readSignal(signal)?.aborted) throw abortError(signal);
    if (this.holdsLock) throw fail('openTree() while the lock of an earlier open() is held; call write() or close() first');
    if (watcher !== undefined) return this.#openWatchedTree(root, watcher, walkOptions, signal);
    const listing = await listFiles(root, walkOptions);
    const list = FileList.fromEncoded(listing.encoded, listing.count);
    const result = await this.#openList(list, listing.root, { changedPaths, signal });
    result.listing = listing;
    return result;
  }

  // openTree() with a watcher: the listing of the last such call brought up to date with what the
  // watcher reported since, and only those paths checked, as long as the watcher followed
  // everything in between and nobody else rewrote the cache file; else everything, as without it.
  async #openWatchedTree(root, watcher, walkOptions, signal) {
    if (Object.keys(walkOptions).length > 0) {
      throw args.invalidValue(`openTree: with a watcher the walk's options are the watcher's (${Object.keys(walkOptions).join(', ')} given)`);
    }
    const { record, changes, vanished, trusted } = await this.#watcherChanges(watcher, root);
    const known = trusted ? record.listing : null;
    const listing =
      known === null ? await listFiles(watcher.root, watcher.walkOptions) : known.withChanges(record.walked ? settledChanges(changes, vanished) : changes);
    const list = listing === known ? record.list : FileList.fromEncoded(listing.encoded, listing.count);
    const changed = known === null ? undefined : changedList(changes, vanished);
    const result = await this.#openList(list, watcher.root, { changedPaths: changed, signal });
    Object.assign(record, { checked: result.status !== 'NotLocked', listing, list, walked: known === null });
    result.listing = listing;
    return result;
  }

  // What `watcher` (watching `root`) reported since this object's last open with it: `changes`
  // and `vanished`, and whether they are all that changed since that open (`trusted`: it
  // succeeded, the watcher followed everything since, and nobody else rewrote the cache file).
  // The `record` of this watcher counts no open as checked until the caller's succeeds.
  async #watcherChanges(watcher, root) {
    // The watcher's module loads only for a cache given one: most never are.
    const { Watcher } = require('./watch');
    if (!(watcher instanceof Watcher)) throw args.invalidType('options.watcher', 'a Watcher');
    if (path.resolve(args.readPath('root', root)) !== watcher.root) {
      throw args.invalidValue(`FileHashCache: the watcher watches ${watcher.root}, not ${path.resolve(root)}`);
    }
    if (this.#watched?.watcher !== watcher) {
      this.#watched?.tracker.close();
      this.#watched = { watcher, tracker: watcher.changeTracker(), checked: false, listing: null, list: null, walked: false };
    }
    const record = this.#watched;
    const wasChecked = record.checked;
    record.checked = false;
    const { changes, vanished, complete } = await record.tracker.take();
    return { record, changes, vanished, trusted: wasChecked && complete && !this.changedOnDisk() };
  }

  #fileList(files) {
    if (sameStrings(files, this.#lastFiles)) return this.#lastList;
    const list = FileList.from('files', files);
    if (Array.isArray(files)) {
      this.#lastFiles = files.slice();
      this.#lastList = list;
    }
    return list;
  }

  async #openList(list, root, options) {
    const rootPath = path.resolve(args.readPath('root', root));
    const { changedPaths, signal } = args.readOptions(options);
    const changed = changedPaths === undefined ? undefined : FileList.from('changedPaths', changedPaths);
    const abortSignal = readSignal(signal);
    if (this.holdsLock) throw fail('open() while the lock of an earlier open() is held; call write() or close() first');
    return this.#exclusively(abortSignal, async () => {
      const opened = { list, rootPath, root: nulTerminated(rootPath), image: null, trusted: false };
      const result = await this.#open(opened, changed);
      if (this.holdsLock) this.#opened = opened;
      return result;
    });
  }

  /**
   * Stores the state of the files of the last open() with the payload lists (arrays of Buffers or
   * TypedArrays, replacing the stored ones) and releases the lock. Resolves to true when the file
   * was written, false when cancel() stopped it (the lock is released either way); rejects with
   * the system's error when writing failed (the old cache is then left as it was where the file
   * system refused the space) and with an AbortError when `signal` aborted it.
   */
  async write({ compressed, uncompressed, signal } = {}) {
    const compressedItems = readPayload('compressed', compressed);
    const uncompressedItems = readPayload('uncompressed', uncompressed);
    const abortSignal = readSignal(signal);
    if (this.#pending) throw fail('write() while another operation is pending');
    if (!this.holdsLock || this.#opened === null) throw fail('write() without the lock of a successful open()');
    // As after a cancel(), the lock is given up.
    if (abortSignal?.aborted) {
      this.close();
      throw abortError(abortSignal);
    }
    const { list, root, image } = this.#opened;
    return this.#exclusively(abortSignal, async () => {
      const state = this.#state.bytes;
      this.#prepare(list.count, this.#userData ?? storedUserData(this.#opened));
      // The native calls take the lock at once; only a payload they refuse leaves it held. No
      // files at all is written as a new cache, since an image holds no payloads without entries.
      const written =
        list.count === 0
          ? native.cacheWriteNew(state, list.encoded, root, compressedItems, uncompressedItems, true)
          : native.cacheStore(state, image.buffer, root, compressedItems, uncompressedItems, true);
      this.#opened = null;
      // A store resolves with the image of what it wrote, which the next open takes.
      const outcome = await written;
      if (outcome !== -1) {
        this.#kept = outcome instanceof Uint8Array ? { image: outcome, statHash: this.#state.statHash() } : null;
        return true;
      }
      this.#throwIfFailed();
      if (abortSignal?.aborted) throw abortError(abortSignal);
      return false;
    });
  }

  /** Releases the lock without writing; true when one was held. */
  close() {
    if (this.#pending) throw fail('close() while another operation is pending; cancel() it first');
    this.#opened = null;
    return native.cacheClose(this.#state.bytes);
  }

  /** True when some holder (this object included) has the cache file locked. */
  isLocked() {
    return native.cacheIsLocked(this.#cachePath);
  }

  /**
   * Resolves to true once nobody holds the lock, or false after `timeoutMs` (default: no limit) or
   * a cancel(); rejects with an AbortError when `signal` aborts the wait.
   */
  async waitUnlocked(timeoutMs, options) {
    const timeout = readTimeout('timeoutMs', timeoutMs, -1);
    const abortSignal = readSignal(args.readOptions(options).signal);
    if (this.holdsLock) throw fail('waitUnlocked() while this object holds the lock; call write() or close() first');
    return this.#exclusively(abortSignal, async () => {
      const unlocked = await native.cacheWaitUnlocked(this.#state.bytes, timeout);
      if (!unlocked && abortSignal?.aborted) throw abortError(abortSignal);
      return unlocked;
    });
  }

  /** Stops the pending open(), write() or waitUnlocked() as soon as it can. */
  cancel() {
    if (this.#pending) native.cacheFireCancel(this.#state.bytes);
  }

  /** True when the cache file is no longer the one this object last read or wrote. */
  changedOnDisk() {
    return native.cacheStatHash(this.#state.bytes);
  }

  // Runs one operation at a time on the state; a cancel() of an earlier one must not stop it. An
  // abort of `signal` cancels it as cancel() does.
  async #exclusively(signal, operation) {
    if (this.#pending) throw fail('another operation is pending');
    if (signal?.aborted) throw abortError(signal);
    this.#pending = true;
    this.#state.clearCancel();
    const onAbort = () => native.cacheFireCancel(this.#state.bytes);
    signal?.addEventListener('abort', onAbort, { once: true });
    try {
      return await operation();
    } finally {
      signal?.removeEventListener('abort', onAbort);
      this.#pending = false;
    }
  }

  // After a native call that failed: the system's error, when a system call caused it.
  #throwIfFailed() {
    const failure = this.#state.failure();
    if (failure === null) return;
    const refused = failure.errno === REFUSED.errno && failure.syscall === REFUSED.syscall;
    throw systemError({ ...failure, path: this.#givenPath, refused });
  }

  #prepare(fileCount, userData) {
    this.#state.prepare({
      fingerprint: this.#fingerprint,
      version: this.#version,
      lockTimeoutMs: this.#lockTimeoutMs,
      fileCount,
      userData,
    });
  }

  // After a cancel() the native steps stop early, so what they left is not an answer.
  #throwIfCancelled() {
    if (!this.#state.cancelled) return;
    native.cacheClose(this.#state.bytes);
    throw abortError();
  }

  // One native call locks the cache file, loads it, checks the listed files that may have changed
  // on the pool and names every change; a second one hashes, in the same lanes, the files it found
  // new or resized, when there are any. The image then holds the list with every entry current.
  async #open(opened, changed) {
    const { list, root } = opened;
    const state = this.#state.bytes;
    this.#prepare(list.count);
    const kept = this.#kept;
    const report = await native.cacheOpenChanges(
      state,
      list.encoded,
      root,
      changed?.encoded,
      changed?.count,
      kept?.image,
      kept?.statHash,
    );
    this.#throwIfCancelled();
    const status = this.#state.status;
    // An unchanged open leaves the image as the file holds it, but for the flags of the check.
    if (status === Status.Unchanged && list.count > 0) this.#kept = { image: report.image, statHash: this.#state.statHash() };
    if (status === Status.NotLocked) {
      this.#throwIfFailed();
      return this.#result(status, opened, { changed: [], added: [], removed: [] }, () => new Map());
    }
    opened.image = new CacheImage(report.image);
    opened.trusted = !NO_DATA.has(status);
    if (report.stale > 0) {
      await native.cacheRefresh(state, report.image, root);
      this.#throwIfCancelled();
    }
    const changes = {
      changed: decodedPaths(report.changed),
      // Every listed file, when nothing stored counts: the list's own strings.
      added: report.added.length === list.encoded.length ? list.files : decodedPaths(report.added),
      removed: decodedPaths(report.removed),
    };
    return this.#result(status, opened, changes, () => fileHashes(opened.image, list));
  }

  // `hashes()` makes the hashes' Map at their first use: most callers of an unchanged tree never
  // look at them, and the Map itself reads the image only for the hashes asked for.
  #result(statusCode, opened, changes, hashes) {
    const { image, trusted } = opened;
    let made = null;
    return {
      status: STATUS_NAMES[statusCode],
      statusCode,
      ...changes,
      get hashes() {
        made ??= hashes();
        return made;
      },
      compressed: trusted ? image.compressedItems() : [],
      uncompressed: trusted ? image.uncompressedItems() : [],
      userData: storedUserData(opened),
    };
  }
}

FileHashCache.Status = Status;

module.exports = { FileHashCache, Status };
