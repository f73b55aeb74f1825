'use strict';
// Digesting a source tree: 10,000 files of source-tree sizes (most 1-20 KiB, a few up to 2 MiB,
// fixed seed) in a temporary directory, page cache warm. Every row reads every file once per
// pass; the figure is the best of several passes.
//
//   node bench/files.js
//
// Peers: a Node loop of fs.promises.readFile + sha1 at concurrency 64, a readFileSync loop with
// xxhash-addon (bench/package.json: npm_config_nodedir=/usr npm install --prefix bench),
// `xxhsum -H2` over the files (through xargs, timed by the shell), and the floor: a C program
// that only opens, reads and closes every file, with 1 and 8 threads.

const { execFileSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const native = require('../lib/native');
const report = require('./report');

const FILES = 10000;
const PASSES = 7;
const NODE_PASSES = 3;

function xorshift(seed) {
  let x = seed >>> 0 || 1;
  return () => {
    x ^= x << 13;
    x >>>= 0;
    x ^= x >>> 17;
    x ^= x << 5;
    x >>>= 0;
    return x / 4294967296;
  };
}

// 99% of the files 1-20 KiB, the rest spread (log-uniformly) from 20 KiB to 2 MiB.
function makeTree(dir) {
  const random = xorshift(20240611);
  const pool = crypto.createHash('sha512');
  const source = Buffer.alloc(4 << 20);
  for (let i = 0; i < source.length; i += 64) {
    pool.update(Buffer.from([i & 0xff, (i >> 8) & 0xff, (i >> 16) & 0xff]));
    pool.copy().digest().copy(source, i);
  }
  const files = [];
  let bytes = 0;
  for (let i = 0; i < FILES; i++) {
    const size =
      random() < 0.99 ? 1024 + Math.floor(random() * 19 * 1024) : Math.floor(20480 * Math.pow(2097152 / 20480, random()));
    const sub = path.join(dir, `d${i % 100}`);
    if (i < 100) fs.mkdirSync(sub);
    const file = path.join(sub, `f${i}.src`);
    const start = Math.floor(random() * (source.length - 2097152));
    fs.writeFileSync(file, source.subarray(start, start + size));
    files.push(file);
    bytes += size;
  }
  return { files, bytes };
}

function nowMs() {
  return Number(process.hrtime.bigint()) / 1e6;
}

async function best(passes, run) {
  let fastest = Infinity;
  for (let i = 0; i < passes; i++) {
    const start = nowMs();
    await run();
    fastest = Math.min(fastest, nowMs() - start);
  }
  return fastest;
}

async function readFileSha1(files, concurrency) {
  let next = 0;
  const lane = async () => {
    while (next < files.length) {
      const data = await fs.promises.readFile(files[next++]);
      crypto.createHash('sha1').update(data).digest();
    }
  };
  await Promise.all(Array.from({ length: concurrency }, lane));
}

function loadXxhashAddon() {
  try {
    return require(require.resolve('xxhash-addon', { paths: [__dirname] }));
  } catch {
    return null;
  }
}

// xxhsum over the list through xargs, timed by the shell's own clock (milliseconds).
function xxhsumMs(listFile) {
  const script = `TIMEFORMAT=%3R; time (xargs -0 -n 1000 xxhsum -H2 < "$1" > /dev/null)`;
  let fastest = Infinity;
  for (let i = 0; i < 3; i++) {
    const out = execFileSync('bash', ['-c', `${script} 2>&1`, 'bash', listFile], { encoding: 'utf8' });
    fastest = Math.min(fastest, Number(out.trim().split('\n').pop()) * 1000);
  }
  return fastest;
}

function floorMs(dir, listFile, threads) {
  const binary = path.join(dir, 'floor_read');
  if (!fs.existsSync(binary)) {
    execFileSync('cc', ['-O2', '-pthread', '-o', binary, path.join(__dirname, 'floor_read.c')]);
  }
  const [ms] = execFileSync(binary, [listFile, String(threads), String(PASSES)], { encoding: 'utf8' }).split(' ');
  return Number(ms);
}

function format(rows, bytes) {
  const reference = rows[0].ms;
  const lines = [
    `${FILES} files, ${(bytes / 1048576).toFixed(1)} MiB, ${os.cpus().length} CPUs; best of several passes, page cache warm`,
    '',
    `${'row'.padEnd(52)}${'ms'.padStart(9)}${'files/s'.padStart(12)}${'MB/s'.padStart(9)}${'x ours'.padStart(9)}`,
  ];
  for (const { name, ms } of rows) {
    const filesPerSecond = (FILES / ms) * 1000;
    const mbPerSecond = bytes / 1e6 / (ms / 1000);
    lines.push(
      `${name.padEnd(52)}${ms.toFixed(1).padStart(9)}${Math.round(filesPerSecond).toString().padStart(12)}` +
        `${Math.round(mbPerSecond).toString().padStart(9)}${(ms / reference).toFixed(2).padStart(9)}`,
    );
  }
  lines.push('', '"x ours": time relative to encodedPathsDigestFilesParallelTo (above 1: slower than ours).');
  return lines.join('\n');
}

// The list digest and the single-file form against the peers (the rows after the quillfen ones).
const QUILLFEN_ROWS = 3;
function recordRows(rows) {
  const peers = Object.fromEntries(rows.slice(QUILLFEN_ROWS).map(({ name, ms }) => [name, ms]));
  for (const { name, ms } of [rows[0], rows[2]]) {
    report.record({ group: 'files', operation: `${name} (10,000 files)`, unit: 'ms', quillfen: ms, peers });
  }
}

async function main() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quillfen-bench-files-'));
  try {
    const { files, bytes } = makeTree(dir);
    const list = Buffer.concat(files.map((file) => Buffer.from(`${file}\0`)));
    const listFile = path.join(dir, 'list');
    fs.writeFileSync(listFile, list);
    for (const file of files) fs.readFileSync(file);

    const output = Buffer.alloc(16);
    const rows = [];
    const add = (name, ms) => rows.push({ name, ms });
    add('encodedPathsDigestFilesParallelTo', await best(PASSES, () => native.encodedPathsDigestFilesParallelTo(list, 0, output)));
    add('encodedPathsDigestFilesSequentialTo', await best(PASSES, () => native.encodedPathsDigestFilesSequentialTo(list, output)));
    const outputs = files.map(() => Buffer.alloc(16));
    add('10,000 digestFileTo awaited together', await best(PASSES, () => Promise.all(files.map((f, i) => native.digestFileTo(f, outputs[i])))));
    add('fs.promises.readFile + sha1, concurrency 64', await best(NODE_PASSES, () => readFileSha1(files, 64)));
    const xxhashAddon = loadXxhashAddon();
    if (xxhashAddon !== null) {
      const hash = xxhashAddon.XXHash128.hash;
      add('readFileSync loop + xxhash-addon XXH3-128', await best(NODE_PASSES, () => files.forEach((f) => hash(fs.readFileSync(f)))));
    } else {
      console.error('xxhash-addon not installed: npm_config_nodedir=/usr npm install --prefix bench');
    }
    add('xxhsum -H2 (xargs, shell clock)', xxhsumMs(listFile));
    add('floor: open/read/close, 1 thread (C)', floorMs(dir, listFile, 1));
    add('floor: open/read/close, 8 threads (C)', floorMs(dir, listFile, 8));
    console.log(format(rows, bytes));
    recordRows(rows);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

main();
