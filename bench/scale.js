'use strict';
// FileHashCache against the raw native check it stands on, on the real trees of bench/trees.js:
// the 14-copy monorepo (scaleTree(), about 190,000 files) and the workspace it copies
// (workspaceTree(), about 14,000 files), page cache warm. The rows of a tree run in turns, one of
// each per round, and each figure is the median over the rounds.
//
//   node bench/scale.js [--rounds N] [--tree scale|workspace] [--against DIR]
//
// References: the raw check (cacheOpen of the encoded list, then cacheClose), and the walk plus
// the raw check (listFiles, then cacheOpen of its list) for openTree. Rows: an unchanged open()
// with a fresh array of the same strings, the same with 100 hashes.get() calls, openTree() with
// 100 hashes.get() calls, an open() of the list with one file added (the cache keeps the list
// without it), and encodePaths of the whole list. With --against DIR (another checkout of the
// package, built, such as one of main), the same rows of that package's build run in the same
// rounds, marked "before". Each ratio is the median over the rounds of the two rows' ratio in the
// same round.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const util = require('node:util');
const quillfen = require('..');
const { record } = require('./report');
const { scaleTree, workspaceTree } = require('./trees');

const GETS = 100;
const ADDED = 'added-by-bench.js';

const median = (values) => [...values].sort((a, b) => a - b)[values.length >> 1];

async function timed(body) {
  const start = performance.now();
  await body();
  return performance.now() - start;
}

// A raw state array for the cache file `cachePath`, from the layout the native side reports.
function rawState(native, cachePath, fileCount) {
  const at = native.cacheAbiLayout().state;
  const state = Buffer.alloc(at.path + Buffer.byteLength(cachePath) + 1);
  state.write(cachePath, at.path);
  state.writeInt32LE(-1, at.lockFd);
  state.writeInt32LE(-1, at.lockTimeoutMs);
  state.writeUInt32LE(fileCount, at.fileCount);
  return { state, status: () => state.readUInt32LE(at.status) };
}

// The rows of one package (`pkg`, this checkout's or the one given with --against) on one tree.
async function packageRows(pkg, label, work, { repo, names }) {
  const { FileHashCache, native, encodePaths, listFiles } = pkg;
  const file = (stem) => path.join(work, `${label}-${stem}.qln`);
  const probes = Array.from({ length: GETS }, (_, i) => names[(i * 7919) % names.length]);
  const withAdded = [...names, ADDED].sort((a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b)));
  const ready = async (cache, list = names) => {
    await cache.open(list, repo);
    assert.equal(await cache.write(), true);
    return cache;
  };
  const unchanged = await ready(new FileHashCache(file('open')));
  const tree = new FileHashCache(file('tree'));
  await tree.openTree(repo);
  assert.equal(await tree.write(), true);
  const added = await ready(new FileHashCache(file('added')));
  const openUnchanged = async (gets) => {
    const result = await unchanged.open(names.slice(), repo);
    assert.equal(result.status, 'Unchanged');
    for (let i = 0; i < gets; i++) assert.equal(typeof result.hashes.get(probes[i]), 'string');
    unchanged.close();
  };
  const rows = {
    [`${label}open()`]: () => openUnchanged(0),
    [`${label}open(), ${GETS} hashes.get()`]: () => openUnchanged(GETS),
    [`${label}openTree(), ${GETS} hashes.get()`]: async () => {
      const result = await tree.openTree(repo);
      assert.equal(result.status, 'Unchanged');
      for (const probe of probes) assert.equal(typeof result.hashes.get(probe), 'string');
      tree.close();
    },
    [`${label}open(), one file added`]: async () => {
      const result = await added.open(withAdded, repo);
      assert.deepEqual(result.added, [ADDED]);
      added.close();
    },
    [`${label}encodePaths`]: () => encodePaths(names),
  };
  if (label !== '') return rows;
  // The walk also finds the file the row of one added file adds: its raw cache is the walk's.
  const rootPath = Buffer.from(`${repo}\0`);
  const rawCache = async (stem, listing) => {
    const raw = rawState(native, file(stem), listing.count);
    assert.equal(await native.cacheWriteNew(raw.state, listing.encoded, rootPath, [], []), 0);
    return async (encoded) => {
      await native.cacheOpen(raw.state, encoded, rootPath);
      assert.equal(raw.status(), 0);
      native.cacheClose(raw.state);
    };
  };
  const list = encodePaths(names);
  const rawCheck = await rawCache('raw', { encoded: list, count: names.length });
  const walkCheck = await rawCache('raw-walk', await listFiles(repo));
  return {
    'raw check (cacheOpen)': () => rawCheck(list),
    'listFiles + raw check': async () => walkCheck((await listFiles(repo)).encoded),
    ...rows,
  };
}

async function measureTree(name, make, packages, rounds) {
  const made = make();
  fs.writeFileSync(path.join(made.repo, ADDED), 'export {};\n');
  const work = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), `quillfen-bench-scale-${name}-`)));
  try {
    const rows = {};
    for (const [label, pkg] of packages) Object.assign(rows, await packageRows(pkg, label, work, made));
    const times = Object.fromEntries(Object.keys(rows).map((row) => [row, []]));
    for (let round = 0; round < rounds; round++) {
      for (const [row, run] of Object.entries(rows)) times[row].push(await timed(run));
    }
    return {
      files: made.names.length,
      medians: Object.fromEntries(Object.entries(times).map(([row, t]) => [row, median(t)])),
      // The median over the rounds of a row's time over another's in the same round, which the
      // load of a shared machine, drifting from round to round, moves far less than the medians.
      ratio: (row, reference) => median(times[row].map((time, round) => time / times[reference][round])),
    };
  } finally {
    fs.rmSync(path.join(made.repo, ADDED), { force: true });
    fs.rmSync(work, { recursive: true, force: true });
  }
}

function report(name, { files, medians, ratio }) {
  const ms = (row) => medians[row];
  const raw = ms('raw check (cacheOpen)');
  console.log(`\n${name}: ${files} files; median ms of the rounds`);
  for (const [row, value] of Object.entries(medians)) console.log(`  ${row.padEnd(44)}${value.toFixed(2).padStart(10)}`);
  const ratios = [
    ['open() / raw check', ratio('open()', 'raw check (cacheOpen)'), 1.15],
    [`open() with ${GETS} get() / raw check`, ratio(`open(), ${GETS} hashes.get()`, 'raw check (cacheOpen)'), 1.2],
    [`openTree() with ${GETS} get() / (listFiles + raw check)`, ratio(`openTree(), ${GETS} hashes.get()`, 'listFiles + raw check'), 1.15],
    ['one file added / unchanged open()', ratio('open(), one file added', 'open()'), 1.3],
  ];
  if (medians['before encodePaths'] !== undefined) {
    ratios.push(['encodePaths before / now (times faster)', ratio('before encodePaths', 'encodePaths'), 5]);
    for (const row of ['open()', `open(), ${GETS} hashes.get()`, `openTree(), ${GETS} hashes.get()`, 'open(), one file added']) {
      ratios.push([`before ${row} / now`, ratio(`before ${row}`, row), undefined]);
    }
  }
  console.log('  ratios, medians of the rounds\' own (goal):');
  for (const [label, value, goal] of ratios) {
    console.log(`    ${label.padEnd(56)}${value.toFixed(2).padStart(7)}x${goal === undefined ? '' : `  (goal ${goal < 5 ? '<=' : '>='} ${goal}x)`}`);
  }
  record({
    group: 'cache at scale', operation: `FileHashCache.open, ${files} unchanged files`, unit: 'ms',
    quillfen: ms('open()'), peers: { 'raw cacheOpen': raw },
  });
}

async function main() {
  const { values } = util.parseArgs({
    options: { rounds: { type: 'string', default: '11' }, tree: { type: 'string' }, against: { type: 'string' } },
  });
  const packages = [['', quillfen]];
  if (values.against !== undefined) packages.push(['before ', require(path.resolve(values.against))]);
  const trees = [['scaleTree()', scaleTree], ['workspaceTree()', workspaceTree]].filter(
    ([name]) => values.tree === undefined || name.startsWith(values.tree),
  );
  console.log(`${os.cpus().length} CPUs; node ${process.version}; ${values.rounds} rounds`);
  for (const [name, make] of trees) report(name, await measureTree(name, make, packages, Number(values.rounds)));
}

main();
