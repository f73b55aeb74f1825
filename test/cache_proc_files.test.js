'use strict';
// Files that report a size of 0 and have content (/proc, /sys) are hashed by their content in a
// cache list, on every path that hashes a listed file: a new entry, an entry whose size moved
// (hashed again on the write) and one whose stat data moved at the same size. The list names a
// symbolic link whose target the test changes; the reference is `xxhsum -H2` of a copy.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { native, makeTempDir, encodePaths, STATE, makeCacheState, parseCacheImage, xxhsum128 } = require('./helpers');

const TARGETS = ['/proc/version', '/proc/sys/kernel/ostype'];
const unreadable = TARGETS.find((file) => {
  try {
    return fs.readFileSync(file).length === 0 || fs.statSync(file).size !== 0;
  } catch {
    return true;
  }
});

const dir = makeTempDir('quillfen-proc-');
const root = path.join(dir, 'tree');
fs.mkdirSync(root);
const link = path.join(root, 'linked');
const list = encodePaths(['linked']);
const rootPath = Buffer.from(`${root}\0`);

function pointAt(target) {
  fs.rmSync(link, { force: true });
  fs.symlinkSync(target, link);
}

// xxhsum -H2 of a copy of `file`, taken now.
function copyDigest(file) {
  const copy = path.join(dir, `copy-${path.basename(file)}`);
  fs.writeFileSync(copy, fs.readFileSync(file));
  return xxhsum128(copy)[0];
}

async function openEntry(state) {
  const buffer = await native.cacheOpen(state, list, rootPath);
  return { status: state.readUInt32LE(STATE.status), buffer, entry: parseCacheImage(buffer).entries[0] };
}

test('a listed file that reports size 0 is hashed by its content', { skip: unreadable && `${unreadable} is not a readable size-0 file here` }, async () => {
  const state = makeCacheState(path.join(dir, 'cache.qln'), { lockTimeoutMs: 5000 });
  state.writeUInt32LE(1, STATE.fileCount);

  // A new entry.
  pointAt(TARGETS[0]);
  assert.equal(await native.cacheWriteNew(state, list, rootPath, [], []), 0);
  let opened = await openEntry(state);
  assert.equal(opened.entry.size, 0n);
  assert.equal(opened.entry.hash, copyDigest(TARGETS[0]), 'new entry');
  native.cacheClose(state);

  // An entry whose size moved to 0: hashed again by the write.
  const plain = path.join(dir, 'plain');
  fs.writeFileSync(plain, 'five!');
  pointAt(plain);
  assert.equal(await native.cacheWriteNew(state, list, rootPath, [], []), 0);
  pointAt(TARGETS[0]);
  opened = await openEntry(state);
  assert.equal(opened.status, 1, 'the size moved');
  assert.equal(await native.cacheWrite(state, opened.buffer, list, rootPath, [], []), 0);
  opened = await openEntry(state);
  assert.equal(opened.status, 0);
  assert.equal(opened.entry.hash, copyDigest(TARGETS[0]), 'entry hashed again after a size change');
  native.cacheClose(state);

  // Stat data that moved at the same size of 0: the check hashes the new content.
  pointAt(TARGETS[1]);
  opened = await openEntry(state);
  assert.equal(opened.entry.hash, copyDigest(TARGETS[1]), 'entry checked at the same size');
  assert.equal(opened.status, 1, 'the content differs');
  native.cacheClose(state);
});
