'use strict';
// Several processes on one cache file; cancellation during a long check; worker teardown during
// a check and during a refresh.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { Worker } = require('node:worker_threads');
const {
  native, makeTempDir, xxhsum128, encodePaths, STATE, makeCacheState, flockFree, ENTRY,
  parseCacheImage, makeFileTree, statFields,
} = require('./helpers');

const dir = makeTempDir('quillfen-concurrency-');

function runChild(args) {
  return new Promise((resolve, reject) => {
    const child = spawn(process.execPath, [path.join(__dirname, 'fixtures', 'cache_cycle_child.js'),
      ...args], { stdio: ['ignore', 'pipe', 'inherit'] });
    let out = '';
    child.stdout.on('data', (chunk) => { out += chunk; });
    child.on('error', reject);
    child.on('exit', (code) => {
      if (code !== 0) reject(new Error(`child ${args[3]} exited with ${code}`));
      else resolve(JSON.parse(out));
    });
  });
}

test('8 processes x 50 open/write cycles on one cache file', async () => {
  const root = path.join(dir, 'shared-tree');
  const names = makeFileTree(root, 200, { dirs: 8 });
  const listFile = path.join(dir, 'shared-list');
  fs.writeFileSync(listFile, encodePaths(names));
  const cachePath = path.join(dir, 'shared.qln');
  const state = makeCacheState(cachePath);
  state.writeUInt32LE(names.length, STATE.fileCount);
  assert.equal(await native.cacheWriteNew(state, encodePaths(names), Buffer.from(`${root}\0`),
    undefined, undefined), 0);

  const summaries = await Promise.all(Array.from({ length: 8 }, (_, id) =>
    runChild([cachePath, root, listFile, String(id), '50', String(id % 2)])));
  for (const summary of summaries) {
    assert.deepEqual(summary.problems, [], `child ${summary.id}`);
    assert.equal(summary.statuses[3], undefined, `child ${summary.id} never saw a damaged file`);
    assert.equal((summary.writes['0'] ?? 0) + (summary.writes['-1'] ?? 0), 50);
  }
  const written = summaries.reduce((sum, s) => sum + (s.writes['0'] ?? 0), 0);
  assert.equal(written, 400, 'with an unlimited lock wait every write lands');
  const refreshed = summaries.reduce((sum, s) => sum + (s.statuses['4'] ?? 0), 0);
  assert.ok(refreshed > 0, 'the touched files were seen and refreshed');
});

// A tree whose check is long: `count` sparse files of `size` bytes, all with the same (zero)
// content, stored in a cache with their current stat data, then touched, so that the check has
// to hash every one of them.
async function longCheckTree(name, { count = 64, size = 32 * 1024 * 1024 } = {}) {
  const root = path.join(dir, name);
  fs.mkdirSync(root);
  const names = Array.from({ length: count }, (_, i) => `big${String(i).padStart(3, '0')}`);
  for (const file of names) {
    fs.writeFileSync(path.join(root, file), '');
    fs.truncateSync(path.join(root, file), size);
  }
  const list = encodePaths(names);
  const rootPath = Buffer.from(`${root}\0`);
  const cachePath = path.join(dir, `${name}.qln`);
  const state = makeCacheState(cachePath, { lockTimeoutMs: 10000 });
  state.writeUInt32LE(count, STATE.fileCount);

  // Stored without hashing all of them: the fresh image of a missing cache, filled in here.
  const [hex] = xxhsum128(path.join(root, names[0]));
  const image = await native.cacheOpen(state, list, rootPath);
  assert.equal(state.readUInt32LE(STATE.status), 3);
  const entriesAt = 80;
  names.forEach((file, i) => {
    const info = statFields(path.join(root, file));
    const at = entriesAt + 48 * i;
    image.writeBigUInt64LE(info.inode | ENTRY.VERIFIED, at);
    image.writeBigUInt64LE(info.mtimeNs, at + 8);
    image.writeBigUInt64LE(info.ctimeNs, at + 16);
    image.writeBigUInt64LE(info.size, at + 24);
    image.writeBigUInt64LE(BigInt(`0x${hex.slice(16)}`), at + 32);
    image.writeBigUInt64LE(BigInt(`0x${hex.slice(0, 16)}`), at + 40);
  });
  assert.equal(await native.cacheWrite(state, image, list, rootPath, [], []), 0);
  const when = new Date(Date.now() + 60000);
  for (const file of names) fs.utimesSync(path.join(root, file), when, when);
  return { root, names, list, rootPath, cachePath, state };
}

// Resolves once this process has one of the tree's files open (a lane is hashing it); rejects
// when `failed` settles first (a worker that died before its call started) or after 60 s.
async function laneIsReading(root, failed = new Promise(() => {})) {
  let failure = null;
  failed.then((error) => {
    failure = error ?? new Error('the worker ended before a lane read a file');
  });
  const deadline = performance.now() + 60000;
  for (;;) {
    if (failure !== null) throw failure;
    if (performance.now() > deadline) throw new Error('no lane read a file of the tree within 60 s');
    for (const fd of fs.readdirSync('/proc/self/fd')) {
      let target = '';
      try {
        target = fs.readlinkSync(`/proc/self/fd/${fd}`);
      } catch {
        continue;
      }
      if (target.startsWith(`${root}/`)) return;
    }
    await new Promise((resolve) => setImmediate(resolve));
  }
}

test('cancelling a long check stops it early', async () => {
  const tree = await longCheckTree('cancel-tree');
  const opening = native.cacheOpen(tree.state, tree.list, tree.rootPath);
  await laneIsReading(tree.root);
  native.cacheFireCancel(tree.state);
  const image = parseCacheImage(await opening);
  assert.equal(tree.state.readUInt32LE(STATE.status), 3, 'a cut-short check reports no data');
  const unchecked = image.entries.filter((entry) => entry.flags === ENTRY.CHECK).length;
  assert.ok(unchecked > 0, 'entries were left unchecked');
  assert.ok(image.entries.every((entry) => entry.flags === ENTRY.CHECK ||
    entry.flags === ENTRY.VERIFIED));
  assert.equal(native.cacheClose(tree.state), true);
  assert.equal(flockFree(tree.cachePath), true);

  // The same check, not cancelled, runs through: every file is hashed and found unchanged.
  tree.state.writeUInt32LE(0, STATE.cancel);
  const full = parseCacheImage(await native.cacheOpen(tree.state, tree.list, tree.rootPath));
  assert.equal(tree.state.readUInt32LE(STATE.status), 4);
  assert.ok(full.entries.every((entry) => entry.flags === ENTRY.VERIFIED));
  assert.equal(native.cacheClose(tree.state), true);
});

// Starts `call` (the source of a function of (native, tree)) in a worker thread, waits until one
// of its lanes reads a file of the tree, and terminates the worker.
async function terminateWhileReading(tree, call) {
  const source = `
    const { workerData } = require('node:worker_threads');
    const native = require(${JSON.stringify(require.resolve('../lib/native'))});
    (${call})(native, workerData);
    setInterval(() => {}, 1000);
  `;
  const worker = new Worker(source, {
    eval: true,
    workerData: { state: tree.state, list: tree.list, rootPath: tree.rootPath },
  });
  const exited = new Promise((resolve) => worker.once('exit', resolve));
  const failed = new Promise((resolve) => {
    worker.once('error', resolve);
    worker.once('exit', () => resolve());
  });
  await laneIsReading(tree.root, failed);
  const started = performance.now();
  await worker.terminate();
  await exited;
  return performance.now() - started;
}

test('terminating a worker thread during a check or a refresh ends cleanly', async (t) => {
  const tree = await longCheckTree('teardown-tree');
  const before = fs.readFileSync(tree.cachePath);

  await t.test('during cacheOpen\'s check', async () => {
    const ms = await terminateWhileReading(tree, `(native, { state, list, rootPath }) => {
      native.cacheOpen(state, list, rootPath);
    }`);
    assert.ok(ms < 10000, `teardown stops the lanes (${ms} ms)`);
    assert.equal(flockFree(tree.cachePath), true, 'the lock went with the task');
  });

  await t.test('during cacheWriteNew\'s refresh', async () => {
    const ms = await terminateWhileReading(tree, `(native, { state, list, rootPath }) => {
      native.cacheWriteNew(state, list, rootPath, [], []);
    }`);
    assert.ok(ms < 10000, `teardown stops the lanes (${ms} ms)`);
    assert.equal(flockFree(tree.cachePath), true);
    assert.deepEqual(fs.readFileSync(tree.cachePath), before, 'nothing was written');
  });
});
