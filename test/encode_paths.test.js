'use strict';
// encodePaths against an independent reference (each path's own Buffer.from and a NUL byte,
// concatenated), on the lists where its pieces and its ASCII and non-ASCII ways meet: empty and
// one-path lists, non-ASCII, astral and lone surrogates, Buffers among strings, very long paths,
// a million paths; and its errors, which name the first bad item whatever comes after it.
const test = require('node:test');
const assert = require('node:assert/strict');
const { encodePaths } = require('..');
const { encodePaths: reference, seededBytes } = require('./helpers');

// `count` ASCII paths of 1 to 120 characters, from `seed`.
function asciiPaths(count, seed = 1) {
  const bytes = seededBytes(count * 2, seed);
  const letters = 'abcdefghijklmnopqrstuvwxyz0123456789-_./ ';
  return Array.from({ length: count }, (_, index) => {
    const length = 1 + (bytes[2 * index] % 120);
    return `${letters[bytes[2 * index + 1] % letters.length]}${String(index).padStart(length, 'x')}`.slice(0, length);
  });
}

// 31 characters each: with their NULs, 1,024 of them make 32 KiB.
const evenPaths = (count) => Array.from({ length: count }, (_, index) => `packages/p${String(index).padStart(7, '0')}/index.js`.padEnd(31, '_'));

const WIDE = ['dir/ü b', '世界/файл.js', 'café', 'emoji/😀.txt', 'lone/\uD800', 'lone/\uDFFF-low', 'pair?\uD83D', '\uDE00-after-a-high'];
// A string of ASCII characters that V8 keeps two bytes a character, being a slice of a string
// that is not ASCII.
const twoByteAscii = `ü${'ascii-in-two-bytes/'.repeat(4)}`.slice(1);

function withAt(paths, index, path) {
  const copy = paths.slice();
  copy[index] = path;
  return copy;
}

test('encodePaths gives the bytes of each path and a NUL, on lists of every kind', () => {
  const many = asciiPaths(5000);
  const cases = [
    ['no paths', []],
    ['one path', ['a']],
    ['one long path', ['d/'.repeat(100000)]],
    ['paths longer than a piece among short ones', [...many.slice(0, 900), 'x'.repeat(70000), ...many.slice(900, 1800), 'y'.repeat(300000)]],
    ['ASCII paths', many],
    ['even paths', evenPaths(5000)],
    ['ASCII kept two bytes a character', [...many.slice(0, 2000), twoByteAscii, ...many.slice(2000)]],
    ['non-ASCII only', WIDE],
    ['a high surrogate before a path that starts with a low one', ['x\uD83D', '\uDE00y', '\uD83D', '\uDE00']],
    ['non-ASCII in the first path', withAt(many, 0, 'ü')],
    ['non-ASCII in the 1,025th path', withAt(many, 1024, '世界')],
    ['non-ASCII in the last path', withAt(many, many.length - 1, '\uD800')],
    ['non-ASCII in every 1,000th path', many.map((path, index) => (index % 1000 === 999 ? `${path}é` : path))],
    ['non-ASCII everywhere', many.map((path, index) => `${path}${WIDE[index % WIDE.length]}`)],
    ['Buffers among strings', [Buffer.from([0x66, 0xff, 0xfe]), 'x', new Uint8Array([0xc3, 0x28]), ...many.slice(0, 3000), Buffer.from('y')]],
  ];
  for (const [name, paths] of cases) assert.deepEqual(encodePaths(paths), reference(paths), name);
});

test('encodePaths of 1,000,000 paths', () => {
  // Slices of one string, as a split of `git ls-files -z` gives them.
  const paths = Array(200).fill(asciiPaths(5000).join('\n')).join('\n').split('\n');
  assert.equal(paths.length, 1000000);
  const expected = Buffer.concat(paths.map((path) => Buffer.from(`${path}\0`)));
  assert.ok(encodePaths(paths).equals(expected));
  const last = paths.pop();
  paths.push('ü');
  assert.ok(encodePaths(paths).equals(Buffer.concat([expected.subarray(0, -Buffer.byteLength(last) - 1), Buffer.from('ü\0')])));
});

test('encodePaths skips the holes of a sparse array', () => {
  const paths = ['a', , 'b']; // eslint-disable-line no-sparse-arrays
  assert.deepEqual(encodePaths(paths), reference(['a', 'b']));
  const many = asciiPaths(3000);
  delete many[1500];
  assert.deepEqual(encodePaths(many), reference(many.filter(() => true)));
});

test('encodePaths names the first bad item, at every place of the list', () => {
  const nul = (index) => ({ name: 'TypeError', code: 'ERR_INVALID_ARG_VALUE', message: `The "paths[${index}]" argument must not contain NUL bytes` });
  const empty = (index) => ({ name: 'TypeError', code: 'ERR_INVALID_ARG_VALUE', message: `The "paths[${index}]" argument must not be empty` });
  const type = (index) => ({ name: 'TypeError', code: 'ERR_INVALID_ARG_TYPE', message: `The "paths[${index}]" argument must be a string or a Buffer` });
  const lists = [
    ['ASCII', evenPaths(3000)],
    ['non-ASCII', evenPaths(3000).map((path) => `${path}ü`)],
    ['non-ASCII from the 2,049th path', evenPaths(3000).map((path, index) => (index < 2048 ? path : `${path}ü`))],
  ];
  for (const [list, paths] of lists) {
    for (const index of [0, 1023, 1024, paths.length - 1]) {
      const path = paths[index];
      const bad = [
        ['\0', nul], [`\0${path}`, nul], [`${path.slice(0, 9)}\0${path.slice(9)}`, nul], [`${path}\0`, nul],
        ['', empty], [42, type], [null, type], [undefined, type], [new URL('file:///tmp/a'), type], [{}, type], [Object(path), type],
      ];
      for (const [item, expected] of bad) {
        assert.throws(() => encodePaths(withAt(paths, index, item)), expected(index), `${list}, ${String(item)} at ${index}`);
        // A bad item after it does not change which one is named.
        if (index < paths.length - 1) {
          assert.throws(() => encodePaths(withAt(withAt(paths, index, item), paths.length - 1, 7)), expected(index));
        }
      }
    }
  }
  const buffers = [Buffer.from('a'), Buffer.from([0x61, 0]), 'b\0'];
  assert.throws(() => encodePaths(buffers), nul(1));
  assert.throws(() => encodePaths([Buffer.alloc(0)]), empty(0));
});

test('encodePaths takes only an array', () => {
  for (const bad of ['a', undefined, null, { length: 1, 0: 'a' }, new Set(['a'])]) {
    assert.throws(() => encodePaths(bad), { code: 'ERR_INVALID_ARG_TYPE', message: 'The "paths" argument must be an array of strings or Buffers' });
  }
});

// The native encoder under encodePaths, on pieces of paths joined with NUL characters, against
// Buffer.from of each piece: every kind of UTF-16 code unit, at every place of the eight-unit
// blocks that it takes at once while they are ASCII, and lists that outgrow the room it starts with.
test('encodePathPieces gives the UTF-8 of each piece and a NUL, as Buffer.from does', () => {
  const { native } = require('./helpers');
  const referencePieces = (pieces) => Buffer.concat(pieces.map((piece) => Buffer.from(`${piece}\0`)));
  const nulsIn = (pieces) => pieces.reduce((count, piece) => count + piece.split('\0').length, 0);
  const bytes = seededBytes(1 << 20, 7);
  let next = 0;
  // A unit of each kind in turn: ASCII, NUL, two-byte, three-byte, high and low surrogates.
  const KINDS = [[0x20, 0x5f], [0, 1], [0x80, 0x780], [0x800, 0xd000], [0xd800, 0x400], [0xdc00, 0x400], [0xe000, 0x2000]];
  const randomUnits = (length) => String.fromCharCode(...Array.from({ length }, () => {
    const [base, span] = KINDS[bytes[next++ % bytes.length] % KINDS.length];
    return base + ((bytes[next++ % bytes.length] << 8 | bytes[next++ % bytes.length]) % span);
  }));
  const cases = [
    ['no pieces', []],
    ['one empty piece', ['']],
    ['pairs and lone surrogates at the ends of pieces', ['\uD83D', '\uDE00', 'a\uD83D\uDE00', '\uDE00\uD83D', 'x\uDFFF\uD800']],
    ['a pair split by a NUL', ['a\uD83D\0\uDE00b']],
    ['three bytes a unit, outgrowing the room', Array.from({ length: 40 }, () => '世'.repeat(30000))],
    ['four bytes a pair', Array.from({ length: 8 }, () => '😀'.repeat(20000))],
  ];
  for (let length = 0; length <= 40; length++) {
    cases.push([`random units, ${length} long`, Array.from({ length: 16 }, () => randomUnits(length))]);
  }
  // ASCII with one other unit at each place of a block.
  for (let at = 0; at < 17; at++) {
    for (const unit of ['é', '世', '\uD800', '\uDC00', '\0']) {
      const piece = 'abcdefghijklmnopqrstuvwxyz';
      cases.push([`${JSON.stringify(unit)} at ${at}`, [`${piece.slice(0, at)}${unit}${piece.slice(at)}`]]);
    }
  }
  for (const [name, pieces] of cases) {
    assert.deepEqual(native.encodePathPieces(pieces, nulsIn(pieces)), referencePieces(pieces), name);
  }
  // Another number of NULs than the paths need is refused.
  assert.equal(native.encodePathPieces(['a\0b', 'c'], 2), null);
  assert.equal(native.encodePathPieces(['a\0b', 'c'], 4), null);
  assert.equal(native.encodePathPieces(['a\0b\0'], 2), null);
});
