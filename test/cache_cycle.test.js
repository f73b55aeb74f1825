'use strict';
// The change-detection cycle end to end: cacheWriteNew, then cacheOpen and cacheWrite over a
// generated tree while files are touched, changed, deleted, added and named in changedPaths; the
// stored stat data against fs.stat and the stored content hashes against `xxhsum -H2`.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const {
  native, makeTempDir, xxhsum128, encodePaths, STATE, makeCacheState, flockFree, ENTRY,
  EMPTY_HASH, parseCacheImage, makeFileTree, statFields, settleTimestamps,
} = require('./helpers');

const ZERO_HASH = '0'.repeat(32);
const NO_WRITE = 1;

// One cache over one tree: the state and the calls, with the file count kept in step with the
// list passed.
function makeCache(root, names, file) {
  // A bounded wait, so that a lock left behind by a failed step fails the next one instead of
  // hanging.
  const state = makeCacheState(file, { lockTimeoutMs: 10000 });
  const rootPath = Buffer.from(`${root}\0`);
  const cache = {
    state, names, root,
    list() {
      state.writeUInt32LE(cache.names.length, STATE.fileCount);
      return encodePaths(cache.names);
    },
    async writeNew(compressed, uncompressed) {
      return native.cacheWriteNew(state, cache.list(), rootPath, compressed, uncompressed);
    },
    // Opens with the current list (or none with `{ list: false }`) and the changed-paths hint.
    async open({ list = true, changed, changedCount } = {}) {
      const args = [state, list ? cache.list() : Buffer.alloc(0), rootPath];
      if (changed !== undefined) args.push(changed, changedCount);
      const buf = await native.cacheOpen(...args);
      return { status: state.readUInt32LE(STATE.status), buf, image: parseCacheImage(buf) };
    },
    async write(buf, { list = true, noWrite = false, compressed, uncompressed } = {}) {
      state.writeUInt32LE(noWrite ? NO_WRITE : 0, STATE.flags);
      const result = await native.cacheWrite(state, buf, list ? cache.list() : null, rootPath,
        compressed, uncompressed);
      state.writeUInt32LE(0, STATE.flags);
      return result;
    },
    // Opens, expects `status`, writes and expects the write to land.
    async cycle(status) {
      const opened = await cache.open();
      assert.equal(opened.status, status);
      assert.equal(await cache.write(opened.buf), 0);
      return opened;
    },
    entry(image, name) {
      const index = image.paths.indexOf(name);
      assert.ok(index >= 0, `${name} is stored`);
      return image.entries[index];
    },
  };
  return cache;
}

function fullPath(cache, name) {
  return path.join(cache.root, name);
}

// Overwrites one byte in the middle, keeping the size.
function changeOneByte(file) {
  const bytes = fs.readFileSync(file);
  bytes[bytes.length >> 1] ^= 0x5a;
  fs.writeFileSync(file, bytes);
  settleTimestamps();
}

// A new mtime in the past: one in the future would keep the file racily clean until then.
function touch(file, secondsAgo = 10) {
  const when = new Date(Date.now() - secondsAgo * 1000);
  fs.utimesSync(file, when, when);
  settleTimestamps();
}

function assertEntryIsFile(entry, file, what) {
  const info = statFields(file);
  assert.equal(entry.inode, info.inode, `${what}: inode`);
  assert.equal(entry.size, info.size, `${what}: size`);
  assert.equal(entry.mtimeNs, info.mtimeNs, `${what}: mtime`);
  assert.equal(entry.ctimeNs, info.ctimeNs, `${what}: ctime`);
  assert.equal(entry.hash, xxhsum128(file)[0], `${what}: content hash`);
}

function assertZeroEntry(entry, what) {
  assert.deepEqual([entry.inode, entry.size, entry.mtimeNs, entry.ctimeNs, entry.hash],
    [0n, 0n, 0n, 0n, ZERO_HASH], what);
}

function countFlags(image, flags) {
  return image.entries.filter((entry) => entry.flags === flags).length;
}

test('the change-detection cycle over a tree of 3,000 files', async (t) => {
  const dir = makeTempDir('quillfen-cycle-');
  const root = path.join(dir, 'tree');
  const cache = makeCache(root, makeFileTree(root, 3000), path.join(dir, 'cache', 'files.qln'));
  const { state } = cache;
  const named = (i) => cache.names[i];

  await t.test('cacheWriteNew hashes every file; the first open reports 0', async () => {
    state.writeUInt32LE(9, STATE.version);
    assert.equal(await cache.writeNew(), 0);
    assert.equal(native.cacheStatHash(state), false, 'statHash is the written file\'s');
    const opened = await cache.open();
    assert.equal(opened.status, 0);
    assert.ok(state.readInt32LE(STATE.lockFd) >= 0);
    assert.equal(flockFree(path.join(dir, 'cache', 'files.qln')), false, 'the lock is held');
    const { header, entries, paths } = opened.image;
    assert.equal(opened.buf.length, opened.image.length, 'the Buffer is exactly the image');
    assert.equal(header.version, 9);
    assert.deepEqual(paths, cache.names);
    assert.equal(countFlags(opened.image, ENTRY.VERIFIED), 3000);
    const hashes = xxhsum128(...cache.names.map((name) => fullPath(cache, name)));
    entries.forEach((entry, i) => {
      assert.equal(entry.hash, hashes[i], `content hash of ${named(i)}`);
      const info = statFields(fullPath(cache, named(i)));
      assert.deepEqual([entry.inode, entry.size, entry.mtimeNs, entry.ctimeNs],
        [info.inode, info.size, info.mtimeNs, info.ctimeNs], `stat data of ${named(i)}`);
    });
    assert.equal(await cache.write(opened.buf), 0);
    assert.equal(state.readInt32LE(STATE.lockFd), -1, 'the write consumed the lock');
    assert.equal(flockFree(path.join(dir, 'cache', 'files.qln')), true);
    assert.equal(native.cacheStatHash(state), false);
  });

  await t.test('a touched file gives 4 with its new mtime, and the write settles it', async () => {
    const file = fullPath(cache, named(10));
    touch(file);
    const opened = await cache.open();
    assert.equal(opened.status, 4);
    const entry = opened.image.entries[10];
    assert.equal(entry.flags, ENTRY.VERIFIED);
    assert.equal(entry.mtimeNs, statFields(file).mtimeNs);
    assert.equal(countFlags(opened.image, ENTRY.VERIFIED), 3000);
    assert.equal(await cache.write(opened.buf), 0);
    await cache.cycle(0);
  });

  await t.test('a byte changed at the same size gives 1 with the new hash', async () => {
    const file = fullPath(cache, named(20));
    changeOneByte(file);
    const opened = await cache.open();
    assert.equal(opened.status, 1);
    const entry = opened.image.entries[20];
    assert.equal(entry.flags, ENTRY.VERIFIED);
    assertEntryIsFile(entry, file, 'changed file');
    assert.equal(await cache.write(opened.buf), 0);
    await cache.cycle(0);
  });

  await t.test('a deleted file gives 1 with its entry zero and ENTRY_REHASH', async () => {
    const gone = named(30);
    fs.rmSync(fullPath(cache, gone));
    const opened = await cache.open();
    assert.equal(opened.status, 1);
    const entry = opened.image.entries[30];
    assertZeroEntry(entry, 'deleted file');
    assert.equal(entry.flags, ENTRY.REHASH);
    cache.names = cache.names.filter((name) => name !== gone);
    assert.equal(await cache.write(opened.buf), 0, 'written for the list without it');
    const next = await cache.cycle(0);
    assert.equal(next.image.entries.length, 2999);
    assert.ok(!next.image.paths.includes(gone));
  });

  await t.test('a list with one file added and one removed', async () => {
    const removed = named(40);
    const added = 'd05/added.txt';
    fs.writeFileSync(fullPath(cache, added), 'a file the cache has not seen');
    settleTimestamps();
    cache.names = [...cache.names.filter((name) => name !== removed), added].sort();
    const opened = await cache.open();
    assert.equal(opened.status, 1, 'the list differs');
    assert.equal(opened.image.entries.length, cache.names.length);
    assert.ok(opened.image.paths.includes(removed), 'the counts match: the stored image comes back');
    assert.equal(await cache.write(opened.buf), 0);
    const next = await cache.cycle(0);
    assert.deepEqual(next.image.paths, cache.names);
    assertEntryIsFile(cache.entry(next.image, added), fullPath(cache, added), 'added file');
  });

  await t.test('changedPaths naming one file checks only that file', async () => {
    const nameOne = named(50);
    const unnamed = named(60);
    changeOneByte(fullPath(cache, nameOne));
    changeOneByte(fullPath(cache, unnamed));
    const before = statFields(fullPath(cache, unnamed));
    const opened = await cache.open({ changed: Buffer.from(`${nameOne}\0`), changedCount: 1 });
    assert.equal(opened.status, 1);
    assert.equal(countFlags(opened.image, ENTRY.VERIFIED), cache.names.length);
    assertEntryIsFile(cache.entry(opened.image, nameOne), fullPath(cache, nameOne), 'named file');
    assert.notEqual(cache.entry(opened.image, unnamed).ctimeNs, before.ctimeNs,
      'the unnamed file was not looked at');
    assert.equal(await cache.write(opened.buf), 0);

    const empty = await cache.open({ changed: Buffer.alloc(0), changedCount: 0 });
    assert.equal(empty.status, 0, 'an empty hint: nothing changed, nothing is stat-ed');
    assert.equal(countFlags(empty.image, ENTRY.VERIFIED), cache.names.length);
    assert.equal(native.cacheClose(state), true);

    await cache.cycle(1); // the unnamed change is found by a full check
    await cache.cycle(0);
  });

  await t.test('an empty fileList checks every stored file', async () => {
    touch(fullPath(cache, named(70)), 20);
    const opened = await cache.open({ list: false });
    assert.equal(opened.status, 4);
    assert.equal(opened.image.entries.length, cache.names.length);
    assert.equal(await cache.write(opened.buf, { list: false }), 0);
    await cache.cycle(0);
  });
});

test('mends of the refresh', async (t) => {
  const dir = makeTempDir('quillfen-mends-');
  const root = path.join(dir, 'tree');
  const cache = makeCache(root, makeFileTree(root, 40, { dirs: 4 }), path.join(dir, 'cache.qln'));
  assert.equal(await cache.writeNew(), 0);
  await cache.cycle(0);

  await t.test('a resized file keeps ENTRY_REHASH through a rebuild for a new list', async () => {
    const grown = cache.names[3];
    fs.appendFileSync(fullPath(cache, grown), 'more');
    settleTimestamps();
    const opened = await cache.open();
    assert.equal(opened.status, 1);
    assert.equal(opened.image.entries[3].flags, ENTRY.REHASH);
    fs.writeFileSync(fullPath(cache, 'd00/new.txt'), 'new');
    settleTimestamps();
    cache.names = [...cache.names, 'd00/new.txt'].sort();
    assert.equal(await cache.write(opened.buf), 0);
    const next = await cache.cycle(0);
    assertEntryIsFile(cache.entry(next.image, grown), fullPath(cache, grown),
      'the stored hash is the new content\'s');
  });

  await t.test('a vanished file is stored with a zero hash, so re-creating it empty is a change',
    async () => {
      const name = cache.names[5];
      fs.rmSync(fullPath(cache, name));
      const opened = await cache.open();
      assert.equal(opened.status, 1);
      assert.equal(await cache.write(opened.buf), 0);
      const stored = await cache.open({ changed: Buffer.alloc(0), changedCount: 0 });
      assertZeroEntry(cache.entry(stored.image, name), 'stored entry of the vanished file');
      assert.equal(native.cacheClose(cache.state), true);

      fs.writeFileSync(fullPath(cache, name), '');
      settleTimestamps();
      const recreated = await cache.open();
      assert.equal(recreated.status, 1, 'not content-unchanged (4)');
      assert.equal(cache.entry(recreated.image, name).hash, EMPTY_HASH);
      assert.equal(await cache.write(recreated.buf), 0);
      await cache.cycle(0);
    });

  await t.test('entries left ENTRY_CHANGED by a noWrite refresh are written as they are',
    async () => {
      // A resized file: the check leaves it to the refresh (ENTRY_REHASH).
      const changed = cache.names[7];
      const other = cache.names[9];
      fs.appendFileSync(fullPath(cache, changed), 'grown');
      settleTimestamps();
      const opened = await cache.open();
      assert.equal(opened.status, 1);
      assert.equal(await cache.write(opened.buf, { noWrite: true }), 0);
      assert.ok(cache.state.readInt32LE(STATE.lockFd) >= 0, 'noWrite keeps the lock');
      const refreshed = parseCacheImage(opened.buf);
      assert.equal(cache.entry(refreshed, changed).flags, ENTRY.CHANGED);
      assertEntryIsFile(cache.entry(refreshed, changed), fullPath(cache, changed), 'refreshed');
      assert.equal(countFlags(refreshed, ENTRY.VERIFIED), cache.names.length - 1,
        'every other entry is current');

      // Nothing needs a refresh any more: later changes on disk do not reach the stored entries.
      const atRefresh = cache.entry(refreshed, changed);
      const otherAtRefresh = cache.entry(refreshed, other);
      changeOneByte(fullPath(cache, changed));
      fs.rmSync(fullPath(cache, other));
      assert.equal(await cache.write(opened.buf), 0);
      const stored = await cache.open({ changed: Buffer.alloc(0), changedCount: 0 });
      assert.deepEqual({ ...cache.entry(stored.image, changed), flags: 0n },
        { ...atRefresh, flags: 0n });
      assert.deepEqual({ ...cache.entry(stored.image, other), flags: 0n },
        { ...otherAtRefresh, flags: 0n });
      assert.equal(native.cacheClose(cache.state), true);
      fs.writeFileSync(fullPath(cache, other), 'back again');
      settleTimestamps();
      await cache.cycle(1);
      await cache.cycle(0);
    });

  await t.test('noWrite with a different list leaves dataBuf alone and fulfils with 0', async () => {
    const opened = await cache.open();
    assert.equal(opened.status, 0);
    const before = Buffer.from(opened.buf);
    const fd = cache.state.readInt32LE(STATE.lockFd);
    const openedNames = cache.names;
    cache.names = cache.names.slice(1);
    assert.equal(await cache.write(opened.buf, { noWrite: true }), 0);
    assert.deepEqual(opened.buf, before);
    assert.equal(cache.state.readInt32LE(STATE.lockFd), fd, 'the lock stays with JavaScript');
    cache.names = openedNames;
    assert.equal(await cache.write(opened.buf), 0);
  });
});
