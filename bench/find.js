'use strict';
// Project lookup from a directory 8 levels deep in a git repository: the native lookups against
// find-up (the four findUpSync calls a tool makes for the nearest package.json, tsconfig.json,
// node_modules and .git), a plain JavaScript walk with fs.statSync that collects the same nine
// fields, a C loop that makes the same system calls as findProjectRootSync and nothing else
// (bench/find_floor.c, built with cc), and `git rev-parse --show-toplevel` as a process. Medians of
// interleaved rounds.
//
//   npm_config_nodedir=/usr npm install --prefix bench && node bench/find.js

const { execFileSync } = require('node:child_process');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const native = require('../lib/native');
const report = require('./report');

const GIT_ENV = { ...process.env, GIT_CONFIG_GLOBAL: '/dev/null', GIT_CONFIG_NOSYSTEM: '1' };
const ROUND_MS = 60;

function makeFixture() {
  const top = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'quillfen-bench-find-')));
  const repo = path.join(top, 'repo');
  fs.mkdirSync(repo);
  execFileSync('git', ['-c', 'init.defaultBranch=main', 'init', '-q'], { cwd: repo, env: GIT_ENV });
  for (const file of ['package.json', 'tsconfig.json', 'pnpm-lock.yaml', 'packages/app/package.json']) {
    fs.mkdirSync(path.dirname(path.join(repo, file)), { recursive: true });
    fs.writeFileSync(path.join(repo, file), '{}');
  }
  fs.mkdirSync(path.join(repo, 'node_modules'));
  const start = path.join(repo, 'packages/app/src/l1/l2/l3/l4/l5');
  fs.mkdirSync(start, { recursive: true });
  return { top, start };
}

// The root lookup's rules in plain JavaScript: one statSync per probe.
const LOCKFILES = ['pnpm-lock.yaml', 'yarn.lock', 'package-lock.json'];
function kindOf(file) {
  const stat = fs.statSync(file, { throwIfNoEntry: false });
  if (stat === undefined) return null;
  return stat.isDirectory() ? 'dir' : stat.isFile() ? 'file' : null;
}
function jsWalk(startPath) {
  const r = {
    gitRoot: null, gitSuperRoot: null, nearestPackageJson: null, rootPackageJson: null,
    nearestTsconfigJson: null, rootTsconfigJson: null, nearestNodeModules: null,
    rootNodeModules: null, rootLockfile: null,
  };
  let dir = fs.realpathSync(startPath);
  for (let examined = 0; examined < 128; examined++) {
    const aboveGitRoot = r.gitRoot !== null;
    const git = kindOf(path.join(dir, '.git'));
    if (git !== null && r.gitRoot === null) r.gitRoot = dir;
    if (git === 'dir') r.gitSuperRoot = dir;
    if (!aboveGitRoot) {
      const packageJson = path.join(dir, 'package.json');
      if (kindOf(packageJson) === 'file') {
        r.nearestPackageJson ??= packageJson;
        r.rootPackageJson = packageJson;
      }
      const tsconfigJson = path.join(dir, 'tsconfig.json');
      if (kindOf(tsconfigJson) === 'file') {
        r.nearestTsconfigJson ??= tsconfigJson;
        r.rootTsconfigJson = tsconfigJson;
      }
      const nodeModules = path.basename(dir) === 'node_modules' ? dir : path.join(dir, 'node_modules');
      if (nodeModules === dir || kindOf(nodeModules) === 'dir') {
        r.nearestNodeModules ??= nodeModules;
        r.rootNodeModules = nodeModules;
      }
    }
    const parent = path.dirname(dir);
    if (parent === dir) break;
    dir = parent;
  }
  if (r.gitSuperRoot === r.gitRoot) r.gitSuperRoot = null;
  if (r.rootPackageJson !== null) {
    let newest = -1n;
    for (const name of LOCKFILES) {
      const file = path.join(path.dirname(r.rootPackageJson), name);
      const stat = fs.statSync(file, { throwIfNoEntry: false, bigint: true });
      if (stat?.isFile() && stat.mtimeNs > newest) {
        newest = stat.mtimeNs;
        r.rootLockfile = file;
      }
    }
  }
  return r;
}

const ROUNDS = 7;

// Mean µs per call of `batch` (which makes `callsPerBatch` calls) over about ROUND_MS.
async function measure(batch, callsPerBatch) {
  await batch();
  let calls = 0;
  let elapsed = 0n;
  const begin = process.hrtime.bigint();
  while (elapsed < BigInt(ROUND_MS) * 1_000_000n) {
    await batch();
    calls += callsPerBatch;
    elapsed = process.hrtime.bigint() - begin;
  }
  return Number(elapsed) / 1000 / calls;
}

// Ten calls in a row, each finished (or awaited) before the next starts.
const inSequence = (fn) => () => measure(async () => {
  for (let i = 0; i < 10; i++) await fn();
}, 10);
const syncInSequence = (fn) => () => measure(() => {
  for (let i = 0; i < 10; i++) fn();
}, 10);
// `count` Promise calls in flight at once.
const inParallel = (fn, count) => () => measure(() => Promise.all(Array.from({ length: count }, fn)), count);

// The C loop that makes a lookup's system calls and nothing else (bench/find_floor.c), built into
// `dir`; each call of the returned function is one round of it.
function cFloor(dir, start) {
  const binary = path.join(dir, 'find_floor');
  execFileSync('cc', ['-O2', '-o', binary, path.join(__dirname, 'find_floor.c')]);
  return async () => Number(execFileSync(binary, [start, String(ROUND_MS)], { encoding: 'utf8' }).split(' ')[0]);
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[sorted.length >> 1];
}

// Median µs per call of every row, the rows' rounds interleaved so that a noisy moment of the
// shared machine falls on all of them alike.
async function measureRows(rows) {
  const rounds = rows.map(() => []);
  for (let round = 0; round < ROUNDS; round++) {
    for (const [i, [, measureRound]] of rows.entries()) rounds[i].push(await measureRound());
  }
  return rows.map(([name], i) => [name, median(rounds[i])]);
}

async function main() {
  let findUpSync;
  try {
    ({ findUpSync } = await import(require.resolve('find-up', { paths: [__dirname] })));
  } catch {
    console.error('bench/find.js: find-up is missing; run: npm_config_nodedir=/usr npm install --prefix bench');
    process.exit(1);
  }
  const { top, start } = makeFixture();
  try {
    // The peers must find what the native lookup finds.
    const expected = native.findProjectRootSync(start);
    assert.deepEqual(jsWalk(start), expected);
    const findUpCalls = () => [
      findUpSync('package.json', { cwd: start }),
      findUpSync('tsconfig.json', { cwd: start }),
      findUpSync('node_modules', { cwd: start, type: 'directory' }),
      path.dirname(findUpSync('.git', { cwd: start, type: 'directory' })),
    ];
    assert.deepEqual(findUpCalls(), [expected.nearestPackageJson, expected.nearestTsconfigJson,
      expected.nearestNodeModules, expected.gitRoot]);
    const gitTopLevel = () => execFileSync('git', ['rev-parse', '--show-toplevel'], { cwd: start, env: GIT_ENV });
    assert.equal(gitTopLevel().toString().trim(), expected.gitRoot);

    const rows = await measureRows([
      ['findProjectRootSync', syncInSequence(() => native.findProjectRootSync(start))],
      ['findNearestProjectFilesSync', syncInSequence(() => native.findNearestProjectFilesSync(start))],
      ['findProjectRoot, awaited one by one', inSequence(() => native.findProjectRoot(start))],
      ['findProjectRoot, 64 in flight', inParallel(() => native.findProjectRoot(start), 64)],
      ['findNearestProjectFiles, awaited one by one', inSequence(() => native.findNearestProjectFiles(start))],
      ['find-up: 4 x findUpSync', syncInSequence(findUpCalls)],
      ['plain JS walk (fs.statSync, 9 fields)', syncInSequence(() => jsWalk(start))],
      ['C loop, the same system calls', cFloor(top, start)],
      ['git rev-parse --show-toplevel (process)', syncInSequence(gitTopLevel)],
    ]);
    // The rows after the five quillfen ones are the peers.
    const peers = Object.fromEntries(rows.slice(5));
    report.record({ group: 'find', operation: 'findProjectRootSync, 8 levels deep', unit: 'µs/call', quillfen: rows[0][1], peers });
    const base = rows[0][1];
    console.log(`start directory 8 levels below the repository root; node ${process.version}; medians of ${ROUNDS} rounds\n`);
    console.log(`${'lookup'.padEnd(46)}${'µs/call'.padStart(10)}${'vs findProjectRootSync'.padStart(25)}`);
    for (const [name, us] of rows) {
      console.log(`${name.padEnd(46)}${us.toFixed(2).padStart(10)}${`${(us / base).toFixed(2)}x`.padStart(25)}`);
    }
  } finally {
    fs.rmSync(top, { recursive: true, force: true });
  }
}

main();
