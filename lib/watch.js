'use strict';
// watch(): what changes below a directory, from the native inotify watcher (src/watch). Batches of
// { changes: [{ path, type }], rescan } come as 'change' events and from the async iterator; a
// batch with `rescan: true` says that anything may have changed (check everything), after which
// the watcher has repaired itself. The watches follow the walk's rules: the directories that
// listFiles with the same options enters.

const { EventEmitter } = require('node:events');
const { isUtf8 } = require('node:buffer');
const fs = require('node:fs');
const path = require('node:path');
const { constants } = require('node:os');
const native = require('./native');
const args = require('./internal/args');
const { readWalkCall, findWorkTree } = require('./list_files');
const { systemError } = require('./internal/errors');

const TYPES = [undefined, 'create', 'update', 'delete'];
const DEFAULT_DEBOUNCE_MS = 20;
const DEFAULT_MAX_DELAY_MS = 200;
const MAX_DELAY = 0x7fffffff;
const WALK_ARGUMENTS = 7;
const END_REASONS = [undefined, 'deleted', 'moved'];
const EMFILE = -constants.errno.EMFILE;
const ENOENT = -constants.errno.ENOENT;
const ENOTDIR = -constants.errno.ENOTDIR;
const WATCH_LIMIT = 'ERR_WATCH_LIMIT';
const NO_CHANGES = Object.freeze({ changes: Object.freeze([]), rescan: false });
// A token that only this module holds: watchers are made by watch().
const CREATE = Symbol('create');

function readDelay(name, value, fallback) {
  if (value === undefined) return fallback;
  if (typeof value !== 'number') throw args.invalidType(name, 'a number');
  if (!Number.isInteger(value) || value < 0 || value > MAX_DELAY) throw args.outOfRange(name, `an integer >= 0 and <= ${MAX_DELAY}`);
  return value;
}

function readSignal(signal) {
  if (signal === undefined) return undefined;
  if (!(signal instanceof AbortSignal)) throw args.invalidType('options.signal', 'an instance of AbortSignal');
  return signal;
}

function abortError(signal) {
  const error = new Error('The operation was aborted', signal ? { cause: signal.reason } : undefined);
  error.name = 'AbortError';
  error.code = 'ABORT_ERR';
  return error;
}

/** A path's bytes as listFiles gives names: a string where they are UTF-8, else a Buffer. */
function decodePath(bytes) {
  return isUtf8(bytes) ? bytes.toString() : Buffer.from(bytes);
}

// The NUL-terminated paths of `buffer`.
function decodePaths(buffer) {
  if (buffer.length === 0) return [];
  if (isUtf8(buffer)) return buffer.toString('utf8', 0, buffer.length - 1).split('\0');
  const paths = [];
  for (let start = 0; start < buffer.length; ) {
    const end = buffer.indexOf(0, start);
    paths.push(decodePath(buffer.subarray(start, end)));
    start = end + 1;
  }
  return paths;
}

// The ignore files whose change re-walks the whole tree: the repository's info/exclude, the
// caller's and the configured exclude files, and the .gitignore files above the root.
function ignoreSources([dir, , files, useIgnoreFiles], workTree) {
  const sources = [...files];
  if (useIgnoreFiles && workTree !== undefined) {
    sources.push(path.join(workTree.commonDir, 'info', 'exclude'));
    let above = workTree.top;
    for (const name of workTree.below === '' ? [] : workTree.below.split(path.sep)) {
      sources.push(path.join(above, '.gitignore'));
      above = path.join(above, name);
    }
  }
  return sources.filter((source) => path.dirname(source) !== dir || !source.endsWith('/.gitignore'));
}

function readSysctl(file) {
  try {
    return Number(fs.readFileSync(file, 'utf8').trim());
  } catch {
    return undefined;
  }
}

// The error of a watcher that could not place every watch: which limit, its value, and how far
// short this watcher fell.
function watchLimitError(message, root) {
  const instances = message.limitErrno === EMFILE;
  const sysctl = instances ? 'fs.inotify.max_user_instances' : 'fs.inotify.max_user_watches';
  const limit = readSysctl(`/proc/sys/${sysctl.replace(/\./g, '/')}`);
  const namespaceLimit = readSysctl(`/proc/sys/user/max_inotify_${instances ? 'instances' : 'watches'}`);
  const inNamespace = namespaceLimit !== undefined && limit !== undefined && namespaceLimit < limit;
  const where = inNamespace ? ` (user.max_inotify_${instances ? 'instances' : 'watches'} in this user namespace: ${namespaceLimit})` : '';
  const short = instances
    ? 'no inotify instance could be made'
    : `this watcher needs ${message.watchesNeeded} watches and holds ${message.watchCount}`;
  const error = new Error(
    `inotify limit reached watching '${root}': ${short}; ${sysctl} is ${limit ?? 'unknown'}${where}. ` +
      `Raise it (sysctl ${sysctl}=<more>); until then every batch flags a rescan and names the unwatched directories.`,
  );
  Object.assign(error, {
    code: WATCH_LIMIT,
    errno: message.limitErrno,
    syscall: instances ? 'inotify_init1' : 'inotify_add_watch',
    path: root,
    sysctl,
    limit: inNamespace ? namespaceLimit : limit,
    watchesNeeded: message.watchesNeeded,
    watchCount: message.watchCount,
  });
  return error;
}

function endError(message, root) {
  const reason = END_REASONS[message.end];
  const error = systemError({ errno: ENOENT, syscall: 'watch', path: root });
  error.message = `ENOENT: the watched directory was ${reason}, watch '${root}'`;
  error.reason = reason;
  return error;
}

// Whether a path (string or Buffer) sorts before another bytewise.
function compareBytes(a, b) {
  return Buffer.compare(typeof a === 'string' ? Buffer.from(a) : a, typeof b === 'string' ? Buffer.from(b) : b);
}

function pathKey(file) {
  return typeof file === 'string' ? file : `\0${file.toString('latin1')}`;
}

/**
 * What a watcher reported since a mark, for a consumer that checks now and then: every path, with
 * the types of its changes coalesced, and whether the watcher followed everything in between.
 */
class ChangeTracker {
  #watcher;
  #changes = new Map();
  #complete = true;

  constructor(token, watcher) {
    if (token !== CREATE) throw new TypeError('ChangeTracker: use watcher.changeTracker()');
    this.#watcher = watcher;
    this.#complete = watcher.degraded === null;
  }

  /**
   * Called by the watcher with each batch it delivers, and the paths that came and went unseen
   * since the last one (a directory's ending in "/": everything below it); the batch's changes
   * tell what those paths are now.
   */
  add(batch, degraded, passed) {
    if (batch.rescan || degraded) this.#complete = false;
    for (const file of passed) {
      const key = pathKey(file);
      const known = this.#changes.get(key);
      if (known === undefined) this.#changes.set(key, { path: file, existed: false, exists: false });
      else known.exists = false;
    }
    for (const { path: file, type } of batch.changes) {
      const key = pathKey(file);
      const known = this.#changes.get(key);
      if (known === undefined) this.#changes.set(key, { path: file, existed: type !== 'create', exists: type !== 'delete' });
      else known.exists = type !== 'delete';
    }
  }

  /** Called by the watcher when it ends: nothing after this is followed. */
  end() {
    this.#complete = false;
  }

  /**
   * Waits until every change made before the call has been delivered, then resolves to
   * { changes, vanished, complete } for everything since the last mark (its creation or the last
   * take()) and marks again: `changes` as batches give them, coalesced per path and sorted
   * bytewise; `vanished` the paths that were created and deleted again in between (sorted), which
   * only a consumer that looked at the tree after the mark may have seen (one ending in "/" stands
   * for every path below that directory, other than those in `changes`); `complete` true only if
   * no batch flagged a rescan, the watcher was never degraded and is still running, so that the
   * changes are all that changed.
   */
  async take() {
    await this.#watcher.flush();
    const changes = [];
    const vanished = [];
    for (const { path: file, existed, exists } of this.#changes.values()) {
      if (existed || exists) changes.push({ path: file, type: existed ? (exists ? 'update' : 'delete') : 'create' });
      else vanished.push(file);
    }
    changes.sort((a, b) => compareBytes(a.path, b.path));
    vanished.sort(compareBytes);
    const complete = this.#complete && this.#watcher.running && this.#watcher.degraded === null;
    this.#changes = new Map();
    this.#complete = this.#watcher.degraded === null;
    return { changes, vanished, complete };
  }

  /** Stops tracking. */
  close() {
    this.#watcher.releaseTracker(this);
  }
}

/** A running watch of a directory tree: an EventEmitter of 'change' (a batch), 'error' and 'close'. */
class Watcher extends EventEmitter {
  #handle;
  #running = true;
  #closing = false;
  #degraded = null;
  #flushes = [];
  // The trackers, held weakly: one whose consumer is gone (a FileHashCache dropped without a word)
  // must not keep every later change for ever.
  #trackers = new Set();
  #trackersGone = new FinalizationRegistry((ref) => this.#trackers.delete(ref));
  #iterators = new Set();
  #ready;
  #closed;
  #resolveClosed;

  constructor(token, handle, root, walkOptions, signal) {
    if (token !== CREATE) throw new TypeError('Watcher: use watch()');
    super();
    this.#handle = handle;
    /** The absolute directory watched. */
    this.root = root;
    /** The walk's options that place the watches, as listFiles takes them. */
    this.walkOptions = Object.freeze({ ...walkOptions });
    this.#closed = new Promise((resolve) => {
      this.#resolveClosed = resolve;
    });
    let readyResolve;
    let readyReject;
    this.#ready = new Promise((resolve, reject) => {
      readyResolve = resolve;
      readyReject = reject;
    });
    this.#ready.resolve = readyResolve;
    this.#ready.reject = readyReject;
    if (signal !== undefined) {
      const onAbort = () => {
        this.#ready.reject(abortError(signal));
        this.close();
      };
      // The signal may have been aborted while watch() was looking at the root.
      if (signal.aborted) onAbort();
      else {
        signal.addEventListener('abort', onAbort, { once: true });
        this.#closed.then(() => signal.removeEventListener('abort', onAbort));
      }
    }
    this.#pump();
  }

  /** Resolves once every watch of the first walk is placed. */
  ready() {
    return this.#ready;
  }

  /** The inotify watches this watcher holds. */
  get watchCount() {
    return this.#running ? native.watchCount(this.#handle) : 0;
  }

  /** The ERR_WATCH_LIMIT error while some directory has no watch, else null. */
  get degraded() {
    return this.#degraded;
  }

  /** Whether the watcher still follows the tree (not closed, not ended). */
  get running() {
    return this.#running && !this.#closing;
  }

  /** Resolves once every change made before the call has been delivered. */
  flush() {
    if (!this.#running) return Promise.resolve();
    const number = native.watchFlush(this.#handle);
    return new Promise((resolve) => this.#flushes.push({ number, resolve }));
  }

  /** Stops watching; resolves once the watcher's thread and inotify descriptor are gone. */
  close() {
    if (this.#running && !this.#closing) {
      this.#closing = true;
      native.watchClose(this.#handle);
    }
    return this.#closed;
  }

  /** A ChangeTracker marked now. */
  changeTracker() {
    const tracker = new ChangeTracker(CREATE, this);
    if (!this.#running) {
      tracker.end();
      return tracker;
    }
    const ref = new WeakRef(tracker);
    this.#trackers.add(ref);
    this.#trackersGone.register(tracker, ref, ref);
    return tracker;
  }

  /** Used by ChangeTracker.close(). */
  releaseTracker(tracker) {
    for (const ref of this.#trackers) {
      if (ref.deref() !== tracker) continue;
      this.#trackers.delete(ref);
      this.#trackersGone.unregister(ref);
    }
  }

  /** The batches from now on; leaving the loop closes the watcher, and its end error is thrown. */
  [Symbol.asyncIterator]() {
    const queue = [];
    // The next() calls not answered yet, answered in the order they came.
    const waiting = [];
    let failure = null;
    let done = !this.#running;
    // The answer to a next(): the batches queued, then the end's error once, then done; null while
    // the watcher runs with nothing queued.
    const answer = () => {
      if (queue.length > 0) return Promise.resolve({ value: queue.shift(), done: false });
      if (failure !== null) {
        const error = failure;
        failure = null;
        return Promise.reject(error);
      }
      if (done) return Promise.resolve({ value: undefined, done: true });
      return null;
    };
    const settle = () => {
      while (waiting.length > 0) {
        const next = answer();
        if (next === null) return;
        waiting.shift()(next);
      }
    };
    const sink = {
      push: (batch) => {
        queue.push(batch);
        settle();
      },
      end: (error) => {
        done = true;
        failure = error;
        settle();
      },
    };
    this.#iterators.add(sink);
    const finish = async () => {
      this.#iterators.delete(sink);
      done = true;
      failure = null;
      queue.length = 0;
      settle();
      await this.close();
      return { value: undefined, done: true };
    };
    return {
      next: () => (waiting.length === 0 && answer()) || new Promise((resolve) => waiting.push(resolve)),
      return: finish,
      throw: finish,
      [Symbol.asyncIterator]() {
        return this;
      },
    };
  }

  async #pump() {
    for (;;) {
      let message;
      try {
        message = await native.watchNext(this.#handle);
      } catch (error) {
        this.#finish(error);
        return;
      }
      this.#receive(message);
      if (message.closed || message.end !== 0) return;
    }
  }

  #receive(message) {
    const wasDegraded = this.#degraded !== null;
    this.#degraded = message.limitErrno !== 0 ? watchLimitError(message, this.root) : null;
    const batch = this.#batch(message);
    const passed = decodePaths(message.passed);
    if (message.ready) {
      if (message.end !== 0) {
        this.#ready.reject(endError(message, this.root));
        this.#finish(null);
        return;
      }
      this.#ready.resolve(this);
    } else {
      // What passed unseen is for the trackers alone: to a batch's reader it is no change.
      if (batch !== null || passed.length > 0) {
        for (const ref of this.#trackers) ref.deref()?.add(batch ?? NO_CHANGES, this.#degraded !== null, passed);
      }
      if (batch !== null) this.#dispatch(batch);
    }
    if (this.#degraded !== null && !wasDegraded && !message.ready) this.#emitError(this.#degraded);
    this.#settleFlushes(message.flushed);
    if (message.end !== 0) this.#finish(endError(message, this.root));
    else if (message.closed) this.#finish(null);
  }

  #batch(message) {
    const paths = decodePaths(message.paths);
    if (paths.length === 0 && !message.rescan) return null;
    const changes = paths.map((file, index) => ({ path: file, type: TYPES[message.types[index]] }));
    const batch = { changes, rescan: message.rescan };
    if (message.unwatched.length > 0) batch.unwatched = message.unwatched.map(decodePath);
    return batch;
  }

  // A listener that throws must not stop the watcher: its exception is raised on its own, as one
  // thrown from any event callback is.
  #dispatch(batch) {
    for (const sink of this.#iterators) sink.push(batch);
    try {
      this.emit('change', batch);
    } catch (error) {
      process.nextTick(() => {
        throw error;
      });
    }
  }

  #emitError(error) {
    if (this.listenerCount('error') === 0) return;
    try {
      this.emit('error', error);
    } catch (thrown) {
      process.nextTick(() => {
        throw thrown;
      });
    }
  }

  #settleFlushes(flushed) {
    const done = this.#flushes.filter(({ number }) => number <= flushed);
    this.#flushes = this.#flushes.filter(({ number }) => number > flushed);
    for (const { resolve } of done) resolve();
  }

  #finish(error) {
    if (!this.#running) return;
    this.#running = false;
    for (const ref of this.#trackers) ref.deref()?.end();
    this.#trackers.clear();
    this.#settleFlushes(Infinity);
    for (const sink of this.#iterators) sink.end(error);
    this.#iterators.clear();
    this.#ready.reject(error ?? abortError());
    // A watch() that already resolved has nothing left to reject.
    this.#ready.catch(() => {});
    if (error !== null) this.#emitError(error);
    this.#resolveClosed();
    this.emit('close');
  }
}

/**
 * Watches the directory `root` with the rules of listFiles (`gitignore`, `patterns`,
 * `excludeFiles`, `coreExcludes`, `maxDepth`); batches are delivered after `debounceMs` of quiet
 * (default 20) and never held back more than `maxDelayMs` (default 200). Resolves once every watch
 * is placed; `signal` closes the watcher. While it runs the watcher keeps the process alive, as
 * fs.watch() does, unless `persistent` is false.
 */
async function watch(root, options) {
  const { debounceMs, maxDelayMs, signal, persistent, ...walkOptions } = args.readOptions(options);
  const debounce = readDelay('debounceMs', debounceMs, DEFAULT_DEBOUNCE_MS);
  const maxDelay = readDelay('maxDelayMs', maxDelayMs, DEFAULT_MAX_DELAY_MS);
  const keepsAlive = args.readBoolean('persistent', persistent, true);
  const abortSignal = readSignal(signal);
  const { call, workTree } = readWalkCall(root, walkOptions, findWorkTree);
  const dir = call[0];
  if (abortSignal?.aborted) throw abortError(abortSignal);
  const info = await fs.promises.stat(dir);
  if (!info.isDirectory()) throw systemError({ errno: ENOTDIR, syscall: 'watch', path: dir });
  const walk = [...call, ...new Array(WALK_ARGUMENTS - call.length).fill(undefined)];
  const cookieDirectory = workTree?.gitDir ?? dir;
  const handle = native.watchStart(...walk, cookieDirectory, ignoreSources(call, workTree), debounce, Math.max(maxDelay, debounce), keepsAlive);
  const watcher = new Watcher(CREATE, handle, dir, walkOptions, abortSignal);
  return watcher.ready();
}

module.exports = { watch, Watcher, ChangeTracker, decodePath };
