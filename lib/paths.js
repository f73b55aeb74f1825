'use strict';
// encodePaths: a list of paths as one EncodedPathList (each path's bytes followed by a NUL), the
// form in which the native file-list functions take it.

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

// A non-empty string without NUL characters, the common item, which the quick path takes.
function isPlainPath(path) {
  return typeof path === 'string' && path.length > 0 && !path.includes('\0');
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

/** Encodes an array of paths (strings as UTF-8, or Buffers as they are) into one Buffer. */
function encodePaths(paths) {
  if (!Array.isArray(paths)) throw invalidType('paths', 'an array of strings or Buffers');
  // Plain strings in one encoding of their join, which costs a fraction of one write per path.
  if (paths.every(isPlainPath)) return paths.length === 0 ? Buffer.alloc(0) : Buffer.from(`${joinPaths(paths)}\0`);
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

module.exports = { encodePaths, joinPaths };
