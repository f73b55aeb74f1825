'use strict';
// listFiles: the files below a directory as one sorted list, honouring .gitignore files, from the
// native walk. The paths come as the encoded list that the digest functions and FileHashCache
// take, and as strings on request.

const fs = require('node:fs');
const path = require('node:path');
const native = require('./native');
const args = require('./internal/args');
const { findProjectRootSync } = require('./project');
const { coreExcludesFile, gitDirectories } = require('./internal/git_config');
// Needed only for errors: not loaded before a walk starts.
const errors = () => require('./internal/errors');

const MAX_DEPTH = 0x7fffffff;

function readStrings(name, value) {
  if (value === undefined) return [];
  if (!Array.isArray(value) || !value.every((item) => typeof item === 'string')) {
    throw args.invalidType(name, 'an array of strings');
  }
  return value;
}

// Infinity (the default) is no limit, which the native walk takes as -1.
function readMaxDepth(value) {
  if (value === undefined || value === Infinity) return -1;
  if (typeof value !== 'number') throw args.invalidType('maxDepth', 'a number');
  if (!Number.isInteger(value) || value < 0 || value > MAX_DEPTH) {
    throw args.outOfRange('maxDepth', `an integer >= 0 and <= ${MAX_DEPTH}, or Infinity`);
  }
  return value;
}

// The top of the git work tree holding `dir`, `dir`'s path below it ("" when it is the top) and
// the tree's git directories, or undefined outside a work tree. The lookup gives the top as a
// real path.
function findWorkTree(dir) {
  const { gitRoot } = findProjectRootSync(dir);
  if (gitRoot === null) return undefined;
  let real;
  try {
    real = fs.realpathSync.native(dir);
  } catch {
    return undefined;
  }
  const below = path.relative(gitRoot, real);
  if (below.startsWith('..') || path.isAbsolute(below)) return undefined;
  return { top: gitRoot, below, ...gitDirectories(gitRoot) };
}

// The native walk's arguments for listFiles(root, options), and the work tree found for them (or
// undefined): { call, workTree }. `listDirectories` adds every directory entered, as "path/".
function readWalkCall(root, options, workTreeOf, listDirectories = false) {
  const dir = path.resolve(args.readPath('root', root));
  const { gitignore, patterns, excludeFiles, coreExcludes, maxDepth } = args.readOptions(options);
  const useIgnoreFiles = args.readBoolean('gitignore', gitignore, true);
  const useCoreExcludes = args.readBoolean('coreExcludes', coreExcludes, false);
  const files = readStrings('excludeFiles', excludeFiles).map((file) => path.resolve(file));
  const workTree = useIgnoreFiles || useCoreExcludes ? workTreeOf(dir) : undefined;
  if (useCoreExcludes) {
    const file = coreExcludesFile(workTree?.commonDir);
    // The configured file ranks below every file the caller names; git reads a relative one
    // from the top of the work tree.
    if (file !== undefined) files.unshift(path.resolve(workTree?.top ?? dir, file));
  }
  const call = [dir, readStrings('patterns', patterns), files, useIgnoreFiles, readMaxDepth(maxDepth)];
  const [top, below] = workTree?.below ? [workTree.top, workTree.below] : [undefined, undefined];
  return { call: listDirectories ? [...call, top, below, true] : below ? [...call, top, below] : call, workTree };
}

function readCall(root, options, workTreeOf, listDirectories = false) {
  return readWalkCall(root, options, workTreeOf, listDirectories).call;
}

/** What listFiles found below `root`. */
class FileListing {
  #files = null;

  #encoded;

  #rawErrors;

  constructor(root, result) {
    this.#rawErrors = result.errors;
    /** The absolute directory that was listed. */
    this.root = root;
    this.#encoded = result.paths;
    this.count = result.count;
    /** What could not be read: { path, errno, code } with `path` relative to the root. */
    this.errors = result.errors.map(({ path: file, errno }) => ({
      path: file,
      errno: -errno,
      code: errors().errnoCode(-errno),
    }));
  }

  /** The relative paths' bytes, sorted bytewise, each followed by a NUL byte. */
  get encoded() {
    if (typeof this.#encoded === 'function') this.#encoded = this.#encoded();
    return this.#encoded;
  }

  /**
   * A listing of the same root, with the same errors, of `count` other paths, whose encoded form
   * `encode()` gives when first asked for (a watcher's consumer keeps the tree's list up to date
   * without a walk).
   */
  withPaths(count, encode) {
    return new FileListing(this.root, { paths: encode, count, errors: this.#rawErrors });
  }

  /** The relative paths as strings (bytes that are not UTF-8 read as U+FFFD). */
  get files() {
    this.#files ??= this.count === 0 ? [] : this.encoded.toString('utf8', 0, this.encoded.length - 1).split('\0');
    return this.#files;
  }
}

function toListing(call, result) {
  if (result.rootErrno !== 0) throw errors().systemError({ errno: -result.rootErrno, syscall: 'open', path: call[0] });
  return new FileListing(call[0], result);
}

/** Walks `root` on the module's pool and resolves to its files, as git would list them. */
async function listFiles(root, options) {
  return listFilesInWorkTree(findWorkTree, root, options);
}

/** The blocking form of listFiles, on the calling thread alone. */
function listFilesSync(root, options) {
  const call = readCall(root, options, findWorkTree);
  return toListing(call, native.listFilesSync(...call));
}

/** listFiles for a caller that has looked up the work tree itself: `workTreeOf(dir)` gives it. */
async function listFilesInWorkTree(workTreeOf, root, options) {
  const call = readCall(root, options, workTreeOf);
  return toListing(call, await native.listFiles(...call));
}

/**
 * listFiles (`sync`: listFilesSync) that also lists every directory it entered, as its path with
 * a trailing "/", among the files in the same sorted list.
 */
function listFilesAndDirectories(root, options, sync) {
  const call = readCall(root, options, findWorkTree, true);
  if (sync) return toListing(call, native.listFilesSync(...call));
  return native.listFiles(...call).then((result) => toListing(call, result));
}

module.exports = { listFiles, listFilesSync, listFilesInWorkTree, listFilesAndDirectories, findWorkTree, readWalkCall, FileListing };
