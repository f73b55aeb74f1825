'use strict';
// hashTree: one canonical key for a whole file set, the Merkle digest of doc/tree-digest.md over
// the files that listFiles lists (or an explicit list), with every directory's own digest. The
// files are examined and digested by the native treeDigest on the module's pool.

const path = require('node:path');
const native = require('./native');
const args = require('./internal/args');
const { encodePaths } = require('./paths');
const { listFiles, listFilesSync, listFilesAndDirectories } = require('./list_files');
const { FileHashCache } = require('./file_hash_cache');
const { systemError, isRefusedFile } = require('./internal/errors');

const FOLLOW_LINKS = 1;
const LF_LINE_ENDINGS = 2;
const DIGEST_BYTES = 16;
const SLASH = 0x2f;
const SYMLINK_MODES = ['keep', 'follow'];
const LINE_ENDING_MODES = ['keep', 'lf'];

function readChoice(name, value, choices) {
  if (value === undefined) return choices[0];
  if (!choices.includes(value)) {
    throw args.invalidValue(`The "${name}" option must be ${choices.map((choice) => `'${choice}'`).join(' or ')}`);
  }
  return value;
}

// A listed path's segments must name entries below the root: no leading "/", no empty, "." or
// ".." segment. A trailing "/" names a directory.
function checkRelativePath(bytes, index) {
  const text = Buffer.isBuffer(bytes) ? bytes.toString('latin1') : bytes;
  const segments = (text.endsWith('/') ? text.slice(0, -1) : text).split('/');
  if (segments.some((segment) => segment === '' || segment === '.' || segment === '..')) {
    throw args.invalidValue(
      `The "files[${index}]" argument must be a path below the root: no leading "/", no empty, "." or ".." segment`,
    );
  }
}

function readFiles(files) {
  if (!Array.isArray(files)) throw args.invalidType('files', 'an array of strings or Buffers');
  const encoded = encodePaths(files);
  files.forEach(checkRelativePath);
  return encoded;
}

function readCall(root, options, sync) {
  const dir = path.resolve(args.readPath('root', root));
  const { files, symlinks, emptyDirectories, lineEndings, cache, ...walkOptions } = args.readOptions(options);
  const follow = readChoice('symlinks', symlinks, SYMLINK_MODES) === 'follow';
  const lf = readChoice('lineEndings', lineEndings, LINE_ENDING_MODES) === 'lf';
  const call = {
    dir,
    files: files === undefined ? undefined : readFiles(files),
    given: files,
    walkOptions,
    emptyDirectories: args.readBoolean('emptyDirectories', emptyDirectories, false),
    flags: (follow ? FOLLOW_LINKS : 0) | (lf ? LF_LINE_ENDINGS : 0),
    cache,
  };
  if (cache !== undefined) {
    if (!(cache instanceof FileHashCache)) throw args.invalidType('cache', 'an instance of FileHashCache');
    if (sync) throw args.invalidValue('The "cache" option is not available to hashTreeSync; use hashTree');
    // The cache holds the digests of the files' bytes as they are.
    if (lf) throw args.invalidValue(`The "cache" option cannot be combined with lineEndings: 'lf'`);
  }
  return call;
}

// The entries of an encoded list, as strings (bytes that are not UTF-8 read as U+FFFD).
function decodeList(encoded) {
  return encoded.length === 0 ? [] : encoded.toString('utf8', 0, encoded.length - 1).split('\0');
}

/**
 * Each directory's digest by its path relative to the root ('' for the root), as a read-only
 * Map-like view: get, has, size, keys, values, entries, forEach and iteration, in the order in
 * which the sorted listing reaches the directories. Keys are strings (bytes that are not UTF-8
 * read as U+FFFD); get and has also take a Buffer of a path's bytes.
 */
class TreeDirectories {
  #paths;
  #digests;
  #keys = null;
  #index = null;
  #byteIndex = null;

  constructor(paths, digests, count) {
    this.#paths = paths;
    this.#digests = digests;
    this.size = count;
  }

  #keyList() {
    this.#keys ??= decodeList(this.#paths);
    return this.#keys;
  }

  #position(key) {
    if (Buffer.isBuffer(key)) {
      this.#byteIndex ??= new Map(decodeLatin1(this.#paths).map((name, index) => [name, index]));
      return this.#byteIndex.get(key.toString('latin1'));
    }
    this.#index ??= new Map(this.#keyList().map((name, index) => [name, index]));
    return this.#index.get(key);
  }

  #digest(index) {
    return this.#digests.toString('hex', index * DIGEST_BYTES, (index + 1) * DIGEST_BYTES);
  }

  /** The directory's digest (32 hex digits), or undefined when it is not in the tree. */
  get(key) {
    const index = this.#position(key);
    return index === undefined ? undefined : this.#digest(index);
  }

  has(key) {
    return this.#position(key) !== undefined;
  }

  *keys() {
    yield* this.#keyList();
  }

  *values() {
    for (let index = 0; index < this.size; index++) yield this.#digest(index);
  }

  *entries() {
    const keys = this.#keyList();
    for (let index = 0; index < this.size; index++) yield [keys[index], this.#digest(index)];
  }

  [Symbol.iterator]() {
    return this.entries();
  }

  forEach(callback, thisArg) {
    for (const [key, value] of this.entries()) callback.call(thisArg, value, key, this);
  }
}

function decodeLatin1(encoded) {
  return encoded.length === 0 ? [] : encoded.toString('latin1', 0, encoded.length - 1).split('\0');
}

/** The listed file paths of a walk that also listed directories (their entries end in "/"). */
function withoutDirectories(files) {
  return files.filter((file) => file.charCodeAt(file.length - 1) !== SLASH);
}

function treeResult(native, list) {
  let listed = null;
  return {
    digest: native.digest.toString('hex'),
    directories: new TreeDirectories(native.paths, native.digests, native.count),
    get files() {
      listed ??= list.files();
      return listed;
    },
    errors: list.errors,
  };
}

// The Error of a failed native call: the system's error for the listed file or the root.
function treeError(nativeError, dir, pathAt) {
  if (typeof nativeError.errno !== 'number') return nativeError;
  const { errno, syscall, index, failed } = nativeError;
  const refused = isRefusedFile(nativeError);
  if (index === undefined) return systemError({ errno, syscall, path: dir, refused });
  const file = pathAt(index);
  const error = systemError({ errno, syscall, refused, path: Buffer.isBuffer(file) ? Buffer.concat([Buffer.from(`${dir}/`), file]) : path.join(dir, file) });
  if (failed > 1) error.message += ` (and ${failed - 1} more files)`;
  error.index = index;
  error.failed = failed;
  return error;
}

// What is digested: the explicit list, or the walk's (with directories when they count).
function listingOf(call, listing) {
  if (call.files !== undefined) {
    return { encoded: call.files, files: () => call.given, pathAt: (index) => call.given[index], errors: [] };
  }
  const files = call.emptyDirectories ? () => withoutDirectories(listing.files) : () => listing.files;
  return { encoded: listing.encoded, files, pathAt: (index) => decodeList(listing.encoded)[index], errors: listing.errors };
}

function walk(call, sync) {
  if (call.emptyDirectories) return listFilesAndDirectories(call.dir, call.walkOptions, sync);
  return sync ? listFilesSync(call.dir, call.walkOptions) : listFiles(call.dir, call.walkOptions);
}

// The digests a cache's result holds, in list order, as the native call takes them: the Map
// `hashes` is in list order; a Map that lost entries (names whose bytes read alike) gives none.
function knownDigests(hashes, count) {
  const digests = Buffer.alloc(count * DIGEST_BYTES);
  const known = Buffer.alloc(count);
  if (hashes.size !== count) return { digests, known };
  let index = 0;
  for (const hash of hashes.values()) {
    if (hash !== null) {
      digests.write(hash, index * DIGEST_BYTES, 'hex');
      known[index] = 1;
    }
    index++;
  }
  return { digests, known };
}

// The key with a FileHashCache: the cache checks the files (a stat each, a read only where the
// stat data changed) and its digests are taken as they are; the native call then only stats
// them, for their kind, size and executable bit. The cache is written when anything changed.
async function hashTreeWithCache(call) {
  const { cache } = call;
  let listing;
  let opened;
  if (call.files !== undefined) {
    opened = await cache.open(call.given, call.dir);
  } else if (call.emptyDirectories) {
    listing = await walk(call, false);
    opened = await cache.open(withoutDirectories(listing.files), call.dir);
  } else {
    opened = await cache.openTree(call.dir, call.walkOptions);
    listing = opened.listing;
  }
  const list = listingOf(call, listing);
  let result;
  try {
    // The cache's hashes are those of its own list: the walk's as it is, or the given files sorted.
    const aligned = call.files === undefined && !call.emptyDirectories;
    const { digests, known } = aligned ? knownDigests(opened.hashes, listing.count) : byPath(opened.hashes, list);
    result = await native.treeDigest(call.dir, list.encoded, call.flags, digests, known);
  } catch (error) {
    if (cache.holdsLock) cache.close();
    throw treeError(error, call.dir, list.pathAt);
  }
  if (cache.holdsLock) {
    if (opened.status === 'Unchanged') cache.close();
    else await cache.write({ compressed: opened.compressed, uncompressed: opened.uncompressed });
  }
  return treeResult(result, list);
}

// The digests of a list that is not the cache's own order, looked up by path.
function byPath(hashes, list) {
  const files = decodeList(list.encoded);
  const digests = Buffer.alloc(files.length * DIGEST_BYTES);
  const known = Buffer.alloc(files.length);
  files.forEach((file, index) => {
    const hash = hashes.get(file);
    if (typeof hash === 'string') {
      digests.write(hash, index * DIGEST_BYTES, 'hex');
      known[index] = 1;
    }
  });
  return { digests, known };
}

/**
 * The canonical digest of the files below `root` that listFiles lists with the same options
 * (`gitignore`, `patterns`, `excludeFiles`, `coreExcludes`, `maxDepth`), or of `files`, an
 * explicit list of paths below it; `symlinks` ('keep' or 'follow'), `emptyDirectories`,
 * `lineEndings` ('keep' or 'lf') and `cache` (a FileHashCache) shape it. Resolves to
 * { digest, directories, files, errors } (`errors`: the walk's, as listFiles reports them).
 */
async function hashTree(root, options) {
  const call = readCall(root, options, false);
  if (call.cache !== undefined) return hashTreeWithCache(call);
  const list = listingOf(call, call.files === undefined ? await walk(call, false) : undefined);
  try {
    return treeResult(await native.treeDigest(call.dir, list.encoded, call.flags), list);
  } catch (error) {
    throw treeError(error, call.dir, list.pathAt);
  }
}

/** The blocking form of hashTree, on the calling thread alone (without `cache`). */
function hashTreeSync(root, options) {
  const call = readCall(root, options, true);
  const list = listingOf(call, call.files === undefined ? walk(call, true) : undefined);
  try {
    return treeResult(native.treeDigestSync(call.dir, list.encoded, call.flags), list);
  } catch (error) {
    throw treeError(error, call.dir, list.pathAt);
  }
}

module.exports = { hashTree, hashTreeSync, TreeDirectories };
