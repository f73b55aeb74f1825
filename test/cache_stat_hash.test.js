'use strict';
// cacheStatHash and cacheFileStatGet against real files.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { native, makeTempDir, STATE, makeCacheState } = require('./helpers');

const dir = makeTempDir('quillfen-stathash-');

function statHashBytes(state) {
  return state.subarray(STATE.statHash, STATE.statHash + 16);
}

test('cacheFileStatGet records the file and cacheStatHash notices every change', () => {
  const file = path.join(dir, 'cache');
  fs.writeFileSync(file, 'one');
  const state = makeCacheState(file);
  assert.equal(native.cacheStatHash(state), true, 'an all-zero statHash does not match');
  assert.equal(native.cacheFileStatGet(state), undefined);
  assert.ok(statHashBytes(state).some((b) => b !== 0));
  assert.equal(native.cacheStatHash(state), false);
  assert.equal(native.cacheStatHash(state), false, 'querying changes nothing');

  const changes = [
    ['content of another size', () => fs.writeFileSync(file, 'three')],
    ['mtime', () => fs.utimesSync(file, new Date(), new Date(Date.now() + 5000))],
    ['inode', () => {
      fs.writeFileSync(`${file}.new`, fs.readFileSync(file));
      fs.renameSync(`${file}.new`, file);
    }],
    ['ctime only', () => fs.chmodSync(file, 0o600)],
  ];
  for (const [what, change] of changes) {
    change();
    assert.equal(native.cacheStatHash(state), true, what);
    native.cacheFileStatGet(state);
    assert.equal(native.cacheStatHash(state), false, what);
  }

  fs.rmSync(file);
  assert.equal(native.cacheStatHash(state), true, 'a missing file cannot be examined');
  native.cacheFileStatGet(state);
  assert.ok(statHashBytes(state).every((b) => b === 0));
  assert.equal(native.cacheStatHash(state), true);
});

// Compared half by half as doubles, a StatHash with a NaN half would never match itself; about
// one file version in a thousand has one.
test('a StatHash with a NaN half still matches its file', () => {
  const file = path.join(dir, 'nan');
  fs.writeFileSync(file, '');
  const state = makeCacheState(file);
  let found = false;
  for (let size = 1; size < 100000 && !found; size++) {
    fs.truncateSync(file, size);
    native.cacheFileStatGet(state);
    const halves = [state.readDoubleLE(STATE.statHash), state.readDoubleLE(STATE.statHash + 8)];
    found = halves.some(Number.isNaN);
  }
  assert.ok(found, 'found a file version whose StatHash has a NaN half');
  assert.equal(native.cacheStatHash(state), false);
});
