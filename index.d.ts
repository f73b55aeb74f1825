// Type declarations of the quillfen package: the XxHash128Stream and FileHashCache classes, the
// one-call digests, the path encoding, the project lookups, the file listing, LZ4 blocks and
// frames, and `native`, the module's raw table of the native exports (declared in
// lib/native.d.ts). They use Node's types (Buffer, NodeJS.ArrayBufferView, node:stream), from the
// @types/node package.

/// <reference types="node" />

import { EventEmitter } from 'node:events';

import type { Writable, WritableOptions } from 'node:stream';
import type { NearestProjectFiles, ProjectRoot } from './lib/native';
import * as native from './lib/native';

export { native };
export type { NearestProjectFiles, ProjectRoot, EncodedPathList } from './lib/native';

/** A 64-bit seed: a bigint or a number, an integer from 0 to 2^64 - 1 (else a RangeError). */
export type Seed = bigint | number;

/** Text forms of a digest; any other encoding Buffer knows is accepted too. */
export type DigestEncoding = 'hex' | 'base64' | 'base64url';

/** A file path: a string or a file: URL. NUL bytes and the empty string are refused (TypeError). */
export type PathLike = string | URL;

/** A path of a file to read: a string, a file: URL, or the path's bytes (for names that are not UTF-8). */
export type FilePath = PathLike | Uint8Array;

/**
 * How a file read rejects when the system refuses it, as node:fs errors do: the message
 * "ENOENT: no such file or directory, open 'missing.txt'" ("EINVAL: not a regular file, open ..."
 * for what is not a regular file). For a list, `path` is the first file in list order that
 * failed, `index` its position and `failed` the number of files that failed.
 */
export interface FileReadError extends Error {
  /** The system error's name: 'ENOENT', 'EACCES', 'EISDIR', ... */
  code: string;
  /** The negative errno number, as Node gives it (ENOENT: -2). */
  errno: number;
  /** The failing call: 'open', 'read', ... */
  syscall: string;
  path: string | Uint8Array;
  index?: number;
  failed?: number;
}

/** The options, or the encoding alone, that make a one-call digest return a Buffer. */
export type BufferOutput = 'buffer' | { encoding: 'buffer' };

/** The options, or the encoding alone, that make a one-call digest return a string. */
export type TextOutput = DigestEncoding | { encoding?: DigestEncoding };

export interface AddFileOptions {
  /** Reject when the file cannot be read (default true); false feeds nothing for it instead. */
  throwOnError?: boolean;
}

export interface FileListOptions {
  /**
   * true (default): the per-file digests in list order, the files read in parallel. false: the
   * files' contents one after another, as if they were one file.
   */
  parallel?: boolean;
  /** Most files read at once when parallel; 0 (default) lets the module choose. */
  concurrency?: number;
  /**
   * Reject when a file cannot be read (default true). false: such a file counts as 16 zero bytes
   * (parallel) or is skipped (sequential).
   */
  throwOnError?: boolean;
}

/**
 * A streaming XXH3-128 hash shaped like Node's `crypto.Hash`. Unlike `crypto.Hash`, `digest()`
 * does not end the stream: it reports the digest of everything fed so far, and feeding may go on.
 * While `addFile()` or `addFiles()` is pending every other use throws (or, for those two,
 * rejects with) the Error "XxHash128Stream: cannot use state while an async operation is pending
 * — await it first".
 *
 * @example
 * const hash = new XxHash128Stream();
 * hash.update('header').update(Buffer.from([1, 2, 3]));
 * await hash.addFile('package.json');
 * console.log(hash.digest('hex'));
 */
export class XxHash128Stream {
  /** A new stream; seed 0 (the default) is unseeded XXH3-128, equal to `hashBuffer`. */
  constructor(seed?: Seed);
  /** The seed the stream was started, or last reset, with. */
  readonly seed: bigint;
  /** True while `addFile()` or `addFiles()` is feeding the stream. */
  readonly busy: boolean;
  /** Feeds a string (UTF-8 unless `inputEncoding` says otherwise) or the bytes of any ArrayBufferView. */
  update(data: string, inputEncoding?: BufferEncoding): this;
  update(data: NodeJS.ArrayBufferView): this;
  /** The 16-byte digest of everything fed so far (XXH3-128, big-endian canonical form). */
  digest(): Buffer;
  digest(encoding: 'buffer'): Buffer;
  digest(encoding: DigestEncoding | BufferEncoding): string;
  /** A new stream with the same seed and data, independent from then on. */
  copy(): XxHash128Stream;
  /** Forgets the data fed so far and restarts with `seed` (by default the current seed). */
  reset(seed?: Seed): this;
  /**
   * Feeds a file's content, read on the module's worker threads; resolves to this stream. An
   * unreadable file rejects with a `FileReadError`.
   */
  addFile(path: FilePath, options?: AddFileOptions): Promise<this>;
  /**
   * Feeds a list of files (see `FileListOptions.parallel`); resolves to this stream. An unreadable
   * file rejects with a `FileReadError` that names the first one.
   */
  addFiles(paths: readonly (string | Uint8Array)[], options?: FileListOptions): Promise<this>;
  /**
   * A `stream.Writable` that feeds every chunk written to it into this stream:
   * `await pipeline(createReadStream(file), hash.writable()); hash.digest('hex')`.
   */
  writable(options?: Omit<WritableOptions, 'write' | 'writev' | 'final' | 'destroy' | 'construct'>): Writable;
}

/** XXH3-128 of the UTF-8 bytes of `text`, as hex unless another encoding is asked for. */
export function hashString(text: string, options: BufferOutput): Buffer;
export function hashString(text: string, options?: TextOutput): string;

/** XXH3-128 of the bytes of any ArrayBufferView, as hex unless another encoding is asked for. */
export function hashBuffer(data: NodeJS.ArrayBufferView, options: BufferOutput): Buffer;
export function hashBuffer(data: NodeJS.ArrayBufferView, options?: TextOutput): string;

/**
 * XXH3-128 of a file's content, read on the module's worker threads. An unreadable file rejects
 * with a `FileReadError` ("ENOENT: no such file or directory, open 'missing.txt'").
 */
export function hashFile(path: FilePath, options: BufferOutput): Promise<Buffer>;
export function hashFile(path: FilePath, options?: TextOutput): Promise<string>;

/**
 * One digest of a list of files (see `FileListOptions.parallel`). An unreadable file rejects with
 * a `FileReadError` that names the first one in list order and counts them.
 */
export function hashFiles(
  paths: readonly (string | Uint8Array)[],
  options: FileListOptions & { encoding: 'buffer' },
): Promise<Buffer>;
export function hashFiles(
  paths: readonly (string | Uint8Array)[],
  options?: FileListOptions & { encoding?: DigestEncoding },
): Promise<string>;

/**
 * The paths (strings as UTF-8, Buffers as they are), each followed by a NUL byte, in one Buffer:
 * the `EncodedPathList` that the native file-list functions take. A path that is empty or
 * contains a NUL is a TypeError.
 */
export function encodePaths(paths: readonly (string | Uint8Array)[]): Buffer;

/** What `FileHashCache.open()` found, by name; `FileHashCache.Status` maps each to its number. */
export type FileHashCacheStatus =
  | 'Unchanged'
  | 'Changed'
  | 'FingerprintMismatch'
  | 'NoData'
  | 'StatRefreshed'
  | 'NotLocked'
  | 'VersionMismatch';

export interface FileHashCacheOptions {
  /** Version of the caller's payload format (uint32, default 0): stored data of another version is not used. */
  version?: number;
  /** Up to 16 bytes, or a string standing for its XXH3-128 digest: stored data with another fingerprint is not used. */
  fingerprint?: string | NodeJS.ArrayBufferView;
  /** Longest wait for another holder's lock, in ms: default and negative or Infinity wait without limit, 0 tries once. */
  lockTimeoutMs?: number;
  /** Up to 32 bytes stored in the cache file's header by write(). */
  userData?: NodeJS.ArrayBufferView;
}

export interface FileHashCacheOpenOptions {
  /** The only files (relative paths) that may have changed since the last write, as a file watcher reports them. */
  changedPaths?: readonly string[];
  /** Aborts the open (also a wait for another holder's lock): it rejects with an AbortError. */
  signal?: AbortSignal;
  /**
   * A watcher of `root` (in place of `changedPaths`): only the paths it reported since this
   * object's last open with it are checked, unless it flagged a rescan, was not running for the
   * whole interval, or the cache file was rewritten by another; then every file, as without it.
   */
  watcher?: Watcher;
}

/** The walk's options (`listFiles`) and those of `open()`. */
export interface FileHashCacheOpenTreeOptions extends ListFilesOptions, FileHashCacheOpenOptions {}

export interface FileHashCacheTreeResult extends FileHashCacheResult {
  /** What the walk found: the files checked (their `files`, `encoded` and `count`) and what it could not read (`errors`). */
  listing: FileListing;
}

/**
 * How `open()` and `write()` reject when a system call on the cache file failed, as `node:fs`
 * errors do: message "ENOSPC: no space left on device, fallocate 'files.qln'" (the path as given
 * to the constructor). Anything but a regular file at the cache path (a FIFO, a device) is refused
 * with code 'EINVAL' and the text "not a regular file"; a symbolic link there with 'ELOOP'.
 */
export interface FileHashCacheSystemError extends Error {
  /** The negative errno, as Node reports it (ENOSPC: -28). */
  errno: number;
  /** 'ENOSPC', 'EDQUOT', 'ENOTDIR', 'ELOOP', ... */
  code: string;
  /** 'open', 'mkdir', 'flock', 'fallocate', 'write', 'ftruncate', 'fstat' or 'read'. */
  syscall: string;
  path: string;
}

export interface FileHashCacheResult {
  /** What the check found: 'Unchanged', 'StatRefreshed' (only stat data changed), 'Changed', no usable data, or 'NotLocked'. */
  status: FileHashCacheStatus;
  /** The status as a number (`FileHashCache.Status`). */
  statusCode: number;
  /** Listed files the cache knew whose content changed or that can no longer be read, sorted. */
  changed: string[];
  /** Listed files the cache did not know (every file when it had no usable data), sorted. */
  added: string[];
  /** Files the cache knew that are no longer listed, sorted. */
  removed: string[];
  /** The content hash of each listed file as 32 hex digits (`xxhsum -H2`), null when it cannot be read. */
  readonly hashes: Map<string, string | null>;
  /** The compressed payload items stored by the last write (empty without usable data). */
  compressed: Buffer[];
  /** The uncompressed payload items stored by the last write. */
  uncompressed: Buffer[];
  /** The 32 userData bytes of the cache file's header. */
  userData: Buffer;
}

export interface FileHashCacheWriteOptions {
  /** Payload items stored LZ4-compressed with the entries; at most 128 MiB in all. */
  compressed?: readonly NodeJS.ArrayBufferView[];
  /** Payload items stored as they are, before the entries; at most 128 MiB in all. */
  uncompressed?: readonly NodeJS.ArrayBufferView[];
  /** Aborts the write: it rejects with an AbortError, and the lock is released. */
  signal?: AbortSignal;
}

export interface FileHashCacheWaitOptions {
  /** Aborts the wait: it rejects with an AbortError. */
  signal?: AbortSignal;
}

/**
 * The stat data and content hash of a project's files in one cache file that several processes
 * may share. `open()` takes the file's lock (waiting for other holders) and tells what changed;
 * `write()` stores the current state with the payloads and releases the lock; `close()` releases
 * it without writing.
 *
 * @example
 * const cache = new FileHashCache('node_modules/.cache/tool/files.qln', { version: 1, fingerprint: configText });
 * const { status, changed, added, removed, uncompressed } = await cache.open(['src/a.js', 'src/b.js'], process.cwd());
 * if (status === 'Unchanged') cache.close();
 * else await cache.write({ uncompressed: [Buffer.from(JSON.stringify(results))] });
 */
export class FileHashCache {
  /** The status names and their numbers. */
  static readonly Status: Readonly<Record<FileHashCacheStatus, number>>;
  constructor(cachePath: PathLike, options?: FileHashCacheOptions);
  /** The absolute path of the cache file. */
  readonly cachePath: string;
  /** True while this object holds the lock, between `open()` and `write()` or `close()`. */
  readonly holdsLock: boolean;
  /**
   * Locks the cache and checks `files` (paths relative to `root`, default the current directory).
   * Rejects with a `FileHashCacheSystemError` when the cache file cannot be opened or created.
   */
  open(files: readonly string[], root?: PathLike, options?: FileHashCacheOpenOptions): Promise<FileHashCacheResult>;
  /**
   * Lists the files below `root` (default the current directory) as `listFiles` does, with its
   * options, and checks them as `open()` does, taking the walk's list as it is.
   */
  openTree(root?: PathLike, options?: FileHashCacheOpenTreeOptions): Promise<FileHashCacheTreeResult>;
  /**
   * Stores the files of the last `open()` and the payloads, releasing the lock: true when written,
   * false after a `cancel()`. Rejects with a `FileHashCacheSystemError` when writing failed (a
   * full disk or quota leaves the old cache as it was).
   */
  write(options?: FileHashCacheWriteOptions): Promise<boolean>;
  /** Releases the lock without writing; true when one was held. */
  close(): boolean;
  /** True when some holder, this object included, has the cache file locked. */
  isLocked(): boolean;
  /** Resolves to true once nobody holds the lock, false after `timeoutMs` (default: no limit) or a `cancel()`. */
  waitUnlocked(timeoutMs?: number, options?: FileHashCacheWaitOptions): Promise<boolean>;
  /** Stops the pending operation as soon as it can: `open()` rejects with an AbortError, `write()` resolves to false. */
  cancel(): void;
  /** True when the cache file is no longer the one this object last read or wrote. */
  changedOnDisk(): boolean;
}

export interface ProjectLookupOptions {
  /** A directory, or up to two, at which the walk up ends; the walk does not examine it. */
  stopAt?: string | readonly [string] | readonly [string, string];
}

/**
 * Walks up from `start` (default: the current directory) and resolves to the git root, the
 * nearest and outermost package.json, tsconfig.json and node_modules, and the lockfile.
 */
export function findProjectRoot(start?: string, options?: ProjectLookupOptions): Promise<ProjectRoot>;

/** The blocking form of `findProjectRoot`. */
export function findProjectRootSync(start?: string, options?: ProjectLookupOptions): ProjectRoot;

/** Walks up from `start` until the nearest package.json, tsconfig.json and node_modules are found. */
export function findNearestProjectFiles(start?: string, options?: ProjectLookupOptions): Promise<NearestProjectFiles>;

/** The blocking form of `findNearestProjectFiles`. */
export function findNearestProjectFilesSync(start?: string, options?: ProjectLookupOptions): NearestProjectFiles;

export interface ListFilesOptions {
  /** Honour `.gitignore` in every directory and the root's `.git/info/exclude` (default true). */
  gitignore?: boolean;
  /** Pattern lines in .gitignore syntax, relative to the root, ranking above every ignore file. */
  patterns?: readonly string[];
  /** Further ignore files (relative paths from the current directory), matched from the work tree's top; the last ranks highest among them, all below `.git/info/exclude`. */
  excludeFiles?: readonly string[];
  /** Also honour the file that git's `core.excludesFile` names (or git's default), ranking lowest (default false). */
  coreExcludes?: boolean;
  /** Directory levels below the root that are entered: 0 lists the root's own files (default Infinity). */
  maxDepth?: number;
}

/** A directory that the walk skipped, an entry it could not examine or an ignore file it could not read. */
export interface ListFilesError {
  /** Relative to the root; an ignore file outside the tree (info/exclude, an extra one): its absolute path. */
  path: string;
  /** Negative, as in Node's errors. */
  errno: number;
  code: string;
}

/** What `listFiles` found. */
export interface FileListing {
  /** The absolute directory that was listed. */
  readonly root: string;
  /** The relative paths' bytes, sorted bytewise, each followed by a NUL byte: the list form of `encodePaths`. */
  readonly encoded: Buffer;
  readonly count: number;
  readonly errors: readonly ListFilesError[];
  /** The relative paths as strings; bytes that are not UTF-8 read as U+FFFD. */
  readonly files: readonly string[];
}

/**
 * Lists the regular files and links (but links to directories) below `root`, sorted bytewise, as
 * `git ls-files -co --exclude-standard` would list them; walked on the module's pool.
 */
export function listFiles(root: PathLike, options?: ListFilesOptions): Promise<FileListing>;

/** The blocking form of `listFiles`, walked on the calling thread alone. */
export function listFilesSync(root: PathLike, options?: ListFilesOptions): FileListing;

export interface HashTreeOptions extends ListFilesOptions {
  /** An explicit list of paths below the root (strings, or Buffers of names that are not UTF-8) in place of the walk; a path ending in "/" names a directory. */
  files?: readonly (string | Buffer)[];
  /** 'keep' (default): a symbolic link enters as its target's bytes; 'follow': a link to a regular file enters as that file. */
  symlinks?: 'keep' | 'follow';
  /** Directories with no listed file enter the key too (default false). */
  emptyDirectories?: boolean;
  /** 'keep' (default): the files' bytes as they are; 'lf': text files (no NUL in their first 8,000 bytes) with CR LF as LF. */
  lineEndings?: 'keep' | 'lf';
  /** A FileHashCache whose stat data and hashes are used and refreshed (not with `lineEndings: 'lf'`, not in `hashTreeSync`). */
  cache?: FileHashCache;
}

/** Each directory's digest by its path relative to the root ('' for the root), in the listing's order. */
export interface TreeDirectories extends Iterable<[string, string]> {
  readonly size: number;
  /** The directory's digest (32 hex digits); the key may be a Buffer of the path's bytes. */
  get(key: string | Buffer): string | undefined;
  has(key: string | Buffer): boolean;
  keys(): IterableIterator<string>;
  values(): IterableIterator<string>;
  entries(): IterableIterator<[string, string]>;
  forEach(callback: (digest: string, key: string, directories: TreeDirectories) => void, thisArg?: unknown): void;
}

export interface TreeDigest {
  /** The root's digest: 32 hex digits of XXH3-128 (doc/tree-digest.md). */
  readonly digest: string;
  readonly directories: TreeDirectories;
  /** The files that entered the key: the listing's paths, or `files` as given. */
  readonly files: readonly (string | Buffer)[];
  /** What the walk skipped or could not read, as `listFiles` reports it (empty for `files` given). */
  readonly errors: readonly ListFilesError[];
}

/** The canonical digest of the files that `listFiles` lists below `root` (or of `files`), with every directory's digest. */
export function hashTree(root: PathLike, options?: HashTreeOptions): Promise<TreeDigest>;

/** The blocking form of `hashTree`, on the calling thread alone; takes no `cache`. */
export function hashTreeSync(root: PathLike, options?: Omit<HashTreeOptions, 'cache'>): TreeDigest;

/** What the LZ4 compressors take: a string (its UTF-8 bytes), an (Shared)ArrayBuffer or any ArrayBufferView. */
export type Lz4Input = string | ArrayBufferLike | NodeJS.ArrayBufferView;

/** What the LZ4 decompressors take: an (Shared)ArrayBuffer or any ArrayBufferView. */
export type Lz4Compressed = ArrayBufferLike | NodeJS.ArrayBufferView;

export interface Lz4DecompressOptions {
  /**
   * Largest result allowed, in bytes: a larger one is a RangeError with code
   * 'ERR_BUFFER_TOO_LARGE', before the memory is taken where the data states its length. Default:
   * 256 MiB for sized blocks (also their most), `buffer.constants.MAX_LENGTH` for frames.
   */
  maxOutputLength?: number;
}

export interface Lz4FrameOptions {
  /** 0 (default) to 2: fast; 3 to 12: high compression, slower; -1 to -65536: faster, larger. */
  level?: number;
  /** Most content per block: 65536, 262144, 1048576 or 4194304 (default, as the lz4 command). */
  blockSize?: 65536 | 262144 | 1048576 | 4194304;
  /** An XXH32 checksum of the whole content after the last block (default true). */
  contentChecksum?: boolean;
  /** An XXH32 checksum after each block (default false). */
  blockChecksum?: boolean;
  /** Blocks that may refer to the previous 64 KiB of content: smaller, but not decodable one by one (default false). */
  linkedBlocks?: boolean;
  /** The content's length in the frame header (default true). */
  contentSize?: boolean;
}

/**
 * `data` as one sized LZ4 block: the content's length (4 bytes, little-endian), then the block.
 * Content above 256 MiB is a RangeError (use a frame); a wrong type is a TypeError.
 */
export function lz4CompressSync(data: Lz4Input): Buffer;

/** `lz4CompressSync` on the module's worker threads, on a copy of `data` taken at the call. */
export function lz4Compress(data: Lz4Input): Promise<Buffer>;

/**
 * The content of one sized LZ4 block. Data that does not decode to the length it states is an
 * Error with code 'ERR_LZ4_INVALID_DATA'.
 */
export function lz4DecompressSync(data: Lz4Compressed, options?: Lz4DecompressOptions): Buffer;

/** `lz4DecompressSync` on the module's worker threads, on a copy of `data` taken at the call. */
export function lz4Decompress(data: Lz4Compressed, options?: Lz4DecompressOptions): Promise<Buffer>;

/** `data` as one LZ4 frame, the format of the `lz4` command (`lz4 -d` reads it). */
export function lz4CompressFrameSync(data: Lz4Input, options?: Lz4FrameOptions): Buffer;

/** `lz4CompressFrameSync` on the module's worker threads, on a copy of `data` taken at the call. */
export function lz4CompressFrame(data: Lz4Input, options?: Lz4FrameOptions): Promise<Buffer>;

/**
 * The content of every LZ4 frame in `data`, one after another, as the `lz4 -d` command gives it
 * (skippable frames are skipped; empty data is no frames). Anything else is an Error with code
 * 'ERR_LZ4_INVALID_DATA' whose message names the fault ("Invalid LZ4 data: truncated frame",
 * "... content checksum mismatch", ...).
 */
export function lz4DecompressFrameSync(data: Lz4Compressed, options?: Lz4DecompressOptions): Buffer;

/** `lz4DecompressFrameSync` on the module's worker threads, on a copy of `data` taken at the call. */
export function lz4DecompressFrame(data: Lz4Compressed, options?: Lz4DecompressOptions): Promise<Buffer>;

/** One change of a watched tree: its path relative to the root (a Buffer of its bytes where they are not UTF-8). */
export interface WatchChange {
  path: string | Buffer;
  type: 'create' | 'update' | 'delete';
}

/** What a watcher delivers: the changes since the last batch, coalesced per path and sorted bytewise. */
export interface WatchBatch {
  changes: WatchChange[];
  /** Anything may have changed unseen (a full kernel queue, a lost watch, a degraded watcher): check everything. */
  rescan: boolean;
  /** Directories without a watch (a degraded watcher) and entries a walk could not read, which need a stat check. */
  unwatched?: (string | Buffer)[];
}

export interface WatchOptions extends ListFilesOptions {
  /** Quiet time before a batch is delivered, in ms (default 20). */
  debounceMs?: number;
  /** The longest a change waits for its batch, in ms (default 200). */
  maxDelayMs?: number;
  /** Closes the watcher (and rejects a `watch()` still placing its watches). */
  signal?: AbortSignal;
  /** Whether the running watcher keeps the process alive, as `fs.watch()`'s option (default true). */
  persistent?: boolean;
}

/** The watch limit: the watcher goes on degraded, flagging a rescan with every batch. */
export interface WatchLimitError extends Error {
  code: 'ERR_WATCH_LIMIT';
  errno: number;
  syscall: 'inotify_add_watch' | 'inotify_init1';
  path: string;
  /** 'fs.inotify.max_user_watches' or 'fs.inotify.max_user_instances'. */
  sysctl: string;
  limit: number | undefined;
  watchesNeeded: number;
  watchCount: number;
}

/** What a watcher reported since a mark; see `Watcher.changeTracker()`. */
export class ChangeTracker {
  private constructor();
  /**
   * After a flush: the changes since the last mark, the paths created and deleted again since
   * (`vanished`: also those the watcher never saw, and, ending in "/", directories standing for
   * every path below them not in `changes`), and whether they are all that changed; marks again.
   */
  take(): Promise<{ changes: WatchChange[]; vanished: (string | Buffer)[]; complete: boolean }>;
  close(): void;
}

/** A running watch; made by `watch()`. */
export class Watcher extends EventEmitter implements AsyncIterable<WatchBatch> {
  private constructor();
  readonly root: string;
  /** The inotify watches held. */
  readonly watchCount: number;
  /** The ERR_WATCH_LIMIT error while a directory has no watch, else null. */
  readonly degraded: WatchLimitError | null;
  readonly running: boolean;
  /** Resolves once every change made before the call has been delivered. */
  flush(): Promise<void>;
  /** Resolves once the thread and the inotify descriptor are gone. */
  close(): Promise<void>;
  changeTracker(): ChangeTracker;
  on(event: 'change', listener: (batch: WatchBatch) => void): this;
  on(event: 'error', listener: (error: Error) => void): this;
  on(event: 'close', listener: () => void): this;
  [Symbol.asyncIterator](): AsyncIterator<WatchBatch>;
}

/** Watches `root` by the rules of `listFiles`; resolves once every watch is placed. */
export function watch(root: PathLike, options?: WatchOptions): Promise<Watcher>;

