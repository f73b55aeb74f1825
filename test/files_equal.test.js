'use strict';
// filesEqual against `cmp`, at the chunk boundaries, for unreadable paths and character devices.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { native, makeTempDir, seededBytes } = require('./helpers');

const dir = makeTempDir('quillfen-equal-');
let counter = 0;

function fileWith(bytes) {
  const file = path.join(dir, `f${counter++}`);
  fs.writeFileSync(file, bytes);
  return file;
}

function withLastByteChanged(bytes) {
  const copy = Buffer.from(bytes);
  copy[copy.length - 1] ^= 1;
  return copy;
}

// The independent answer: cmp exits 0 for identical files.
function cmpEqual(a, b) {
  return spawnSync('cmp', ['-s', a, b]).status === 0;
}

test('filesEqual agrees with cmp at the chunk boundaries', async () => {
  const rows = [];
  for (const size of [0, 1, 65535, 65536, 65537, 3 * 65536 + 17]) {
    const bytes = seededBytes(size, size + 1);
    rows.push([`${size} bytes, equal`, fileWith(bytes), fileWith(bytes), true]);
    if (size > 0) {
      rows.push([
        `${size} bytes, last byte differs`,
        fileWith(bytes),
        fileWith(withLastByteChanged(bytes)),
        false,
      ]);
      const first = Buffer.from(bytes);
      first[0] ^= 0x80;
      rows.push([`${size} bytes, first byte differs`, fileWith(bytes), fileWith(first), false]);
    }
  }
  const long = seededBytes(65537, 99);
  rows.push([
    '65536 bytes against the same plus one',
    fileWith(long.subarray(0, 65536)),
    fileWith(long),
    false,
  ]);
  rows.push([
    'empty against one byte',
    fileWith(Buffer.alloc(0)),
    fileWith(Buffer.from('a')),
    false,
  ]);
  const same = fileWith(long);
  rows.push(['the same path twice', same, same, true]);
  for (const [name, a, b, expected] of rows) {
    assert.equal(cmpEqual(a, b), expected, `${name}: cmp`);
    assert.equal(await native.filesEqual(a, b), expected, name);
    assert.equal(await native.filesEqual(b, a), expected, `${name}, swapped`);
  }
});

test('paths that cannot be compared give false, never a rejection', async () => {
  const present = fileWith(Buffer.from('content'));
  const missing = path.join(dir, 'missing');
  const directory = fs.mkdtempSync(path.join(dir, 'sub-'));
  const rows = [
    ['missing first', missing, present],
    ['missing second', present, missing],
    ['both missing', missing, missing],
    ['empty path', '', present],
    ['a directory with itself (it cannot be read)', directory, directory],
  ];
  for (const [name, a, b] of rows) assert.equal(await native.filesEqual(a, b), false, name);
});

test('files that report size 0 are compared by content; devices and FIFOs are refused', async () => {
  // /proc files report size 0 and have content; /dev/zero would never end if it were read.
  const version = fs.readFileSync('/proc/version');
  const rows = [
    ['/proc/self/status', '/proc/cpuinfo', false],
    ['/proc/version', '/proc/version', true],
    ['/proc/version', fileWith(version), true],
    [fileWith(version), '/proc/version', true],
    ['/proc/version', fileWith(withLastByteChanged(version)), false],
    ['/proc/version', fileWith(Buffer.alloc(0)), false],
    ['/dev/zero', '/dev/null', false],
    ['/dev/zero', '/dev/zero', false],
    ['/dev/null', fileWith(Buffer.alloc(0)), false],
    [fileWith(Buffer.from('x')), '/dev/urandom', false],
  ];
  for (const [a, b, equal] of rows) assert.equal(await native.filesEqual(a, b), equal, `${a} ${b}`);
});

test('many comparisons at once each get their own answer', async () => {
  const pairs = [];
  for (let i = 0; i < 200; i++) {
    const bytes = seededBytes(1000 + i * 331, i + 1);
    const equal = i % 3 !== 0;
    pairs.push([fileWith(bytes), fileWith(equal ? bytes : withLastByteChanged(bytes)), equal]);
  }
  const results = await Promise.all(pairs.map(([a, b]) => native.filesEqual(a, b)));
  assert.deepEqual(
    results,
    pairs.map(([, , equal]) => equal),
  );
});

test('arguments that are not strings throw at once', () => {
  const present = fileWith(Buffer.from('a'));
  for (const args of [[present], [present, 1], [1, present], [], [Buffer.from(present), present]]) {
    assert.throws(() => native.filesEqual(...args), {
      name: 'TypeError',
      message: 'A string was expected',
    });
  }
});
