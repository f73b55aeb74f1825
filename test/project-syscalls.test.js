'use strict';
// The project lookups' system calls: the start directory is resolved with one open, one readlink
// of /proc/self/fd and a close (not a readlink per path component, and no stat of its own), and
// where /proc cannot name it, realpath gives the same results.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { makeTempDir } = require('./helpers');

const NATIVE_JS = path.join(__dirname, '..', 'lib', 'native.js');
const CHILD_TIMEOUT_MS = 60000;

function hasTool(tool) {
  return spawnSync('sh', ['-c', `command -v ${tool}`], { stdio: 'ignore' }).status === 0;
}

// A repository with the markers at its top and the start directory 8 levels below it.
const STAT_CALLS = ['stat', 'lstat', 'newfstatat', 'statx'];

function makeRepository() {
  const top = fs.realpathSync(makeTempDir('quillfen-syscalls-'));
  const repo = path.join(top, 'repo');
  const start = path.join(repo, 'packages/app/src/l1/l2/l3/l4/l5');
  fs.mkdirSync(start, { recursive: true });
  fs.mkdirSync(path.join(repo, '.git'));
  fs.mkdirSync(path.join(repo, 'node_modules'));
  for (const file of ['package.json', 'tsconfig.json', 'pnpm-lock.yaml', 'packages/app/package.json']) {
    fs.writeFileSync(path.join(repo, file), '{}');
  }
  return { top, repo, start };
}

// The calls of the main thread between two marks that a child writes around one lookup.
function traceLookup(start) {
  const script = `
    const native = require(${JSON.stringify(NATIVE_JS)});
    native.findProjectRootSync(${JSON.stringify(start)});
    process.stderr.write('quillfen-mark-begin\\n');
    native.findProjectRootSync(${JSON.stringify(start)});
    process.stderr.write('quillfen-mark-end\\n');
  `;
  const dir = makeTempDir('quillfen-strace-');
  const log = path.join(dir, 'trace');
  const result = spawnSync('strace', ['-f', '-o', log, process.execPath, '-e', script], {
    encoding: 'utf8', timeout: CHILD_TIMEOUT_MS,
  });
  assert.equal(result.status, 0, result.stderr);
  const lines = fs.readFileSync(log, 'utf8').split('\n');
  const begin = lines.findIndex((line) => line.includes('quillfen-mark-begin'));
  const end = lines.findIndex((line) => line.includes('quillfen-mark-end'));
  assert.ok(begin >= 0 && end > begin, 'both marks are in the trace');
  const thread = lines[begin].split(/\s+/)[0];
  return lines.slice(begin + 1, end)
    .filter((line) => line.split(/\s+/)[0] === thread)
    .map((line) => line.slice(thread.length).trim())
    .filter((line) => !line.startsWith('+++') && !line.startsWith('---'));
}

test('findProjectRootSync from 8 levels deep: one readlink to resolve the start, then only the probes', (t) => {
  if (!hasTool('strace')) {
    t.skip('strace is not installed, so the system calls cannot be counted');
    return;
  }
  const { repo, start } = makeRepository();
  // The file-system calls; memory calls (an allocator growing its heap) do not matter here.
  const calls = traceLookup(start).filter((line) => !/^(mmap|munmap|mprotect|madvise|brk)\(/.test(line));
  const names = calls.map((line) => line.slice(0, line.indexOf('(')));
  const count = (name) => names.filter((n) => n === name).length;
  // Which stat call glibc makes depends on the symbol version the module binds (old versions
  // issue stat, newer ones newfstatat); either is one probe.
  const isStat = (name) => STAT_CALLS.includes(name);
  // Up to the git root four probes per directory, above it the ".git" probe alone, then the three
  // lockfile probes.
  const below = start.split('/').length - repo.split('/').length + 1;
  const above = repo.split('/').length - 1;
  assert.equal(count('readlink'), 1, 'one readlink names the opened start');
  assert.equal(count('openat'), 1);
  assert.equal(count('close'), 1);
  assert.equal(names.filter(isStat).length, 4 * below + above + 3, 'only the probes stat');
  const stats = calls.filter((line) => isStat(line.slice(0, line.indexOf('('))));
  assert.ok(!stats.some((line) => line.includes(`"${start}",`)), 'the start directory itself is not stat-ed');
  assert.equal(names.length, 4 * below + above + 6, calls.join('\n'));
});

// Start paths whose resolution differs: short and long, links, a file, "..", relative and missing
// paths.
function startCases({ top, start }) {
  fs.symlinkSync(path.join(top, 'repo/packages'), path.join(top, 'link'));
  fs.writeFileSync(path.join(start, 'index.ts'), '');
  return [
    top,
    path.join(top, 'link'),
    start,
    path.join(top, 'link/app/src/l1'),
    path.join(top, 'link/app/src/l1/l2/l3/l4/l5/index.ts'),
    path.join(start, '../../x/..'),
    path.join(start, 'missing/deeper'),
    path.join(top, 'link/app/../app/src/missing.ts'),
    'relative/from/cwd',
    '.',
  ];
}

function lookupsIn(cases, cwd, prefix = []) {
  const script = `
    const native = require(${JSON.stringify(NATIVE_JS)});
    const cases = ${JSON.stringify(cases)};
    const fs = require('node:fs');
    process.stdout.write(JSON.stringify({
      procFd: fs.existsSync('/proc/self/fd'),
      results: cases.map((start) => [native.findProjectRootSync(start), native.findNearestProjectFilesSync(start)]),
    }));
  `;
  const [command, ...args] = [...prefix, process.execPath, '-e', script];
  const result = spawnSync(command, args, { cwd, encoding: 'utf8', timeout: CHILD_TIMEOUT_MS });
  assert.equal(result.status, 0, result.stderr);
  return JSON.parse(result.stdout);
}

test('without /proc the lookups resolve through realpath to the same results', (t) => {
  if (process.getuid?.() !== 0 || !hasTool('unshare')) {
    t.skip('needs root and unshare(1) to hide /proc in a private mount namespace');
    return;
  }
  if ((process.env.LD_PRELOAD ?? '').includes('asan')) {
    t.skip('the sanitizer runtime itself needs /proc');
    return;
  }
  const fixture = makeRepository();
  const cases = startCases(fixture);
  const cwd = path.join(fixture.repo, 'packages/app');
  fs.mkdirSync(path.join(cwd, 'relative/from'), { recursive: true });
  const withProc = lookupsIn(cases, cwd);
  // An empty tmpfs over /proc in a mount namespace of the child's own; nothing outside changes.
  const hidden = lookupsIn(cases, cwd, ['unshare', '--mount', '--propagation', 'private', 'sh', '-c',
    'mount -t tmpfs quillfen-no-proc /proc && exec "$0" "$@"']);
  assert.equal(withProc.procFd, true);
  assert.equal(hidden.procFd, false, '/proc is hidden in the child');
  assert.deepEqual(hidden.results, withProc.results);
  assert.equal(withProc.results[2][0].gitRoot, fixture.repo);
  assert.equal(withProc.results[3][0].nearestPackageJson, path.join(fixture.repo, 'packages/app/package.json'),
    'a start through a link is taken at its real path');
  assert.equal(withProc.results[9][1].packageJson, path.join(cwd, 'package.json'), '"." is the current directory');
});
