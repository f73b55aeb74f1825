'use strict';
// What keeps the cache trustworthy: same-size rewrites within one timestamp tick (on ramfs and on
// an ext4 with whole-second timestamps, mounted for the test), writers killed half-way, a file
// written before checksums, a full disk, and symbolic links, FIFOs and directories at the cache
// path; the errors open() and write() reject with, and aborts through an AbortSignal.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawn, spawnSync } = require('node:child_process');
const { FileHashCache, hashString } = require('..');
const {
  native, makeTempDir, makeFileTree, xxhsum128, seededBytes, FIXTURES, STATE, makeCacheState,
  holdFlock, parseCacheImage, referenceDigest, EMPTY_HASH, encodePaths,
} = require('./helpers');
const { payloadOf } = require('./fixtures/cache_writer_child');

const scratch = makeTempDir('quillfen-safety-');
const freshDir = () => fs.mkdtempSync(path.join(scratch, 'd'));
const IS_ROOT = process.getuid?.() === 0;
const QUILLFEN = path.join(__dirname, '..', 'bin', 'quillfen.js');

function run(command, args) {
  return spawnSync(command, args, { encoding: 'utf8', timeout: 60000 });
}

// Runs `body(dir)` with a file system mounted at a fresh directory by `mount` (the arguments of
// mount(8) before the mount point; `prepare(work)` may make an image first), and unmounts it
// afterwards. Skips where the test cannot mount.
async function withMount(t, { mountArgs, prepare }, body) {
  if (!IS_ROOT) return t.skip('mounting needs root');
  const work = freshDir();
  const dir = path.join(work, 'mnt');
  fs.mkdirSync(dir);
  const extra = prepare ? prepare(work) : [];
  if (extra === null) return t.skip('cannot make the file system image (mkfs.ext4 missing?)');
  const mounted = run('mount', [...mountArgs, ...extra, dir]);
  if (mounted.status !== 0) return t.skip(`cannot mount: ${mounted.stderr.trim() || mounted.error}`);
  try {
    return await body(dir);
  } finally {
    run('umount', [dir]);
  }
}

const RAMFS = { mountArgs: ['-t', 'ramfs', 'ramfs'] };
const SECOND_EXT4 = {
  mountArgs: ['-o', 'loop'],
  prepare(work) {
    const image = path.join(work, 'ext4.img');
    fs.writeFileSync(image, '');
    fs.truncateSync(image, 8 << 20);
    const made = run('mkfs.ext4', ['-q', '-F', '-I', '128', image]);
    return made.status === 0 ? [image] : null;
  },
};

test('same-size rewrites in the tick of a check are never missed, and quiet files read Unchanged again', async (t) => {
  // [file system, rounds, how long the file stays quiet at the end]
  const cases = [
    ['ramfs (timestamps from the kernel tick)', RAMFS, 300, 30],
    ['ext4 with 128-byte inodes (whole-second timestamps)', SECOND_EXT4, 100, 2100],
  ];
  for (const [name, fileSystem, rounds, quietMs] of cases) {
    await t.test(name, (t2) => withMount(t2, fileSystem, (dir) => {
      const child = run(process.execPath, [path.join(FIXTURES, 'racy_rewrite_child.js'), dir, String(rounds), String(quietMs)]);
      assert.equal(child.error, undefined, 'the child ends within its time limit');
      assert.equal(child.status, 0, child.stderr);
      const { missed, quiet } = JSON.parse(child.stdout);
      assert.deepEqual(missed, {
        'raw afterWrite': 0, 'raw beforeWrite': 0, 'public afterWrite': 0, 'public beforeWrite': 0,
      });
      assert.deepEqual(quiet, [0, 0], 'Unchanged, without a read, once the file is quiet');
    }));
  }
});

test('where timestamps are fine-grained, files quiet for a few ticks read Unchanged right after a write', async (t) => {
  const dir = freshDir();
  const root = path.join(dir, 'tree');
  fs.mkdirSync(root);
  const names = makeFileTree(root, 20, { dirs: 2 });
  const times = names.map((name) => fs.statSync(path.join(root, name), { bigint: true }));
  if (times.every((info) => info.mtimeNs % 1000000000n === 0n)) return t.skip('the temporary directory keeps whole-second timestamps');
  const cache = new FileHashCache(path.join(dir, 'files.qln'));
  assert.equal((await cache.open(names, root)).status, 'NoData');
  assert.equal(await cache.write(), true);
  // Far less than a second: a rule that took every file of the last second as racily clean fails.
  const result = await cache.open(names, root);
  assert.equal(result.status, 'Unchanged', 'no file was read again');
  cache.close();
});

function waitForLine(child) {
  return new Promise((resolve, reject) => {
    child.stdout.once('data', resolve);
    child.once('exit', (code) => reject(new Error(`the writer exited (${code}) before its first write`)));
  });
}

test('a writer killed at any moment leaves one whole version or no data, never a mixture', { timeout: 180000 }, async () => {
  const dir = freshDir();
  const root = path.join(dir, 'tree');
  fs.mkdirSync(root);
  const names = makeFileTree(root, 6, { dirs: 2 });
  const reference = new Map(names.map((name, i) => [name, xxhsum128(...names.map((n) => path.join(root, n)))[i]]));
  const cachePath = path.join(dir, 'cache.qln');
  const outcomes = { whole: 0, noData: 0 };
  for (let round = 0; round < 40; round++) {
    const child = spawn(process.execPath, [path.join(FIXTURES, 'cache_writer_child.js'), cachePath, root, String(round * 1000), ...names], {
      stdio: ['ignore', 'pipe', 'inherit'],
    });
    const exited = new Promise((resolve) => child.once('exit', resolve));
    await waitForLine(child);
    await new Promise((resolve) => setTimeout(resolve, (round * 7) % 40));
    child.kill('SIGKILL');
    await exited;

    const reader = new FileHashCache(cachePath);
    const result = await reader.open(names, root);
    reader.close();
    if (result.status === 'NoData') {
      outcomes.noData++;
      continue;
    }
    assert.ok(['Unchanged', 'StatRefreshed'].includes(result.status), `round ${round}: ${result.status}`);
    assert.equal(result.uncompressed.length, 1, `round ${round}`);
    const { version } = JSON.parse(result.uncompressed[0]);
    assert.deepEqual(result.compressed, payloadOf(version).compressed, `round ${round}: the payload of version ${version}, whole`);
    assert.deepEqual(result.hashes, reference, `round ${round}: the stored hashes`);
    outcomes.whole++;
  }
  assert.ok(outcomes.whole > 0, JSON.stringify(outcomes));
});

test('a cache file written before checksums still loads, and gets a checksum on its next write', async () => {
  const file = path.join(freshDir(), 'cache.qln');
  fs.copyFileSync(path.join(FIXTURES, 'cache-before-checksums.qln'), file);
  assert.equal(fs.readFileSync(file)[3], 0, 'the fixture has no checksum');
  const state = makeCacheState(file);
  state.writeUInt32LE(7, STATE.version);
  state.set(hashString('fixture', 'buffer'), STATE.fingerprint);
  const root = Buffer.from('/\0');
  // With an empty hint nothing is checked: the stored entries come back as they are.
  const load = async () => {
    const buffer = await native.cacheOpen(state, Buffer.alloc(0), root, Buffer.alloc(0), 0);
    assert.equal(state.readUInt32LE(STATE.status), 0);
    return buffer;
  };
  const expectFixture = (image) => {
    assert.deepEqual(image.paths, ['a.txt', 'c', 'dir/b.js']);
    assert.deepEqual(image.entries.map((entry) => entry.hash), [
      referenceDigest(Buffer.from('alpha\n')), EMPTY_HASH, referenceDigest(Buffer.from('console.log(1);\n')),
    ]);
    assert.equal(image.header.userData.toString('latin1', 0, 24), 'written before checksums');
  };
  const buffer = await load();
  const image = parseCacheImage(buffer);
  expectFixture(image);
  assert.deepEqual(image.compressed.map(String), ['compressed item '.repeat(8)]);
  assert.deepEqual(image.uncompressed.map(String), ['uncompressed item']);

  assert.equal(await native.cacheWrite(state, buffer, null, root, image.compressed, image.uncompressed), 0);
  const bytes = fs.readFileSync(file);
  assert.equal(bytes[3] & 6, 6, 'the checksum mark');
  expectFixture(parseCacheImage(await load()));
  assert.equal(native.cacheClose(state), true);
});

test('a full disk leaves the old cache as it was, and the error says why', async (t) => {
  const TINY_TMPFS = { mountArgs: ['-t', 'tmpfs', '-o', 'size=64k', 'tmpfs'] };
  const dir = freshDir();
  const root = path.join(dir, 'tree');
  fs.mkdirSync(root);
  const names = makeFileTree(root, 3, { dirs: 1 });

  await t.test('FileHashCache.write() rejects with ENOSPC; the next open finds the old cache', (t2) => withMount(t2, TINY_TMPFS, async (mnt) => {
    const cachePath = path.join(mnt, 'files.qln');
    const cache = new FileHashCache(cachePath);
    assert.equal((await cache.open(names, root)).status, 'NoData');
    assert.equal(await cache.write({ uncompressed: [Buffer.from('the old payload')] }), true);
    const before = fs.readFileSync(cachePath);

    assert.equal((await cache.open(names, root)).status, 'Unchanged');
    await assert.rejects(cache.write({ compressed: [seededBytes(200000, 3)] }), (error) => {
      assert.equal(error.code, 'ENOSPC');
      assert.equal(error.errno, -28);
      assert.equal(error.path, cachePath);
      assert.match(error.message, /^ENOSPC: no space left on device, \w+ '/);
      return true;
    });
    assert.equal(cache.holdsLock, false, 'the lock is given up');
    assert.deepEqual(fs.readFileSync(cachePath), before, 'not a byte of the old file changed');
    const again = await cache.open(names, root);
    assert.equal(again.status, 'Unchanged');
    assert.deepEqual(again.uncompressed, [Buffer.from('the old payload')]);
    cache.close();
  }));

  await t.test('quillfen status names the cause', (t2) => withMount(t2, TINY_TMPFS, (mnt) => {
    const big = path.join(dir, 'big');
    fs.mkdirSync(big);
    makeFileTree(big, 3000);
    const result = run(process.execPath, [QUILLFEN, 'status', big, '--cache', path.join(mnt, 'status.qln')]);
    assert.equal(result.status, 2);
    assert.match(result.stderr, /no space left on device/);
  }));
});

// A child that runs `script` (with `file`, the cache path, and `native`, `FileHashCache`,
// `makeCacheState` in scope) and prints its JSON result; it must end within 20 s.
function runChild(script, file) {
  const source = `
    const { native, FileHashCache } = require(${JSON.stringify(path.join(__dirname, '..'))});
    const { makeCacheState, encodePaths } = require(${JSON.stringify(path.join(__dirname, 'helpers'))});
    const file = ${JSON.stringify(file)};
    (async () => { process.stdout.write(JSON.stringify(await (async () => { ${script} })())); })();
  `;
  const child = spawnSync(process.execPath, ['-e', source], { encoding: 'utf8', timeout: 20000 });
  assert.equal(child.error, undefined, 'the child does not block');
  assert.equal(child.status, 0, child.stderr);
  return JSON.parse(child.stdout);
}

test('a symbolic link, a FIFO or a directory at the cache path is refused, and nothing else is written', async (t) => {
  const dir = freshDir();
  const root = path.join(dir, 'tree');
  fs.mkdirSync(root);
  const names = makeFileTree(root, 2, { dirs: 1 });
  const list = encodePaths(names);
  const rootPath = Buffer.from(`${root}\0`);

  await t.test('a link to a file, or a dangling one: ELOOP, the target untouched or never made', async () => {
    const victim = path.join(dir, 'victim');
    fs.writeFileSync(victim, 'precious\n');
    const before = fs.statSync(victim);
    const targets = [['to a file', victim], ['dangling', path.join(dir, 'never-made')]];
    for (const [what, target] of targets) {
      const link = path.join(dir, `link-${what.replace(/ /g, '-')}.qln`);
      fs.symlinkSync(target, link);
      await assert.rejects(new FileHashCache(link).open(names, root), {
        code: 'ELOOP', errno: -40, syscall: 'open', path: link,
        message: `ELOOP: too many symbolic links encountered, open '${link}'`,
      }, what);
      const state = makeCacheState(link);
      state.writeUInt32LE(names.length, STATE.fileCount);
      assert.equal(await native.cacheWriteNew(state, list, rootPath, [], []), -1, what);
      assert.equal(state.readUInt16LE(STATE.failureErrno), 40, what);
      await native.cacheOpenLockOnly(state);
      assert.equal(state.readUInt32LE(STATE.status), 5, what);
      assert.equal(native.cacheIsLocked(link), false, what);
    }
    assert.equal(fs.readFileSync(victim, 'utf8'), 'precious\n');
    assert.equal(fs.statSync(victim).mtimeMs, before.mtimeMs);
    assert.equal(fs.existsSync(path.join(dir, 'never-made')), false);
  });

  await t.test('a FIFO: every call returns at once and none of them opens it for good', () => {
    const fifo = path.join(dir, 'fifo.qln');
    assert.equal(run('mkfifo', [fifo]).status, 0);
    const results = runChild(`
      const state = makeCacheState(file);
      const statHashChanged = native.cacheStatHash(state);
      native.cacheFileStatGet(state);
      const isLocked = native.cacheIsLocked(file);
      const unlocked = await native.cacheWaitUnlocked(state, -1);
      await native.cacheOpenLockOnly(state);
      const lockStatus = state.readUInt32LE(24);
      await native.cacheOpen(state, Buffer.alloc(0), Buffer.from('/\\0'));
      const openStatus = state.readUInt32LE(24);
      const written = await native.cacheWriteNew(state, encodePaths(['x']), Buffer.from('/\\0'), [], []);
      const opened = await new FileHashCache(file).open(['x'], '/').then((r) => r.status, (e) => e.message);
      return { statHashChanged, isLocked, unlocked, lockStatus, openStatus, written, opened };
    `, fifo);
    assert.deepEqual(results, {
      statHashChanged: true, isLocked: false, unlocked: true, lockStatus: 5, openStatus: 5, written: -1,
      opened: `EINVAL: not a regular file, open '${fifo}'`,
    });
  });

  await t.test('a directory, a path below a file, a place that cannot hold files: the system error', async () => {
    fs.writeFileSync(path.join(dir, 'a.txt'), 'a file');
    const belowFile = path.relative(process.cwd(), path.join(dir, 'a.txt', 'sub.qln'));
    await assert.rejects(new FileHashCache(belowFile).open(names, root), {
      code: 'ENOTDIR', errno: -20, syscall: 'open', path: belowFile,
      message: `ENOTDIR: not a directory, open '${belowFile}'`,
    });
    await assert.rejects(new FileHashCache(root).open(names, root), { code: 'EISDIR', syscall: 'open', path: root });
    await assert.rejects(new FileHashCache('/proc/quillfen-cache.qln').open(names, root), (error) => {
      assert.match(error.code, /^E[A-Z]+$/);
      assert.ok(['open', 'mkdir'].includes(error.syscall), error.syscall);
      return true;
    });
  });

  await t.test('NotLocked still means another holder kept the lock past lockTimeoutMs', async () => {
    const cachePath = path.join(dir, 'held.qln');
    fs.writeFileSync(cachePath, '');
    const holder = await holdFlock(cachePath);
    try {
      assert.equal((await new FileHashCache(cachePath, { lockTimeoutMs: 30 }).open(names, root)).status, 'NotLocked');
    } finally {
      await holder.release();
    }
  });
});

test('an AbortSignal aborts open(), write() and waitUnlocked()', async (t) => {
  const dir = freshDir();
  const root = path.join(dir, 'tree');
  fs.mkdirSync(root);
  const names = makeFileTree(root, 2, { dirs: 1 });
  const cachePath = path.join(dir, 'cache.qln');
  const isAbort = (error) => error.name === 'AbortError' && error.code === 'ABORT_ERR';
  const abortSoon = () => {
    const controller = new AbortController();
    setTimeout(() => controller.abort(), 50);
    return controller.signal;
  };

  await t.test('an aborted signal: nothing starts, no lock is held', async () => {
    const cache = new FileHashCache(cachePath);
    await assert.rejects(cache.open(names, root, { signal: AbortSignal.abort() }), isAbort);
    assert.equal(cache.holdsLock, false);
    assert.equal((await cache.open(names, root)).status, 'NoData');
    await assert.rejects(cache.write({ signal: AbortSignal.abort() }), isAbort);
    assert.equal(cache.holdsLock, false, 'the lock is given up');
    assert.equal(fs.statSync(cachePath).size, 0, 'nothing was written');
    await assert.rejects(cache.waitUnlocked(-1, { signal: AbortSignal.abort() }), isAbort);
  });

  await t.test('an abort ends a wait for another holder\'s lock', async () => {
    const holder = await holdFlock(cachePath);
    try {
      const cache = new FileHashCache(cachePath);
      await assert.rejects(cache.open(names, root, { signal: abortSoon() }), isAbort);
      assert.equal(cache.holdsLock, false);
      await assert.rejects(cache.waitUnlocked(-1, { signal: abortSoon() }), isAbort);
    } finally {
      await holder.release();
    }
  });

  await t.test('a signal that is not an AbortSignal is refused', async () => {
    const cache = new FileHashCache(cachePath);
    await assert.rejects(cache.open(names, root, { signal: {} }), { code: 'ERR_INVALID_ARG_TYPE' });
    await assert.rejects(cache.waitUnlocked(0, { signal: 'now' }), { code: 'ERR_INVALID_ARG_TYPE' });
  });
});

test('the format document and the native layout name the same offsets', () => {
  const doc = fs.readFileSync(path.join(__dirname, '..', 'doc', 'cache-format.md'), 'utf8');
  // The rows "| offset | size | `field` | meaning |" of the table below `heading`.
  const tableOf = (heading) => {
    const section = doc.slice(doc.indexOf(heading)).split('\n\n')[1];
    return Object.fromEntries([...section.matchAll(/^\| (\d+) \| \d+ \| `(\w+)` \|/gm)].map(([, offset, field]) => [field, Number(offset)]));
  };
  const layout = native.cacheAbiLayout();
  assert.deepEqual(tableOf('### Header'), layout.header);
  assert.deepEqual(tableOf('### Entry'), layout.entry);
  assert.deepEqual([layout.headerBytes, layout.entryBytes, layout.checksumBytes], [80, 48, 16]);
  assert.deepEqual(layout.entryFlags, { byte: 7, check: 0x80, verified: 0x40, rehash: 0xc0, changed: 0x20 });
});

test('the format document and the native layout agree on the state array and its codes', () => {
  const doc = fs.readFileSync(path.join(__dirname, '..', 'doc', 'cache-format.md'), 'utf8');
  // The rows of the first table from `heading` on, each as its cells.
  const rowsOf = (heading) => {
    const section = doc.slice(doc.indexOf(heading)).split('\n\n').find((block) => block.startsWith('|'));
    return section.split('\n').slice(2).map((row) => row.split('|').slice(1, -1).map((cell) => cell.trim()));
  };
  const unquoted = (cell) => cell.replace(/^`|`$/g, '');
  const layout = native.cacheAbiLayout();
  const state = Object.fromEntries(rowsOf('## The state array').map(([offset, , field]) => [unquoted(field), Number(offset)]));
  assert.deepEqual(state, layout.state);
  assert.equal(layout.stateBytes, state.path);
  assert.equal(layout.stateBytes, native.cacheAbiStateHeaderSize);
  assert.deepEqual(rowsOf('### Status codes').map(([code, name]) => [Number(code), unquoted(name)]), layout.statuses.map((name, code) => [code, name]));
  assert.deepEqual(rowsOf('### Failed calls').map(([number, call]) => [Number(number), call === '(none)' ? '' : unquoted(call)]), layout.failedCalls.map((call, number) => [number, call]));
  assert.deepEqual(Object.fromEntries(rowsOf('### Call flags').map(([bit, name]) => [unquoted(name), Number(bit)])), layout.stateFlags);
  const entryFlags = Object.fromEntries(rowsOf('| Name | Byte 7 bits |').map(([name, bits]) => [unquoted(name).replace('ENTRY_', '').toLowerCase(), Number(bits)]));
  assert.deepEqual({ byte: 7, ...entryFlags }, layout.entryFlags);
});
