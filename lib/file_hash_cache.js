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
const { CacheImage, PatchedImage, openedImages } = require('./internal/cache_image');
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

// Paths (strings or Buffers) as one encoded path list, in the order given.
function encodedList(paths) {
  return Buffer.concat(paths.flatMap((file) => [Buffer.from(file), NUL]));
}

// A path's key among a watcher's changes: its bytes.
function changeKey(file) {
  return typeof file === 'string' ? file : `\0${file.toString('latin1')}`;
}

// Whether a path a watcher gave names a directory, standing for every path below it.
function isDirectoryPrefix(file) {
  return typeof file === 'string' ? file.endsWith('/') : file[file.length - 1] === 0x2f;
}

// What a watcher reported since an image was current, as the paths that exist now and those that
// are gone.
function sinceLists(since) {
  const existing = [];
  const gone = [];
  for (const { path: file, exists } of since.values()) (exists ? existing : gone).push(file);
  return { existing, gone };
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
  // { image, statHash, list, tree, watched, since }: `list` is the FileList of its paths, `tree`
  // whether that is the tree of the watcher's openTree(); `watched` the record of a watcher that
  // has followed the tree since the image was current (or null), and `since` what it reported
  // since then (path key -> { path, exists }; null once it missed something), which names every
  // file whose entry may be out of date, whatever happened in between (opens that were closed
  // without a write included).
  #kept = null;
  // For open() and openTree() with a watcher: { watcher, tracker, walked } (`walked`: the listing
  // of its last walk, whose errors later listings repeat).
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
    const { watcher, changedPaths, signal } = args.readOptions(options);
    if (watcher === undefined) return this.#openList(this.#fileList(files), root, options);
    if (changedPaths !== undefined) throw args.invalidValue('open: changedPaths and watcher exclude each other');
    const list = this.#fileList(files);
    return this.#withWatcher('open', watcher, root, signal, async (record) => {
      const kept = this.#keptFollowedBy(record);
      // The same list as the kept image's: a patch of it. Another list: everything but what the
      // kept image tells, as far as it still holds.
      if (kept !== null && kept.list === list) return (await this.#openPatch(kept, watcher.root, true)).result;
      // A hint names files only: a directory whose files came and went unseen leaves none.
      const reported = kept === null ? [] : [...kept.since.values()].map(({ path: file }) => file);
      const hint = kept === null || reported.some(isDirectoryPrefix) ? undefined : reported;
      const changed = hint === undefined ? undefined : FileList.fromEncoded(encodedList(hint), hint.length);
      return this.#openChecked(list, watcher.root, changed, { tree: false, watched: record }, true);
    });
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

  // openTree() with a watcher: while the watcher has followed the tree since the kept image was
  // current, the kept image's list with what the watcher reported since, of which only the
  // reported paths are checked; else a walk and everything checked, as without a watcher.
  async #openWatchedTree(root, watcher, walkOptions, signal) {
    if (Object.keys(walkOptions).length > 0) {
      throw args.invalidValue(`openTree: with a watcher the walk's options are the watcher's (${Object.keys(walkOptions).join(', ')} given)`);
    }
    return this.#withWatcher('openTree', watcher, root, signal, async (record) => {
      const kept = this.#keptFollowedBy(record);
      if (kept !== null && kept.tree) {
        const { result, list } = await this.#openPatch(kept, watcher.root, false);
        result.listing = record.walked.withPaths(list.count, () => list.encoded);
        return result;
      }
      const listing = await listFiles(watcher.root, watcher.walkOptions);
      record.walked = listing;
      const list = FileList.fromEncoded(listing.encoded, listing.count);
      const result = await this.#openChecked(list, watcher.root, undefined, { tree: true, watched: record });
      result.listing = listing;
      return result;
    });
  }

  // Runs `body(record)` as one operation, after taking what `watcher` (watching `root`) reported
  // since this object's last take from it: `record` is this watcher's { watcher, tracker, walked }.
  async #withWatcher(method, watcher, root, signal, body) {
    // The watcher's module loads only for a cache given one: most never are.
    const { Watcher } = require('./watch');
    if (!(watcher instanceof Watcher)) throw args.invalidType('options.watcher', 'a Watcher');
    if (path.resolve(args.readPath('root', root)) !== watcher.root) {
      throw args.invalidValue(`FileHashCache: the watcher watches ${watcher.root}, not ${path.resolve(root)}`);
    }
    const abortSignal = readSignal(signal);
    if (this.holdsLock) throw fail(`${method}() while the lock of an earlier open() is held; call write() or close() first`);
    return this.#exclusively(abortSignal, async () => {
      if (this.#watched?.watcher !== watcher) {
        this.#watched?.tracker.close();
        this.#watched = { watcher, tracker: watcher.changeTracker(), walked: null };
      }
      const record = this.#watched;
      const { changes, vanished, complete } = await record.tracker.take();
      const kept = this.#keptFollowedBy(record);
      if (kept !== null && !complete) kept.since = null;
      else if (kept !== null) {
        for (const { path: file, type } of changes) kept.since.set(changeKey(file), { path: file, exists: type !== 'delete' });
        // A walk made after the mark may have listed a file that came and went since (or one
        // below a directory that did).
        for (const file of vanished) kept.since.set(changeKey(file), { path: file, exists: false });
      }
      return body(record);
    });
  }

  // The kept image, while `record`'s watcher has followed everything since it was current.
  #keptFollowedBy(record) {
    const kept = this.#kept;
    return kept !== null && kept.watched === record && kept.since !== null ? kept : null;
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
    // The watcher's tracker, if there is one, reports every change made since its last take, which
    // came before this check.
    const made = { tree: false, watched: this.#watched };
    return this.#exclusively(abortSignal, () => this.#openChecked(list, rootPath, changed, made));
  }

  // An open of `list` below the absolute `rootPath` as one native check, with the hint `changed`
  // (which, with `hintNeedsKept`, holds only against the kept image). `made` ({ tree, watched })
  // is what the image it finds current stands for.
  async #openChecked(list, rootPath, changed, made, hintNeedsKept = false) {
    const opened = { list, rootPath, root: nulTerminated(rootPath), image: null, trusted: false, patch: null, made };
    const result = await this.#open(opened, changed, hintNeedsKept);
    if (this.holdsLock) this.#opened = opened;
    return result;
  }

  // The open against the kept image: only what may have changed since it was current is checked
  // (cacheOpenPatch), and the list is the kept image's (`fixed`) or the tree's, which the watcher's
  // reports keep up to date. Resolves to { result, list }.
  async #openPatch(kept, rootPath, fixed) {
    const root = nulTerminated(rootPath);
    const state = this.#state.bytes;
    const { existing, gone } = sinceLists(kept.since);
    this.#prepare(kept.list.count);
    const report = await native.cacheOpenPatch(state, root, kept.image, kept.statHash, encodedList(existing), encodedList(gone), fixed);
    this.#throwIfCancelled();
    const status = this.#state.status;
    const made = { tree: !fixed, watched: kept.watched };
    const opened = { list: kept.list, rootPath, root, image: null, trusted: false, patch: null, made };
    if (status === Status.NotLocked) {
      this.#throwIfFailed();
      return { result: this.#result(status, opened, { changed: [], added: [], removed: [] }, () => new Map()), list: kept.list };
    }
    const checked = report.patch ?? report.image;
    if (report.patch !== undefined) {
      opened.image = new PatchedImage(new CacheImage(kept.image), report.patch, report.removed);
      opened.patch = { base: kept.image, image: report.patch, removed: report.removed };
    } else {
      // The file was no longer the kept one: the whole list was opened.
      opened.image = new CacheImage(report.image);
    }
    if (!fixed) {
      const { image } = opened;
      const count = report.patch === undefined ? image.entryCount : report.count;
      const whole = () => (report.patch === undefined ? report.image : image.whole().buffer);
      const utf8 = kept.list.utf8 && existing.every((file) => typeof file === 'string');
      opened.list = FileList.lazy(count, utf8, () => native.cacheImagePaths(whole()));
    }
    opened.trusted = !NO_DATA.has(status);
    if (this.holdsLock) this.#opened = opened;
    if (report.stale > 0) {
      await native.cacheRefresh(state, checked, root);
      this.#throwIfCancelled();
    }
    const changes = { changed: decodedPaths(report.changed), added: decodedPaths(report.added), removed: decodedPaths(report.removed) };
    this.#keepIfCurrent(status, opened, report.patch === undefined ? report.image : null);
    const { list } = opened;
    return { result: this.#result(status, opened, changes, () => fileHashes(opened.image, list)), list };
  }

  // After an open with `status`: an unchanged check proves the image current as of it. `image` is
  // the image it returned, or null for a patch, whose base was current already.
  #keepIfCurrent(status, opened, image) {
    if (status !== Status.Unchanged) return;
    const { list, made } = opened;
    if (image === null) this.#kept.since = new Map();
    else if (list.count > 0) this.#kept = { image, statHash: this.#state.statHash(), list, ...made, since: new Map() };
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
    const { list, root, image, patch, made } = this.#opened;
    return this.#exclusively(abortSignal, async () => {
      const state = this.#state.bytes;
      this.#prepare(list.count, this.#userData ?? storedUserData(this.#opened));
      // The native calls take the lock at once; only a payload they refuse leaves it held. No
      // files at all is written as a new cache, since an image holds no payloads without entries.
      const payloads = [compressedItems, uncompressedItems];
      let written;
      if (list.count === 0) written = native.cacheWriteNew(state, list.encoded, root, ...payloads, true);
      else if (patch !== null) written = native.cacheStore(state, patch.base, root, ...payloads, true, patch.image, patch.removed);
      else written = native.cacheStore(state, image.buffer, root, ...payloads, true);
      this.#opened = null;
      // A store resolves with the image of what it wrote, which the next open takes, current as of
      // the open before it.
      const outcome = await written;
      if (outcome !== -1) {
        this.#kept = null;
        if (outcome instanceof Uint8Array) {
          // A list made from the patched image would hold on to that image.
          const keptList = list.materialized ? list : FileList.lazy(list.count, list.utf8, () => native.cacheImagePaths(outcome));
          this.#kept = { image: outcome, statHash: this.#state.statHash(), list: keptList, ...made, since: new Map() };
        }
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
  async #open(opened, changed, hintNeedsKept) {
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
      hintNeedsKept,
    );
    this.#throwIfCancelled();
    const status = this.#state.status;
    // An unchanged open leaves the image as the file holds it, but for the flags of the check.
    this.#keepIfCurrent(status, opened, report.image);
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
    const result = {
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
    if (image !== null) openedImages.set(result, image);
    return result;
  }
}

FileHashCache.Status = Status;

module.exports = { FileHashCache, Status };
