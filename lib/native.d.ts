// Type declarations of the quillfen native module (lib/native.js, also the `native` export of the
// package): the native exports (functions and three numbers), in the order of the export table, under its headings. Byte arguments take
// a Buffer or Uint8Array (the element count is used as the byte count); numbers are read as
// unsigned 32-bit integers unless said otherwise.
//
// Every error these functions raise carries a `code` (src/binding/error_table.h lists them all,
// with their class and text; the README's "The raw module" names them): Node's own where it fits
// ('ERR_INVALID_ARG_TYPE', 'ERR_OUT_OF_RANGE', 'ERR_BUFFER_OUT_OF_BOUNDS', 'ERR_BUFFER_TOO_LARGE',
// 'ERR_INVALID_STATE', 'ERR_MEMORY_ALLOCATION_FAILED'), else 'ERR_QUILLFEN_...'. A failed file
// operation's error also carries `errno` (negative) and `syscall`, and as `code` the errno's name
// ('ENOENT'), or 'ERR_QUILLFEN_NOT_REGULAR_FILE' for a FIFO, device or socket that was refused
// (errno EINVAL, syscall 'open'); a list's also `index` and `failed`. Tell errors apart by `code`.

/// <reference types="node" />

declare const streamStateBrand: unique symbol;

/** Opaque streaming XXH3-128 state from `streamAllocState`; freed when garbage-collected. */
export type StreamState = { readonly [streamStateBrand]: 'StreamState' };

/**
 * A cache's state array: at least 96 bytes (`cacheAbiStateHeaderSize`) of header shared with the
 * native side (fingerprint, version, lockTimeoutMs, status, lockFd, statHash, userData, cancel,
 * fileCount, failure, flags), followed by the cache file's path and a NUL byte. `status` (offset
 * 24) is 0 Unchanged, 1 Changed, 2 FingerprintMismatch, 3 NoData, 4 StatRefreshed, 5 NotLocked or
 * 6 VersionMismatch. Every completion of `cacheOpen`, `cacheOpenLockOnly`, `cacheWrite` and
 * `cacheWriteNew` writes the failure: at offset 88 the errno (uint16, 0 when no system call
 * failed) and at offset 90 the call (1 open, 2 fstat, 3 read, 4 write, 5 fallocate, 6 ftruncate,
 * 7 flock, 8 mkdir). A cache path that is a symbolic link gives ELOOP, one that is not a regular
 * file EINVAL from open.
 */
export type CacheState = Uint8Array;

/** File paths, each followed by one NUL byte, in one byte array. */
export type EncodedPathList = Uint8Array;

/** A path as UTF-8 bytes followed by one NUL byte. */
export type NulTerminatedPath = Uint8Array;

/** Vector extensions that the processor offers and the operating system enables. */
export interface CpuFeatures {
  /** AVX2 with AVX state saved by the OS. */
  avx2: boolean;
  /** AVX-512 Foundation with AVX-512 state saved by the OS. */
  avx512: boolean;
}

/** Result of `findProjectRoot`: absolute paths, or null where nothing was found. */
export interface ProjectRoot {
  /** Directory holding the nearest ".git" (directory or file). */
  gitRoot: string | null;
  /** Outermost enclosing directory whose ".git" is a directory, when it is not `gitRoot`. */
  gitSuperRoot: string | null;
  /** Path of the nearest "package.json". */
  nearestPackageJson: string | null;
  /** Path of the outermost "package.json" examined. */
  rootPackageJson: string | null;
  /** Path of the nearest "tsconfig.json". */
  nearestTsconfigJson: string | null;
  /** Path of the outermost "tsconfig.json" examined. */
  rootTsconfigJson: string | null;
  /** Path of the nearest node_modules directory. */
  nearestNodeModules: string | null;
  /** Path of the outermost node_modules directory examined. */
  rootNodeModules: string | null;
  /** Path of the newest lockfile (pnpm-lock.yaml, yarn.lock, package-lock.json) beside `rootPackageJson`. */
  rootLockfile: string | null;
}

/** Result of `findNearestProjectFiles`: absolute paths, or null where nothing was found. */
export interface NearestProjectFiles {
  /** Path of the nearest "package.json". */
  packageJson: string | null;
  /** Path of the nearest "tsconfig.json". */
  tsconfigJson: string | null;
  /** Path of the nearest node_modules directory. */
  nodeModules: string | null;
}

/** Result of `lz4ReadAndCompress`. */
export interface CompressedFile {
  /** The file's content as one LZ4 block. */
  data: Buffer;
  /** The file's size in bytes. */
  uncompressedSize: number;
}

// The CPU report, by which the loader chooses a variant.

/** Reports AVX2 and AVX-512F support as a new object on every call. */
export function getCpuFeatures(): CpuFeatures;

// The worker pool.

/** Asks idle worker threads of this environment to retire. */
export function poolTrim(): undefined;

// Digests of memory, strings, files and file lists.

/** Writes the 16-byte XXH3-128 digest (big-endian canonical form) of `input` at `outOffset`; returns `output`. */
export function digestBufferTo<T extends Uint8Array>(input: Uint8Array, output: T, outOffset?: number): T;

/** Writes the digest of `length` bytes of `input` from `offset` at `outOffset`; returns `output`. */
export function digestBufferRangeTo<T extends Uint8Array>(
  input: Uint8Array,
  offset: number,
  length: number,
  output: T,
  outOffset?: number,
): T;

/** Writes the digest of the UTF-8 bytes of `text` at `outOffset`; returns `output`. */
export function digestStringTo<T extends Uint8Array>(text: string, output: T, outOffset?: number): T;

/** The digest of `input` as the 32 lowercase hex digits of its 16 bytes (as `xxhsum -H2` prints it). */
export function digestBufferHex(input: Uint8Array): string;

/** The digest of the UTF-8 bytes of `text` as 32 lowercase hex digits. */
export function digestStringHex(text: string): string;

/** Writes the digest of the file's content at `outOffset`; with `throwOnError` false a failure writes 16 zero bytes. */
export function digestFileTo<T extends Uint8Array>(
  path: string,
  output: T,
  outOffset?: number,
  throwOnError?: boolean,
): Promise<T>;

/** Digests each listed file in parallel, then writes the digest of those digests at `outputOffset`; `concurrency` 0 or less is automatic. */
export function encodedPathsDigestFilesParallelTo<T extends Uint8Array>(
  encodedPaths: EncodedPathList,
  concurrency: number,
  output: T,
  outputOffset?: number,
  throwOnError?: boolean,
): Promise<T>;

/** Writes the digest of the listed files' contents, read one after another, at `outputOffset`. */
export function encodedPathsDigestFilesSequentialTo<T extends Uint8Array>(
  encodedPaths: EncodedPathList,
  output: T,
  outputOffset?: number,
  throwOnError?: boolean,
): Promise<T>;

/**
 * The list of `pathCount` paths from `pieces`, strings of paths joined with NUL characters: each
 * path's UTF-8 bytes followed by a NUL (a lone surrogate as U+FFFD). Null when the pieces hold
 * another number of NULs than the paths need, as when a path holds one.
 */
export function encodePathPieces(pieces: string[], pathCount: number): EncodedPathList | null;

// Streaming digests.

/** Creates a stream state with the 64-bit seed `seedHigh * 2**32 + seedLow` (0: unseeded). */
export function streamAllocState(seedLow?: number, seedHigh?: number): StreamState;

/** Forgets all data fed so far and restarts the stream with the given seed. */
export function streamReset(state: StreamState, seedLow?: number, seedHigh?: number): undefined;

/** Feeds `data`, or its bytes from `offset` (to the end, or `length` of them). */
export function streamAddBuffer(
  state: StreamState,
  data: Uint8Array,
  offset?: number,
  length?: number,
): undefined;

/** Feeds the UTF-8 bytes of `text`. */
export function streamAddString(state: StreamState, text: string): undefined;

/** Writes the digest of everything fed so far at `outOffset`, leaving the stream as it is; returns `output`. */
export function streamDigestTo<T extends Uint8Array>(state: StreamState, output: T, outOffset?: number): T;

/** Feeds the file's content on a worker thread; the state is busy until the Promise settles. */
export function streamAddFile(state: StreamState, path: string, throwOnError?: boolean): Promise<undefined>;

/** Feeds the per-file digests of the list (computed in parallel) into the stream; busy until the Promise settles. */
export function streamAddFilesParallel(
  state: StreamState,
  encodedPaths: EncodedPathList,
  concurrency: number,
  throwOnError?: boolean,
): Promise<null>;

/** Feeds the listed files' contents, in list order, into the stream; busy until the Promise settles. */
export function streamAddFilesSequential(
  state: StreamState,
  encodedPaths: EncodedPathList,
  throwOnError?: boolean,
): Promise<null>;

/** True while an asynchronous feed of the state is in flight. */
export function streamIsBusy(state: StreamState): boolean;

/** Copies the whole stream of `source` (seed and data fed so far) over `target`. */
export function streamClone(target: StreamState, source: StreamState): undefined;

// Project lookups upwards and the file listing downwards.

/** Walks up from `startPath` (to a stop directory, if given) and reports the project's root files. */
export function findProjectRoot(startPath: string, stopPath1?: string, stopPath2?: string): Promise<ProjectRoot>;

/** The blocking form of `findProjectRoot`. */
export function findProjectRootSync(startPath: string, stopPath1?: string, stopPath2?: string): ProjectRoot;

/** Walks up from `startPath` until the nearest package.json, tsconfig.json and node_modules are found. */
export function findNearestProjectFiles(
  startPath: string,
  stopPath1?: string,
  stopPath2?: string,
): Promise<NearestProjectFiles>;

/** The blocking form of `findNearestProjectFiles`. */
export function findNearestProjectFilesSync(
  startPath: string,
  stopPath1?: string,
  stopPath2?: string,
): NearestProjectFiles;

/** A directory that `listFiles` skipped: its path relative to the root, and the errno of the failed call. */
export interface ListFilesError {
  path: string;
  errno: number;
}

/** Result of `listFiles`: the listed paths in the encoded list form, sorted bytewise, and what was skipped. */
export interface ListFilesResult {
  paths: Buffer;
  count: number;
  errors: ListFilesError[];
  /** errno of opening the root; 0 when it opened (otherwise nothing is listed). */
  rootErrno: number;
}

/**
 * The walk's arguments, of `listFiles` and `watchStart`: ignore files are honoured unless
 * `useIgnoreFiles` is false; `maxDepth` below 0: no limit; `top`, `rootBelowTop`: the work tree
 * that holds `root` and `root`'s path in it.
 */
export type TreeWalkArguments = [
  root: string,
  patterns?: string[],
  ignoreFiles?: string[],
  useIgnoreFiles?: boolean,
  maxDepth?: number,
  top?: string,
  rootBelowTop?: string,
];

/** The arguments of `listFiles`: `listDirectories` also lists each directory entered, as its path with a trailing "/". */
export type ListFilesArguments = [...TreeWalkArguments, listDirectories?: boolean];

/** Lists the files below `root` on the pool. */
export function listFiles(...args: ListFilesArguments): Promise<ListFilesResult>;

/** The blocking form of `listFiles`, on the calling thread. */
export function listFilesSync(...args: ListFilesArguments): ListFilesResult;

// File comparison.

/** True when the two files have the same bytes. */
export function filesEqual(pathA: string, pathB: string): Promise<boolean>;

// LZ4 blocks.

/** Compresses `input` (or its range) into a new Buffer holding one LZ4 block. */
export function lz4CompressBlock(input: Uint8Array, offset?: number, length?: number): Buffer;

/** Compresses `input` (or its range) into `output` at `outputOffset`; returns the compressed size. */
export function lz4CompressBlockTo(
  input: Uint8Array,
  output: Uint8Array,
  outputOffset?: number,
  offset?: number,
  length?: number,
): number;

/** `lz4CompressBlock` on a worker thread. */
export function lz4CompressBlockAsync(input: Uint8Array, offset?: number, length?: number): Promise<Buffer>;

/** Decompresses one LZ4 block into a new Buffer of exactly `uncompressedSize` bytes. */
export function lz4DecompressBlock(
  input: Uint8Array,
  uncompressedSize: number,
  offset?: number,
  length?: number,
): Buffer;

/** Decompresses one LZ4 block into `output` at `outputOffset`; returns `uncompressedSize`. */
export function lz4DecompressBlockTo(
  input: Uint8Array,
  uncompressedSize: number,
  output: Uint8Array,
  outputOffset?: number,
  offset?: number,
  length?: number,
): number;

/** `lz4DecompressBlock` on a worker thread. */
export function lz4DecompressBlockAsync(
  input: Uint8Array,
  uncompressedSize: number,
  offset?: number,
  length?: number,
): Promise<Buffer>;

/** Largest LZ4 block that an input of `size` bytes can compress to. */
export function lz4CompressBound(size: number): number;

// LZ4 files.

/** Reads the file and compresses it into one LZ4 block. */
export function lz4ReadAndCompress(path: string): Promise<CompressedFile>;

/** Decompresses one LZ4 block of `uncompressedSize` bytes and writes it to the file at `path`. */
export function lz4DecompressAndWrite(input: Uint8Array, uncompressedSize: number, path: string): Promise<true>;

// LZ4 frames.

/**
 * One LZ4 frame (the format of the `lz4` command) holding all of `input`'s bytes. `level`: 0 to 2
 * fast, 3 to 12 high compression, negative: fast with acceleration -level. `flags`: 1 content
 * checksum, 2 block checksum, 4 linked blocks, 8 content size in the header. `blockSizeId`: 4
 * (64 KiB), 5 (256 KiB), 6 (1 MiB), 7 (4 MiB), or 0 for 64 KiB; else a RangeError. A TypeError when
 * `input` is not a typed array.
 */
export function lz4FrameCompress(
  input: NodeJS.TypedArray,
  level?: number,
  flags?: number,
  blockSizeId?: number,
): Buffer;

/** `lz4FrameCompress` on a worker thread, on a copy of `input` taken at the call. */
export function lz4FrameCompressAsync(
  input: NodeJS.TypedArray,
  level?: number,
  flags?: number,
  blockSizeId?: number,
): Promise<Buffer>;

/**
 * The content of every LZ4 frame in `input`, one after another (skippable frames skipped), at
 * most `maxOutputLength` bytes (missing or 0: no limit). Throws an Error
 * "lz4FrameDecompress: <fault>" with code 'ERR_QUILLFEN_LZ4_INVALID_FRAME' and the fault alone as
 * `reason` ("content checksum mismatch", ...) for anything but complete, valid frames, and a
 * RangeError with code 'ERR_BUFFER_TOO_LARGE' for content above the limit.
 */
export function lz4FrameDecompress(input: NodeJS.TypedArray, maxOutputLength?: number): Buffer;

/** `lz4FrameDecompress` on a worker thread, on a copy of `input` taken at the call. */
export function lz4FrameDecompressAsync(input: NodeJS.TypedArray, maxOutputLength?: number): Promise<Buffer>;

// The cache's layout, shared with the JavaScript side.

/** Version of the cache state and file layout: 1. */
export const cacheAbiVersion: 1;

/** Byte size of the state header at the start of a `CacheState`: 96. */
export const cacheAbiStateHeaderSize: 96;

/** Byte size of a cache file's header: 80. */
export const cacheAbiHeaderSize: 80;

/** Byte offsets of a cache image: header and entry fields, and the values of an entry's flags byte. */
export function cacheAbiLayout(): {
  headerBytes: 80;
  entryBytes: 48;
  checksumBytes: 16;
  header: {
    magic: 0;
    version: 4;
    entryCount: 8;
    compressedCount: 12;
    fingerprint: 16;
    userData: 32;
    pathBytes: 64;
    compressedBytes: 68;
    uncompressedCount: 72;
    uncompressedBytes: 76;
  };
  entry: { inode: 0; mtimeNs: 8; ctimeNs: 16; size: 24; contentHash: 32 };
  entryFlags: { byte: 7; check: 0x80; verified: 0x40; rehash: 0xc0; changed: 0x20 };
  stateBytes: 96;
  state: {
    fingerprint: 0;
    version: 16;
    lockTimeoutMs: 20;
    status: 24;
    lockFd: 28;
    statHash: 32;
    userData: 48;
    cancel: 80;
    fileCount: 84;
    failureErrno: 88;
    failureCall: 90;
    reserved: 91;
    flags: 92;
    path: 96;
  };
  stateFlags: { noWrite: 1 };
  /** The status names by code. */
  statuses: [
    'Unchanged',
    'Changed',
    'FingerprintMismatch',
    'NoData',
    'StatRefreshed',
    'NotLocked',
    'VersionMismatch',
  ];
  /** The failed system calls' names by number ('' for none). */
  failedCalls: ['', 'open', 'fstat', 'read', 'write', 'fallocate', 'ftruncate', 'flock', 'mkdir'];
};

// Opening and writing a cache.

/**
 * Locks and loads the cache and checks the listed files (sorted, relative to `rootPath`); resolves
 * to the cache image (80 zero bytes when there is none) and updates the state's status and lock.
 * The check stops at the first change; `cacheOpenChanges` names every change.
 */
export function cacheOpen(
  state: CacheState,
  fileList: EncodedPathList,
  rootPath: NulTerminatedPath,
  changedPaths?: Uint8Array,
  changedCount?: number,
): Promise<Buffer>;

/** Only takes the cache's lock, recording it in the state's `lockFd`. */
export function cacheOpenLockOnly(state: CacheState): Promise<undefined>;

/**
 * Refreshes stale entries of `dataBuf` and writes the cache with the payloads; resolves to 0
 * (written) or -1. With bit 0 (1) of the state's `flags` it only refreshes `dataBuf` in place.
 */
export function cacheWrite(
  state: CacheState,
  dataBuf: Uint8Array,
  fileList: EncodedPathList | null | undefined,
  rootPath: NulTerminatedPath,
  compressed: readonly Uint8Array[] | undefined,
  uncompressed: readonly Uint8Array[] | undefined,
): Promise<0 | -1>;

/** Writes a new cache for the file list with the payloads; resolves to 0 (written) or -1. */
export function cacheWriteNew(
  state: CacheState,
  fileList: EncodedPathList,
  rootPath: NulTerminatedPath,
  compressed: readonly Uint8Array[] | undefined,
  uncompressed: readonly Uint8Array[] | undefined,
  useHeldLock?: unknown,
): Promise<0 | -1>;

// The cache's lock, cancellation and stat hash.

/** Releases the lock recorded in the state's `lockFd`; false when the state records none. */
export function cacheClose(state: CacheState): boolean;

/** True when another holder has the cache file locked; false for a missing file. */
export function cacheIsLocked(cachePath: string): boolean;

/** Waits until nobody holds the cache file's lock; `timeoutMs` is signed, -1 (default) waits without limit. */
export function cacheWaitUnlocked(state: CacheState, timeoutMs?: number): Promise<boolean>;

/**
 * Asks every running operation on the state to stop, and sets its cancel byte, which the
 * operations started later read when they start (setting the byte alone reaches no running one).
 */
export function cacheFireCancel(state: CacheState): undefined;

/** True when the cache file differs from the state's recorded `statHash` or cannot be examined. */
export function cacheStatHash(state: CacheState): boolean;

/** Records the cache file's current stat hash in the state's `statHash`. */
export function cacheFileStatGet(state: CacheState): undefined;

// The tree digest of a file set.

/** What `treeDigest` gives: the root's digest, and every directory's (the root's first). */
export interface TreeDigestResult {
  digest: Buffer;
  /** The directories' paths relative to the root (the root's empty), each followed by a NUL. */
  paths: Buffer;
  /** 16 bytes per directory, in the order of `paths`. */
  digests: Buffer;
  count: number;
}

/**
 * The canonical tree digest (doc/tree-digest.md) of the paths of `list` (the encoded list form,
 * any order; a path ending in "/" names a directory) below `root`, examined on the pool's lanes.
 * `flags`: 1 a link to a regular file enters as that file, 2 text files with CR LF as LF.
 * `knownDigests` (16 bytes per path) and `known` (1 byte per path, nonzero: take the digest, only
 * stat the file). Rejects with "treeDigest: cannot read file" and `errno`, `syscall`, `index`,
 * `failed`, or "treeDigest: cannot open root" with `errno` and `syscall`.
 */
export function treeDigest(
  root: string,
  list: Uint8Array,
  flags?: number,
  knownDigests?: Uint8Array,
  known?: Uint8Array,
): Promise<TreeDigestResult>;

/** `treeDigest` on the calling thread alone; throws what the other rejects with. */
export function treeDigestSync(
  root: string,
  list: Uint8Array,
  flags?: number,
  knownDigests?: Uint8Array,
  known?: Uint8Array,
): TreeDigestResult;

/** A running watcher, as watchStart returns it; only the watch functions take it. */
export type WatchHandle = { readonly __watchHandle: unique symbol };

/** One hand-over of a watcher (`paths` and `types` hold the batch). */
export interface WatchMessage {
  /** The first message: every watch of the first walk is placed. */
  ready: boolean;
  /** Something may have changed unseen. */
  rescan: boolean;
  /** Every flush up to this number is complete. */
  flushed: number;
  watchCount: number;
  /** -ENOSPC or -EMFILE when a watch or the instance could not be had for the limit; else 0. */
  limitErrno: number;
  watchesNeeded: number;
  /** Directories without a watch, relative to the root ("" for the root), sorted. */
  unwatched: Buffer[];
  /** 0 running, 1 the root was deleted, 2 the root was moved: the last message. */
  end: 0 | 1 | 2;
  /** The last message after watchClose. */
  closed: boolean;
  /** Changed paths relative to the root, sorted bytewise, each followed by a NUL. */
  paths: Buffer;
  /** One byte per path: 1 create, 2 update, 3 delete. */
  types: Buffer;
}

/**
 * Starts a watcher of `root` on a thread of its own, placing watches as `listFiles` with the same
 * first seven arguments walks; flushes create their cookie files in `cookieDirectory`, and a
 * change to one of `ignoreSources` walks the whole tree again. With `persistent` false (default
 * true) a pending `watchNext` does not keep the event loop alive.
 */
export function watchStart(
  ...args: [...TreeWalkArguments, cookieDirectory?: string, ignoreSources?: string[], debounceMs?: number, maxDelayMs?: number, persistent?: boolean]
): WatchHandle;

/** The next message (one call at a time); the first is the ready message. */
export function watchNext(handle: WatchHandle): Promise<WatchMessage>;

/** Asks for a barrier; its number, which `flushed` reaches once it is complete. */
export function watchFlush(handle: WatchHandle): number;

/** Stops the watcher; the pending or next watchNext resolves with `closed`. */
export function watchClose(handle: WatchHandle): void;

/** The inotify watches the watcher holds now. */
export function watchCount(handle: WatchHandle): number;

// FileHashCache's operations.

/** What `cacheOpenChanges` found; the lists are encoded path lists (empty Buffers for none). */
export interface CacheChanges {
  /** The image of exactly `fileList` (80 zero bytes when the lock was not taken). */
  image: Buffer;
  changed: Buffer;
  added: Buffer;
  removed: Buffer;
  /** Entries that `cacheRefresh` still has to bring up to date. */
  stale: number;
}

/**
 * Locks and loads the cache as `cacheOpen` does and checks every listed file that may have
 * changed (all of them, or those `changedPaths` names) without stopping at the first change;
 * the status goes to the state as for `cacheOpen`. The image holds exactly `fileList`: stored
 * entries carried over, files new to the cache (or all files, when no stored data counts) without
 * data. An empty `fileList` keeps the stored image and names every stored path removed.
 * `keptImage` (an image of an earlier `cacheOpenChanges` or `cacheStore`) stands in for reading
 * the file while the locked file's stat hash is still `keptStatHash` (16 bytes).
 */
export function cacheOpenChanges(
  state: CacheState,
  fileList: EncodedPathList,
  rootPath: NulTerminatedPath,
  changedPaths?: Uint8Array,
  changedCount?: number,
  keptImage?: Uint8Array,
  keptStatHash?: Uint8Array,
  /** The hint holds only against `keptImage`: without it, every listed file is checked. */
  hintNeedsKept?: boolean,
): Promise<CacheChanges>;

/** Brings the entries of a `cacheOpenChanges` image that are not current up to date; writes nothing. */
export function cacheRefresh(state: CacheState, image: Uint8Array, rootPath: NulTerminatedPath): Promise<0 | -1>;

/**
 * Writes the image with the state's version, fingerprint and user data and the payloads, through
 * the lock JavaScript holds; resolves to 0 (written) or -1, or with `keepWritten` to the image of
 * what was written (null when it cannot be had) instead of 0.
 */
export function cacheStore(
  state: CacheState,
  image: Uint8Array,
  rootPath: NulTerminatedPath,
  compressed: readonly Uint8Array[] | undefined,
  uncompressed: readonly Uint8Array[] | undefined,
  keepWritten?: boolean,
  /** With `removed`: `image` is the kept image of a `cacheOpenPatch`, and this its patch. */
  patch?: Uint8Array,
  removed?: Uint8Array,
): Promise<0 | -1 | Buffer | null>;

/**
 * The content hash of the image's entry for `path` in hex, null when its file could not be read,
 * undefined when the image has no such entry. With `patch` and `removed`, in the image that
 * `image`, a patch of it and the paths it removed make (as `cacheImageMerge` puts it together).
 */
export function cacheImageHash(image: Uint8Array, path: string, patch?: Uint8Array, removed?: Uint8Array): string | null | undefined;

// The open against a kept image, and the images it makes.

/** What `cacheOpenPatch` found while the file was the kept one. */
export interface CachePatchChanges {
  /** The image of just the entries checked (those that may have changed, and the new ones). */
  patch: Buffer;
  /** The length of the list. */
  count: number;
  changed: Buffer;
  added: Buffer;
  removed: Buffer;
  stale: number;
}

/**
 * An open against `keptImage` (as `cacheOpenChanges` takes it) that checks only what may have
 * changed since it was current: `existing` and `gone` (encoded path lists, any order) name those
 * paths as they stand now. The list is the kept image's paths, with (unless `fixedList`) the
 * existing paths new to it added and the gone ones taken out; the entries stored smudged are
 * checked too. When the locked file is no longer the kept one, the whole list is opened as
 * `cacheOpenChanges` opens a list, and the result is the same as its.
 */
export function cacheOpenPatch(
  state: CacheState,
  rootPath: NulTerminatedPath,
  keptImage: Uint8Array,
  keptStatHash: Uint8Array,
  existing: Uint8Array,
  gone: Uint8Array,
  fixedList: boolean,
): Promise<CachePatchChanges | CacheChanges>;

/** The whole image that a kept image, a patch of it and the paths it removed make. */
export function cacheImageMerge(base: Uint8Array, patch: Uint8Array, removed: Uint8Array): Buffer;

/** The image's paths as an encoded path list. */
export function cacheImagePaths(image: Uint8Array): EncodedPathList;
