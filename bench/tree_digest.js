'use strict';
// The tree digest (hashTree) on the real trees of bench/trees.js: the workspace tree (about
// 14,000 package files) and the 14-copy monorepo (about 200,000), page cache warm. Each row is the
// median of its rounds, every round running every row once, in an order of its own
// (bench/helpers.js); each ratio both of the medians and as the median of the rounds' own ratios.
//
//   npm_config_nodedir=/usr npm install --prefix bench && node bench/tree_digest.js
//
// quillfen: the first key (walk, read and digest every file, build the tree), the first key with
// a fresh FileHashCache (which it then writes), and the second key with that cache and nothing
// changed. References in the same run: FileHashCache's first openTree() + write() and its
// unchanged openTree() on the same tree (walk included); git's own Merkle tree, `git add -A && git
// write-tree` into a fresh index (a process); Nx's WorkspaceContext on a fresh cache directory
// (walks the workspace and hashes every file).

const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { FileHashCache, hashTree } = require('..');
const { record } = require('./report');
const { workspaceTree, scaleTree } = require('./trees');
const { loadNx, median, timed, runProcess, measureRoundTimes } = require('./helpers');

// Rounds per tree: in every 6 rounds each of the 7 rows follows each other row once.
const TREES = [
  ['workspace', workspaceTree, 14],
  ['scale', scaleTree, 7],
];

function jobs(work, repo, names, nx) {
  const fresh = (() => {
    let next = 0;
    return (stem) => path.join(work, `${stem}-${next++}`);
  })();
  const keptCache = new FileHashCache(path.join(work, 'kept.qln'), { version: 1 });
  const treeCache = new FileHashCache(path.join(work, 'tree.qln'), { version: 1 });
  let key = null;
  const noteKey = (digest) => {
    if (digest !== key) console.error(`note: the key changed from ${key} to ${digest}: the tree was changed meanwhile`);
  };
  return {
    async prepare() {
      const first = await hashTree(repo);
      // The trees are shared by every benchmark run on the machine: a stray file may sit there.
      if (first.files.length !== names.length) console.error(`note: the walk lists ${first.files.length} files, git ${names.length}`);
      key = first.digest;
      assert.equal((await hashTree(repo, { cache: keptCache })).digest, key);
      assert.equal((await treeCache.openTree(repo)).listing.count, first.files.length);
      assert.equal(await treeCache.write(), true);
      // Racily clean entries of the first write are read once more; afterwards all is unchanged.
      await hashTree(repo, { cache: keptCache });
      await treeCache.openTree(repo);
      await treeCache.write();
      const context = new nx.WorkspaceContext(repo, fresh('nx-check'));
      await context.ready();
      if (context.allFileData().length !== names.length) console.error(`note: Nx sees ${context.allFileData().length} files`);
    },
    rows: [
      // Other runs on the machine may touch the shared trees: a key that differs is noted, not fatal.
      ['hashTree, first key', () => timed(async () => noteKey((await hashTree(repo)).digest))],
      ['hashTree with a fresh cache, first key', () => {
        const cache = new FileHashCache(fresh('first-cache'), { version: 1 });
        return timed(async () => noteKey((await hashTree(repo, { cache })).digest));
      }],
      ['hashTree with the cache, unchanged', () => timed(async () => {
        noteKey((await hashTree(repo, { cache: keptCache })).digest);
      })],
      ['FileHashCache first openTree() + write()', () => {
        const cache = new FileHashCache(fresh('first-tree'), { version: 1 });
        return timed(async () => {
          await cache.openTree(repo);
          assert.equal(await cache.write(), true);
        });
      }],
      ['FileHashCache unchanged openTree()', () => timed(async () => {
        await treeCache.openTree(repo);
        treeCache.close();
      })],
      ['git add -A && git write-tree, fresh index', () => {
        const index = fresh('index');
        return timed(() => runProcess('sh', ['-c', 'git add -A && git write-tree'], repo, { GIT_INDEX_FILE: index }));
      }],
      ['Nx WorkspaceContext, first run', () => {
        const cacheDir = fresh('nx-first');
        return timed(async () => {
          const context = new nx.WorkspaceContext(repo, cacheDir);
          await context.ready();
          context.allFileData();
        });
      }],
    ],
  };
}

// Each ratio two ways: of the rows' medians, and the median of the rounds' own ratios (both rows
// ran in the same round, under the same load).
function ratios(times) {
  const ratio = (row, reference) => {
    const ofMedians = median(times[row]) / median(times[reference]);
    const ofRounds = median(times[row].map((time, round) => time / times[reference][round]));
    return `${ofMedians.toFixed(2)}x, rounds ${ofRounds.toFixed(2)}x`;
  };
  const first = 'hashTree, first key';
  return [
    ['first key vs first openTree() + write()', `${ratio(first, 'FileHashCache first openTree() + write()')} its time (goal <= 1.2x)`],
    ['second key (cache) vs unchanged openTree()', `${ratio('hashTree with the cache, unchanged', 'FileHashCache unchanged openTree()')} its time (goal <= 1.2x)`],
    ['first key vs git add -A && git write-tree', `${ratio('git add -A && git write-tree, fresh index', first)} faster (goal >= 3x)`],
    ['first key vs Nx first run', `${ratio('Nx WorkspaceContext, first run', first)} faster (goal >= 3x)`],
    ['first key with a fresh cache vs first key', `${ratio('hashTree with a fresh cache, first key', first)} its time`],
  ];
}

async function benchTree(name, make, rounds, nx) {
  const { repo, names } = make();
  const work = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'quillfen-bench-tree-run-')));
  try {
    const { prepare, rows } = jobs(work, repo, names, nx);
    await prepare();
    const times = await measureRoundTimes(rows, rounds);
    const m = Object.fromEntries(Object.entries(times).map(([row, list]) => [row, median(list)]));
    console.log(`\n${name} tree: ${names.length} files in a git repository, page cache warm; ${os.cpus().length} CPUs; node ${process.version}; median of ${rounds} rounds\n`);
    for (const [row, ms] of Object.entries(m)) console.log(`${row.padEnd(48)}${ms.toFixed(2).padStart(10)} ms`);
    console.log('ratios:');
    for (const [row, value] of ratios(times)) console.log(`  ${row.padEnd(46)}${value}`);
    const files = `${names.length} files`;
    record({
      group: 'tree-digest', operation: `hashTree first key, ${files}`, unit: 'ms', quillfen: m['hashTree, first key'],
      peers: {
        'git add -A && git write-tree (process)': m['git add -A && git write-tree, fresh index'],
        'Nx WorkspaceContext, first run': m['Nx WorkspaceContext, first run'],
      },
    });
    record({
      group: 'tree-digest', operation: `hashTree second key with cache, ${files} unchanged`, unit: 'ms',
      quillfen: m['hashTree with the cache, unchanged'],
      peers: { 'FileHashCache unchanged openTree()': m['FileHashCache unchanged openTree()'] },
    });
  } finally {
    fs.rmSync(work, { recursive: true, force: true });
  }
}

async function main() {
  const nx = loadNx();
  const only = process.argv[2];
  for (const [name, make, rounds] of TREES) {
    if (only === undefined || only === name) await benchTree(name, make, rounds, nx);
  }
}

main();
