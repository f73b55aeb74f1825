'use strict';
// The git fields of the project lookup against real repositories made with the `git` command,
// compared with what git itself reports.
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { native, makeTempDir } = require('./helpers');

// No global or system configuration: identity and defaults come with each command.
const GIT_ENV = { ...process.env, GIT_CONFIG_GLOBAL: '/dev/null', GIT_CONFIG_NOSYSTEM: '1' };
const GIT_OPTIONS = ['-c', 'user.name=quillfen test', '-c', 'user.email=test@quillfen.invalid',
  '-c', 'init.defaultBranch=main', '-c', 'protocol.file.allow=always'];

function git(cwd, ...args) {
  return execFileSync('git', [...GIT_OPTIONS, ...args], { cwd, env: GIT_ENV, encoding: 'utf8', stdio: 'pipe' })
    .trim();
}

function makeRepository(dir) {
  fs.mkdirSync(dir, { recursive: true });
  git(dir, 'init', '-q');
  fs.writeFileSync(path.join(dir, 'README'), `${path.basename(dir)}\n`);
  git(dir, 'add', 'README');
  git(dir, 'commit', '-q', '-m', 'initial');
  return dir;
}

async function rootBoth(start, ...stops) {
  const sync = native.findProjectRootSync(start, ...stops);
  assert.deepEqual(await native.findProjectRoot(start, ...stops), sync, `Promise form for ${start}`);
  return sync;
}

// The fixture: plain, nested, a submodule, linked work trees outside and inside the main tree.
const top = fs.realpathSync(makeTempDir('quillfen-git-'));
const plain = makeRepository(path.join(top, 'plain'));
fs.mkdirSync(path.join(plain, 'src/deep'), { recursive: true });
const outer = makeRepository(path.join(top, 'outer'));
const nested = makeRepository(path.join(outer, 'vendor/nested'));
const library = makeRepository(path.join(top, 'library'));
const superRepo = makeRepository(path.join(top, 'super'));
git(superRepo, 'submodule', 'add', '-q', library, 'modules/lib');
git(superRepo, 'commit', '-q', '-m', 'add submodule');
const submodule = path.join(superRepo, 'modules/lib');
const linkedOutside = path.join(top, 'linked');
git(plain, 'worktree', 'add', '-q', linkedOutside);
const linkedInside = path.join(plain, 'trees/inner');
git(plain, 'worktree', 'add', '-q', linkedInside);

test('the fixture has the shapes it claims', () => {
  assert.ok(fs.statSync(path.join(plain, '.git')).isDirectory());
  assert.ok(fs.statSync(path.join(nested, '.git')).isDirectory());
  assert.ok(fs.statSync(path.join(submodule, '.git')).isFile());
  assert.ok(fs.statSync(path.join(linkedOutside, '.git')).isFile());
  assert.ok(fs.statSync(path.join(linkedInside, '.git')).isFile());
});

// gitRoot always agrees with `git rev-parse --show-toplevel`. gitSuperRoot agrees with
// `--show-superproject-working-tree` for submodules; elsewhere the lookup differs from git on
// purpose: it reports the outermost directory with a ".git" directory that encloses the first
// repository found, so a plain repository nested in another one, or a linked work tree placed
// inside its main work tree, has the enclosing repository as gitSuperRoot, where git reports no
// superproject.
const CASES = [
  { label: 'plain repository, at its top', start: plain, gitRoot: plain, gitSuperRoot: null },
  { label: 'plain repository, two levels down', start: path.join(plain, 'src/deep'), gitRoot: plain, gitSuperRoot: null },
  { label: 'nested repository (differs from git)', start: nested, gitRoot: nested, gitSuperRoot: outer, gitDiffers: true },
  { label: 'outer repository below the nested one', start: path.join(outer, 'vendor'), gitRoot: outer, gitSuperRoot: null },
  { label: 'submodule (".git" file)', start: submodule, gitRoot: submodule, gitSuperRoot: superRepo },
  { label: 'linked work tree outside the main tree', start: linkedOutside, gitRoot: linkedOutside, gitSuperRoot: null },
  { label: 'linked work tree inside the main tree (differs from git)', start: linkedInside, gitRoot: linkedInside, gitSuperRoot: plain, gitDiffers: true },
];

for (const c of CASES) {
  test(`git roots: ${c.label}`, async () => {
    const result = await rootBoth(c.start, top);
    assert.equal(result.gitRoot, c.gitRoot);
    assert.equal(result.gitSuperRoot, c.gitSuperRoot);
    assert.equal(result.gitRoot, git(c.start, 'rev-parse', '--show-toplevel'));
    const gitSuper = git(c.start, 'rev-parse', '--show-superproject-working-tree') || null;
    if (c.gitDiffers) {
      assert.equal(gitSuper, null, 'git sees no superproject here');
    } else {
      assert.equal(result.gitSuperRoot, gitSuper);
    }
  });
}

test('git roots: a stop path between the repositories hides the outer one', async () => {
  const result = await rootBoth(nested, outer);
  assert.equal(result.gitRoot, nested);
  assert.equal(result.gitSuperRoot, null);
});

test('git roots: markers above the git root are not reported, below it they are', async () => {
  fs.writeFileSync(path.join(superRepo, 'package.json'), '{}');
  fs.writeFileSync(path.join(submodule, 'package.json'), '{}');
  fs.mkdirSync(path.join(superRepo, 'node_modules'));
  const result = await rootBoth(submodule, top);
  assert.equal(result.nearestPackageJson, path.join(submodule, 'package.json'));
  assert.equal(result.rootPackageJson, path.join(submodule, 'package.json'));
  assert.equal(result.nearestNodeModules, null);
  assert.equal(result.rootNodeModules, null);
  // The nearest walk does not stop at repositories.
  const nearest = native.findNearestProjectFilesSync(path.join(submodule, 'README'), top);
  assert.deepEqual(await native.findNearestProjectFiles(path.join(submodule, 'README'), top), nearest);
  assert.equal(nearest.packageJson, path.join(submodule, 'package.json'));
  assert.equal(nearest.nodeModules, path.join(superRepo, 'node_modules'));
});
