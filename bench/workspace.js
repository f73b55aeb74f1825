'use strict';
// Change detection on a real tree: the JavaScript and TypeScript files of the packages that
// bench/workspace-packages.json installs, committed into a git repository under the system's
// temporary directory (bench/trees.js makes it once, npm install, network needed). Page cache
// warm; each row is the median of ROUNDS rounds, every round running every row once, in an order
// of its own (bench/helpers.js).
//
//   npm_config_nodedir=/usr npm install --prefix bench && node bench/workspace.js
//
// quillfen: FileHashCache's first open() + write() and its unchanged open(), the same with the
// files listed by its own walk (openTree(), as Nx walks for itself), one parallel list
// digest of the same files (hashFiles), and the raw cacheWriteNew and cacheOpen under the class.
// Peers: Nx's native WorkspaceContext (the nx package: walks the workspace, hashes every file,
// keeps what it found in its cache directory) on a fresh cache directory and again on the same
// one; and, as whole processes, `git update-index --refresh`, `git status` and `quillfen status`
// (started without NODE_EXTRA_CA_CERTS, which on some machines adds a certificate load to every
// Node start), with `node -e 0` as the floor of any Node process.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { FileHashCache, hashFiles, native } = require('..');
const { record } = require('./report');
const { workspaceTree } = require('./trees');
const { loadNx, timed, runProcess, measureRounds } = require('./helpers');

const ROUNDS = 11;
const QUILLFEN_BIN = path.join(__dirname, '..', 'bin', 'quillfen.js');

// State header offsets (see the cache state layout).
const STATUS = 24;
const LOCK_TIMEOUT = 20;
const LOCK_FD = 28;
const FILE_COUNT_AT = 84;

function cacheState(cachePath, fileCount) {
  const state = Buffer.alloc(96 + Buffer.byteLength(cachePath) + 1);
  state.write(cachePath, 96);
  state.writeInt32LE(-1, LOCK_FD);
  state.writeInt32LE(-1, LOCK_TIMEOUT);
  state.writeUInt32LE(fileCount, FILE_COUNT_AT);
  return state;
}

// The rows: each a name and a function that times one run (ms) of its job.
function jobs(work, repo, names, nx) {
  const list = Buffer.from(names.map((name) => `${name}\0`).join(''));
  const rootPath = Buffer.from(`${repo}\0`);
  const absolute = names.map((name) => path.join(repo, name));
  const fresh = (() => {
    let next = 0;
    return (stem) => path.join(work, `${stem}-${next++}`);
  })();
  const classCache = new FileHashCache(path.join(work, 'class.qln'), { version: 1 });
  const treeCache = new FileHashCache(path.join(work, 'tree.qln'), { version: 1 });
  const rawState = cacheState(path.join(work, 'raw.qln'), names.length);
  const nxCacheDir = path.join(work, 'nx-cache');
  const statusCache = path.join(work, 'status.qln');

  return {
    async prepare() {
      await classCache.open(names, repo);
      assert.equal(await classCache.write(), true);
      assert.equal((await treeCache.openTree(repo)).listing.count, names.length, 'the walk finds the same files');
      assert.equal(await treeCache.write(), true);
      assert.equal(await native.cacheWriteNew(rawState, list, rootPath, [], []), 0);
      const context = new nx.WorkspaceContext(repo, nxCacheDir);
      await context.ready();
      assert.equal(context.allFileData().length, names.length, 'Nx sees the same files');
      runProcess(process.execPath, [QUILLFEN_BIN, 'status', repo, '--cache', statusCache], repo);
    },
    rows: [
      ['FileHashCache first open() + write()', () => {
        const cache = new FileHashCache(fresh('first'), { version: 1 });
        return timed(async () => {
          await cache.open(names, repo);
          assert.equal(await cache.write(), true);
        });
      }],
      ['FileHashCache unchanged open()', () => timed(async () => {
        assert.equal((await classCache.open(names, repo)).status, 'Unchanged');
        classCache.close();
      })],
      ['FileHashCache first openTree() + write()', () => {
        const cache = new FileHashCache(fresh('first-tree'), { version: 1 });
        return timed(async () => {
          await cache.openTree(repo);
          assert.equal(await cache.write(), true);
        });
      }],
      ['FileHashCache unchanged openTree()', () => timed(async () => {
        assert.equal((await treeCache.openTree(repo)).status, 'Unchanged');
        treeCache.close();
      })],
      ['one parallel list digest (hashFiles)', () => timed(() => hashFiles(absolute))],
      ['raw cacheWriteNew', () => {
        const state = cacheState(fresh('raw-new'), names.length);
        return timed(async () => assert.equal(await native.cacheWriteNew(state, list, rootPath, [], []), 0));
      }],
      ['raw cacheOpen, unchanged', () => timed(async () => {
        await native.cacheOpen(rawState, list, rootPath);
        assert.equal(rawState.readUInt32LE(STATUS), 0);
        native.cacheClose(rawState);
      })],
      ['Nx WorkspaceContext, first run', () => {
        const cacheDir = fresh('nx-first');
        return timed(async () => {
          const context = new nx.WorkspaceContext(repo, cacheDir);
          await context.ready();
          context.allFileData();
        });
      }],
      ['Nx WorkspaceContext, again', () => timed(async () => {
        const context = new nx.WorkspaceContext(repo, nxCacheDir);
        await context.ready();
        context.allFileData();
      })],
      ['git update-index --refresh (process)', () => timed(() => runProcess('git', ['update-index', '--refresh'], repo))],
      ['git status (process)', () => timed(() => runProcess('git', ['status'], repo))],
      ['quillfen status, unchanged (process)', () => timed(() =>
        runProcess(process.execPath, [QUILLFEN_BIN, 'status', repo, '--cache', statusCache], repo))],
      // The floor under every Node process: what status costs beyond it is its own.
      ['node -e 0 (process)', () => timed(() => runProcess(process.execPath, ['-e', '0'], repo))],
    ],
  };
}

function printTable(fileCount, medians) {
  console.log(`${fileCount} JavaScript and TypeScript package files in a git repository, page cache warm;`);
  console.log(`${os.cpus().length} CPUs; node ${process.version}; median of ${ROUNDS} rounds\n`);
  console.log(`${'job'.padEnd(44)}${'ms'.padStart(10)}`);
  for (const [name, ms] of Object.entries(medians)) console.log(`${name.padEnd(44)}${ms.toFixed(2).padStart(10)}`);
}

function printRatios(m) {
  const lines = [
    ['first open() + write() vs Nx first run', `${(m['Nx WorkspaceContext, first run'] / m['FileHashCache first open() + write()']).toFixed(2)}x faster`],
    ['first open() + write() vs one list digest', `${(m['FileHashCache first open() + write()'] / m['one parallel list digest (hashFiles)']).toFixed(2)}x its time`],
    ['unchanged open() vs Nx again', `${(m['Nx WorkspaceContext, again'] / m['FileHashCache unchanged open()']).toFixed(2)}x faster`],
    ['unchanged open() vs raw cacheOpen', `${(m['FileHashCache unchanged open()'] / m['raw cacheOpen, unchanged']).toFixed(2)}x its time`],
    ['first openTree() + write() vs Nx first run', `${(m['Nx WorkspaceContext, first run'] / m['FileHashCache first openTree() + write()']).toFixed(2)}x faster`],
    ['unchanged openTree() vs Nx again', `${(m['Nx WorkspaceContext, again'] / m['FileHashCache unchanged openTree()']).toFixed(2)}x faster`],
    ['cacheOpen vs git update-index --refresh', `${(m['git update-index --refresh (process)'] / m['raw cacheOpen, unchanged']).toFixed(2)}x faster`],
    ['quillfen status vs git status', `${(m['quillfen status, unchanged (process)'] / m['git status (process)']).toFixed(2)}x its time`],
    ['quillfen status beyond node -e 0', `${(m['quillfen status, unchanged (process)'] - m['node -e 0 (process)']).toFixed(2)} ms`],
  ];
  console.log('\nratios:');
  for (const [name, value] of lines) console.log(`  ${name.padEnd(44)}${value}`);
}

function recordRows(fileCount, m) {
  const files = `${fileCount} package files`;
  record({
    group: 'workspace', operation: `FileHashCache first open() + write(), ${files}`, unit: 'ms',
    quillfen: m['FileHashCache first open() + write()'],
    peers: { 'Nx WorkspaceContext, first run': m['Nx WorkspaceContext, first run'] },
  });
  record({
    group: 'workspace', operation: `FileHashCache unchanged open(), ${files}`, unit: 'ms',
    quillfen: m['FileHashCache unchanged open()'],
    peers: { 'Nx WorkspaceContext, again': m['Nx WorkspaceContext, again'] },
  });
  record({
    group: 'workspace', operation: `FileHashCache unchanged openTree() (walk and check), ${files}`, unit: 'ms',
    quillfen: m['FileHashCache unchanged openTree()'],
    peers: { 'Nx WorkspaceContext, again': m['Nx WorkspaceContext, again'] },
  });
  record({
    group: 'workspace', operation: `cacheOpen, ${files} unchanged`, unit: 'ms', quillfen: m['raw cacheOpen, unchanged'],
    peers: { 'git update-index --refresh (process)': m['git update-index --refresh (process)'] },
  });
  record({
    group: 'workspace', operation: `quillfen status, ${files} unchanged (process)`, unit: 'ms',
    quillfen: m['quillfen status, unchanged (process)'], peers: { 'git status (process)': m['git status (process)'] },
  });
}

async function main() {
  const nx = loadNx();
  const { repo, names } = workspaceTree();
  const work = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'quillfen-bench-workspace-run-')));
  try {
    const { prepare, rows } = jobs(work, repo, names, nx);
    await prepare();
    const medians = await measureRounds(rows, ROUNDS);
    printTable(names.length, medians);
    printRatios(medians);
    recordRows(names.length, medians);
  } finally {
    fs.rmSync(work, { recursive: true, force: true });
  }
}

main();
