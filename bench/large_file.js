'use strict';
// One large file: a 1 GiB file in the page cache, digested whole by every variant of the module
// that this processor runs, all loaded in this one process. Rounds interleave every row, each
// round in an order turned by one, and the figure is each row's median, so that load on a shared
// machine hits all rows alike.
//
//   node bench/large_file.js [ROUNDS]
//   QUILLFEN_NATIVE=build/quillfen_avx2.node node bench/large_file.js   # one variant only
//
// Peers: `xxhsum -H2` on the file; the C read loop of bench/floor_read.c, which does nothing with
// the bytes, with 128 KiB reads (the size of digestFileTo's reads) and 512 KiB reads; the same
// loop hashing each block as soon as it has read it, in one thread (floor_read.c -DHASH_BLOCKS),
// built with the flags of each variant, so that the variant's digest is compared with reading and
// hashing in one thread by the same xxHash code; and `cat > /dev/null` (timed by the program's
// own clock and by the shell's).

const { execFileSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const binaries = require('../lib/binaries');
const { median, roundOrder, timed } = require('./helpers');
const report = require('./report');

const SIZE = 1 << 30;
const ROUNDS = Number(process.argv[2] ?? 11);

// The code generation of each variant, as CMakeLists.txt builds it (a Release build), and the CPU
// feature it needs.
const VARIANT_BUILDS = {
  quillfen: { label: 'portable', flags: ['-O3', '-march=x86-64-v2'], needs: null },
  quillfen_avx2: { label: 'avx2', flags: ['-O3', '-march=x86-64-v3'], needs: 'avx2' },
  quillfen_avx512: { label: 'avx512', flags: ['-O3', '-march=x86-64-v3', '-mavx512f'], needs: 'avx512' },
};

// [name, module] of each variant to measure: the one QUILLFEN_NATIVE names, or every variant in
// build/ that this processor runs.
function loadVariants() {
  if (process.env.QUILLFEN_NATIVE) {
    const file = path.resolve(process.env.QUILLFEN_NATIVE);
    const name = path.basename(file, '.node');
    if (!VARIANT_BUILDS[name]) throw new Error(`bench: ${file} is none of ${Object.keys(VARIANT_BUILDS).join(', ')}`);
    return [[name, require(file)]];
  }
  const portable = require(binaries.localBinary('quillfen'));
  const cpu = portable.getCpuFeatures();
  return Object.entries(VARIANT_BUILDS)
    .filter(([name, { needs }]) => (needs === null || cpu[needs]) && fs.existsSync(binaries.localBinary(name)))
    .map(([name]) => [name, name === 'quillfen' ? portable : require(binaries.localBinary(name))]);
}

function writeRandomFile(file) {
  const fd = fs.openSync(file, 'w');
  const chunk = Buffer.alloc(16 << 20);
  for (let written = 0; written < SIZE; written += chunk.length) fs.writeSync(fd, crypto.randomFillSync(chunk));
  fs.closeSync(fd);
}

// A command timed by the shell, without the cost of starting the shell (milliseconds).
function shellMs(command, file) {
  const script = `TIMEFORMAT=%3R; time (${command}) 2>&1`;
  const out = execFileSync('bash', ['-c', `{ ${script}; } 2>&1`, 'bash', file], { encoding: 'utf8' });
  return Number(out.trim().split('\n').pop()) * 1000;
}

async function main() {
  const variants = loadVariants();
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quillfen-bench-large-'));
  try {
    const file = path.join(dir, 'large');
    writeRandomFile(file);
    const list = path.join(dir, 'list');
    fs.writeFileSync(list, `${file}\0`);
    // A C floor over the file, built with `flags`: its own clock's milliseconds.
    const floor = (name, flags) => {
      const binary = path.join(dir, name);
      execFileSync('cc', [...flags, '-pthread', '-o', binary, path.join(__dirname, 'floor_read.c')]);
      return () => Number(execFileSync(binary, [list, '1', '1'], { encoding: 'utf8' }).split(' ')[0]);
    };
    const output = Buffer.alloc(16);
    const pathList = Buffer.from(`${file}\0`);
    const ours = [];
    const oneThread = {};
    for (const [name, native] of variants) {
      const { label, flags } = VARIANT_BUILDS[name];
      ours.push(
        { label, operation: 'digestFileTo', run: () => timed(() => native.digestFileTo(file, output)) },
        { label, operation: 'streamAddFile', run: () => timed(() => native.streamAddFile(native.streamAllocState(), file)) },
        {
          label,
          operation: 'encodedPathsDigestFilesSequentialTo (one file)',
          run: () => timed(() => native.encodedPathsDigestFilesSequentialTo(pathList, output)),
        },
      );
      oneThread[label] = { name: `read and hash, one thread (C, ${label} flags)`, run: floor(`floor_hash_${label}`, [...flags, '-DHASH_BLOCKS']) };
    }
    const readLoop = { name: 'read loop, 128 KiB reads (C)', run: floor('floor_read_128', ['-O2', `-DREAD_BLOCK=${128 * 1024}`]) };
    const xxhsum = { name: 'xxhsum -H2 (shell clock)', run: () => shellMs('xxhsum -H2 "$1" > /dev/null', file) };
    const peers = [
      readLoop,
      { name: 'read loop, 512 KiB reads (C)', run: floor('floor_read_512', ['-O2', `-DREAD_BLOCK=${512 * 1024}`]) },
      ...Object.values(oneThread),
      xxhsum,
      { name: 'cat > /dev/null (shell clock)', run: () => shellMs('cat "$1" > /dev/null', file) },
    ];
    for (const row of ours) row.name = `${row.operation} (${row.label})`;
    const rows = [...ours, ...peers];
    for (const row of rows) await row.run(); // page cache, pools and binaries warm
    const times = rows.map(() => []);
    for (let round = 0; round < ROUNDS; round++) {
      for (const i of roundOrder(rows.length, round)) times[i].push(await rows[i].run());
    }
    for (const [i, row] of rows.entries()) {
      row.ms = median(times[i]);
      row.times = times[i];
    }
    // The median over the rounds of `row`'s time against `peer`'s in the same round.
    const roundRatio = (row, peer) => median(row.times.map((ms, round) => ms / peer.times[round]));

    console.log(`1 GiB file in the page cache, ${os.cpus().length} CPUs; median of ${ROUNDS} interleaved rounds\n`);
    console.log(`${'row'.padEnd(60)}${'ms'.padStart(9)}${'GB/s'.padStart(8)}${'x read'.padStart(9)}`);
    for (const row of rows) {
      const gbPerSecond = SIZE / 1e9 / (row.ms / 1000);
      console.log(`${row.name.padEnd(60)}${row.ms.toFixed(1).padStart(9)}${gbPerSecond.toFixed(2).padStart(8)}${(row.ms / readLoop.ms).toFixed(2).padStart(9)}`);
    }
    console.log('\n"x read": time relative to the read loop with 128 KiB reads (above 1: slower than it).\n');
    for (const row of ours.filter(({ operation }) => operation === 'digestFileTo')) {
      const single = oneThread[row.label];
      console.log(
        `digestFileTo (${row.label}): ${roundRatio(row, readLoop).toFixed(2)}x the read loop, ` +
          `${(1 / roundRatio(row, xxhsum)).toFixed(2)}x faster than xxhsum -H2, ` +
          `${(1 / roundRatio(row, single)).toFixed(2)}x faster than reading and hashing in one thread ` +
          "(medians of the rounds' ratios)",
      );
    }
    const common = Object.fromEntries(peers.filter((peer) => !Object.values(oneThread).includes(peer)).map(({ name, ms }) => [name, ms]));
    for (const row of ours) {
      const single = oneThread[row.label];
      report.record({
        group: 'large file',
        operation: `${row.operation} (1 GiB, ${row.label})`,
        unit: 'ms',
        quillfen: row.ms,
        peers: { ...common, [single.name]: single.ms },
      });
    }
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

main();
