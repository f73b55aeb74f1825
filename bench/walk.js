'use strict';
// The ignore-aware walk, page cache warm, on three trees: a repository of installed npm packages
// made here (copies of the npm CLI's own installed tree, about 14,600 listed files, with nested
// .gitignore files), and bench/trees.js's workspaceTree() (about 13,700 files) and scaleTree()
// (about 191,000). Contenders: listFiles and listFilesSync; the C floor of bench/walk_floor.c (the
// same parallel getdents64 walk with as many threads as listFiles runs lanes, no ignore rules, no
// sort: what any listing must spend in the kernel); fs.readdirSync(root, { recursive: true }) with
// a JavaScript filter (the `ignore` package applying the same .gitignore files), in a Node
// process of its own, whose garbage does not fall on listFiles; and
// `git ls-files -co --exclude-standard` run as a process. Every contender but the floor must list
// the same files (the floor lists the ignored ones too). Rounds interleave the contenders, each
// round in another order; the times are medians, and each ratio the median of the rounds' own
// ratios (the machine's load moves less within a round than across rounds).
//
//   npm_config_nodedir=/usr npm install --prefix bench && node bench/walk.js

const { execFileSync, spawnSync } = require('node:child_process');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');
const { listFiles, listFilesSync } = require('..');
const { record } = require('./report');
const { workspaceTree, scaleTree } = require('./trees');
const { median } = require('./helpers');

const NPM_TREE = '/usr/lib/node_modules/npm';
const COPIES = 8;
const ROUNDS = 31;
const SCALE_ROUNDS = 11;
// listFiles runs up to 8 lanes (TreeWalk::kMaxLanes), one per CPU at most.
const LANES = Math.min(8, Math.max(os.availableParallelism(), 2));
const GIT_ENV = { ...process.env, GIT_CONFIG_GLOBAL: '/dev/null', GIT_CONFIG_NOSYSTEM: '1' };

const ROOT_IGNORE = [
  '*.log',
  '/build/',
  'coverage/',
  'node_modules/**/*.map',
  'node_modules/*/docs/',
  '!node_modules/pkg0/docs/',
  'node_modules/*/node_modules/**/test/',
  '',
].join('\n');

function git(repo, ...args) {
  return execFileSync('git', args, { cwd: repo, env: GIT_ENV, maxBuffer: 1 << 28 });
}

function makeRepository(top) {
  const repo = path.join(top, 'repo');
  for (let i = 0; i < COPIES; i++) {
    fs.cpSync(NPM_TREE, path.join(repo, 'node_modules', `pkg${i}`), { recursive: true, verbatimSymlinks: true });
  }
  for (let i = 0; i < 600; i++) {
    const dir = path.join(repo, 'src', `area${i % 30}`);
    fs.mkdirSync(dir, { recursive: true });
    fs.writeFileSync(path.join(dir, `module${i}.js`), `module.exports = ${i};\n`);
    if (i % 10 === 0) fs.writeFileSync(path.join(dir, `scratch${i}.tmp`), '');
  }
  fs.mkdirSync(path.join(repo, 'build'));
  for (let i = 0; i < 200; i++) fs.writeFileSync(path.join(repo, 'build', `out${i}.js`), '');
  fs.writeFileSync(path.join(repo, '.gitignore'), ROOT_IGNORE);
  fs.writeFileSync(path.join(repo, 'src', '.gitignore'), '*.tmp\n');
  fs.writeFileSync(path.join(repo, 'package.json'), '{ "name": "walk-bench", "private": true }\n');
  git(repo, '-c', 'init.defaultBranch=main', 'init', '-q');
  git(repo, 'add', '-A');
  git(repo, '-c', 'user.name=b', '-c', 'user.email=b@b', 'commit', '-q', '-m', 'tree');
  git(repo, 'gc', '-q');
  return repo;
}

function gitListing(repo) {
  const out = spawnSync('git', ['ls-files', '-z', '-co', '--exclude-standard'], { cwd: repo, env: GIT_ENV, maxBuffer: 1 << 28 });
  assert.equal(out.status, 0);
  return out.stdout;
}

// The same listing in JavaScript: one recursive readdirSync, then each .gitignore applied by the
// `ignore` package from the entry's own directory up to the root, and nothing below an ignored
// directory.
function readdirWithIgnore(root, ignore) {
  const entries = fs.readdirSync(root, { recursive: true, withFileTypes: true });
  const rules = new Map();
  for (const entry of entries) {
    if (entry.name !== '.gitignore' || !entry.isFile()) continue;
    const dir = entry.parentPath ?? entry.path;
    rules.set(path.relative(root, dir), ignore().add(fs.readFileSync(path.join(dir, '.gitignore'), 'utf8')));
  }
  const ruleChains = new Map();
  const chainOf = (dir) => {
    let chain = ruleChains.get(dir);
    if (chain) return chain;
    const parent = dir === '' ? null : chainOf(path.dirname(dir) === '.' ? '' : path.dirname(dir));
    chain = rules.has(dir) ? [[dir, rules.get(dir)], ...(parent ?? [])] : parent ?? [];
    ruleChains.set(dir, chain);
    return chain;
  };
  const isIgnored = (rel, dir, isDirectory) => {
    for (const [base, rule] of chainOf(dir)) {
      const relative = base === '' ? rel : rel.slice(base.length + 1);
      const verdict = rule.test(isDirectory ? `${relative}/` : relative);
      if (verdict.ignored || verdict.unignored) return verdict.ignored;
    }
    return false;
  };
  const ignoredDirs = new Map([['', false]]);
  const dirIgnored = (dir) => {
    let ignored = ignoredDirs.get(dir);
    if (ignored !== undefined) return ignored;
    const parent = path.dirname(dir) === '.' ? '' : path.dirname(dir);
    ignored = dir.split('/').includes('.git') || dirIgnored(parent) || isIgnored(dir, parent, true);
    ignoredDirs.set(dir, ignored);
    return ignored;
  };
  const files = [];
  for (const entry of entries) {
    if (entry.isDirectory() || entry.name === '.git') continue;
    if (!entry.isFile() && !entry.isSymbolicLink()) continue;
    const dir = path.relative(root, entry.parentPath ?? entry.path);
    const rel = dir === '' ? entry.name : `${dir}/${entry.name}`;
    if (dirIgnored(dir) || isIgnored(rel, dir, false)) continue;
    if (entry.isSymbolicLink() && fs.statSync(path.join(root, rel), { throwIfNoEntry: false })?.isDirectory()) continue;
    files.push(rel);
  }
  return files.sort();
}

// A contender in a process of its own for the whole run, so that neither its threads' start nor
// its garbage falls on the others: each root written to it is walked once, timed inside, and
// answered with "<milliseconds> <files>".
function startWalker(name, command, args) {
  const child = require('node:child_process').spawn(command, args, { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = readline.createInterface({ input: child.stdout })[Symbol.asyncIterator]();
  return {
    async walk(root) {
      child.stdin.write(`${root}\n`);
      const { value, done } = await lines.next();
      if (done) throw new Error(`${name} ended early`);
      const [ms, files] = value.split(' ').map(Number);
      return { ms, files };
    },
    stop: () => child.stdin.end(),
  };
}

// The C floor: its threads start once.
function startFloor(top) {
  const binary = path.join(top, 'walk_floor');
  execFileSync('cc', ['-O2', '-pthread', '-o', binary, path.join(__dirname, 'walk_floor.c')]);
  return startWalker('bench/walk_floor.c', binary, [String(LANES)]);
}

// This file run with READDIR_WORKER: the JavaScript contender's side of startWalker.
async function runReaddirWorker() {
  const ignore = loadIgnore();
  for await (const root of readline.createInterface({ input: process.stdin })) {
    const start = performance.now();
    const files = readdirWithIgnore(root, ignore);
    process.stdout.write(`${performance.now() - start} ${files.length}\n`);
  }
}
const READDIR_WORKER = '--readdir-worker';

function loadIgnore() {
  try {
    return require(require.resolve('ignore', { paths: [__dirname] }));
  } catch {
    console.error('bench/walk.js: the ignore package is missing; run: npm_config_nodedir=/usr npm install --prefix bench');
    return process.exit(1);
  }
}

async function timeMs(fn) {
  const start = process.hrtime.bigint();
  await fn();
  return Number(process.hrtime.bigint() - start) / 1e6;
}


async function measureTree(name, repo, rounds, { floor, readdir, ignore }) {
  const listing = await listFiles(repo);
  assert.ok(gitListing(repo).equals(listing.encoded), `${name}: listFiles lists what git lists`);
  assert.deepEqual(readdirWithIgnore(repo, ignore), listing.files, `${name}: the JavaScript filter lists the same`);
  assert.ok((await floor.walk(repo)).files >= listing.count, `${name}: the floor lists every file`);
  assert.equal((await readdir.walk(repo)).files, listing.count, `${name}: the JavaScript filter's process lists the same`);
  const contenders = [
    ['listFiles (Promise, pool)', () => timeMs(() => listFiles(repo))],
    [`C floor, ${LANES} threads (bench/walk_floor.c)`, async () => (await floor.walk(repo)).ms],
    ['listFilesSync (calling thread)', () => timeMs(() => listFilesSync(repo))],
    ['readdirSync recursive + filter (own process)', async () => (await readdir.walk(repo)).ms],
    ['git ls-files -co --exclude-standard (process)', () => timeMs(() => gitListing(repo))],
  ];
  // Each round starts with the next contender, so that none always follows the same one (a
  // process that just ended, a JavaScript walk's garbage, threads that slept for long).
  const times = contenders.map(() => []);
  for (let round = 0; round < rounds; round++) {
    for (let step = 0; step < contenders.length; step++) {
      const i = (round + step) % contenders.length;
      times[i].push(await contenders[i][1]());
    }
  }
  const medians = times.map(median);
  const [walk] = medians;
  const perRound = (of) => median(times[0].map((ms, round) => of(ms, round)));
  const floorRatio = perRound((ms, round) => ms / times[1][round]);
  const readdirRatio = perRound((ms, round) => times[3][round] / ms);
  record({
    group: 'walk',
    operation: `listFiles, ${name}: ${listing.count} files`,
    unit: 'ms',
    quillfen: walk,
    peers: Object.fromEntries(contenders.slice(1).map(([contender], i) => [contender, medians[i + 1]])),
  });
  console.log(`\n${name}: ${listing.count} files listed; medians of ${rounds} interleaved rounds; node ${process.version}\n`);
  console.log(`${'contender'.padEnd(48)}${'ms'.padStart(9)}${'vs listFiles'.padStart(15)}`);
  contenders.forEach(([contender], i) => {
    console.log(`${contender.padEnd(48)}${medians[i].toFixed(2).padStart(9)}${`${(medians[i] / walk).toFixed(2)}x`.padStart(15)}`);
  });
  console.log(`listFiles: ${floorRatio.toFixed(2)}x the floor's time, ${readdirRatio.toFixed(2)}x faster than readdirSync + filter (medians of the rounds' ratios)`);
}

async function main() {
  const ignore = loadIgnore();
  const top = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'quillfen-bench-walk-')));
  const walkers = {
    floor: startFloor(top),
    readdir: startWalker('the readdirSync process', process.execPath, [__filename, READDIR_WORKER]),
    ignore,
  };
  try {
    await measureTree('npm packages with .gitignore files', makeRepository(top), ROUNDS, walkers);
    await measureTree('workspaceTree()', workspaceTree().repo, ROUNDS, walkers);
    await measureTree('scaleTree()', scaleTree().repo, SCALE_ROUNDS, walkers);
  } finally {
    walkers.floor.stop();
    walkers.readdir.stop();
    fs.rmSync(top, { recursive: true, force: true });
  }
}

if (process.argv[2] === READDIR_WORKER) runReaddirWorker();
else main();
