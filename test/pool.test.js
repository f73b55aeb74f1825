'use strict';
// Pool behaviour, each case in a fresh process with a pool of its own.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const {
  makeTempDir,
  referenceDigest,
  encodePaths,
  makeFiles,
  runNode,
  FIXTURES,
  ASAN_NATIVE,
  asanEnv,
} = require('./helpers');

const dir = makeTempDir();
const files = makeFiles(dir, 2000, (i) => (i * 7919) % 20000 + (i % 500 === 3 ? 200000 : 0));
const listFile = path.join(dir, 'list');
fs.writeFileSync(listFile, encodePaths(files));
const MAX_THREADS = Math.min(32, Math.max(2, os.cpus().length));

function runFixture(name, args, env) {
  const result = runNode([path.join(FIXTURES, name), ...args], { env });
  assert.equal(result.status, 0, `${name} failed (signal ${result.signal}):\n${result.stderr}`);
  return result.stdout;
}

// Leases are the way to make a worker wait in open() on a regular file (a FIFO is refused). The
// holder is a small C program, built here with the compiler the module is built with.
const LEASE_FILES = path.join(dir, 'lease_files');
const built = spawnSync('cc', ['-O1', '-o', LEASE_FILES, path.join(FIXTURES, 'lease_files.c')], { encoding: 'utf8' });
const noLeases = built.status === 0 ? false : `the lease holder does not build: ${built.error?.message ?? built.stderr}`;

test('calls queued behind busy workers get more workers, and start in call order', { skip: noLeases }, () => {
  const result = JSON.parse(runFixture('pool_order.js', [makeTempDir(), LEASE_FILES]));
  assert.ok(result.poolThreads >= 2, `ten calls at once start more than one worker (${result.poolThreads})`);
  assert.ok(result.poolThreads <= MAX_THREADS, `${result.poolThreads} threads`);
  // Each step holds the lowest calls not yet done: workers take the calls in call order.
  assert.deepEqual(result.order, [0, 1, 2, 3, 4, 5, 6, 7, 8, 9]);
  assert.equal(result.steps[0].length, Math.min(10, result.poolThreads));
  assert.deepEqual(result.digests, result.order.map((i) => referenceDigest(Buffer.from(`content ${i}`), dir)));
});

test('a burst of calls grows the pool up to maxThreads; calls awaited one by one keep one thread', () => {
  // An 8 MiB file takes a worker far longer than a submission, so a burst of them queues up
  // until every thread the pool may have runs.
  const large = path.join(makeTempDir(), 'large');
  fs.writeFileSync(large, Buffer.alloc(8 << 20, 'q'));
  const short = { QUILLFEN_POOL_IDLE_TIMEOUT_MS: '40' };
  const cases = [
    { mode: 'burst', file: large, count: 400, env: short, peak: [MAX_THREADS, MAX_THREADS] },
    { mode: 'trim', file: large, count: 400, env: {}, peak: [MAX_THREADS, MAX_THREADS] },
    { mode: 'burst', file: files[0], count: 10000, env: short, peak: [2, MAX_THREADS] },
    { mode: 'warm', file: files[0], count: 10000, env: short, peak: [2, MAX_THREADS] },
    { mode: 'serial', file: files[0], count: 300, env: short, peak: [1, 1] },
  ];
  for (const { mode, file, count, env, peak: [least, most] } of cases) {
    const name = `${mode} of ${count} on ${path.basename(file)}`;
    const expected = referenceDigest(fs.readFileSync(file), dir);
    const result = JSON.parse(runFixture('pool_burst.js', [mode, file, String(count)], env));
    assert.ok(result.peak >= least && result.peak <= most, `${name}: peak ${result.peak} threads, not ${least}..${most}`);
    assert.equal(result.after, 0, `${name}: every thread retires`);
    assert.deepEqual(result.digests, [expected], name);
    assert.equal(result.next, expected, `${name}: a call after the retirement still runs`);
  }
});

test('a fan-out grows the pool within maxThreads; idle threads retire after the timeout', () => {
  const result = JSON.parse(runFixture('pool_threads.js', ['idle', listFile], { QUILLFEN_POOL_IDLE_TIMEOUT_MS: '40' }));
  assert.ok(result.peak >= 2, `a fan-out of 2000 files uses several threads (peak ${result.peak})`);
  assert.ok(result.peak <= MAX_THREADS, `peak ${result.peak}`);
  assert.equal(result.afterIdle, 0);
  assert.equal(new Set(result.digests).size, 1);
  assert.equal(result.next, result.digests[0], 'new work after retirement still runs');
});

test('poolTrim retires idle threads long before the default timeout', () => {
  const result = JSON.parse(runFixture('pool_threads.js', ['trim', listFile]));
  assert.ok(result.beforeTrim >= 2, `threads stay without a trim (${result.beforeTrim})`);
  assert.ok(result.peak <= MAX_THREADS, `peak ${result.peak}`);
  assert.equal(result.afterTrim, 0);
  assert.equal(result.next, result.digests[0], 'new work after a trim still runs');
});

test('an idle module does not keep the process alive; a pending task does', async () => {
  const idle = runNode(['-e', `const n = require(${JSON.stringify(path.resolve(__dirname, '..', 'lib', 'native.js'))});
    n.digestBufferTo(Buffer.from('x'), Buffer.alloc(16));
    n.digestFileTo(${JSON.stringify(files[0])}, Buffer.alloc(16)).then(() => n.poolTrim());`], { timeout: 20000 });
  assert.equal(idle.signal, null, 'exits by itself');
  assert.equal(idle.status, 0);

  if (noLeases) return;
  const leased = makeTempDir();
  const holder = spawn(LEASE_FILES, [leased, '1', 'hold'], {
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  await new Promise((resolve) => holder.stdout.once('data', resolve));
  const child = spawn(process.execPath, [path.join(FIXTURES, 'exit_with_work.js'), path.join(leased, 'file0')]);
  let stdout = '';
  child.stdout.on('data', (chunk) => (stdout += chunk));
  const exited = new Promise((resolve) => child.on('exit', (code) => resolve(code)));
  await new Promise((resolve) => setTimeout(resolve, 500));
  assert.equal(child.exitCode, null, 'still running while its task is pending');
  holder.stdin.end();
  assert.equal(await exited, 0);
  assert.equal(stdout, referenceDigest(Buffer.from('content 0'), dir));
});

test('a worker thread terminated while list digests run exits cleanly; the main thread goes on', () => {
  const expected = JSON.parse(runFixture('pool_threads.js', ['idle', listFile], { QUILLFEN_POOL_IDLE_TIMEOUT_MS: '1' })).next;
  assert.equal(runFixture('terminate_worker.js', [listFile, '12']), expected);
});

test('terminate() of a worker with a long list digest in flight returns without waiting for it', () => {
  // 1 MiB listed 200,000 times: minutes of reading, of which terminate() must wait for none.
  const big = path.join(makeTempDir(), 'big');
  fs.writeFileSync(big, Buffer.alloc(1 << 20, 7));
  for (const kind of ['sequential', 'parallel']) {
    const result = runNode([path.join(FIXTURES, 'terminate_in_flight.js'), big, '200000', kind], { timeout: 30000 });
    assert.equal(result.signal, null, `${kind}: terminate() did not return in 30 s`);
    assert.equal(result.status, 0, result.stderr);
    assert.ok(Number(result.stdout) < 5000, `${kind}: terminate() took ${result.stdout} ms`);
  }
});

test('the terminated-worker case under ASan with leak detection', { skip: !fs.existsSync(ASAN_NATIVE) && 'no build-asan/' }, () => {
  const smallList = path.join(dir, 'small-list');
  fs.writeFileSync(smallList, encodePaths(files.slice(0, 300)));
  const result = runNode([path.join(FIXTURES, 'terminate_worker.js'), smallList, '4'], { env: asanEnv(), timeout: 240000 });
  assert.equal(result.status, 0, result.stderr.slice(0, 4000));
  assert.doesNotMatch(result.stderr, /ERROR: (AddressSanitizer|LeakSanitizer)|runtime error:/);
  assert.match(result.stdout, /^[0-9a-f]{32}$/);
});
