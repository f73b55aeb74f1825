'use strict';
// The watcher on the 14-copy monorepo of bench/trees.js (scaleTree(), about 191,000 files), copied
// to a directory of this run so that its writes touch no shared tree, against @parcel/watcher and
// chokidar:
//
// - ready: watch() until every watch is placed, against @parcel/watcher's subscribe(), and the
//   inotify watches each holds (chokidar's count beside them: it runs in a child as the user
//   nobody, whose watch limit is not the one other processes of root share);
// - latency: a write until the batch naming it arrives, with debounceMs 0, both watchers running
//   on the same writes (median and p99);
// - FileHashCache.openTree(root, { watcher }) with one file changed, against the same call without
//   a watcher (each on a cache file of its own, the two calls in turns first after the edit), on
//   this tree and on a copy of workspaceTree();
// - a burst of 100,000 files created in a watched directory: how many each reports (or, for
//   quillfen, a rescan flagged and the files reported after the repair).
//
// Rounds interleave the contenders; figures are medians.
//
//   npm_config_nodedir=/usr npm install --prefix bench && node bench/watch.js

const { execFileSync, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { pathToFileURL } = require('node:url');
const { watch, FileHashCache } = require('..');
const { scaleTree, workspaceTree, GIT_ENV } = require('./trees');
const { record } = require('./report');
// The inotify watches of this process, as the watcher's tests count them.
const { inotifyWatches } = require('../test/fixtures/watch_follow');

const READY_ROUNDS = 5;
const LATENCY_WRITES = 300;
const OPEN_ROUNDS = 21;
const BURST_FILES = 100000;
const NOBODY = 65534;

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

function percentile(values, fraction) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * fraction))];
}

const nowMs = () => Number(process.hrtime.bigint()) / 1e6;

function peer(name) {
  try {
    return require.resolve(name, { paths: [__dirname] });
  } catch {
    console.error(`bench/watch.js: ${name} is missing; run: npm_config_nodedir=/usr npm install --prefix bench`);
    process.exit(1);
  }
}

// A tree's packages (of `tree`: scaleTree or workspaceTree), copied to `top`/`name`, in a git
// repository of its own (the watcher's cookies go to its .git), readable by nobody for chokidar.
function copyTree(top, name, tree) {
  const { repo } = tree();
  const root = path.join(top, name);
  fs.mkdirSync(root);
  const copies = fs.readdirSync(repo).filter((entry) => entry.startsWith('packages'));
  execFileSync('cp', ['-r', ...copies.map((entry) => path.join(repo, entry)), root]);
  execFileSync('git', ['-c', 'init.defaultBranch=main', 'init', '-q'], { cwd: root, env: GIT_ENV });
  fs.chmodSync(top, 0o755);
  return root;
}

function countFiles(root) {
  return Number(execFileSync('sh', ['-c', `find . -path ./.git -prune -o -type f -print | wc -l`], { cwd: root, encoding: 'utf8' }));
}

async function readyRounds(root, parcel) {
  const times = { quillfen: [], parcel: [] };
  const watches = {};
  for (let round = 0; round < READY_ROUNDS; round++) {
    let start = nowMs();
    const watcher = await watch(root);
    times.quillfen.push(nowMs() - start);
    watches.quillfen = inotifyWatches();
    await watcher.close();
    start = nowMs();
    const subscription = await parcel.subscribe(root, () => {}, { ignore: ['.git'] });
    times.parcel.push(nowMs() - start);
    watches.parcel = inotifyWatches();
    await subscription.unsubscribe();
  }
  return { quillfen: median(times.quillfen), parcel: median(times.parcel), watches };
}

// chokidar in a child as nobody: its ready time and its watches.
function chokidarReady(root) {
  const script = `
    const fs = require('node:fs');
    import(${JSON.stringify(pathToFileURL(peer('chokidar')).href)}).then(({ default: chokidar }) => {
      const start = performance.now();
      const errors = [];
      const watcher = chokidar.watch(${JSON.stringify(root)}, { ignored: (file) => file.includes('/.git'), ignoreInitial: true });
      watcher.on('error', (error) => errors.push(error.code));
      watcher.on('ready', () => {
        const ms = performance.now() - start;
        let watches = 0;
        for (const fd of fs.readdirSync('/proc/self/fd')) {
          try { watches += (fs.readFileSync('/proc/self/fdinfo/' + fd, 'utf8').match(/^inotify wd:/gm) ?? []).length; } catch {}
        }
        console.log(JSON.stringify({ ms, watches, errors: [...new Set(errors)] }));
        watcher.close().then(() => process.exit(0));
      });
    });`;
  const result = spawnSync(process.execPath, ['-e', script], { uid: NOBODY, gid: NOBODY, encoding: 'utf8', timeout: 600000 });
  if (result.status !== 0) return { ms: NaN, watches: NaN, errors: [result.stderr.trim().split('\n').pop()] };
  return JSON.parse(result.stdout);
}

// Both watchers on the same writes: for each, the time from the write to the batch naming it.
async function latencies(root, parcel) {
  const dir = path.join(root, 'packages-00', 'latency');
  fs.mkdirSync(dir);
  const watcher = await watch(root, { debounceMs: 0 });
  const waiting = { quillfen: new Map(), parcel: new Map() };
  const arrive = (kind, file) => {
    const resolve = waiting[kind].get(file);
    if (resolve !== undefined) {
      waiting[kind].delete(file);
      resolve(nowMs());
    }
  };
  watcher.on('change', ({ changes }) => {
    for (const { path: file } of changes) arrive('quillfen', path.join(root, file));
  });
  const subscription = await parcel.subscribe(root, (error, events) => {
    for (const { path: file } of events ?? []) arrive('parcel', file);
  }, { ignore: ['.git'] });
  const times = { quillfen: [], parcel: [] };
  for (let i = 0; i < LATENCY_WRITES; i++) {
    const file = path.join(dir, `f${i}.js`);
    const seen = Object.fromEntries(Object.keys(waiting).map((kind) => [kind, new Promise((resolve) => waiting[kind].set(file, resolve))]));
    const start = nowMs();
    fs.writeFileSync(file, `module.exports = ${i};\n`);
    for (const kind of Object.keys(waiting)) times[kind].push((await seen[kind]) - start);
  }
  await watcher.close();
  await subscription.unsubscribe();
  return times;
}

async function openTreeRounds(root) {
  const watcher = await watch(root);
  const plain = new FileHashCache(`${root}-plain.qln`);
  const watched = new FileHashCache(`${root}-watched.qln`);
  const store = async (cache, result) => {
    if (result.status === 'Unchanged') cache.close();
    else await cache.write();
  };
  const files = (await plain.openTree(root)).listing;
  await plain.write();
  await store(watched, await watched.openTree(root, { watcher }));
  const times = { plain: [], watched: [] };
  for (let round = 0; round < OPEN_ROUNDS; round++) {
    fs.appendFileSync(path.join(root, files.files[(round * 7919) % files.count]), '\n');
    // In turns first after the edit: the watched call then also waits for the watcher to see it.
    let without;
    let withWatcher;
    const calls = [
      async () => {
        const start = nowMs();
        without = await plain.openTree(root);
        times.plain.push(nowMs() - start);
      },
      async () => {
        const start = nowMs();
        withWatcher = await watched.openTree(root, { watcher });
        times.watched.push(nowMs() - start);
      },
    ];
    if (round % 2 === 1) calls.reverse();
    for (const call of calls) await call();
    if (JSON.stringify(without.changed) !== JSON.stringify(withWatcher.changed)) throw new Error('openTree answers differ');
    await store(plain, without);
    await store(watched, withWatcher);
  }
  await watcher.close();
  return { plain: median(times.plain), watched: median(times.watched), count: files.count };
}

async function burst(root, parcel) {
  const dir = path.join(root, 'packages-01', 'burst');
  fs.mkdirSync(dir);
  const watcher = await watch(root);
  const reported = new Set();
  let rescans = 0;
  watcher.on('change', ({ changes, rescan }) => {
    if (rescan) rescans++;
    for (const { path: file, type } of changes) if (type === 'create') reported.add(file);
  });
  const parcelSeen = new Set();
  let parcelErrors = 0;
  let lastParcel = nowMs();
  const subscription = await parcel.subscribe(root, (error, events) => {
    if (error) parcelErrors++;
    lastParcel = nowMs();
    for (const { path: file, type } of events ?? []) if (type === 'create') parcelSeen.add(file);
  }, { ignore: ['.git'] });
  for (let i = 0; i < BURST_FILES; i++) fs.writeFileSync(path.join(dir, `f${i}`), 'x');
  await watcher.flush();
  while (nowMs() - lastParcel < 2000) await new Promise((resolve) => setTimeout(resolve, 250));
  const ours = [...reported].filter((file) => file.startsWith('packages-01/burst/')).length;
  const theirs = [...parcelSeen].filter((file) => file.startsWith(dir)).length;
  await watcher.close();
  await subscription.unsubscribe();
  fs.rmSync(dir, { recursive: true });
  return { ours, rescans, theirs, parcelErrors };
}

async function main() {
  const parcel = require(peer('@parcel/watcher'));
  peer('chokidar');
  const top = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'quillfen-bench-watch-')));
  try {
    const root = copyTree(top, 'repo', scaleTree);
    const fileCount = countFiles(root);
    const ready = await readyRounds(root, parcel);
    const chokidar = chokidarReady(root);
    const latency = await latencies(root, parcel);
    const opened = await openTreeRounds(root);
    const openedSmall = await openTreeRounds(copyTree(top, 'workspace', workspaceTree));
    const burstResult = await burst(root, parcel);

    console.log(`${fileCount} files in the copy of scaleTree(); node ${process.version}; medians\n`);
    const rows = [
      ['ready (watch() / subscribe())', `${ready.quillfen.toFixed(0)} ms`, `${ready.parcel.toFixed(0)} ms`, `chokidar ${chokidar.ms.toFixed(0)} ms`, `${(ready.quillfen / ready.parcel).toFixed(2)}x`],
      ['inotify watches', `${ready.watches.quillfen}`, `${ready.watches.parcel}`, `chokidar ${chokidar.watches}${chokidar.errors.length ? ` (${chokidar.errors.join(', ')})` : ''}`, ''],
      ['write to batch, median (debounceMs 0)', `${median(latency.quillfen).toFixed(2)} ms`, `${median(latency.parcel).toFixed(2)} ms`, '', `${(median(latency.quillfen) / median(latency.parcel)).toFixed(2)}x`],
      ['write to batch, p99', `${percentile(latency.quillfen, 0.99).toFixed(2)} ms`, `${percentile(latency.parcel, 0.99).toFixed(2)} ms`, '', `${(percentile(latency.quillfen, 0.99) / percentile(latency.parcel, 0.99)).toFixed(2)}x`],
      ...[opened, openedSmall].map(({ count, watched, plain }) => [`openTree, 1 of ${count} files changed`, `${watched.toFixed(1)} ms with watcher`, '', `${plain.toFixed(1)} ms without`, `${(plain / watched).toFixed(1)}x faster`]),
      [`${BURST_FILES} files created at once`, `${burstResult.ours} reported (${burstResult.rescans} rescans)`, `${burstResult.theirs} reported`, '', `${BURST_FILES - burstResult.ours} lost`],
    ];
    console.log(['', 'quillfen', '@parcel/watcher', 'other', 'ratio'].map((text, i) => text.padEnd(i === 0 ? 40 : 26)).join(''));
    for (const row of rows) console.log(row.map((text, i) => text.padEnd(i === 0 ? 40 : 26)).join(''));
    record({ group: 'watch', operation: `watch() ready, ${fileCount} files`, unit: 'ms', quillfen: ready.quillfen, peers: { '@parcel/watcher subscribe()': ready.parcel, ...(Number.isFinite(chokidar.ms) ? { 'chokidar ready': chokidar.ms } : {}) } });
    record({ group: 'watch', operation: 'write to batch, median', unit: 'ms', quillfen: median(latency.quillfen), peers: { '@parcel/watcher': median(latency.parcel) } });
    record({ group: 'watch', operation: 'write to batch, p99', unit: 'ms', quillfen: percentile(latency.quillfen, 0.99), peers: { '@parcel/watcher': percentile(latency.parcel, 0.99) } });
    for (const { count, watched, plain } of [opened, openedSmall]) {
      record({ group: 'watch', operation: `FileHashCache.openTree with a watcher, 1 of ${count} files changed`, unit: 'ms', quillfen: watched, peers: { 'openTree without a watcher': plain } });
    }
  } finally {
    fs.rmSync(top, { recursive: true, force: true });
  }
}

main();
