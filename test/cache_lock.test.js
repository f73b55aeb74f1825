'use strict';
// Cache locks across processes (util-linux `flock` as the independent holder), the lock handover
// through cacheOpenLockOnly and cacheClose, waits, cancellation and teardown during a wait.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { Worker } = require('node:worker_threads');
const { native, makeTempDir, STATE, makeCacheState, holdFlock, flockFree } = require('./helpers');

const dir = makeTempDir('quillfen-lock-');
let fileNumber = 0;

function freshFile({ create = true } = {}) {
  const file = path.join(dir, `cache-${fileNumber++}`);
  if (create) fs.writeFileSync(file, '');
  return file;
}

function status(state) {
  return state.readUInt32LE(STATE.status);
}

function lockFd(state) {
  return state.readInt32LE(STATE.lockFd);
}

// The clock starts before `start()` is called: a task that waits begins on a worker at once, and
// on a loaded machine the event loop may be descheduled before it reads the clock again.
async function timed(start) {
  const begin = performance.now();
  const value = await start();
  return { value, ms: performance.now() - begin };
}

test('cacheIsLocked', async (t) => {
  await t.test('rejects a path that is not a string', () => {
    for (const bad of [[], [42], [Buffer.from('x')]]) {
      assert.throws(() => native.cacheIsLocked(...bad), {
        name: 'TypeError',
        message: 'cacheIsLocked: expected (cachePath: string)',
      });
    }
  });

  await t.test('is true while another process holds an exclusive or a shared lock', async () => {
    for (const mode of ['-x', '-s']) {
      const file = freshFile();
      const holder = await holdFlock(file, mode);
      assert.equal(native.cacheIsLocked(file), true, mode);
      await holder.release();
      assert.equal(native.cacheIsLocked(file), false, mode);
    }
  });

  await t.test('is false for an unlocked, a missing or an empty path and leaves it unlocked', () => {
    const file = freshFile();
    assert.equal(native.cacheIsLocked(file), false);
    assert.equal(flockFree(file), true);
    assert.equal(native.cacheIsLocked(path.join(dir, 'missing')), false);
    assert.equal(native.cacheIsLocked(''), false);
  });
});

test('cacheOpenLockOnly and cacheClose hand the lock over', async (t) => {
  await t.test('creates missing directories and the file, and holds the lock', async () => {
    const file = path.join(dir, 'deep', 'er', 'cache');
    const state = makeCacheState(file, { lockTimeoutMs: 0 });
    state.fill(0xEE, STATE.statHash, STATE.statHash + 16);
    assert.equal(await native.cacheOpenLockOnly(state), undefined);
    assert.equal(status(state), 3);
    assert.ok(lockFd(state) >= 0);
    assert.ok(state.subarray(STATE.statHash, STATE.statHash + 16).every((b) => b === 0xEE),
      'statHash is left alone');
    assert.equal(fs.statSync(file).size, 0);
    assert.equal(flockFree(file), false, 'flock(1) cannot take the lock');
    assert.equal(native.cacheIsLocked(file), true);

    assert.equal(native.cacheClose(state), true);
    assert.equal(lockFd(state), -1);
    assert.equal(native.cacheClose(state), false);
    assert.equal(flockFree(file), true, 'closing released the lock');
  });

  await t.test('a second state waits its turn', async () => {
    const file = freshFile();
    const first = makeCacheState(file, { lockTimeoutMs: 0 });
    const second = makeCacheState(file, { lockTimeoutMs: 0 });
    await native.cacheOpenLockOnly(first);
    assert.equal(status(first), 3);
    await native.cacheOpenLockOnly(second);
    assert.equal(status(second), 5);
    assert.equal(lockFd(second), -1);
    assert.equal(native.cacheClose(second), false);
    assert.equal(native.cacheClose(first), true);
    await native.cacheOpenLockOnly(second);
    assert.equal(status(second), 3);
    assert.equal(native.cacheClose(second), true);
  });

  await t.test('cacheClose only resets a number the lock table does not hold', async () => {
    const file = freshFile();
    const state = makeCacheState(file, { lockTimeoutMs: 0 });
    const stray = fs.openSync(file, 'r');
    state.writeInt32LE(stray, STATE.lockFd);
    assert.equal(native.cacheClose(state), true);
    assert.equal(lockFd(state), -1);
    fs.fstatSync(stray); // still open: never closed by the module
    fs.closeSync(stray);
  });

  await t.test('a lock held by another process', async () => {
    const file = freshFile();
    const holder = await holdFlock(file);
    try {
      const state = makeCacheState(file, { lockTimeoutMs: 0 });
      const once = await timed(() => native.cacheOpenLockOnly(state));
      assert.equal(status(state), 5);
      assert.equal(lockFd(state), -1);
      assert.ok(once.ms < 1000, `timeout 0 gives up at once (${once.ms} ms)`);

      state.writeInt32LE(100, STATE.lockTimeoutMs);
      const bounded = await timed(() => native.cacheOpenLockOnly(state));
      assert.equal(status(state), 5);
      assert.ok(bounded.ms >= 95 && bounded.ms < 3000, `timeout 100 waits ~100 ms (${bounded.ms})`);

      state.writeInt32LE(-1, STATE.lockTimeoutMs);
      const unlimited = native.cacheOpenLockOnly(state);
      await new Promise((resolve) => setTimeout(resolve, 300));
      assert.equal(lockFd(state), -1, 'still waiting');
      await holder.release();
      await unlimited;
      assert.equal(status(state), 3);
      assert.ok(lockFd(state) >= 0);
      assert.equal(native.cacheClose(state), true);
    } finally {
      await holder.release();
    }
  });

  await t.test('a shared holder keeps the exclusive lock away', async () => {
    const file = freshFile();
    const holder = await holdFlock(file, '-s');
    const state = makeCacheState(file, { lockTimeoutMs: 0 });
    await native.cacheOpenLockOnly(state);
    await holder.release();
    assert.equal(status(state), 5);
  });
});

test('cacheFireCancel ends a wait and cancels later operations on the state', async () => {
  const file = freshFile();
  const holder = await holdFlock(file);
  try {
    const state = makeCacheState(file, { lockTimeoutMs: -1 });
    const other = makeCacheState(file, { lockTimeoutMs: 200 });
    const waiting = native.cacheOpenLockOnly(state);
    const unrelated = native.cacheOpenLockOnly(other);
    await new Promise((resolve) => setTimeout(resolve, 100));
    const fired = performance.now();
    assert.equal(native.cacheFireCancel(state), undefined);
    assert.equal(state.readUInt32LE(STATE.cancel), 1);
    await waiting;
    const ms = performance.now() - fired;
    assert.equal(status(state), 5);
    assert.equal(lockFd(state), -1);
    assert.ok(ms < 1000, `the wait ends within its next poll (${ms} ms)`);
    await unrelated;
    assert.equal(status(other), 5, 'the other state timed out on its own');

    await holder.release();
    await native.cacheOpenLockOnly(state);
    assert.equal(status(state), 5, 'the cancel word stays set');
    assert.equal(await native.cacheWaitUnlocked(state, -1), false);
    state.writeUInt32LE(0, STATE.cancel);
    await native.cacheOpenLockOnly(state);
    assert.equal(status(state), 3);
    assert.equal(native.cacheClose(state), true);
  } finally {
    await holder.release();
  }
});

test('cacheWaitUnlocked', async (t) => {
  await t.test('reports an exclusive holder, a missing file and a release', async () => {
    const file = freshFile();
    const state = makeCacheState(file);
    assert.equal(await native.cacheWaitUnlocked(state, 0), true);
    const holder = await holdFlock(file);
    const once = await timed(() => native.cacheWaitUnlocked(state, 0));
    assert.equal(once.value, false);
    assert.ok(once.ms < 1000);
    assert.equal(await native.cacheWaitUnlocked(state, 50), false);
    const waiting = native.cacheWaitUnlocked(state);
    setTimeout(() => holder.release(), 200);
    assert.equal(await waiting, true);
    assert.equal(await native.cacheWaitUnlocked(makeCacheState(path.join(dir, 'none')), 0), true);
  });

  await t.test('a shared holder does not count as locked', async () => {
    const file = freshFile();
    const holder = await holdFlock(file, '-s');
    assert.equal(await native.cacheWaitUnlocked(makeCacheState(file), 0), true);
    await holder.release();
  });

  await t.test('cacheFireCancel ends the wait with false', async () => {
    const file = freshFile();
    const holder = await holdFlock(file);
    const state = makeCacheState(file);
    const waiting = native.cacheWaitUnlocked(state, -1);
    await new Promise((resolve) => setTimeout(resolve, 50));
    native.cacheFireCancel(state);
    assert.equal(await waiting, false);
    await holder.release();
  });
});

test('a state shorter than 96 bytes or without a terminated path', async (t) => {
  await t.test('95 bytes: nothing is read or written', async () => {
    const short = Buffer.alloc(95, 0x11);
    const before = Buffer.from(short);
    assert.equal(await native.cacheOpenLockOnly(short), undefined);
    assert.equal(native.cacheClose(short), false);
    assert.equal(native.cacheFireCancel(short), undefined);
    assert.equal(await native.cacheWaitUnlocked(short), false);
    assert.equal(native.cacheStatHash(short), true);
    assert.equal(native.cacheFileStatGet(short), undefined);
    assert.deepEqual(short, before);
    assert.equal(await native.cacheOpenLockOnly(), undefined);
    assert.equal(native.cacheClose(), false);
  });

  await t.test('a path that runs to the end of the array is no path', async () => {
    // The byte after the array is a NUL, so reading past the end would find an existing file.
    const file = freshFile();
    const backing = Buffer.alloc(STATE.path + Buffer.byteLength(file) + 64);
    backing.write(file, STATE.path);
    const state = backing.subarray(0, STATE.path + Buffer.byteLength(file));
    state.writeInt32LE(-1, STATE.lockFd);
    state.writeInt32LE(0, STATE.lockTimeoutMs);

    await native.cacheOpenLockOnly(state);
    assert.equal(status(state), 5);
    assert.equal(lockFd(state), -1);
    assert.equal(await native.cacheWaitUnlocked(state, 0), false);

    const terminated = makeCacheState(file);
    native.cacheFileStatGet(terminated);
    terminated.copy(state, STATE.statHash, STATE.statHash, STATE.statHash + 16);
    assert.equal(native.cacheStatHash(terminated), false);
    assert.equal(native.cacheStatHash(state), true, 'cannot be examined');
    native.cacheFileStatGet(state);
    assert.ok(state.subarray(STATE.statHash, STATE.statHash + 16).every((b) => b === 0));
  });
});

// Runs `body` (the source of an async function of (native, file)) in a worker thread that posts
// 'ready' when it should be terminated.
function startWorker(body, file) {
  const source = `
    const { parentPort, workerData } = require('node:worker_threads');
    const native = require(${JSON.stringify(require.resolve('../lib/native'))});
    (${body})(native, workerData, () => parentPort.postMessage('ready'));
  `;
  const worker = new Worker(source, { eval: true, workerData: file });
  const ready = new Promise((resolve, reject) => {
    worker.once('message', resolve);
    worker.once('error', reject);
  });
  return { worker, ready };
}

test('terminating a worker thread whose cacheOpenLockOnly waits on a held lock', async () => {
  const file = freshFile();
  const holder = await holdFlock(file);
  try {
    const { worker, ready } = startWorker(`async (native, file, ready) => {
      const state = Buffer.alloc(96 + Buffer.byteLength(file) + 1);
      state.writeInt32LE(-1, 20);
      state.write(file, 96);
      native.cacheOpenLockOnly(state);
      setTimeout(ready, 100);
    }`, file);
    await ready;
    const { ms } = await timed(() => worker.terminate());
    assert.ok(ms < 5000, `teardown cancels the wait (${ms} ms)`);
    assert.equal(flockFree(file), false, 'the holder still has the lock');
  } finally {
    await holder.release();
  }
  assert.equal(flockFree(file), true, 'the cancelled wait left no lock behind');
});

test('terminating a worker thread releases the locks JavaScript held there', async () => {
  const file = freshFile();
  const { worker, ready } = startWorker(`async (native, file, ready) => {
    const state = Buffer.alloc(96 + Buffer.byteLength(file) + 1);
    state.writeInt32LE(0, 20);
    state.write(file, 96);
    await native.cacheOpenLockOnly(state);
    if (state.readUInt32LE(24) !== 3) throw new Error('no lock');
    setInterval(() => {}, 1000); // stay alive until terminated
    ready();
  }`, file);
  await ready;
  assert.equal(flockFree(file), false);
  await worker.terminate();
  assert.equal(flockFree(file), true);
});
