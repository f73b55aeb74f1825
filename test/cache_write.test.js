'use strict';
// cacheOpen's outcomes (missing, damaged and mismatching cache files, bad arguments, a held lock),
// the writers' payload lists, argument errors and lock handling.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const {
  native, makeTempDir, encodePaths, seededBytes, STATE, makeCacheState, holdFlock, flockFree,
  ENTRY, parseCacheImage, makeFileTree,
} = require('./helpers');

const dir = makeTempDir('quillfen-write-');
const root = path.join(dir, 'tree');
const names = makeFileTree(root, 24, { dirs: 3 });
const list = encodePaths(names);
const rootPath = Buffer.from(`${root}\0`);
let cacheNumber = 0;

function newState({ version = 1, fingerprint, lockTimeoutMs = 5000, count = names.length } = {}) {
  const file = path.join(dir, 'caches', `c${cacheNumber++}`, 'cache.qln');
  const state = makeCacheState(file, { lockTimeoutMs });
  state.writeUInt32LE(version, STATE.version);
  state.writeUInt32LE(count, STATE.fileCount);
  if (fingerprint) fingerprint.copy(state, STATE.fingerprint);
  return { state, file };
}

const status = (state) => state.readUInt32LE(STATE.status);
const lockFd = (state) => state.readInt32LE(STATE.lockFd);
const isZeroBuffer = (buf, length = 80) => buf.length === length && buf.every((b) => b === 0);

async function writtenCache(options) {
  const cache = newState(options);
  assert.equal(await native.cacheWriteNew(cache.state, list, rootPath, undefined, undefined), 0);
  return cache;
}

async function open(state, fileList = list) {
  const buf = await native.cacheOpen(state, fileList, rootPath);
  return { status: status(state), buf, image: parseCacheImage(buf) };
}

test('cacheOpen outcomes', async (t) => {
  await t.test('a missing state: 80 zero bytes, nothing written', async () => {
    const short = Buffer.alloc(95, 7);
    for (const args of [[], [short], [short, list, rootPath]]) {
      assert.ok(isZeroBuffer(await native.cacheOpen(...args)));
    }
    assert.ok(short.every((b) => b === 7));
  });

  await t.test('bad arguments: status 3 and no lock, without touching the file', async () => {
    const { state, file } = newState();
    for (const args of [[], [list], [list, 'root'], ['list', rootPath], [null, rootPath]]) {
      state.writeUInt32LE(99, STATE.status);
      state.writeInt32LE(1234, STATE.lockFd);
      assert.ok(isZeroBuffer(await native.cacheOpen(state, ...args)), `${args.length} args`);
      assert.equal(status(state), 3);
      assert.equal(lockFd(state), -1);
    }
    assert.equal(fs.existsSync(file), false);
  });

  await t.test('no cache file: 3, a fresh image with the caller\'s header, the lock', async () => {
    const fingerprint = Buffer.alloc(16, 0xab);
    const { state, file } = newState({ version: 12, fingerprint });
    const opened = await open(state);
    assert.equal(opened.status, 3);
    assert.ok(lockFd(state) >= 0);
    assert.equal(fs.statSync(file).size, 0, 'created empty');
    const { header, entries, paths } = opened.image;
    assert.equal(header.magic, 'QLN');
    assert.equal(header.version, 12);
    assert.deepEqual(header.fingerprint, fingerprint);
    assert.deepEqual(paths, names);
    assert.ok(entries.every((entry) => entry.flags === 0n && entry.size === 0n && entry.inode === 0n));
    assert.equal(state.readUInt32LE(STATE.version), 12, 'no file version to report');
    assert.equal(native.cacheClose(state), true);
  });

  await t.test('a lock held elsewhere and lockTimeoutMs 0: status 5 at once', async () => {
    const { state, file } = await writtenCache();
    native.cacheFileStatGet(state);
    const holder = await holdFlock(file);
    try {
      state.writeInt32LE(0, STATE.lockTimeoutMs);
      const buf = await native.cacheOpen(state, list, rootPath);
      assert.equal(status(state), 5);
      assert.equal(lockFd(state), -1);
      assert.ok(state.subarray(STATE.statHash, STATE.statHash + 16).every((b) => b === 0));
      assert.ok(isZeroBuffer(buf));
    } finally {
      await holder.release();
    }
  });

  await t.test('version and fingerprint mismatches', async () => {
    const { state } = await writtenCache({ version: 2, fingerprint: Buffer.alloc(16, 1) });
    state.writeUInt32LE(3, STATE.version);
    const versioned = await open(state);
    assert.equal(versioned.status, 6);
    assert.equal(state.readUInt32LE(STATE.version), 2, 'the state reports the file\'s version');
    assert.equal(versioned.image.header.version, 3, 'the image carries the caller\'s');
    assert.ok(versioned.image.entries.every((entry) => entry.size > 0n && entry.flags === 0n),
      'the loaded entries, unmarked');
    assert.equal(native.cacheClose(state), true);

    state.writeUInt32LE(2, STATE.version);
    Buffer.alloc(16, 9).copy(state, STATE.fingerprint);
    const printed = await open(state);
    assert.equal(printed.status, 2);
    assert.deepEqual(printed.image.header.fingerprint, Buffer.alloc(16, 9));
    assert.equal(native.cacheClose(state), true);

    // Counts that differ give a fresh image.
    state.writeUInt32LE(names.length - 1, STATE.fileCount);
    const fewer = await open(state, encodePaths(names.slice(1)));
    assert.equal(fewer.status, 2);
    assert.ok(fewer.image.entries.every((entry) => entry.size === 0n));
    assert.equal(native.cacheClose(state), true);
  });

  await t.test('a damaged cache file gives 3, and the next write repairs it', async () => {
    const { state, file } = await writtenCache();
    const good = fs.readFileSync(file);
    // The same image stored as is (flags byte 1), with its first path made unsafe.
    const opened = await open(state);
    native.cacheClose(state);
    const stored = Buffer.from(opened.buf);
    stored[3] = 1;
    const unsafe = Buffer.from(stored);
    unsafe.write('../', opened.image.length - opened.image.header.pathBytes);
    const damages = [
      ['truncated by one byte', good.subarray(0, good.length - 1)],
      ['cut inside the header', good.subarray(0, 50)],
      ['a byte longer', Buffer.concat([good, Buffer.from([0])])],
      ['magic flipped', Buffer.concat([Buffer.from('XLN'), good.subarray(3)])],
      ['flags byte 2', Buffer.concat([good.subarray(0, 3), Buffer.from([2]), good.subarray(4)])],
      ['entry count off by one', (() => {
        const bytes = Buffer.from(good);
        bytes.writeUInt32LE(names.length + 1, 8);
        return bytes;
      })()],
      ['body overwritten', Buffer.concat([good.subarray(0, 80), Buffer.alloc(good.length - 80, 0xff)])],
      ['an unsafe stored path', unsafe],
    ];
    fs.writeFileSync(file, stored);
    assert.equal((await open(state)).status, 0, 'the undamaged stored-as-is file loads');
    native.cacheClose(state);
    for (const [what, bytes] of damages) {
      fs.writeFileSync(file, bytes);
      const damaged = await open(state);
      assert.equal(damaged.status, 3, what);
      assert.deepEqual(damaged.image.paths, names, `${what}: a fresh image`);
      assert.equal(await native.cacheWrite(state, damaged.buf, list, rootPath, [], []), 0, what);
      const repaired = await open(state);
      assert.equal(repaired.status, 0, `${what}: repaired`);
      native.cacheClose(state);
    }
  });
});

test('payload lists', async (t) => {
  const { state, file } = newState();
  Buffer.from('user data of 32 bytes, exactly!!').copy(state, STATE.userData);

  await t.test('round-trip byte for byte through cacheWriteNew and cacheWrite', async () => {
    const big = seededBytes(300000, 3);
    const words = new Uint16Array([1, 2, 0xffff]);
    assert.equal(await native.cacheWriteNew(state, list, rootPath,
      [Buffer.from('abc'), new Uint8Array(0), big], [Buffer.from('x'), words]), 0);
    let { image } = await open(state);
    assert.deepEqual(image.compressed, [Buffer.from('abc'), Buffer.alloc(0), big]);
    assert.deepEqual(image.uncompressed,
      [Buffer.from('x'), Buffer.from(words.buffer, words.byteOffset, words.byteLength)]);
    assert.deepEqual(image.header.userData, state.subarray(STATE.userData, STATE.userData + 32));
    assert.equal(native.cacheClose(state), true);

    // Typed arrays of any element type, as views at an offset; the lists replace the old ones.
    const backing = new Float64Array(8).fill(1.5);
    const view = new Float64Array(backing.buffer, 16, 3);
    const opened = await open(state);
    const headerBefore = { ...opened.image.header };
    assert.equal(await native.cacheWrite(state, opened.buf, list, rootPath, [view],
      [seededBytes(1000, 8)]), 0);
    assert.deepEqual({ ...parseCacheImage(opened.buf).header, flagsByte: headerBefore.flagsByte },
      headerBefore, 'dataBuf still describes its own layout');
    image = (await open(state)).image;
    assert.deepEqual(image.compressed, [Buffer.from(backing.buffer, 16, 24)]);
    assert.deepEqual(image.uncompressed, [seededBytes(1000, 8)]);
    assert.equal(native.cacheClose(state), true);

    // No lists: the payloads are gone.
    const again = await open(state);
    assert.equal(await native.cacheWrite(state, again.buf, list, rootPath, undefined, null), 0);
    image = (await open(state)).image;
    assert.deepEqual([image.compressed, image.uncompressed], [[], []]);
    assert.equal(native.cacheClose(state), true);
  });

  await t.test('a list argument that is not an array is ignored', async () => {
    const opened = await open(state);
    assert.equal(await native.cacheWrite(state, opened.buf, list, rootPath, 42, { 0: 'x' }), 0);
  });

  await t.test('a bad item or an oversized list throws at the call, leaving the lock', async () => {
    const shared = new ArrayBuffer(70 * 1024 * 1024);
    const cases = [
      ['compressed', [[1, 2]], undefined, TypeError, 'compressed payload items must be Uint8Array'],
      ['uncompressed', undefined, ['text'], TypeError, 'uncompressed payload items must be Uint8Array'],
      ['after a good item', [Buffer.from('ok'), {}], undefined, TypeError,
        'compressed payload items must be Uint8Array'],
      ['a DataView', undefined, [new DataView(shared, 0, 4)], TypeError,
        'uncompressed payload items must be Uint8Array'],
      ['two 70 MiB items', undefined, [new Uint8Array(shared), new Uint8Array(shared)], RangeError,
        'total uncompressed payload size exceeds 128 MiB'],
      ['compressed over 128 MiB', [new Uint8Array(shared), new Uint16Array(shared)], undefined,
        RangeError, 'total compressed payload size exceeds 128 MiB'],
    ];
    for (const [what, compressed, uncompressed, name, message] of cases) {
      const expected = { name: name.name, message: `FileHashCache: ${message}` };
      await native.cacheOpenLockOnly(state);
      const fd = lockFd(state);
      assert.ok(fd >= 0);
      assert.throws(() => native.cacheWrite(state, Buffer.alloc(80), list, rootPath, compressed,
        uncompressed), expected, `cacheWrite, ${what}`);
      assert.throws(() => native.cacheWriteNew(state, list, rootPath, compressed, uncompressed,
        true), expected, `cacheWriteNew, ${what}`);
      assert.equal(lockFd(state), fd, `${what}: the lock was not taken`);
      assert.equal(native.cacheClose(state), true);
      assert.equal(flockFree(file), true);
    }
  });
});

test('the writers and their lock', async (t) => {
  await t.test('bad arguments fulfil with -1 and leave the lock with JavaScript', async () => {
    const { state, file } = await writtenCache();
    const opened = await open(state);
    const fd = lockFd(state);
    const writes = [
      [state, opened.buf, list, rootPath, []],
      [state, 'dataBuf', list, rootPath, [], []],
      [state, opened.buf, list, 'root', [], []],
      [Buffer.alloc(95), opened.buf, list, rootPath, [], []],
    ];
    for (const args of writes) assert.equal(await native.cacheWrite(...args), -1);
    const news = [
      [state, list, rootPath, []],
      [state, 'list', rootPath, [], [], true],
      [state, list, null, [], [], true],
      [],
    ];
    for (const args of news) assert.equal(await native.cacheWriteNew(...args), -1);
    assert.equal(lockFd(state), fd);
    assert.equal(flockFree(file), false);
    assert.equal(await native.cacheWrite(state, opened.buf, list, rootPath, [], []), 0);
  });

  await t.test('the lock is consumed by a write: a second write gets -1', async () => {
    const { state, file } = await writtenCache();
    const opened = await open(state);
    assert.equal(await native.cacheWrite(state, opened.buf, list, rootPath, [], []), 0);
    const after = fs.readFileSync(file);
    const before = Buffer.from(opened.buf);
    assert.equal(await native.cacheWrite(state, opened.buf, list, rootPath, [], []), -1);
    assert.deepEqual(fs.readFileSync(file), after, 'nothing written');
    assert.deepEqual(opened.buf, before, 'nothing refreshed');
  });

  await t.test('a dataBuf that is no image gives -1 and releases the lock', async () => {
    const { state, file } = await writtenCache();
    await open(state);
    assert.equal(await native.cacheWrite(state, Buffer.alloc(80), list, rootPath, [], []), -1);
    assert.equal(lockFd(state), -1);
    assert.equal(flockFree(file), true);
  });

  await t.test('lists that cannot be built reject with the family\'s message', async () => {
    const { state, file } = await writtenCache();
    const opened = await open(state);
    const unsafe = encodePaths(['../outside', ...names.slice(1)]);
    await assert.rejects(native.cacheWrite(state, opened.buf, unsafe, rootPath, [], []),
      { name: 'Error', message: 'cacheWrite: failed to build dataBuf' });
    assert.equal(flockFree(file), true, 'the lock was released');
    await assert.rejects(native.cacheWriteNew(state, unsafe, rootPath, [], []),
      { message: 'CacheWriteNew: failed to build dataBuf' });
    state.writeUInt32LE(names.length + 1, STATE.fileCount);
    await assert.rejects(native.cacheWriteNew(state, list, rootPath, [], []),
      { message: 'CacheWriteNew: failed to build dataBuf' }, 'a count that is not the list\'s');
    assert.equal(flockFree(file), true);
  });

  await t.test('cacheWriteNew with a lock of its own, or the held one', async () => {
    const { state, file } = await writtenCache();
    const holder = await holdFlock(file);
    try {
      state.writeInt32LE(0, STATE.lockTimeoutMs);
      assert.equal(await native.cacheWriteNew(state, list, rootPath, [], [], false), -1);
    } finally {
      await holder.release();
    }
    await native.cacheOpenLockOnly(state);
    assert.ok(lockFd(state) >= 0);
    assert.equal(await native.cacheWriteNew(state, list, rootPath, [], [], 1), 0);
    assert.equal(lockFd(state), -1, 'the held lock was used and given up');
    assert.equal(flockFree(file), true);
    assert.equal(native.cacheStatHash(state), false, 'statHash is the written file\'s');
  });

  await t.test('no files and one uncompressed item: the item right after the header', async () => {
    const { state, file } = newState({ count: 0 });
    assert.equal(await native.cacheWriteNew(state, Buffer.alloc(0), rootPath, [],
      [Buffer.from('only item')]), 0);
    const bytes = fs.readFileSync(file);
    assert.equal(bytes.length, 80 + 4 + 9 + 16, 'header, item, checksum');
    assert.equal(bytes.readUInt32LE(8), 0, 'no entries');
    assert.equal(bytes.readUInt32LE(80), 9);
    assert.equal(bytes.toString('latin1', 84, 93), 'only item');
  });

  await t.test('a write without payloads stores the entries and paths as an LZ4 block', async () => {
    const { state, file } = await writtenCache();
    const opened = await open(state);
    assert.equal(await native.cacheWrite(state, opened.buf, list, rootPath, [], []), 0);
    const bytes = fs.readFileSync(file);
    assert.equal(bytes[3], 6, 'flags byte 6: LZ4, with a checksum');
    assert.ok(bytes.length + 17 <= opened.buf.length, 'at least 17 bytes shorter');
    assert.ok(parseCacheImage(opened.buf).entries.every((entry) => entry.flags === 0n),
      'the direct write cleared the flags in place');
  });

  await t.test('a cancelled state: open 5, write -1 (0 under noWrite), lock released', async () => {
    const { state, file } = await writtenCache();
    const opened = await open(state);
    native.cacheFireCancel(state);
    state.writeUInt32LE(1, STATE.flags);
    assert.equal(await native.cacheWrite(state, opened.buf, list, rootPath, [], []), 0);
    assert.equal(flockFree(file), false, 'noWrite leaves the lock alone');
    state.writeUInt32LE(0, STATE.flags);
    assert.equal(await native.cacheWrite(state, opened.buf, list, rootPath, [], []), -1);
    assert.equal(flockFree(file), true);
    assert.equal(await native.cacheWriteNew(state, list, rootPath, [], []), -1);
    await native.cacheOpen(state, list, rootPath);
    assert.equal(status(state), 5);
    state.writeUInt32LE(0, STATE.cancel);
    assert.equal((await open(state)).status, 0, 'the file is as it was');
    native.cacheClose(state);
  });

  await t.test('ENTRY flags after an open', async () => {
    const { state } = await writtenCache();
    const opened = await open(state);
    assert.ok(opened.image.entries.every((entry) => entry.flags === ENTRY.VERIFIED));
    native.cacheClose(state);
  });
});
