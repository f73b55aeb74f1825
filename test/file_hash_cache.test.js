'use strict';
// FileHashCache over generated trees: what open() reports after touches, content changes,
// deletions and list changes (hashes against `xxhsum -H2`), the changedPaths hint, payloads and
// userData, version and fingerprint changes, argument errors, locks between objects and
// cancellation, and several processes sharing one cache file.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { execFile } = require('node:child_process');
const { promisify } = require('node:util');
const { FileHashCache } = require('..');
const { makeTempDir, makeFileTree, xxhsum128, seededBytes, FIXTURES, settleTimestamps } = require('./helpers');
const { payloadOf } = require('./fixtures/file_hash_cache_child');

// One temporary directory for the whole file, removed at exit; each test works in its own
// directory below it.
const scratch = makeTempDir('quillfen-fhc-');
function freshDir() {
  return fs.mkdtempSync(path.join(scratch, 'd'));
}

// A fresh directory with a tree of `count` generated files below `root` and a cache path beside
// it; `names` are the tree's relative paths, sorted.
function makeProject(count) {
  const dir = freshDir();
  const root = path.join(dir, 'tree');
  fs.mkdirSync(root);
  const names = makeFileTree(root, count);
  return { dir, root, names, cachePath: path.join(dir, 'cache', 'files.qln') };
}

function writeFile(root, name, bytes) {
  fs.mkdirSync(path.dirname(path.join(root, name)), { recursive: true });
  fs.writeFileSync(path.join(root, name), bytes);
  settleTimestamps();
}

// `xxhsum -H2` of each named file below `root`, in one run.
function referenceHashes(root, names) {
  const hexes = xxhsum128(...names.map((name) => path.join(root, name)));
  return new Map(names.map((name, i) => [name, hexes[i]]));
}

// File-system timestamps are coarse: a file rewritten within the tick of the cache write keeps
// its mtime and ctime. Every change therefore also sets an mtime that no other change uses.
let mtimeSerial = 0;
function setDistinctMtime(file) {
  const when = new Date(Date.UTC(2002, 0, 1) + ++mtimeSerial * 1000);
  fs.utimesSync(file, when, when);
  settleTimestamps();
}

// Overwrites one byte in the middle, keeping the size.
function flipByte(root, name) {
  const file = path.join(root, name);
  const bytes = fs.readFileSync(file);
  bytes[bytes.length >> 1] ^= 0x5a;
  fs.writeFileSync(file, bytes);
  setDistinctMtime(file);
}

function appendByte(root, name) {
  const file = path.join(root, name);
  fs.appendFileSync(file, 'x');
  setDistinctMtime(file);
}

function assertChanges(result, status, { changed = [], added = [], removed = [] } = {}) {
  assert.equal(result.status, status);
  assert.equal(result.statusCode, FileHashCache.Status[status]);
  const named = { changed: result.changed, added: result.added, removed: result.removed };
  assert.deepEqual(named, { changed, added, removed });
}

// The result's hashes are exactly `expected` (a Map in list order).
function assertHashes(result, expected) {
  assert.deepEqual([...result.hashes], [...expected]);
}

// Opens, expects `status` and no named changes, and writes.
async function openAndWrite(cache, files, root, status, payloads) {
  const result = await cache.open(files, root);
  assertChanges(result, status, status === 'NoData' ? { added: [...files].sort() } : {});
  assert.equal(await cache.write(payloads), true);
  return result;
}

function bytesOf(view) {
  return Buffer.from(view.buffer, view.byteOffset, view.byteLength);
}

test('open() names every change of a generated tree, and write() stores the new state', async (t) => {
  const { root, names, cachePath } = makeProject(400);
  const cache = new FileHashCache(cachePath);
  let reference = referenceHashes(root, names);

  await t.test('the first open finds no data, adds every file and hashes it as xxhsum does', async () => {
    const result = await cache.open(names, root);
    assertChanges(result, 'NoData', { added: names });
    assertHashes(result, reference);
    assert.deepEqual([result.compressed, result.uncompressed], [[], []]);
    assert.deepEqual(result.userData, Buffer.alloc(32));
    assert.equal(cache.holdsLock, true);
    assert.equal(await cache.write(), true);
    assert.equal(cache.holdsLock, false);
  });

  await t.test('the next open is Unchanged, lists nothing and returns the stored hashes', async () => {
    const result = await cache.open(names, root);
    assertChanges(result, 'Unchanged');
    assertHashes(result, reference);
    assert.equal(cache.close(), true);
  });

  await t.test('a touched file is StatRefreshed without being listed, then Unchanged', async () => {
    setDistinctMtime(path.join(root, names[200]));
    const result = await cache.open(names, root);
    assertChanges(result, 'StatRefreshed');
    assertHashes(result, reference);
    assert.equal(await cache.write(), true);
    await openAndWrite(cache, names, root, 'Unchanged');
  });

  const sameSize = [names[10], names[250]];
  const resized = names[90];
  const deleted = names[130];
  const dropped = names[170];
  const newFile = 'new/added.bin';
  const list = [...names.filter((name) => name !== dropped), newFile].sort();

  await t.test('content changes, a resize, a deletion and list changes are each named once', async () => {
    sameSize.forEach((name) => flipByte(root, name));
    appendByte(root, resized);
    fs.rmSync(path.join(root, deleted));
    writeFile(root, newFile, seededBytes(5000, 99));
    const result = await cache.open(list, root);
    // A listed file that is gone counts as changed, with no hash.
    assertChanges(result, 'Changed', {
      changed: [...sameSize, resized, deleted].sort(),
      added: [newFile],
      removed: [dropped],
    });
    reference = referenceHashes(root, list.filter((name) => name !== deleted));
    assertHashes(result, new Map(list.map((name) => [name, reference.get(name) ?? null])));
    assert.equal(await cache.write(), true);
  });

  await t.test('a listed file that stays missing stays changed; dropping it leaves the tree Unchanged', async () => {
    const again = await cache.open(list, root);
    assertChanges(again, 'Changed', { changed: [deleted] });
    assert.equal(again.hashes.get(deleted), null);
    assert.equal(await cache.write(), true);
    const present = list.filter((name) => name !== deleted);
    assertChanges(await cache.open(present, root), 'Changed', { removed: [deleted] });
    assert.equal(await cache.write(), true);
    const result = await cache.open(present, root);
    assertChanges(result, 'Unchanged');
    assertHashes(result, reference);
    cache.close();
  });

  await t.test('an empty list removes every stored file', async () => {
    const present = list.filter((name) => name !== deleted);
    assertChanges(await cache.open([], root), 'Changed', { removed: present });
    assert.equal(await cache.write(), true);
    await openAndWrite(cache, [], root, 'Unchanged');
    assertChanges(await cache.open(present, root), 'Changed', { added: present });
    cache.close();
  });
});

test('changedPaths names the only files that may have changed', async (t) => {
  const { root, names, cachePath } = makeProject(60);
  const cache = new FileHashCache(cachePath);
  await openAndWrite(cache, names, root, 'NoData');
  const [named, unnamed] = [names[7], names[40]];
  flipByte(root, named);
  flipByte(root, unnamed);

  await t.test('a named modified file is reported and an unnamed one is not', async () => {
    const result = await cache.open(names, root, { changedPaths: [named] });
    assertChanges(result, 'Changed', { changed: [named] });
    assert.equal(result.hashes.get(named), referenceHashes(root, [named]).get(named));
    assert.equal(await cache.write(), true);
  });

  await t.test('an empty changedPaths is Unchanged although a file was modified', async () => {
    assertChanges(await cache.open(names, root, { changedPaths: [] }), 'Unchanged');
    assert.equal(await cache.write(), true);
  });

  await t.test('an open without the hint still finds the file the hint left out', async () => {
    const result = await cache.open(names, root);
    assertChanges(result, 'Changed', { changed: [unnamed] });
    assertHashes(result, referenceHashes(root, names));
    assert.equal(await cache.write(), true);
  });
});

test('payloads and userData', async (t) => {
  const { root, names, cachePath } = makeProject(12);
  const big = Buffer.from('const answer = 42; // the same line again and again\n'.repeat(8000));
  const floats = new Float64Array([1.5, -0, NaN, 1e300, -Infinity]);
  const window = seededBytes(3000, 5).subarray(1000, 2000);
  const compressed = [big, Buffer.alloc(0), floats, window];
  const uncompressed = [
    Buffer.from('plain'),
    new Uint16Array([1, 65535, 256]),
    new Uint8Array(0),
    new DataView(big.buffer, big.byteOffset + 7, 100),
  ];
  const cache = new FileHashCache(cachePath, { userData: Buffer.from('build-42') });

  await t.test('compressed and uncompressed items round-trip byte for byte', async () => {
    await openAndWrite(cache, names, root, 'NoData', { compressed, uncompressed });
    const result = await cache.open(names, root);
    assertChanges(result, 'Unchanged');
    assert.deepEqual(result.compressed, compressed.map(bytesOf));
    assert.deepEqual(result.uncompressed, uncompressed.map(bytesOf));
    cache.close();
    // The repetitive item is stored compressed.
    assert.ok(fs.statSync(cachePath).size < big.length / 4);
  });

  await t.test('the stored payloads come back with a Changed open too', async () => {
    flipByte(root, names[3]);
    const result = await cache.open(names, root);
    assertChanges(result, 'Changed', { changed: [names[3]] });
    assert.deepEqual(result.compressed, compressed.map(bytesOf));
    assert.deepEqual(result.uncompressed, uncompressed.map(bytesOf));
    assert.equal(await cache.write({ compressed, uncompressed }), true);
  });

  await t.test('a write without payloads removes them', async () => {
    await openAndWrite(cache, names, root, 'Unchanged');
    const result = await cache.open(names, root);
    assert.deepEqual([result.compressed, result.uncompressed], [[], []]);
    cache.close();
  });

  await t.test('the userData option reaches the userData of the next open, zero-padded to 32 bytes', async () => {
    const reader = new FileHashCache(cachePath);
    const result = await reader.open(names, root);
    assertChanges(result, 'Unchanged');
    assert.deepEqual(result.userData, Buffer.concat([Buffer.from('build-42'), Buffer.alloc(24)]));
    reader.close();
  });
});

test('version and fingerprint', async (t) => {
  const digestOf = (text) => {
    const file = path.join(freshDir(), 'text');
    fs.writeFileSync(file, text);
    return Buffer.from(xxhsum128(file)[0], 'hex');
  };
  const longer = (names) => [...names, 'zz-new.bin'];
  const addOneDropOne = (names) => [...names.slice(1), 'zz-new.bin'];
  // [name, options of the writer, options of the reader, status, file list of the reader]
  const mismatches = [
    ['another version', { version: 1 }, { version: 2 }, 'VersionMismatch'],
    ['another version and fingerprint', { version: 1, fingerprint: 'a' }, { fingerprint: 'b' }, 'VersionMismatch'],
    ['another string fingerprint', { fingerprint: 'config A' }, { fingerprint: 'config B' }, 'FingerprintMismatch'],
    ['other fingerprint bytes', { fingerprint: Buffer.from([1, 2, 3]) }, { fingerprint: Uint8Array.of(1, 2, 4) }, 'FingerprintMismatch'],
    ['no fingerprint after one', { fingerprint: 'config A' }, {}, 'FingerprintMismatch'],
    ['another version over a changed list', { version: 1 }, { version: 2 }, 'VersionMismatch', addOneDropOne],
    ['another fingerprint over a longer list', { fingerprint: 'a' }, { fingerprint: 'b' }, 'FingerprintMismatch', longer],
  ];
  for (const [name, before, after, status, list = (names) => names] of mismatches) {
    await t.test(`${name}: ${status}, all added, no payloads; then the new settings hold`, async () => {
      const { root, names, cachePath } = makeProject(12);
      writeFile(root, 'zz-new.bin', seededBytes(700, 3));
      await openAndWrite(new FileHashCache(cachePath, before), names, root, 'NoData', payloadOf(1, 1));
      const cache = new FileHashCache(cachePath, after);
      const files = list(names);
      const result = await cache.open(files, root);
      assertChanges(result, status, { added: files });
      assertHashes(result, referenceHashes(root, files));
      assert.deepEqual([result.compressed, result.uncompressed], [[], []]);
      assert.deepEqual(result.userData, Buffer.alloc(32));
      assert.equal(await cache.write(), true);
      await openAndWrite(cache, files, root, 'Unchanged');
      const old = new FileHashCache(cachePath, before);
      assertChanges(await old.open(files, root), status, { added: files });
      old.close();
    });
  }

  // [name, options of the writer, options of the reader]
  const matches = [
    ['a string fingerprint is its XXH3-128 digest', { fingerprint: 'config A' }, { fingerprint: digestOf('config A') }],
    ['short fingerprint bytes are zero-padded', { fingerprint: Uint8Array.of(7) }, { fingerprint: Buffer.from([7, 0, 0, 0]) }],
    ['any view of the bytes will do', { fingerprint: new Uint16Array([0x0201, 0x0403]) }, { fingerprint: Buffer.from([1, 2, 3, 4]) }],
    ['the same version', { version: 0xffffffff }, { version: 0xffffffff }],
  ];
  for (const [name, before, after] of matches) {
    await t.test(`${name}: Unchanged, with the payloads`, async () => {
      const { root, names, cachePath } = makeProject(6);
      await openAndWrite(new FileHashCache(cachePath, before), names, root, 'NoData', payloadOf(1, 1));
      const cache = new FileHashCache(cachePath, after);
      const result = await cache.open(names, root);
      assertChanges(result, 'Unchanged');
      assert.deepEqual(result.uncompressed, payloadOf(1, 1).uncompressed);
      cache.close();
    });
  }
});

test('argument errors and misuse', async (t) => {
  const { root, names, cachePath } = makeProject(8);

  await t.test('write() needs the lock of an open(), once', async () => {
    const cache = new FileHashCache(cachePath);
    await assert.rejects(cache.write(), /FileHashCache: write\(\) without the lock/);
    await cache.open(names, root);
    assert.equal(await cache.write(), true);
    await assert.rejects(cache.write(), /FileHashCache: write\(\) without the lock/);
    assert.equal(cache.isLocked(), false);
  });

  await t.test('open() while the lock is held or while another open() is pending', async () => {
    const cache = new FileHashCache(cachePath);
    await cache.open(names, root);
    await assert.rejects(cache.open(names, root), /FileHashCache: open\(\) while the lock/);
    assert.equal(await cache.write(), true);

    const first = cache.open(names, root);
    await assert.rejects(cache.open(names, root), /FileHashCache: another operation is pending/);
    assert.throws(() => cache.close(), /FileHashCache: close\(\) while another operation is pending/);
    assertChanges(await first, 'Unchanged');
    assert.equal(cache.close(), true);
    assert.equal(cache.close(), false);
  });

  await t.test('bad file lists are TypeErrors and take no lock', async () => {
    const cases = [
      { files: 'a', code: 'ERR_INVALID_ARG_TYPE' },
      { files: undefined, code: 'ERR_INVALID_ARG_TYPE' },
      { files: ['a', 1], code: 'ERR_INVALID_ARG_TYPE' },
      { files: [Buffer.from('a')], code: 'ERR_INVALID_ARG_TYPE' },
      { files: [''], code: 'ERR_INVALID_ARG_VALUE' },
      { files: ['a\0b'], code: 'ERR_INVALID_ARG_VALUE' },
      { files: ['/etc/passwd'], code: 'ERR_INVALID_ARG_VALUE' },
      { files: ['a/../b'], code: 'ERR_INVALID_ARG_VALUE' },
      { files: ['..'], code: 'ERR_INVALID_ARG_VALUE' },
      { files: ['../x'], code: 'ERR_INVALID_ARG_VALUE' },
      { files: ['x/..'], code: 'ERR_INVALID_ARG_VALUE' },
      { files: ['a'], options: { changedPaths: 'a' }, code: 'ERR_INVALID_ARG_TYPE' },
      { files: ['a'], options: { changedPaths: ['../a'] }, code: 'ERR_INVALID_ARG_VALUE' },
    ];
    const cache = new FileHashCache(cachePath);
    for (const { files, options, code } of cases) {
      await assert.rejects(cache.open(files, root, options), { name: 'TypeError', code }, JSON.stringify(files));
      assert.equal(cache.holdsLock, false);
    }
    assert.equal(cache.isLocked(), false);
  });

  await t.test('names that only look like ".." segments are accepted', async () => {
    const dir = freshDir();
    const tricky = ['..a', 'a..', 'a/..b', 'a/.../b'];
    tricky.forEach((name, i) => writeFile(dir, name, seededBytes(100, i + 1)));
    const cache = new FileHashCache(path.join(dir, 'cache'));
    const result = await cache.open(tricky, dir);
    assertChanges(result, 'NoData', { added: [...tricky].sort() });
    assertHashes(result, referenceHashes(dir, [...tricky].sort()));
    cache.close();
  });

  await t.test('bad constructor options', () => {
    const cases = [
      { options: { version: -1 }, error: { name: 'RangeError', code: 'ERR_OUT_OF_RANGE' } },
      { options: { version: 2 ** 32 }, error: { name: 'RangeError', code: 'ERR_OUT_OF_RANGE' } },
      { options: { version: 1.5 }, error: { name: 'RangeError', code: 'ERR_OUT_OF_RANGE' } },
      { options: { fingerprint: Buffer.alloc(17) }, error: { name: 'RangeError', code: 'ERR_OUT_OF_RANGE' } },
      { options: { fingerprint: new Float64Array(3) }, error: { name: 'RangeError', code: 'ERR_OUT_OF_RANGE' } },
      { options: { userData: Buffer.alloc(33) }, error: { name: 'RangeError', code: 'ERR_OUT_OF_RANGE' } },
      { options: { fingerprint: 42 }, error: { name: 'TypeError', code: 'ERR_INVALID_ARG_TYPE' } },
      { options: { userData: 'text' }, error: { name: 'TypeError', code: 'ERR_INVALID_ARG_TYPE' } },
      { options: { lockTimeoutMs: '10' }, error: { name: 'TypeError', code: 'ERR_INVALID_ARG_TYPE' } },
    ];
    for (const { options, error } of cases) {
      assert.throws(() => new FileHashCache(cachePath, options), error, JSON.stringify(options));
    }
    assert.throws(() => new FileHashCache(''), { name: 'TypeError', code: 'ERR_INVALID_ARG_VALUE' });
    const limits = {
      version: 2 ** 32 - 1,
      fingerprint: Buffer.alloc(16, 1),
      userData: Buffer.alloc(32, 1),
      lockTimeoutMs: Infinity,
    };
    assert.equal(new FileHashCache(cachePath, limits).cachePath, cachePath);
  });

  await t.test('unsorted lists with duplicates are sorted and deduplicated', async () => {
    const dir = freshDir();
    ['a', 'b', 'c'].forEach((name, i) => writeFile(dir, name, seededBytes(50, i + 1)));
    const cache = new FileHashCache(path.join(dir, 'cache'));
    const result = await cache.open(['c', 'a', 'b', 'a', 'c'], dir);
    assertChanges(result, 'NoData', { added: ['a', 'b', 'c'] });
    assertHashes(result, referenceHashes(dir, ['a', 'b', 'c']));
    assert.equal(await cache.write(), true);
    assertChanges(await cache.open(['b', 'a', 'c', 'b'], dir), 'Unchanged');
    cache.close();
  });

  await t.test('non-ASCII names sort bytewise and round-trip', async () => {
    const dir = freshDir();
    // UTF-16 order would put the emoji (a surrogate pair) before U+FF5E.
    const sorted = ['a/\u{1F600}x', 'z', '\u00E4', '\u00E9', '\uFF5E', '\u{1F600}'];
    sorted.forEach((name, i) => writeFile(dir, name, seededBytes(300 + i, i + 1)));
    const cache = new FileHashCache(path.join(dir, 'cache'));
    const result = await cache.open([...sorted].reverse(), dir);
    assertChanges(result, 'NoData', { added: sorted });
    assertHashes(result, referenceHashes(dir, sorted));
    assert.equal(await cache.write(), true);
    assertChanges(await cache.open(sorted, dir), 'Unchanged');
    assert.equal(await cache.write(), true);
    flipByte(dir, '\u{1F600}');
    const changed = await cache.open(sorted, dir);
    assertChanges(changed, 'Changed', { changed: ['\u{1F600}'] });
    assertHashes(changed, referenceHashes(dir, sorted));
    cache.close();
  });
});

test('locks between two objects in one process', async (t) => {
  const { root, names, cachePath } = makeProject(8);

  await t.test('while one object holds the lock the other gets NotLocked; after close() it succeeds', async () => {
    const first = new FileHashCache(cachePath, { lockTimeoutMs: 0 });
    const second = new FileHashCache(cachePath, { lockTimeoutMs: 0 });
    await first.open(names, root);
    const result = await second.open(names, root);
    assertChanges(result, 'NotLocked');
    assert.equal(result.hashes.size, 0);
    assert.deepEqual([result.compressed, result.uncompressed], [[], []]);
    assert.equal(second.holdsLock, false);
    await assert.rejects(second.write(), /FileHashCache: write\(\) without the lock/);
    assert.equal(second.isLocked(), true);
    assert.equal(first.isLocked(), true);
    assert.equal(await second.waitUnlocked(0), false);
    await assert.rejects(first.waitUnlocked(0), /FileHashCache: waitUnlocked\(\) while this object holds the lock/);

    assert.equal(first.close(), true);
    assert.equal(second.isLocked(), false);
    assert.equal(await second.waitUnlocked(0), true);
    assertChanges(await second.open(names, root), 'NoData', { added: names });
    assert.equal(await second.write(), true);
  });

  await t.test('waitUnlocked() without a limit resolves once the holder releases the lock', async () => {
    const first = new FileHashCache(cachePath);
    const second = new FileHashCache(cachePath);
    await first.open(names, root);
    const waiting = second.waitUnlocked();
    assert.equal(first.close(), true);
    assert.equal(await waiting, true);
  });

  await t.test('cancel() rejects an open that waits for the lock with an AbortError', { timeout: 20000 }, async () => {
    const first = new FileHashCache(cachePath, { lockTimeoutMs: 0 });
    const second = new FileHashCache(cachePath, { lockTimeoutMs: -1 });
    second.cancel(); // nothing pending: no effect on the next operation
    await first.open(names, root);
    const waiting = second.open(names, root);
    // Give the open time to reach its lock wait; a cancel before that ends the same way.
    await new Promise((resolve) => setTimeout(resolve, 50));
    second.cancel();
    await assert.rejects(waiting, { name: 'AbortError', code: 'ABORT_ERR' });
    assert.equal(second.holdsLock, false);
    assert.equal(first.holdsLock, true);
    assert.equal(await first.write(), true);
    assertChanges(await second.open(names, root), 'Unchanged');
    assert.equal(await second.write(), true);
  });

  await t.test('changedOnDisk() is false after this object read or wrote the file, true after another did', async () => {
    const dir = freshDir();
    const first = new FileHashCache(path.join(dir, 'cache'));
    const second = new FileHashCache(path.join(dir, 'cache'));
    await first.open(names, root);
    assert.equal(first.changedOnDisk(), false);
    assert.equal(await first.write(), true);
    assert.equal(first.changedOnDisk(), false);
    await second.open(names, root);
    // A payload changes the file's size, which a rewrite within one timestamp tick would not.
    assert.equal(await second.write({ uncompressed: [Buffer.from('second')] }), true);
    assert.equal(first.changedOnDisk(), true);
    assert.equal(second.changedOnDisk(), false);
    assertChanges(await first.open(names, root), 'Unchanged');
    assert.equal(first.changedOnDisk(), false);
    first.close();
  });
});

test('processes sharing one cache file never lose its data', { timeout: 120000 }, async () => {
  const { dir, root, names, cachePath } = makeProject(200);
  const listFile = path.join(dir, 'list.json');
  fs.writeFileSync(listFile, JSON.stringify(names));
  await openAndWrite(new FileHashCache(cachePath), names, root, 'NoData', payloadOf(0, 0));

  const run = promisify(execFile);
  const child = path.join(FIXTURES, 'file_hash_cache_child.js');
  const rounds = 20;
  const outputs = await Promise.all(
    [1, 2, 3, 4].map((id) => run(process.execPath, [child, cachePath, root, listFile, String(id), String(rounds)])),
  );
  for (const { stdout } of outputs) {
    const { id, statuses, problems } = JSON.parse(stdout);
    assert.deepEqual(problems, [], `process ${id}`);
    const seen = Object.keys(statuses).filter((status) => !['Unchanged', 'StatRefreshed', 'Changed'].includes(status));
    assert.deepEqual(seen, [], `process ${id}: ${JSON.stringify(statuses)}`);
    assert.equal(Object.values(statuses).reduce((a, b) => a + b, 0), rounds);
  }

  // Files the last writers changed just before their checks are read once more (StatRefreshed,
  // with nothing named); once written again, the cache is Unchanged.
  settleTimestamps();
  const cache = new FileHashCache(cachePath);
  const result = await cache.open(names, root);
  assert.ok(['Unchanged', 'StatRefreshed'].includes(result.status), result.status);
  assertChanges(result, result.status);
  assertHashes(result, referenceHashes(root, names));
  assert.equal(await cache.write(), true);
  assertChanges(await cache.open(names, root), 'Unchanged');
  cache.close();
});
