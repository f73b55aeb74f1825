'use strict';
// What one FileHashCache.open() costs and keeps: the native calls it makes (one for an unchanged
// tree; a new cache filled by the refresh lanes, with no call per file), the files it opens
// (each once for a new cache, none for an unchanged tree, counted with strace), the lock held from
// open() to write() without a release in between, every change named when the check stops at the
// first one it finds, and the list of the last open() reused only for the same strings.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const quillfen = require('..');
const { makeTempDir, makeFileTree, xxhsum128, seededBytes, settleTimestamps, countNativeCalls } = require('./helpers');

const { FileHashCache } = quillfen;
const CHILD_TIMEOUT_MS = 60000;
// The native calls an open() or write() might make.
const SPIED = [
  'cacheOpen', 'cacheOpenLockOnly', 'cacheOpenChanges', 'cacheRefresh', 'cacheWrite', 'cacheWriteNew', 'cacheStore',
  'cacheClose', 'digestFileTo',
];

const scratch = makeTempDir('quillfen-fhc-work-');

function makeProject(count) {
  const dir = fs.mkdtempSync(path.join(scratch, 'p'));
  const root = path.join(dir, 'tree');
  fs.mkdirSync(root);
  return { dir, root, names: makeFileTree(root, count), cachePath: path.join(dir, 'files.qln') };
}

function referenceHashes(root, names) {
  const hexes = xxhsum128(...names.map((name) => path.join(root, name)));
  return new Map(names.map((name, i) => [name, hexes[i]]));
}

// Rewrites `name` with other bytes of the same size, at an mtime no other change uses.
let mtimeSerial = 0;
function rewriteSameSize(root, name) {
  const file = path.join(root, name);
  const size = fs.statSync(file).size;
  fs.writeFileSync(file, seededBytes(size, 1000 + ++mtimeSerial));
  const when = new Date(Date.UTC(2003, 0, 1) + mtimeSerial * 1000);
  fs.utimesSync(file, when, when);
}

test('native calls per open(): one for an unchanged tree, none per file for a new cache, the lock never released in between', async (t) => {
  const { root, names, cachePath } = makeProject(2000);
  const cache = new FileHashCache(cachePath);
  // Each row: what happens to the tree before open(), the status, and the native calls of
  // open() + write() (cacheClose would mean the lock was given up and taken again).
  const rows = [
    {
      name: 'a new cache: one check, one refresh that hashes every file, one write',
      change: () => {},
      status: 'NoData',
      calls: { cacheOpenChanges: 1, cacheRefresh: 1, cacheStore: 1 },
    },
    { name: 'nothing changed: the check alone', change: () => {}, status: 'Unchanged', calls: { cacheOpenChanges: 1 } },
    {
      name: 'content changes at the same size: the check hashes them as it finds them, then the write',
      change: () => [5, 700, 1999].forEach((index) => rewriteSameSize(root, names[index])),
      status: 'Changed',
      calls: { cacheOpenChanges: 1, cacheStore: 1 },
    },
  ];
  for (const row of rows) {
    await t.test(row.name, async () => {
      row.change();
      settleTimestamps();
      let result;
      const counts = await countNativeCalls(SPIED, async () => {
        result = await cache.open(names, root);
        assert.equal(cache.holdsLock, true);
        if (result.status === 'Unchanged') return;
        assert.equal(await cache.write(), true);
      });
      const calls = Object.fromEntries(Object.entries(counts).filter(([, count]) => count > 0));
      assert.equal(result.status, row.status);
      assert.deepEqual(calls, row.calls);
      if (result.status === 'Unchanged') cache.close();
      assert.deepEqual(result.hashes, referenceHashes(root, names));
    });
  }
});

test('a check that stops at the first change still names every change, with the new hashes', async (t) => {
  const { root, names, cachePath } = makeProject(3000);
  const cache = new FileHashCache(cachePath);
  await cache.open(names, root);
  assert.equal(await cache.write(), true);
  // Same-size rewrites, whose stat data alone does not tell, spread over every lane's share, with
  // a resize and a deletion among them.
  const cases = [
    { name: 'one same-size rewrite', sameSize: [1500], resized: [], deleted: [] },
    { name: 'same-size rewrites in every part of the list', sameSize: [0, 1, 400, 401, 1234, 2222, 2999], resized: [], deleted: [] },
    { name: 'rewrites, a resize and a deletion', sameSize: [10, 1700], resized: [900], deleted: [2500] },
  ];
  let present = names;
  for (const { name, sameSize, resized, deleted } of cases) {
    await t.test(name, async () => {
      sameSize.forEach((index) => rewriteSameSize(root, present[index]));
      resized.forEach((index) => fs.appendFileSync(path.join(root, present[index]), 'x'));
      deleted.forEach((index) => fs.rmSync(path.join(root, present[index])));
      settleTimestamps();
      const result = await cache.open(present, root);
      const expected = [...sameSize, ...resized, ...deleted].map((index) => present[index]).sort();
      assert.equal(result.status, 'Changed');
      assert.deepEqual(result.changed, expected);
      const gone = new Set(deleted.map((index) => present[index]));
      const hashes = referenceHashes(root, present.filter((file) => !gone.has(file)));
      assert.deepEqual(result.hashes, new Map(present.map((file) => [file, hashes.get(file) ?? null])));
      assert.equal(await cache.write(), true);
      present = present.filter((file) => !gone.has(file));
    });
  }
});

// The files below `root` that the child's open() + write() and its second open() open, counted
// with strace over every thread.
function traceOpens(root, names, cachePath) {
  const script = `
    const { FileHashCache } = require(${JSON.stringify(path.join(__dirname, '..'))});
    const names = ${JSON.stringify(names)};
    (async () => {
      const cache = new FileHashCache(${JSON.stringify(cachePath)});
      process.stderr.write('quillfen-mark-first\\n');
      await cache.open(names, ${JSON.stringify(root)});
      await cache.write();
      Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, 30);
      process.stderr.write('quillfen-mark-again\\n');
      const again = await cache.open(names, ${JSON.stringify(root)});
      process.stderr.write('quillfen-mark-end ' + again.status + '\\n');
      cache.close();
    })();
  `;
  const log = path.join(fs.mkdtempSync(path.join(scratch, 't')), 'trace');
  const result = spawnSync('strace', ['-f', '-qq', '-e', 'trace=openat,write', '-o', log, process.execPath, '-e', script], {
    encoding: 'utf8',
    timeout: CHILD_TIMEOUT_MS,
  });
  assert.equal(result.status, 0, result.stderr);
  assert.match(result.stderr, /quillfen-mark-end Unchanged/);
  const lines = fs.readFileSync(log, 'utf8').split('\n');
  const at = (mark) => lines.findIndex((line) => line.includes(mark));
  const listed = new Set(names);
  // Lanes open files relative to the root's descriptor, or by their full path.
  const openedFile = (line) => {
    const match = /openat\((?:AT_FDCWD|\d+), "([^"]*)"/.exec(line);
    if (match === null) return null;
    const file = match[1].startsWith(`${root}/`) ? match[1].slice(root.length + 1) : match[1];
    return listed.has(file) ? file : null;
  };
  const opened = (from, to) => lines.slice(from, to).map(openedFile).filter((file) => file !== null);
  return { first: opened(at('quillfen-mark-first'), at('quillfen-mark-again')), again: opened(at('quillfen-mark-again'), at('quillfen-mark-end')) };
}

test('a new cache opens every file once; an unchanged open opens none', (t) => {
  if (spawnSync('sh', ['-c', 'command -v strace'], { stdio: 'ignore' }).status !== 0) {
    t.skip('strace is not installed, so the opened files cannot be counted');
    return;
  }
  const { root, names, cachePath } = makeProject(300);
  const { first, again } = traceOpens(root, names, cachePath);
  assert.deepEqual([...first].sort(), names, 'open() + write() of a new cache: each file once');
  assert.deepEqual(again, []);
});

test('a list opened again is taken from the last open() only while its strings are the same', async (t) => {
  const { root, names, cachePath } = makeProject(50);
  fs.writeFileSync(path.join(root, 'extra.txt'), 'extra');
  settleTimestamps();
  const cache = new FileHashCache(cachePath);
  const files = [...names];
  await cache.open(files, root);
  assert.equal(await cache.write(), true);
  // Each row changes the array that the last open() was given, in place, and names the change
  // the next open() must see.
  const rows = [
    { name: 'the same array, unchanged', change: () => {}, expect: {} },
    { name: 'an equal copy', change: () => files.splice(0, files.length, ...names.map((file) => `${file}`)), expect: {} },
    { name: 'a path pushed', change: () => files.push('extra.txt'), expect: { added: ['extra.txt'] } },
    { name: 'a path replaced', change: () => files.splice(files.indexOf('extra.txt'), 1, names[0]), expect: { removed: ['extra.txt'] } },
    { name: 'a path made unsafe', change: () => (files[3] = '../outside'), rejects: /below the root/ },
  ];
  for (const row of rows) {
    await t.test(row.name, async () => {
      row.change();
      if (row.rejects) {
        await assert.rejects(cache.open(files, root), row.rejects);
        return;
      }
      const result = await cache.open(files, root);
      const expected = { changed: [], added: [], removed: [], ...row.expect };
      assert.deepEqual({ changed: result.changed, added: result.added, removed: result.removed }, expected);
      assert.equal(await cache.write(), true);
    });
  }
});
