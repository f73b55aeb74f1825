'use strict';
// encodePaths: a list of paths as one EncodedPathList (each path's bytes followed by a NUL), the
// form in which the native file-list functions take it.

const native = require('./native');
const { invalidType, invalidValue, MESSAGES } = require('./internal/args');

const NUL = 0;

// A path's bytes, checked: a NUL inside would split it into two entries of the list, and an empty
// entry would be read as a file that hashes to zeros instead of failing.
function pathBytes(path, index) {
  const name = `paths[${index}]`;
  if (typeof path === 'string') {
    if (path.includes('\0')) throw invalidValue(MESSAGES.nul(name));
  } else if (path instanceof Uint8Array) {
    if (path.includes(NUL)) throw invalidValue(MESSAGES.nul(name));
  } else {
    throw invalidType(name, 'a string or a Buffer');
  }
  if (path.length === 0) throw invalidValue(MESSAGES.empty(name));
  return typeof path === 'string' ? Buffer.byteLength(path) : path.length;
}

// Any list, one length and one write per item: short lists, Buffers, and the lists whose first
// bad item it names.
function encodeItems(paths) {
  const sizes = paths.map(pathBytes);
  const out = Buffer.allocUnsafe(sizes.reduce((total, size) => total + size + 1, 0));
  let offset = 0;
  paths.forEach((path, index) => {
    if (typeof path === 'string') out.write(path, offset);
    else out.set(path, offset);
    offset += sizes[index];
    out[offset++] = NUL;
  });
  return out;
}

// Arrays longer than this are joined in pieces, and then the pieces: V8's join costs more per item
// on a very large array (about twice as much at 200,000 paths) than on pieces of this length.
const JOIN_PIECE = 1024;

/** The strings of `paths` joined with NUL characters between them. */
function joinPaths(paths) {
  if (paths.length <= JOIN_PIECE) return paths.join('\0');
  const pieces = [];
  for (let start = 0; start < paths.length; start += JOIN_PIECE) {
    pieces.push(paths.slice(start, start + JOIN_PIECE).join('\0'));
  }
  return pieces.join('\0');
}

// Lists shorter than this are encoded item by item: for them, the native call costs more than it
// saves (hashFile encodes a list of one path on every call).
const SHORT_LIST = 16;

// The strings are joined in pieces of about this many characters and the pieces encoded natively
// in one call. A piece stays below 128 KiB even in two bytes a character: V8 gives a longer string
// a memory mapping of its own, which costs more than the joins of several pieces, and it joins a
// piece faster than one very large array.
const PIECE_CHARS = 32 * 1024;

/**
 * A list of plain strings (not empty), joined with NUL in pieces and encoded by the native side,
 * which also counts the NULs: more than the joins put there mean that a path held one. Null then,
 * or when any item is not such a string (encodeItems then names it).
 */
function encodeStrings(paths) {
  const pieces = [];
  let start = 0;
  let pieceChars = 0;
  for (let index = 0; index < paths.length; index++) {
    const path = paths[index];
    if (typeof path !== 'string' || path.length === 0) return null;
    pieceChars += path.length + 1;
    if (pieceChars >= PIECE_CHARS || index === paths.length - 1) {
      pieces.push(paths.slice(start, index + 1).join('\0'));
      start = index + 1;
      pieceChars = 0;
    }
  }
  return native.encodePathPieces(pieces, paths.length);
}

/** Encodes an array of paths (strings as UTF-8, or Buffers as they are) into one Buffer. */
function encodePaths(paths) {
  if (!Array.isArray(paths)) throw invalidType('paths', 'an array of strings or Buffers');
  if (paths.length < SHORT_LIST) return encodeItems(paths);
  return encodeStrings(paths) ?? encodeItems(paths);
}

module.exports = { encodePaths, encodeItems, joinPaths };
