'use strict';
// Shared fixtures for the JavaScript tests: the loaded module, temporary directories and the
// independent reference tools (xxhsum).

const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const native = require('../lib/native');

const EMPTY_DIGEST = '99aa06d3014798d86001c324468d497f';

// A fresh temporary directory, removed when the process exits.
function makeTempDir(prefix = 'quillfen-test-') {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  process.on('exit', () => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// XXH3-128 of each file as printed by the real `xxhsum -H2`, in hexadecimal.
function xxhsum128(...files) {
  // xxhsum draws its progress on stderr.
  const out = execFileSync('xxhsum', ['-H2', ...files], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] });
  return out
    .trim()
    .split('\n')
    .map((line) => line.split(/\s+/)[0]);
}

// XXH3-128 of `bytes` through `xxhsum -H2` of a temporary file.
function referenceDigest(bytes, dir = makeTempDir()) {
  const file = path.join(dir, `ref-${process.hrtime.bigint()}`);
  fs.writeFileSync(file, bytes);
  const [hex] = xxhsum128(file);
  fs.rmSync(file);
  return hex;
}

// A xorshift32 generator: each call returns the next 32-bit state, the same on every run.
function xorshift32(seed = 1) {
  let x = seed >>> 0 || 1;
  return () => {
    x ^= x << 13;
    x >>>= 0;
    x ^= x >>> 17;
    x ^= x << 5;
    x >>>= 0;
    return x;
  };
}

// Deterministic pseudo-random bytes, so that fixtures are the same on every run.
function seededBytes(length, seed = 1) {
  const out = Buffer.alloc(length);
  const next = xorshift32(seed);
  for (let i = 0; i < length; i++) out[i] = next() & 0xff;
  return out;
}

// Paths, each followed by a NUL byte, as the file-list functions take them.
function encodePaths(paths) {
  return Buffer.concat(paths.map((p) => Buffer.concat([Buffer.from(p), Buffer.from([0])])));
}

module.exports = { native, EMPTY_DIGEST, makeTempDir, xxhsum128, referenceDigest, xorshift32, seededBytes, encodePaths };

// Real JavaScript source: the .js files of the npm installation, in a fixed order, concatenated
// (repeated when npm holds less) and cut to `length` bytes.
function npmJavaScript(length, root = '/usr/lib/node_modules/npm') {
  const files = [];
  const walk = (dir) => {
    const entries = fs.readdirSync(dir, { withFileTypes: true });
    entries.sort((a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0));
    for (const entry of entries) {
      const full = path.join(dir, entry.name);
      if (entry.isDirectory()) walk(full);
      else if (entry.isFile() && entry.name.endsWith('.js')) files.push(full);
    }
  };
  walk(root);
  const parts = [];
  let total = 0;
  while (total < length) {
    for (const file of files) {
      const bytes = fs.readFileSync(file);
      parts.push(bytes);
      total += bytes.length;
      if (total >= length) break;
    }
  }
  return Buffer.concat(parts).subarray(0, length);
}

module.exports.npmJavaScript = npmJavaScript;

// lz4js's decoder of raw blocks, the independent reference for our blocks: `size` bytes, or an
// assertion failure when the block decodes to another length.
function lz4jsDecompress(block, size) {
  const assert = require('node:assert/strict');
  const out = Buffer.alloc(size);
  assert.equal(require('lz4js').decompressBlock(block, out, 0, block.length, 0), size, 'lz4js decoded length');
  return out;
}
module.exports.lz4jsDecompress = lz4jsDecompress;

// Byte offsets of the cache state header fields, and a state array for `cachePath`.
const STATE = {
  fingerprint: 0, version: 16, lockTimeoutMs: 20, status: 24, lockFd: 28, statHash: 32,
  userData: 48, cancel: 80, fileCount: 84, failureErrno: 88, failureCall: 90, flags: 92, path: 96,
};

function makeCacheState(cachePath, { lockTimeoutMs = -1 } = {}) {
  const state = Buffer.alloc(STATE.path + Buffer.byteLength(cachePath) + 1);
  state.writeInt32LE(-1, STATE.lockFd);
  state.writeInt32LE(lockTimeoutMs, STATE.lockTimeoutMs);
  state.write(cachePath, STATE.path);
  return state;
}

// Holds a lock on `file` in another process through util-linux `flock` (mode '-x' or '-s') until
// release() is called. Resolves once the lock is held.
async function holdFlock(file, mode = '-x') {
  const { spawn } = require('node:child_process');
  const child = spawn('flock', [mode, file, 'sh', '-c', 'echo locked; exec cat'], {
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const exited = new Promise((resolve) => child.on('exit', resolve));
  await new Promise((resolve, reject) => {
    child.stdout.once('data', resolve);
    child.once('error', reject);
    exited.then(() => reject(new Error('flock exited before taking the lock')));
  });
  return {
    release() {
      child.stdin.end();
      return exited;
    },
  };
}

// Whether util-linux `flock` gets the exclusive lock of `file` at once.
function flockFree(file) {
  const { spawnSync } = require('node:child_process');
  return spawnSync('flock', ['-n', '-x', file, 'true']).status === 0;
}

Object.assign(module.exports, { STATE, makeCacheState, holdFlock, flockFree });

const FIXTURES = path.join(__dirname, 'fixtures');
const ASAN_NATIVE = path.join(__dirname, '..', 'build-asan', 'quillfen.node');
// Resizable ArrayBuffers came with Node 20; on older versions no caller can shrink a buffer.
const RESIZABLE_BUFFERS = typeof ArrayBuffer.prototype.resize === 'function';

// Runs `node` with `args` in a fresh process: pool behaviour needs a pool of its own. Other
// options (uid, gid, input, cwd) go to spawnSync.
function runNode(args, { env = {}, timeout = 120000, ...options } = {}) {
  const { spawnSync } = require('node:child_process');
  return spawnSync(process.execPath, args, { encoding: 'utf8', timeout, env: { ...process.env, ...env }, ...options });
}

// The environment that runs a child against the ASan/UBSan build with leak detection on. Leaks
// of unsettled Promises' deferreds are Node-API's own (see test/fixtures/lsan.supp).
function asanEnv() {
  const { execFileSync } = require('node:child_process');
  const libasan = execFileSync('gcc', ['-print-file-name=libasan.so'], { encoding: 'utf8' }).trim();
  return {
    LD_PRELOAD: libasan,
    ASAN_OPTIONS: 'detect_leaks=1',
    LSAN_OPTIONS: `suppressions=${path.join(FIXTURES, 'lsan.supp')}:print_suppressions=0`,
    QUILLFEN_NATIVE: ASAN_NATIVE,
  };
}

// `count` files named f0, f1, ... in `dir`, of `sizeOf(i)` seeded bytes each; returns the paths.
function makeFiles(dir, count, sizeOf) {
  const files = [];
  for (let i = 0; i < count; i++) {
    const file = path.join(dir, `f${i}`);
    fs.writeFileSync(file, seededBytes(sizeOf(i), i + 1));
    files.push(file);
  }
  return files;
}

// spawnSync options that run a child as a user whom files of mode 000 are closed to: nobody when
// the tests run as root (who reads everything), else the user itself.
const NOBODY = 65534;
const asOtherUser = process.getuid() === 0 ? { uid: NOBODY, gid: NOBODY } : {};

module.exports.asOtherUser = asOtherUser;
module.exports.FIXTURES = FIXTURES;
module.exports.ASAN_NATIVE = ASAN_NATIVE;
module.exports.RESIZABLE_BUFFERS = RESIZABLE_BUFFERS;
module.exports.runNode = runNode;
module.exports.asanEnv = asanEnv;
module.exports.makeFiles = makeFiles;

// Entry flags of a cache image (bits 61..63 of `inode`).
const ENTRY = {
  CHECK: 0x8000000000000000n,
  VERIFIED: 0x4000000000000000n,
  REHASH: 0xC000000000000000n,
  CHANGED: 0x2000000000000000n,
  INODE_MASK: 0x1FFFFFFFFFFFFFFFn,
};
const EMPTY_HASH = EMPTY_DIGEST;

function endOffsets(buf, at, count) {
  const ends = [];
  for (let i = 0; i < count; i++) ends.push(buf.readUInt32LE(at + 4 * i));
  return ends;
}

function sliceItems(buf, at, ends) {
  return ends.map((end, i) => Buffer.from(buf.subarray(at + (i ? ends[i - 1] : 0), at + end)));
}

// Reads a CacheImage (the Buffer cacheOpen returns): header fields, entries (with the content
// hash in xxhsum's hexadecimal form, high half first), paths and payload items.
function parseCacheImage(buf) {
  const header = {
    magic: buf.toString('latin1', 0, 3), flagsByte: buf[3],
    version: buf.readUInt32LE(4), entryCount: buf.readUInt32LE(8),
    compressedCount: buf.readUInt32LE(12), fingerprint: Buffer.from(buf.subarray(16, 32)),
    userData: Buffer.from(buf.subarray(32, 64)), pathBytes: buf.readUInt32LE(64),
    compressedBytes: buf.readUInt32LE(68), uncompressedCount: buf.readUInt32LE(72),
    uncompressedBytes: buf.readUInt32LE(76),
  };
  const n = header.entryCount;
  const uncompressedEnds = endOffsets(buf, 80, header.uncompressedCount);
  const uncompressed = sliceItems(buf, 80 + 4 * header.uncompressedCount, uncompressedEnds);
  const entriesAt = 80 + 4 * header.uncompressedCount + header.uncompressedBytes;
  const compressedEndsAt = entriesAt + 48 * n;
  const pathEndsAt = compressedEndsAt + 4 * header.compressedCount;
  const pathsAt = pathEndsAt + 4 * n;
  const compressedAt = pathsAt + header.pathBytes;
  const entries = [];
  for (let i = 0; i < n; i++) {
    const at = entriesAt + 48 * i;
    const inode = buf.readBigUInt64LE(at);
    const low = buf.readBigUInt64LE(at + 32);
    const high = buf.readBigUInt64LE(at + 40);
    entries.push({
      inode: inode & ENTRY.INODE_MASK, flags: inode & ~ENTRY.INODE_MASK & 0xFFFFFFFFFFFFFFFFn,
      mtimeNs: buf.readBigUInt64LE(at + 8), ctimeNs: buf.readBigUInt64LE(at + 16),
      size: buf.readBigUInt64LE(at + 24),
      hash: high.toString(16).padStart(16, '0') + low.toString(16).padStart(16, '0'),
    });
  }
  const paths = sliceItems(buf, pathsAt, endOffsets(buf, pathEndsAt, n)).map((p) => p.toString());
  const compressed = sliceItems(buf, compressedAt, endOffsets(buf, compressedEndsAt,
    header.compressedCount));
  return { header, entries, paths, compressed, uncompressed, length: compressedAt +
    header.compressedBytes };
}

// A generated tree of `count` files below `root` (names sorted bytewise, sizes 1 to 4 KiB, seeded
// content), returned as its sorted relative paths.
function makeFileTree(root, count, { seed = 7, dirs = 16 } = {}) {
  const names = [];
  for (let i = 0; i < count; i++) {
    names.push(`d${String(i % dirs).padStart(2, '0')}/f${String(i).padStart(6, '0')}.txt`);
  }
  names.sort();
  for (let d = 0; d < dirs; d++) fs.mkdirSync(path.join(root, `d${String(d).padStart(2, '0')}`), {
    recursive: true,
  });
  names.forEach((name, i) => {
    fs.writeFileSync(path.join(root, name), seededBytes(1024 + ((i * 37) % 3072), seed + i));
  });
  settleTimestamps();
  return names;
}

// Every file below `dir` (links and other non-directories included, never followed), as sorted
// absolute paths: the truth of a tree read back from the disk.
function filesBelow(dir) {
  const found = [];
  const walk = (at) => {
    for (const entry of fs.readdirSync(at, { withFileTypes: true })) {
      const full = path.join(at, entry.name);
      if (entry.isDirectory()) walk(full);
      else found.push(full);
    }
  };
  walk(dir);
  return found.sort();
}
module.exports.filesBelow = filesBelow;

// Waits past one tick of the clock the kernel stamps files with (4 ms at 250 Hz, 10 ms at 100 Hz),
// so that the stat data of the files written before counts as proof of their content: the cache
// reads a file again when it changed within the tick of the check ("racily clean").
function settleTimestamps() {
  Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, 25);
}

// The stat fields of a file as a cache entry stores them.
function statFields(file) {
  const info = fs.statSync(file, { bigint: true });
  return {
    inode: info.ino & ENTRY.INODE_MASK, size: info.size, mtimeNs: info.mtimeNs,
    ctimeNs: info.ctimeNs,
  };
}

Object.assign(module.exports, {
  ENTRY, EMPTY_HASH, parseCacheImage, makeFileTree, statFields, settleTimestamps,
});

// Runs `operation` with the calls of the named native exports counted, and resolves to the
// counts by name (the package's classes call the exports through the same table).
async function countNativeCalls(names, operation) {
  const counts = Object.fromEntries(names.map((name) => [name, 0]));
  const originals = names.map((name) => [name, native[name]]);
  for (const [name, original] of originals) {
    native[name] = (...values) => {
      counts[name]++;
      return original(...values);
    };
  }
  try {
    await operation();
  } finally {
    for (const [name, original] of originals) native[name] = original;
  }
  return counts;
}

module.exports.countNativeCalls = countNativeCalls;

// Runs node with `args` (a script and its arguments, or -e and a program) and the fixture that
// reports the modules the process loaded: { run, modules }, with the package's files relative to
// it and Node's own modules as node:name.
function loadedModules(args, options = {}) {
  const { spawnSync } = require('node:child_process');
  const report = path.join(makeTempDir('quillfen-loaded-modules-'), 'loaded');
  const run = spawnSync(process.execPath, ['-r', path.join(FIXTURES, 'loaded_modules.js'), ...args], {
    ...options,
    env: { ...process.env, QUILLFEN_LOADED_MODULES: report },
    encoding: 'utf8',
    timeout: 60000,
  });
  const modules = run.status === 0 ? fs.readFileSync(report, 'utf8').split('\n') : [];
  return { run, modules };
}

module.exports.loadedModules = loadedModules;

// Queues more inotify events than the kernel's queue holds (fs.inotify.max_queued_events) on a
// watcher of the directory that holds the existing files `first` and `second`, by writing to them
// in turn: the kernel merges an event only into an equal one queued last, so each write is an
// event of its own, and the burst costs no file of its own.
function overflowInotifyQueue(first, second) {
  const queued = Number(fs.readFileSync('/proc/sys/fs/inotify/max_queued_events', 'utf8'));
  const fds = [fs.openSync(first, 'r+'), fs.openSync(second, 'r+')];
  try {
    for (let i = 0; i < queued + 1000; i++) fs.writeSync(fds[i % 2], 'x', 0);
  } finally {
    for (const fd of fds) fs.closeSync(fd);
  }
}
module.exports.overflowInotifyQueue = overflowInotifyQueue;
