'use strict';
// The file hash cache on a generated git repository of 20,000 files (1 to 20 KiB), page cache
// warm: cacheOpen on the unchanged tree, after touching one file and after changing one byte of
// one file, and cacheWriteNew of the whole tree; FileHashCache.open on the unchanged tree and after
// changing one byte of one file (which then names the file); against `git status --porcelain` and
// `git update-index --refresh` on the same tree (timed with bash's clock over a loop, so that
// Node's process start is not in the figures), the npm file-entry-cache package doing the same
// job (load its cache, check every file) in its metadata and checksum modes, and the floor: a C
// program that lstats every path with 4 threads (bench/lstat_floor.c).
//
//   npm_config_nodedir=/usr npm install --prefix bench && node bench/cache.js

const { execFileSync, spawnSync } = require('node:child_process');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { FileHashCache, native } = require('..');
const { record } = require('./report');

const FILE_COUNT = 20000;
const RUNS = 30;
const SLOW_RUNS = 5;
const GIT_ENV = { ...process.env, GIT_CONFIG_GLOBAL: '/dev/null', GIT_CONFIG_NOSYSTEM: '1' };

// State header offsets (see the cache state layout).
const STATUS = 24;
const LOCK_TIMEOUT = 20;
const LOCK_FD = 28;
const FILE_COUNT_AT = 84;

function makeRepository(top) {
  const repo = path.join(top, 'repo');
  const pool = Buffer.alloc(1 << 16);
  for (let i = 0, x = 1; i < pool.length; i++) {
    x = (x * 1103515245 + 12345) >>> 0;
    pool[i] = 32 + ((x >>> 16) % 95);
  }
  const names = [];
  for (let i = 0; i < FILE_COUNT; i++) {
    names.push(`src/m${String(i % 200).padStart(3, '0')}/file${String(i).padStart(5, '0')}.js`);
  }
  names.sort();
  for (let d = 0; d < 200; d++) fs.mkdirSync(path.join(repo, `src/m${String(d).padStart(3, '0')}`), { recursive: true });
  names.forEach((name, i) => {
    const size = 1024 + ((i * 7919) % (19 * 1024));
    const start = (i * 104729) % (pool.length - size);
    fs.writeFileSync(path.join(repo, name), Buffer.concat([Buffer.from(`// ${name}\n`), pool.subarray(start, start + size)]));
  });
  const git = (...args) => execFileSync('git', args, { cwd: repo, env: GIT_ENV, stdio: ['ignore', 'ignore', 'inherit'] });
  git('-c', 'init.defaultBranch=main', 'init', '-q');
  git('-c', 'core.compression=1', 'add', '-A');
  git('-c', 'user.name=bench', '-c', 'user.email=bench@example.com', 'commit', '-q', '-m', 'tree');
  git('status', '--porcelain');
  return { repo, names };
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[sorted.length >> 1];
}

// Median ms of `runs` calls of `body`, after `prepare` (untimed) each time.
async function timeRuns(runs, body, { prepare = () => {}, settle = () => {} } = {}) {
  const times = [];
  for (let i = 0; i < runs; i++) {
    await prepare(i);
    const start = performance.now();
    const result = await body(i);
    times.push(performance.now() - start);
    await settle(result, i);
  }
  return median(times);
}

// Mean ms of one run of a shell command, timed by bash over a loop of `runs`.
function shellTime(command, cwd, runs) {
  const script = `TIMEFORMAT=%R; time (for ((i = 0; i < ${runs}; i++)); do ${command} >/dev/null 2>&1; done)`;
  const { stderr } = spawnSync('bash', ['-c', script], { cwd, env: GIT_ENV, encoding: 'utf8' });
  return (Number.parseFloat(stderr.trim()) * 1000) / runs;
}

function lstatFloor(work, repo, names) {
  const binary = path.join(work, 'lstat_floor');
  execFileSync('cc', ['-O2', '-pthread', '-o', binary, path.join(__dirname, 'lstat_floor.c')]);
  const listFile = path.join(work, 'paths');
  fs.writeFileSync(listFile, names.map((name) => `${name}\0`).join(''));
  const [medianMs] = execFileSync(binary, [repo, listFile, String(RUNS)], { encoding: 'utf8' }).trim().split(' ').map(Number);
  return medianMs;
}

async function fileEntryCacheTimes(work, repo, names) {
  let fileEntryCache;
  try {
    fileEntryCache = require(require.resolve('file-entry-cache', { paths: [__dirname] }));
  } catch {
    console.error('bench/cache.js: file-entry-cache is missing; run: npm_config_nodedir=/usr npm install --prefix bench');
    process.exit(1);
  }
  const files = names.map((name) => path.join(repo, name));
  const times = {};
  for (const [mode, useCheckSum, runs] of [['metadata', false, RUNS], ['checksum', true, SLOW_RUNS]]) {
    const dir = path.join(work, `fec-${mode}`);
    const seeded = fileEntryCache.create('cache', dir, { useCheckSum, cwd: repo });
    seeded.analyzeFiles(files);
    seeded.reconcile();
    times[mode] = await timeRuns(runs, () => {
      const cache = fileEntryCache.create('cache', dir, { useCheckSum, cwd: repo });
      const { changedFiles } = cache.analyzeFiles(files);
      assert.equal(changedFiles.length, 0);
    });
  }
  return times;
}

async function main() {
  const work = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'quillfen-bench-cache-')));
  try {
    const { repo, names } = makeRepository(work);
    const list = Buffer.from(names.map((name) => `${name}\0`).join(''));
    const rootPath = Buffer.from(`${repo}\0`);
    const cachePath = path.join(work, 'cache.qln');
    const state = Buffer.alloc(96 + Buffer.byteLength(cachePath) + 1);
    state.write(cachePath, 96);
    state.writeInt32LE(-1, LOCK_FD);
    state.writeInt32LE(-1, LOCK_TIMEOUT);
    state.writeUInt32LE(names.length, FILE_COUNT_AT);

    const gitStatus = shellTime('git status --porcelain', repo, RUNS);
    const gitRefresh = shellTime('git update-index --refresh', repo, RUNS);
    const floor = lstatFloor(work, repo, names);
    const peers = await fileEntryCacheTimes(work, repo, names);

    const writeNew = await timeRuns(SLOW_RUNS, () => native.cacheWriteNew(state, list, rootPath, [], []), {
      settle: (result) => assert.equal(result, 0),
    });
    const openExpecting = (expected) => async () => {
      const buf = await native.cacheOpen(state, list, rootPath);
      assert.equal(state.readUInt32LE(STATUS), expected);
      return buf;
    };
    const writeBack = async (buf) => assert.equal(await native.cacheWrite(state, buf, list, rootPath, [], []), 0);
    const unchanged = await timeRuns(RUNS, openExpecting(0), { settle: () => native.cacheClose(state) });
    const target = (i) => path.join(repo, names[(i * 7919) % names.length]);
    const touched = await timeRuns(RUNS, openExpecting(4), {
      prepare: (i) => {
        const when = new Date(Date.now() + (i + 1) * 1000);
        fs.utimesSync(target(i), when, when);
      },
      settle: writeBack,
    });
    const changed = await timeRuns(RUNS, openExpecting(1), {
      prepare: (i) => {
        const bytes = fs.readFileSync(target(i));
        bytes[bytes.length - 2] ^= 1;
        fs.writeFileSync(target(i), bytes);
      },
      settle: writeBack,
    });

    const classCache = new FileHashCache(path.join(work, 'class.qln'), { version: 1 });
    await classCache.open(names, repo);
    assert.equal(await classCache.write(), true);
    const classOpen = (expected) => async () => {
      const result = await classCache.open(names, repo);
      assert.equal(result.status, expected);
      return result;
    };
    const classUnchanged = await timeRuns(RUNS, classOpen('Unchanged'), { settle: () => classCache.close() });
    const classChanged = await timeRuns(SLOW_RUNS, classOpen('Changed'), {
      prepare: (i) => {
        const bytes = fs.readFileSync(target(i));
        bytes[bytes.length - 2] ^= 1;
        fs.writeFileSync(target(i), bytes);
      },
      settle: async (result) => {
        assert.equal(result.changed.length, 1);
        assert.equal(await classCache.write(), true);
      },
    });

    console.log(`${names.length} files in a git repository, page cache warm; ${os.cpus().length} CPUs; node ${process.version}`);
    console.log(`median of ${RUNS} runs (${SLOW_RUNS} for the slow ones); git timed by bash over ${RUNS} runs\n`);
    const rows = [
      ['cacheOpen, unchanged tree', unchanged],
      ['cacheOpen, one file touched (status 4)', touched],
      ['cacheOpen, one byte of one file changed (status 1)', changed],
      ['cacheWriteNew, whole tree', writeNew],
      ['FileHashCache.open, unchanged tree', classUnchanged],
      ['FileHashCache.open, one byte of one file changed', classChanged],
      ['git status --porcelain', gitStatus],
      ['git update-index --refresh', gitRefresh],
      ['file-entry-cache, metadata (load + analyzeFiles)', peers.metadata],
      ['file-entry-cache, checksum (load + analyzeFiles)', peers.checksum],
      ['lstat of every path, 4 threads (bench/lstat_floor.c)', floor],
    ];
    console.log(`${'operation'.padEnd(56)}${'ms'.padStart(10)}${'vs cacheOpen unchanged'.padStart(25)}`);
    for (const [name, ms] of rows) {
      console.log(`${name.padEnd(56)}${ms.toFixed(2).padStart(10)}${`${(ms / unchanged).toFixed(2)}x`.padStart(25)}`);
    }
    record({
      group: 'cache', operation: `cacheOpen, ${names.length} unchanged files`, unit: 'ms', quillfen: unchanged,
      peers: {
        'git update-index --refresh': gitRefresh,
        'git status --porcelain': gitStatus,
        'file-entry-cache (metadata)': peers.metadata,
        'file-entry-cache (checksum)': peers.checksum,
        'lstat floor, 4 threads (C)': floor,
      },
    });
    record({
      group: 'cache', operation: `FileHashCache.open, ${names.length} unchanged files`, unit: 'ms',
      quillfen: classUnchanged,
      peers: { 'git update-index --refresh': gitRefresh, 'file-entry-cache (metadata)': peers.metadata },
    });
    console.log('\nratios for cacheOpen on the unchanged tree:');
    console.log(`  vs the 4-thread lstat floor:          ${(unchanged / floor).toFixed(2)}x the floor's time`);
    console.log(`  vs git update-index --refresh:        ${(gitRefresh / unchanged).toFixed(2)}x faster`);
    console.log(`  vs file-entry-cache (metadata mode):  ${(peers.metadata / unchanged).toFixed(1)}x faster`);
    console.log(`  vs file-entry-cache (checksum mode):  ${(peers.checksum / unchanged).toFixed(1)}x faster`);
  } finally {
    fs.rmSync(work, { recursive: true, force: true });
  }
}

main();
