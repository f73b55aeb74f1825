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

// Any list, one length and one write per item: Buffers, and the lists whose first bad item it
// names.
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

// The strings are encoded in pieces of about this many characters, each one join and one write.
// A piece stays below 128 KiB even in two bytes a character: V8 gives a longer string a memory
// mapping of its own, which costs more than the joins of several pieces.
const PIECE_CHARS = 32 * 1024;

// What a piece is joined with: an ASCII character, whose byte in the piece's encoding stands where
// its NUL goes. Joined with NUL itself, a NUL inside a path would hide among the separators.
const STAND_IN = '/';

/**
 * A list of plain strings (not empty, without NUL), in pieces written where they go while they
 * are ASCII; null when any item is not such a string (encodeItems then names it). The NUL check
 * is one scan of each piece's text, and the ASCII check one count of its UTF-8 bytes.
 */
function encodeStrings(paths) {
  // Where each piece ends, and the size of the list when every path is ASCII.
  const ends = [];
  let size = 0;
  let pieceChars = 0;
  for (let index = 0; index < paths.length; index++) {
    const path = paths[index];
    if (typeof path !== 'string' || path.length === 0) return null;
    size += path.length + 1;
    pieceChars += path.length + 1;
    if (pieceChars >= PIECE_CHARS || index === paths.length - 1) {
      ends.push(index + 1);
      pieceChars = 0;
    }
  }
  const out = Buffer.allocUnsafe(size);
  let offset = 0;
  let start = 0;
  for (let piece = 0; piece < ends.length; piece++) {
    const end = ends[piece];
    const text = paths.slice(start, end).join(STAND_IN);
    if (text.includes('\0')) return null;
    if (Buffer.byteLength(text) !== text.length) {
      const rest = encodeWideStrings(paths, ends, piece);
      return rest && Buffer.concat([out.subarray(0, offset), rest]);
    }
    out.latin1Write(text, offset);
    for (; start < end; start++) {
      offset += paths[start].length;
      out[offset++] = NUL;
    }
  }
  return out;
}

/**
 * The plain strings of `paths` from the piece `first` of `ends` on, that one not all ASCII: each
 * piece checked as encodeStrings checks it, then joined with NUL and encoded on its own, since its
 * size is known only then; null when a path holds a NUL.
 */
function encodeWideStrings(paths, ends, first) {
  const encoded = [];
  for (let piece = first; piece < ends.length; piece++) {
    const strings = paths.slice(piece === 0 ? 0 : ends[piece - 1], ends[piece]);
    if (strings.join(STAND_IN).includes('\0')) return null;
    encoded.push(Buffer.from(`${strings.join('\0')}\0`));
  }
  return Buffer.concat(encoded);
}

/** Encodes an array of paths (strings as UTF-8, or Buffers as they are) into one Buffer. */
function encodePaths(paths) {
  if (!Array.isArray(paths)) throw invalidType('paths', 'an array of strings or Buffers');
  return encodeStrings(paths) ?? encodeItems(paths);
}

module.exports = { encodePaths, joinPaths };
