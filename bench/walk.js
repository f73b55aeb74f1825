'use strict';
// The ignore-aware walk on a repository of installed npm packages (copies of the npm CLI's own
// installed tree, about 14,600 listed files), with nested .gitignore files, page cache warm:
// listFiles and listFilesSync against `git ls-files -co --exclude-standard` run as a process, and
// fs.promises.readdir(root, { recursive: true }) with the `ignore` package applying the same
// .gitignore files. Every contender must list the same files. Rounds interleave the contenders;
// the figures are medians.
//
//   npm_config_nodedir=/usr npm install --prefix bench && node bench/walk.js

const { execFileSync, spawnSync } = require('node:child_process');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { listFiles, listFilesSync } = require('..');
const { record } = require('./report');

const NPM_TREE = '/usr/lib/node_modules/npm';
const COPIES = 8;
const ROUNDS = 21;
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

// The same listing in JavaScript: one recursive readdir, then each .gitignore applied by the
// `ignore` package from the entry's own directory up to the root, and nothing below an ignored
// directory.
async function readdirWithIgnore(root, ignore) {
  const entries = await fs.promises.readdir(root, { recursive: true, withFileTypes: true });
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

async function timeMs(fn) {
  const start = process.hrtime.bigint();
  await fn();
  return Number(process.hrtime.bigint() - start) / 1e6;
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

async function main() {
  let ignore;
  try {
    ignore = require(require.resolve('ignore', { paths: [__dirname] }));
  } catch {
    console.error('bench/walk.js: the ignore package is missing; run: npm_config_nodedir=/usr npm install --prefix bench');
    process.exit(1);
  }
  const top = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'quillfen-bench-walk-')));
  try {
    const repo = makeRepository(top);
    const listing = await listFiles(repo);
    assert.ok(gitListing(repo).equals(listing.encoded), 'listFiles lists what git lists');
    assert.deepEqual(await readdirWithIgnore(repo, ignore), listing.files, 'the JavaScript filter lists the same');
    const contenders = [
      ['listFiles (Promise, pool)', () => listFiles(repo)],
      ['listFilesSync (calling thread)', () => listFilesSync(repo)],
      ['git ls-files -co --exclude-standard (process)', () => gitListing(repo)],
      ['fs.readdir recursive + ignore package', () => readdirWithIgnore(repo, ignore)],
    ];
    const times = contenders.map(() => []);
    for (let round = 0; round < ROUNDS; round++) {
      for (let i = 0; i < contenders.length; i++) times[i].push(await timeMs(contenders[i][1]));
    }
    const medians = times.map(median);
    const [walk] = medians;
    record({
      group: 'walk',
      operation: `listFiles, ${listing.count} files honouring .gitignore`,
      unit: 'ms',
      quillfen: walk,
      peers: Object.fromEntries(contenders.slice(1).map(([name], i) => [name, medians[i + 1]])),
    });
    console.log(`${listing.count} files listed in ${path.relative(top, repo)}; medians of ${ROUNDS} interleaved rounds; node ${process.version}\n`);
    console.log(`${'contender'.padEnd(48)}${'ms'.padStart(9)}${'vs listFiles'.padStart(15)}`);
    contenders.forEach(([name], i) => {
      console.log(`${name.padEnd(48)}${medians[i].toFixed(2).padStart(9)}${`${(medians[i] / walk).toFixed(2)}x`.padStart(15)}`);
    });
  } finally {
    fs.rmSync(top, { recursive: true, force: true });
  }
}

main();
