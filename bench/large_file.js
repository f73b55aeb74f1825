'use strict';
// One large file: a 1 GiB file in the page cache, digested whole. Rounds interleave every row
// and the figure is each row's median, so that load on a shared machine hits all rows alike.
//
//   node bench/large_file.js [ROUNDS]
//
// Peers: `xxhsum -H2` on the file and plain reads that do nothing with the bytes: the C read loop
// of bench/floor_read.c with 128 KiB reads and with 512 KiB reads (the size of digestFileTo's
// reads of a large file), and `cat > /dev/null` (timed by the program's own clock and by the
// shell's).

const { execFileSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const native = require('../lib/native');
const report = require('./report');

const SIZE = 1 << 30;
const ROUNDS = Number(process.argv[2] ?? 11);

function writeRandomFile(file) {
  const fd = fs.openSync(file, 'w');
  const chunk = Buffer.alloc(16 << 20);
  for (let written = 0; written < SIZE; written += chunk.length) fs.writeSync(fd, crypto.randomFillSync(chunk));
  fs.closeSync(fd);
}

function nowMs() {
  return Number(process.hrtime.bigint()) / 1e6;
}

async function timeMs(run) {
  const start = nowMs();
  await run();
  return nowMs() - start;
}

// A command timed by the shell, without the cost of starting the shell (milliseconds).
function shellMs(command, file) {
  const script = `TIMEFORMAT=%3R; time (${command}) 2>&1`;
  const out = execFileSync('bash', ['-c', `{ ${script}; } 2>&1`, 'bash', file], { encoding: 'utf8' });
  return Number(out.trim().split('\n').pop()) * 1000;
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[sorted.length >> 1];
}

async function main() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quillfen-bench-large-'));
  try {
    const file = path.join(dir, 'large');
    writeRandomFile(file);
    const list = path.join(dir, 'list');
    fs.writeFileSync(list, `${file}\0`);
    const floorRead = (blockBytes) => {
      const binary = path.join(dir, `floor_read_${blockBytes}`);
      execFileSync('cc', ['-O2', '-pthread', `-DREAD_BLOCK=${blockBytes}`, '-o', binary, path.join(__dirname, 'floor_read.c')]);
      return () => Number(execFileSync(binary, [list, '1', '1'], { encoding: 'utf8' }).split(' ')[0]);
    };
    const output = Buffer.alloc(16);
    const pathList = Buffer.from(`${file}\0`);
    const rows = [
      ['digestFileTo', () => timeMs(() => native.digestFileTo(file, output))],
      ['streamAddFile', () => timeMs(() => native.streamAddFile(native.streamAllocState(), file))],
      ['encodedPathsDigestFilesSequentialTo (one file)', () => timeMs(() => native.encodedPathsDigestFilesSequentialTo(pathList, output))],
      ['xxhsum -H2 (shell clock)', () => shellMs('xxhsum -H2 "$1" > /dev/null', file)],
      ['read loop, 128 KiB reads (C)', floorRead(128 * 1024)],
      ['read loop, 512 KiB reads (C)', floorRead(512 * 1024)],
      ['cat > /dev/null (shell clock)', () => shellMs('cat "$1" > /dev/null', file)],
    ];
    const times = rows.map(() => []);
    for (const [, run] of rows) await run(); // page cache and pool warm
    for (let round = 0; round < ROUNDS; round++) {
      for (const [i, [, run]] of rows.entries()) times[i].push(await run());
    }
    const medians = times.map(median);
    const reference = medians[0];
    console.log(`1 GiB file in the page cache, ${os.cpus().length} CPUs; median of ${ROUNDS} interleaved rounds\n`);
    console.log(`${'row'.padEnd(50)}${'ms'.padStart(9)}${'GB/s'.padStart(8)}${'x ours'.padStart(9)}`);
    for (const [i, [name]] of rows.entries()) {
      const gbPerSecond = SIZE / 1e9 / (medians[i] / 1000);
      console.log(`${name.padEnd(50)}${medians[i].toFixed(1).padStart(9)}${gbPerSecond.toFixed(2).padStart(8)}${(medians[i] / reference).toFixed(2).padStart(9)}`);
    }
    console.log('\n"x ours": time relative to digestFileTo (above 1: slower than ours).');
    const peers = Object.fromEntries(rows.slice(3).map(([name], i) => [name, medians[i + 3]]));
    for (const i of [0, 1, 2]) {
      report.record({ group: 'large file', operation: `${rows[i][0]} (1 GiB)`, unit: 'ms', quillfen: medians[i], peers });
    }
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

main();
