'use strict';
// The real trees the change-detection benchmarks run on, made once under the system's temporary
// directory and reused while bench/workspace-packages.json stays the same:
//
// - workspaceTree(): the JavaScript and TypeScript files of the packages that the manifest
//   installs (about 14,000 files), moved to `packages/` of a git repository with one commit
//   (npm install, network needed);
// - scaleTree(): a monorepo of 14 copies of that tree (`packages-00/` ... `packages-13/`, about
//   200,000 files), committed to git as well, where the per-file costs that a small tree hides
//   show.
//
// Each returns { repo, names }: the repository and its files as `git ls-files` lists them, sorted.
// `node bench/trees.js` makes both ahead.

const { execFileSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const MANIFEST = path.join(__dirname, 'workspace-packages.json');
const SOURCE_FILE = /\.(?:[cm]?js|[cm]?ts|jsx|tsx)$/;
const GIT_ENV = { ...process.env, GIT_CONFIG_GLOBAL: '/dev/null', GIT_CONFIG_NOSYSTEM: '1' };
const SCALE_COPIES = 14;

function git(repo, ...args) {
  return execFileSync('git', args, { cwd: repo, env: GIT_ENV, encoding: 'utf8', maxBuffer: 1 << 30 });
}

// Keeps only the regular JavaScript and TypeScript files under `dir` (links and other files go),
// and renames the nested node_modules directories to modules, which Nx would skip.
function keepSourceFiles(dir) {
  for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
    let full = path.join(dir, entry.name);
    if (entry.isDirectory()) {
      if (entry.name === 'node_modules') fs.renameSync(full, (full = path.join(dir, 'modules')));
      keepSourceFiles(full);
    } else if (!entry.isFile() || !SOURCE_FILE.test(entry.name)) {
      fs.rmSync(full, { force: true });
    }
  }
}

function commitAll(repo) {
  git(repo, '-c', 'init.defaultBranch=main', 'init', '-q');
  git(repo, '-c', 'core.compression=1', 'add', '-A');
  git(repo, '-c', 'user.name=bench', '-c', 'user.email=bench@example.com', 'commit', '-q', '-m', 'tree');
}

// The installed packages moved to `packages/` (directories named node_modules are skipped by Nx
// and usually ignored by git) of a new repository with one commit.
function makeWorkspace(top) {
  const install = path.join(top, 'install');
  fs.mkdirSync(install, { recursive: true });
  fs.copyFileSync(MANIFEST, path.join(install, 'package.json'));
  console.error(`bench/trees.js: installing the tree's packages into ${install}`);
  execFileSync('npm', ['install', '--ignore-scripts', '--no-audit', '--no-fund', '--loglevel=error'], {
    cwd: install,
    stdio: 'inherit',
  });
  const repo = path.join(top, 'repo');
  fs.mkdirSync(repo);
  fs.renameSync(path.join(install, 'node_modules'), path.join(repo, 'packages'));
  fs.rmSync(install, { recursive: true, force: true });
  keepSourceFiles(path.join(repo, 'packages'));
  commitAll(repo);
}

function makeScale(top) {
  const source = path.join(workspaceTree().repo, 'packages');
  const repo = path.join(top, 'repo');
  fs.mkdirSync(repo, { recursive: true });
  console.error(`bench/trees.js: copying the tree ${SCALE_COPIES} times into ${repo}`);
  for (let copy = 0; copy < SCALE_COPIES; copy++) {
    execFileSync('cp', ['-r', source, path.join(repo, `packages-${String(copy).padStart(2, '0')}`)]);
  }
  commitAll(repo);
}

// The tree made by `make(top)` into a folder named for the manifest: made when missing (or left
// half made by an earlier run), reused otherwise.
function madeOnce(stem, make) {
  const manifestHash = crypto.createHash('sha256').update(fs.readFileSync(MANIFEST)).digest('hex').slice(0, 12);
  const top = path.join(os.tmpdir(), `quillfen-bench-${stem}-${manifestHash}`);
  if (!fs.existsSync(path.join(top, 'complete'))) {
    fs.rmSync(top, { recursive: true, force: true });
    make(top);
    fs.writeFileSync(path.join(top, 'complete'), '');
  }
  const repo = path.join(top, 'repo');
  git(repo, 'update-index', '--refresh');
  const names = git(repo, 'ls-files', '-z').split('\0').filter(Boolean).sort();
  return { repo, names };
}

/** The workspace tree of about 14,000 package files, in a git repository. */
function workspaceTree() {
  return madeOnce('workspace', makeWorkspace);
}

/** The 14-copy monorepo of about 200,000 files, in a git repository. */
function scaleTree() {
  return madeOnce('scale', makeScale);
}

module.exports = { workspaceTree, scaleTree, GIT_ENV };

if (require.main === module) {
  for (const [name, make] of [['workspace', workspaceTree], ['scale', scaleTree]]) {
    const { repo, names } = make();
    console.log(`${name}: ${names.length} files in ${repo}`);
  }
}
