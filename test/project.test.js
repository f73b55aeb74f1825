'use strict';
// findProjectRoot(Sync) and findNearestProjectFiles(Sync): markers in a monorepo, lockfile choice,
// start and stop paths, the buffer and depth limits, argument errors, and the `root` command.
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { Worker } = require('node:worker_threads');
const { native, makeTempDir } = require('./helpers');

const ROOT_KEYS = ['gitRoot', 'gitSuperRoot', 'nearestPackageJson', 'rootPackageJson',
  'nearestTsconfigJson', 'rootTsconfigJson', 'nearestNodeModules', 'rootNodeModules', 'rootLockfile'];
const NEAREST_KEYS = ['packageJson', 'tsconfigJson', 'nodeModules'];
const PATH_BUFFER_SIZE = 4096;

// Both forms of each lookup, checked to agree; returns the result.
async function rootBoth(...args) {
  const sync = native.findProjectRootSync(...args);
  assert.deepEqual(Object.keys(sync), ROOT_KEYS);
  assert.deepEqual(await native.findProjectRoot(...args), sync, `Promise form of ${args[0]}`);
  return sync;
}

async function nearestBoth(...args) {
  const sync = native.findNearestProjectFilesSync(...args);
  assert.deepEqual(Object.keys(sync), NEAREST_KEYS);
  assert.deepEqual(await native.findNearestProjectFiles(...args), sync, `Promise form of ${args[0]}`);
  return sync;
}

// Creates files (names ending in "/" are directories) below `base`; returns `base`.
function layout(base, entries) {
  for (const entry of entries) {
    const full = path.join(base, entry);
    if (entry.endsWith('/')) {
      fs.mkdirSync(full, { recursive: true });
    } else {
      fs.mkdirSync(path.dirname(full), { recursive: true });
      fs.writeFileSync(full, '{}');
    }
  }
  return base;
}

const EMPTY_ROOT = Object.fromEntries(ROOT_KEYS.map((key) => [key, null]));
const EMPTY_NEAREST = Object.fromEntries(NEAREST_KEYS.map((key) => [key, null]));

// Every fixture lives in `top`; walks that would climb out of it get `top` as a stop path so
// that nothing in the temporary directory above can leak into the results.
const top = fs.realpathSync(makeTempDir('quillfen-project-'));

test('a tree without markers gives all nine (three) properties null, in order', async () => {
  const dir = layout(path.join(top, 'empty'), ['a/b/']);
  assert.deepEqual(await rootBoth(path.join(dir, 'a/b'), top), EMPTY_ROOT);
  assert.deepEqual(await nearestBoth(path.join(dir, 'a/b'), top), EMPTY_NEAREST);
});

test('monorepo: nearest and root markers from several start points', async (t) => {
  const mono = layout(path.join(top, 'mono'), [
    '.git/', 'package.json', 'pnpm-lock.yaml', 'tsconfig.json', 'node_modules/',
    'node_modules/dep/package.json', 'node_modules/dep/lib/',
    'packages/a/package.json', 'packages/a/tsconfig.json', 'packages/a/node_modules/',
    'packages/a/src/deep/', 'packages/a/src/index.ts',
    'packages/b/package.json', 'packages/b/src/',
    'packages/c/src/package.json/', // a directory named package.json does not count
    'packages/c/node_modules', // neither does a file named node_modules
  ]);
  // Above the repository, seen only by the nearest walk.
  layout(top, ['package.json']);
  const m = (rel) => path.join(mono, rel);
  const monoRoot = {
    gitRoot: mono, gitSuperRoot: null, rootPackageJson: m('package.json'),
    rootTsconfigJson: m('tsconfig.json'), rootNodeModules: m('node_modules'), rootLockfile: m('pnpm-lock.yaml'),
  };
  const CASES = [
    { label: 'the repository root', start: mono,
      nearest: [m('package.json'), m('tsconfig.json'), m('node_modules')] },
    { label: 'deep inside a package with its own markers', start: m('packages/a/src/deep'),
      nearest: [m('packages/a/package.json'), m('packages/a/tsconfig.json'), m('packages/a/node_modules')] },
    { label: 'a file as the start', start: m('packages/a/src/index.ts'),
      nearest: [m('packages/a/package.json'), m('packages/a/tsconfig.json'), m('packages/a/node_modules')] },
    { label: 'a missing path below an existing directory', start: m('packages/a/src/missing/x.ts'),
      nearest: [m('packages/a/package.json'), m('packages/a/tsconfig.json'), m('packages/a/node_modules')] },
    { label: 'a package with only package.json', start: m('packages/b/src'),
      nearest: [m('packages/b/package.json'), m('tsconfig.json'), m('node_modules')] },
    { label: 'wrong entry types are skipped', start: m('packages/c/src'),
      nearest: [m('package.json'), m('tsconfig.json'), m('node_modules')] },
    { label: 'inside a package in node_modules: node_modules itself', start: m('node_modules/dep/lib'),
      nearest: [m('node_modules/dep/package.json'), m('tsconfig.json'), m('node_modules')] },
  ];
  for (const c of CASES) {
    await t.test(c.label, async () => {
      const [nearestPackageJson, nearestTsconfigJson, nearestNodeModules] = c.nearest;
      assert.deepEqual(await rootBoth(c.start, top),
        { ...monoRoot, nearestPackageJson, nearestTsconfigJson, nearestNodeModules });
      assert.deepEqual(await nearestBoth(c.start, top),
        { packageJson: nearestPackageJson, tsconfigJson: nearestTsconfigJson, nodeModules: nearestNodeModules });
    });
  }
  await t.test('package.json above the git root: nearest walk only', async () => {
    const bare = layout(path.join(top, 'bare'), ['.git/', 'src/']);
    const root = await rootBoth(path.join(bare, 'src'), top);
    assert.equal(root.gitRoot, bare);
    assert.equal(root.nearestPackageJson, null);
    assert.equal(root.rootPackageJson, null);
    assert.equal((await nearestBoth(path.join(bare, 'src'))).packageJson, path.join(top, 'package.json'));
  });
});

test('lockfile: the newest wins, ties go pnpm, yarn, npm', async (t) => {
  const dir = layout(path.join(top, 'locks'), ['.git/', 'package.json', 'pnpm-lock.yaml', 'yarn.lock', 'package-lock.json', 'sub/']);
  const pnpm = path.join(dir, 'pnpm-lock.yaml');
  const yarn = path.join(dir, 'yarn.lock');
  const npm = path.join(dir, 'package-lock.json');
  const BASE = 1_700_000_000;
  const CASES = [
    { label: 'all equal', times: [0, 0, 0], expected: pnpm },
    { label: 'yarn and npm tie, newer than pnpm', times: [0, 5, 5], expected: yarn },
    { label: 'npm strictly newest', times: [3, 3, 4], expected: npm },
    { label: 'pnpm newest', times: [9, 1, 2], expected: pnpm },
    { label: 'yarn newest', times: [1, 9, 2], expected: yarn },
  ];
  for (const c of CASES) {
    await t.test(c.label, async () => {
      [pnpm, yarn, npm].forEach((file, i) => fs.utimesSync(file, BASE, BASE + c.times[i]));
      assert.equal((await rootBoth(path.join(dir, 'sub'))).rootLockfile, c.expected);
    });
  }
  await t.test('only lockfiles that are regular files count', async () => {
    fs.rmSync(pnpm);
    fs.mkdirSync(pnpm);
    fs.utimesSync(yarn, BASE, BASE);
    fs.utimesSync(npm, BASE, BASE);
    assert.equal((await rootBoth(dir)).rootLockfile, yarn);
  });
  await t.test('no root package.json: no lockfile', async () => {
    const bare = layout(path.join(top, 'locks-without-package'), ['.git/', 'yarn.lock']);
    assert.equal((await rootBoth(bare)).rootLockfile, null);
  });
});

test('start paths: relative and through a symbolic link', async () => {
  const real = layout(path.join(top, 'real'), ['.git/', 'package.json', 'src/']);
  fs.symlinkSync(real, path.join(top, 'link'));
  const viaLink = await rootBoth(path.join(top, 'link/src'));
  assert.equal(viaLink.gitRoot, real); // reported as the file system resolves it
  assert.equal(viaLink.rootPackageJson, path.join(real, 'package.json'));
  const relative = path.relative(process.cwd(), path.join(real, 'src'));
  assert.ok(!path.isAbsolute(relative));
  assert.deepEqual(await rootBoth(relative), viaLink);
  assert.deepEqual(await rootBoth(`${relative}/missing/deeper`), viaLink);
});

test('a missing start written with ".." walks only the directories that enclose it', async () => {
  const r = layout(path.join(top, 'dotdot'), ['.git/', 'package.json', 'a/package.json', 'b/']);
  const result = await rootBoth(`${r}/a/../b/new-file.ts`);
  assert.equal(result.gitRoot, r);
  assert.equal(result.nearestPackageJson, path.join(r, 'package.json'));
  assert.equal(result.rootPackageJson, path.join(r, 'package.json'));
});

test('stop paths: equal, above, below, as files, and values that mean not given', async (t) => {
  const w = layout(path.join(top, 'w'), ['package.json', 'x/package.json', 'x/file', 'x/y/package.json', 'x/y/z/', 'xy/']);
  const start = path.join(w, 'x/y');
  const inY = path.join(w, 'x/y/package.json');
  const CASES = [
    { label: 'equal to the start', stops: [start], expected: null },
    { label: 'the parent: only the start is examined', stops: [path.join(w, 'x')], expected: inY },
    { label: 'below the start', stops: [path.join(w, 'x/y/z')], expected: null },
    { label: 'a file: stops at its directory', stops: [path.join(w, 'x/file')], expected: inY },
    { label: 'a relative stop path', stops: [path.relative(process.cwd(), path.join(w, 'x'))], expected: inY },
    { label: 'the second stop alone', stops: [undefined, w], expected: path.join(w, 'x/package.json') },
    { label: 'the nearer of two stops wins', stops: [top, path.join(w, 'x')], expected: inY },
    { label: 'a sibling whose name extends the directory is no stop', stops: [path.join(w, 'xy')], expected: path.join(w, 'x/package.json') },
  ];
  for (const c of CASES) {
    await t.test(c.label, async () => {
      assert.equal((await rootBoth(start, ...c.stops)).rootPackageJson, c.expected);
      // The nearest walk finds the start's own package.json whenever the start is examined.
      assert.equal((await nearestBoth(start, ...c.stops)).packageJson, c.expected && inY);
    });
  }
  await t.test('a start above the stop path gives an empty result', async () => {
    assert.deepEqual(await rootBoth(w, path.join(w, 'x/y')), EMPTY_ROOT);
    assert.deepEqual(await nearestBoth(w, path.join(w, 'x/y')), EMPTY_NEAREST);
  });
  await t.test('non-strings and empty strings are not given', async () => {
    const reference = await rootBoth(start, top);
    for (const ignored of [42, null, undefined, {}, '', Buffer.from(w)]) {
      assert.deepEqual(await rootBoth(start, ignored, top), reference, String(ignored));
      assert.deepEqual(await rootBoth(start, top, ignored), reference, String(ignored));
    }
  });
});

// A directory of exactly `length` bytes below `base`, made of components of at most 200 bytes.
function directoryOfLength(base, length) {
  let dir = base;
  while (dir.length < length) {
    const remaining = length - dir.length;
    dir = path.join(dir, 'n'.repeat(remaining > 201 ? 150 : remaining - 1));
  }
  fs.mkdirSync(dir, { recursive: true });
  assert.equal(dir.length, length);
  return dir;
}

// Files whose full path exceeds the path limit can only be reached relative to their directory.
function inside(dir, fn) {
  const previous = process.cwd();
  process.chdir(dir);
  try {
    fn();
  } finally {
    process.chdir(previous);
  }
}

test('paths at the buffer limits', async (t) => {
  const base = layout(path.join(top, 'long'), ['.git/']);
  // dir + "/package.json" is 4095 bytes and fits with its NUL; "/tsconfig.json" is one more.
  const dir = directoryOfLength(base, PATH_BUFFER_SIZE - 14);
  const names = ['package.json', 'tsconfig.json', 'yarn.lock', 'pnpm-lock.yaml'];
  inside(dir, () => names.forEach((name) => fs.writeFileSync(name, '{}')));
  // The recursive removal of the temporary directory cannot reach them either.
  t.after(() => inside(dir, () => names.forEach((name) => fs.rmSync(name))));
  const packageJson = path.join(dir, 'package.json');

  await t.test('a marker path of 4095 bytes is found, one of 4096 is not', async () => {
    const result = await rootBoth(dir);
    assert.equal(result.gitRoot, base);
    assert.equal(result.nearestPackageJson, packageJson);
    assert.equal(result.nearestPackageJson.length, PATH_BUFFER_SIZE - 1);
    assert.equal(result.nearestTsconfigJson, null);
    assert.equal(result.rootLockfile, path.join(dir, 'yarn.lock')); // pnpm-lock.yaml does not fit
    assert.equal((await nearestBoth(dir, base)).tsconfigJson, null);
  });
  await t.test('a missing start of 4094 bytes falls back to its ancestor', async () => {
    const start = path.join(dir, 'm'.repeat(PATH_BUFFER_SIZE - 2 - dir.length - 1));
    assert.equal(start.length, PATH_BUFFER_SIZE - 2);
    assert.equal((await rootBoth(start)).nearestPackageJson, packageJson);
  });
  await t.test('a missing start of 4095 bytes or more cannot be resolved: empty, no error', async () => {
    const start = path.join(dir, 'm'.repeat(PATH_BUFFER_SIZE - 1 - dir.length - 1));
    assert.equal(start.length, PATH_BUFFER_SIZE - 1);
    assert.deepEqual(await rootBoth(start), EMPTY_ROOT);
    assert.deepEqual(await rootBoth(`${dir}/${'m'.repeat(5000)}`), EMPTY_ROOT);
    assert.deepEqual(await nearestBoth(start), EMPTY_NEAREST);
  });
});

test('at most 128 directories are examined', async () => {
  const base = layout(path.join(top, 'deep'), ['package.json']);
  let dir = base;
  for (let level = 1; level <= 128; level++) dir = path.join(dir, 'd');
  fs.mkdirSync(dir, { recursive: true });
  // From 128 levels down, base would be the 129th directory; from 127 it is the 128th.
  assert.equal((await rootBoth(dir)).rootPackageJson, null);
  assert.equal((await nearestBoth(dir)).packageJson, null);
  assert.equal((await rootBoth(path.dirname(dir))).rootPackageJson, path.join(base, 'package.json'));
  assert.equal((await nearestBoth(path.dirname(dir))).packageJson, path.join(base, 'package.json'));
});

test('many concurrent Promise lookups agree with the synchronous result', async () => {
  const start = path.join(top, 'mono/packages/a/src/deep');
  const expected = native.findProjectRootSync(start, top);
  const results = await Promise.all(Array.from({ length: 64 }, () => native.findProjectRoot(start, top)));
  for (const result of results) assert.deepEqual(result, expected);
});

test('each lookup returns a new plain object with ordinary data properties', async () => {
  const start = path.join(top, 'mono/packages/a/src/deep');
  const calls = [
    [() => native.findProjectRootSync(start, top), ROOT_KEYS],
    [() => native.findProjectRoot(start, top), ROOT_KEYS],
    [() => native.findNearestProjectFilesSync(start, top), NEAREST_KEYS],
    [() => native.findNearestProjectFiles(start, top), NEAREST_KEYS],
  ];
  for (const [call, keys] of calls) {
    const first = await call();
    assert.equal(Object.getPrototypeOf(first), Object.prototype);
    for (const key of keys) {
      const { writable, enumerable, configurable } = Object.getOwnPropertyDescriptor(first, key);
      assert.deepEqual({ writable, enumerable, configurable }, { writable: true, enumerable: true, configurable: true }, key);
    }
    const expected = { ...first };
    first[keys[0]] = 'changed';
    delete first[keys[1]];
    const second = await call();
    assert.notEqual(second, first);
    assert.deepEqual(second, expected, 'a changed result does not leak into the next');
  }
});

// The result objects' property names are made once per environment: a worker thread makes its
// own, and workers that have ended leave the main thread's in place.
test('lookups in worker threads and in the main thread around them give the same objects', async () => {
  const start = path.join(top, 'mono/packages/a/src/deep');
  const expected = [native.findProjectRootSync(start, top), native.findNearestProjectFilesSync(start, top)];
  const source = `
    const { parentPort, workerData } = require('node:worker_threads');
    const native = require(workerData.nativeJs);
    const { start, top } = workerData;
    const results = [];
    for (let i = 0; i < 3; i++) {
      results.push([native.findProjectRootSync(start, top), native.findNearestProjectFilesSync(start, top)]);
    }
    native.findProjectRoot(start, top).then((root) => {
      results.push([root, native.findNearestProjectFilesSync(start, top)]);
      parentPort.postMessage(results);
    });
  `;
  const nativeJs = path.join(__dirname, '..', 'lib', 'native.js');
  const runWorker = () => new Promise((resolve, reject) => {
    const worker = new Worker(source, { eval: true, workerData: { nativeJs, start, top } });
    let message;
    worker.on('message', (m) => { message = m; });
    worker.on('error', reject);
    worker.on('exit', (code) => resolve({ code, message }));
  });
  for (const { code, message } of await Promise.all([runWorker(), runWorker()])) {
    assert.equal(code, 0);
    assert.equal(message.length, 4);
    for (const [root, nearest] of message) {
      assert.deepEqual(Object.keys(root), ROOT_KEYS);
      assert.deepEqual(Object.keys(nearest), NEAREST_KEYS);
      assert.deepEqual([root, nearest], expected);
    }
  }
  assert.deepEqual(await rootBoth(start, top), expected[0]);
  assert.deepEqual(await nearestBoth(start, top), expected[1]);
});

test('argument errors: TypeErrors and the empty start path', async (t) => {
  const CASES = [
    { fn: 'findProjectRootSync', args: [], kind: TypeError, message: 'findProjectRootSync: startPath must be a string' },
    { fn: 'findProjectRootSync', args: [42], kind: TypeError, message: 'findProjectRootSync: startPath must be a string' },
    { fn: 'findProjectRootSync', args: [null, top], kind: TypeError, message: 'findProjectRootSync: startPath must be a string' },
    { fn: 'findProjectRootSync', args: [Buffer.from(top)], kind: TypeError, message: 'findProjectRootSync: startPath must be a string' },
    { fn: 'findProjectRootSync', args: [''], kind: Error, message: 'findProjectRoot: start path is empty' },
    { fn: 'findProjectRoot', args: [], kind: TypeError, message: 'findProjectRoot: startPath must be a string' },
    { fn: 'findProjectRoot', args: [42], kind: TypeError, message: 'findProjectRoot: startPath must be a string' },
    { fn: 'findProjectRoot', args: [undefined, top], kind: TypeError, message: 'findProjectRoot: startPath must be a string' },
    { fn: 'findProjectRoot', args: ['', top], kind: Error, message: 'findProjectRoot: start path is empty' },
    { fn: 'findNearestProjectFilesSync', args: [], kind: TypeError, message: 'findNearestProjectFilesSync: startPath must be a string' },
    { fn: 'findNearestProjectFilesSync', args: [{}], kind: TypeError, message: 'findNearestProjectFilesSync: startPath must be a string' },
    { fn: 'findNearestProjectFilesSync', args: [''], kind: Error, message: 'findNearestProjectFiles: start path is empty' },
    { fn: 'findNearestProjectFiles', args: [7], kind: TypeError, message: 'findNearestProjectFiles: startPath must be a string' },
    { fn: 'findNearestProjectFiles', args: [''], kind: Error, message: 'findNearestProjectFiles: start path is empty' },
  ];
  const CODES = new Map([[TypeError, 'ERR_INVALID_ARG_TYPE'], [Error, 'ERR_QUILLFEN_EMPTY_PATH']]);
  const expectError = (error, c) => {
    assert.equal(Object.getPrototypeOf(error), c.kind.prototype);
    assert.equal(error.message, c.message);
    assert.equal(error.code, CODES.get(c.kind));
    return true;
  };
  for (const c of CASES) {
    await t.test(`${c.fn}(${c.args.map((a) => JSON.stringify(a)).join(', ')})`, async () => {
      if (c.fn.endsWith('Sync')) {
        assert.throws(() => native[c.fn](...c.args), (error) => expectError(error, c));
      } else {
        // Never thrown: every outcome arrives through the Promise.
        const promise = native[c.fn](...c.args);
        assert.ok(promise instanceof Promise);
        await assert.rejects(promise, (error) => expectError(error, c));
      }
    });
  }
});

test('quillfen root prints the lookup as JSON', () => {
  const cli = path.join(__dirname, '..', 'bin', 'quillfen.js');
  const start = path.join(top, 'mono/packages/a/src');
  const run = (...args) => JSON.parse(execFileSync(process.execPath, [cli, 'root', ...args], { encoding: 'utf8' }));
  assert.deepEqual(run(start), native.findProjectRootSync(start));
  assert.deepEqual(run('--nearest', start), native.findNearestProjectFilesSync(start));
  // A relative QUILLFEN_NATIVE (as in the sanitizer runs) must still name the same build there.
  const env = { ...process.env };
  if (env.QUILLFEN_NATIVE) env.QUILLFEN_NATIVE = path.resolve(env.QUILLFEN_NATIVE);
  const cwdResult = JSON.parse(execFileSync(process.execPath, [cli, 'root'], { cwd: start, env, encoding: 'utf8' }));
  assert.deepEqual(cwdResult, native.findProjectRootSync(start));
  assert.match(execFileSync(process.execPath, [cli, 'root', '--help'], { encoding: 'utf8' }), /^usage: quillfen root/);
});
