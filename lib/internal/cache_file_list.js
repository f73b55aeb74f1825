'use strict';
// The file lists of FileHashCache: relative paths, checked, without duplicates and sorted bytewise
// by their UTF-8 forms as the cache stores them, with the native encoding (each path followed by
// a NUL byte).

const { isUtf8 } = require('node:buffer');
const args = require('./args');
const { joinPaths } = require('../paths');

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
  // Made only for a message: building the name for every path costs more than the checks.
  const item = (index) => `${name}[${index}]`;
  for (let index = 0; index < files.length; index++) {
    const file = files[index];
    if (typeof file !== 'string') throw args.invalidType(item(index), 'a string');
    if (file.length === 0) throw args.invalidValue(args.MESSAGES.empty(item(index)));
    if (file.includes('\0')) throw args.invalidValue(args.MESSAGES.nul(item(index)));
    if (!isSafeRelativePath(file)) {
      throw args.invalidValue(
        `The "${item(index)}" argument must be a path below the root: no leading "/" or "\\", no drive letter "X:", no ".." segment`,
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

class FileList {
  #files;
  #encoded;
  #utf8;
  #joined = null;
  #set = null;

  // `encoded`: each path's bytes followed by a NUL byte, or a function that gives them when first
  // asked for; `files`: the paths as strings, or null to read them from `encoded` when first asked
  // for; `utf8`: whether every path is UTF-8, or undefined to find out from `encoded`.
  constructor(files, encoded, count, utf8) {
    this.#files = files;
    this.count = count;
    this.#encoded = encoded;
    this.#utf8 = utf8;
  }

  /** Each path's bytes followed by a NUL byte. */
  get encoded() {
    if (typeof this.#encoded === 'function') this.#encoded = this.#encoded();
    return this.#encoded;
  }

  /** Whether `encoded` is at hand without being made. */
  get materialized() {
    return typeof this.#encoded !== 'function';
  }

  /** Whether every path is UTF-8, so that its string gives its bytes back. */
  get utf8() {
    this.#utf8 ??= isUtf8(this.encoded);
    return this.#utf8;
  }

  /** Checks `files` (an array of relative path strings), sorts them and drops duplicates. */
  static from(name, files) {
    // A list made by fromEncoded is checked and sorted already.
    if (files instanceof FileList) return files;
    checkPaths(name, files);
    const text = joinPaths(files);
    const hasSurrogates = SURROGATE.test(text);
    if (!hasSurrogates && isStrictlyAscending(files)) return fromStrings([...files], text);
    const sorted = sortBytewise([...new Set(files)], hasSurrogates);
    return fromStrings(sorted, joinPaths(sorted));
  }

  /**
   * The list of `count` paths in the encoded form, taken as it is: the caller vouches that they
   * are relative paths below the root, sorted bytewise without duplicates (as listFiles gives
   * them). Names that are not UTF-8 keep their bytes; their strings read such bytes as U+FFFD.
   */
  static fromEncoded(encoded, count) {
    return new FileList(null, encoded, count);
  }

  /**
   * A list of `count` paths taken as fromEncoded takes them, whose encoded form `encode()` gives
   * when first asked for; `utf8` tells whether every path is UTF-8.
   */
  static lazy(count, utf8, encode) {
    return new FileList(null, encode, count, utf8);
  }

  get files() {
    this.#files ??= this.count === 0 ? [] : this.encoded.toString('utf8', 0, this.encoded.length - 1).split('\0');
    return this.#files;
  }

  has(file) {
    this.#set ??= new Set(this.files);
    return this.#set.has(file);
  }

  /** The paths' bytes joined without separators, as a cache image stores them. */
  get joined() {
    this.#joined ??= joinedBytes(this);
    return this.#joined;
  }
}

// Strings from valid UTF-8 give the same bytes back, the quickest way; other bytes go through
// Latin-1, which maps each byte to one character and back.
function joinedBytes(list) {
  if (list.utf8) return Buffer.from(list.files.join(''));
  return Buffer.from(list.encoded.toString('latin1').split('\0').join(''), 'latin1');
}

// `text`: the paths joined with NUL separators. The UTF-8 encoding of any string is valid UTF-8.
function fromStrings(files, text) {
  return new FileList(files, files.length === 0 ? Buffer.alloc(0) : Buffer.from(`${text}\0`), files.length, true);
}

FileList.EMPTY = fromStrings([], '');

module.exports = { FileList };
