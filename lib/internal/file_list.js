'use strict';
// The file lists of FileHashCache: relative paths, checked, without duplicates and sorted bytewise
// by their UTF-8 forms as the cache stores them, with the native encoding (each path followed by
// a NUL byte).

const args = require('./args');

const SLASH = 0x2f;
const BACKSLASH = 0x5c;
const COLON = 0x3a;
const DOT_DOT_SEGMENT = /(^|[/\\])\.\.([/\\]|$)/;
const SURROGATE = /[\uD800-\uDFFF]/;

// Relative to the root and staying below it, as the cache accepts paths: no leading separator,
// no drive letter, no ".." segment.
function isSafeRelativePath(file) {
  const first = file.charCodeAt(0);
  if (first === SLASH || first === BACKSLASH || file.charCodeAt(1) === COLON) return false;
  return !file.includes('..') || !DOT_DOT_SEGMENT.test(file);
}

function checkPaths(name, files) {
  if (!Array.isArray(files)) throw args.invalidType(name, 'an array of strings');
  for (let index = 0; index < files.length; index++) {
    const file = files[index];
    // The item's name is made only for a message: building it for every path costs more than
    // the checks.
    if (typeof file !== 'string') throw args.invalidType(`${name}[${index}]`, 'a string');
    if (file.length === 0) throw args.invalidValue(args.MESSAGES.empty(`${name}[${index}]`));
    if (file.includes('\0')) throw args.invalidValue(args.MESSAGES.nul(`${name}[${index}]`));
    if (!isSafeRelativePath(file)) {
      throw args.invalidValue(
        `The "${name}[${index}]" argument must be a path below the root: no leading "/" or "\\", no drive letter "X:", no ".." segment`,
      );
    }
  }
}

function isStrictlyAscending(files) {
  for (let i = 1; i < files.length; i++) {
    if (!(files[i - 1] < files[i])) return false;
  }
  return true;
}

// UTF-16 order is the bytewise order of the UTF-8 forms unless surrogates are involved.
function sortBytewise(files, hasSurrogates) {
  if (!hasSurrogates) return files.sort();
  const keyed = files.map((file) => [Buffer.from(file), file]);
  keyed.sort((a, b) => Buffer.compare(a[0], b[0]));
  return keyed.map(([, file]) => file);
}

// The path bytes of an encoded list without its NUL terminators.
function withoutTerminators(encoded, count) {
  const joined = Buffer.allocUnsafe(encoded.length - count);
  for (let at = 0, to = 0; at < encoded.length; ) {
    const nul = encoded.indexOf(0, at);
    to += encoded.copy(joined, to, at, nul);
    at = nul + 1;
  }
  return joined;
}

class FileList {
  // The paths as strings, or a function that makes them at their first use.
  #files;
  #joined = null;
  #set = null;

  constructor(count, encoded, files) {
    this.count = count;
    this.encoded = encoded;
    this.#files = files;
  }

  /** Checks `files` (an array of relative path strings), sorts them and drops duplicates. */
  static from(name, files) {
    checkPaths(name, files);
    const text = files.join('\0');
    const hasSurrogates = SURROGATE.test(text);
    if (!hasSurrogates && isStrictlyAscending(files)) return FileList.#ofStrings([...files], text);
    const sorted = sortBytewise([...new Set(files)], hasSurrogates);
    return FileList.#ofStrings(sorted, sorted.join('\0'));
  }

  /**
   * A list that is already in this form (sorted bytewise, without duplicates, each path followed
   * by a NUL byte, as the native walk makes it), taken as it is; `files()` gives its strings at
   * their first use.
   */
  static fromEncoded(encoded, count, files) {
    return new FileList(count, encoded, files);
  }

  // `text`: the paths joined with NUL separators.
  static #ofStrings(files, text) {
    return new FileList(files.length, files.length === 0 ? Buffer.alloc(0) : Buffer.from(`${text}\0`), files);
  }

  get files() {
    if (typeof this.#files === 'function') this.#files = this.#files();
    return this.#files;
  }

  has(file) {
    this.#set ??= new Set(this.files);
    return this.#set.has(file);
  }

  /** The path bytes without separators, as a cache image stores them. */
  get joined() {
    this.#joined ??= withoutTerminators(this.encoded, this.count);
    return this.#joined;
  }
}

FileList.EMPTY = FileList.from('files', []);

module.exports = { FileList };
