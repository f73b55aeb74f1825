#!/usr/bin/env node
'use strict';
// The prebuilt binaries (prebuilds/linux-x64/, made by `npm run prebuilds`) against the local
// build (build/): bench/digest.js and bench/files.js run with each, through QUILLFEN_NATIVE set
// to the widest variant that this CPU runs, in interleaved rounds (the order swapped every
// round). Prints the median of each quillfen row for both builds and their ratio.
//
//   npm run prebuilds && node bench/prebuilt.js [ROUNDS]

const { spawnSync } = require('node:child_process');
const path = require('node:path');
const fs = require('node:fs');
const binaries = require('../lib/binaries');
const native = require('../lib/native');
const report = require('./report');

const ROUNDS = Number(process.argv[2] ?? 5);

// The quillfen rows of each benchmark's table: [operation, figure].
const BENCHMARKS = [
  {
    name: 'digest',
    unit: 'ns/call',
    // A table's title is its one unindented line before the rows; quillfen's row is the first.
    rows(output) {
      const rows = [];
      let title = null;
      for (const line of output.split('\n')) {
        if (/^\S/.test(line)) title = line.trim();
        const match = /^\s+quillfen\s+([\d.]+)/.exec(line);
        if (match) rows.push([title, Number(match[1])]);
      }
      return rows;
    },
  },
  {
    name: 'files',
    unit: 'ms',
    rows(output) {
      const pattern = /^(encodedPathsDigestFiles\w+|10,000 digestFileTo awaited together)\s+([\d.]+)/gm;
      return [...output.matchAll(pattern)].map((match) => [`${match[1]} (10,000 files)`, Number(match[2])]);
    },
  },
];

function widestVariant() {
  const cpu = native.getCpuFeatures();
  return cpu.avx512 ? 'quillfen_avx512' : cpu.avx2 ? 'quillfen_avx2' : 'quillfen';
}

function runOnce(benchmark, file) {
  const env = { ...process.env, QUILLFEN_NATIVE: file };
  // The figures of these runs are this benchmark's; the runs' own rows are not recorded.
  delete env[report.REPORT_ENV];
  delete env.NODE_EXTRA_CA_CERTS;
  const result = spawnSync(process.execPath, [path.join(__dirname, `${benchmark.name}.js`)], {
    encoding: 'utf8',
    env,
    timeout: 600000,
  });
  if (result.status !== 0) throw new Error(`bench/${benchmark.name}.js failed: ${result.stderr}`);
  return benchmark.rows(result.stdout);
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = sorted.length >> 1;
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
}

function main() {
  const variant = widestVariant();
  const builds = { local: binaries.localBinary(variant), prebuilt: binaries.prebuiltBinary(variant) };
  for (const file of Object.values(builds)) {
    if (!fs.existsSync(file)) {
      console.error(`bench: ${file} is missing; run npm run build and npm run prebuilds`);
      process.exit(1);
    }
  }
  console.log(`prebuilt against local build: ${variant}, ${ROUNDS} interleaved rounds, medians`);
  console.log('ratio = prebuilt time / local time (1.00: as fast)\n');
  for (const benchmark of BENCHMARKS) {
    const figures = new Map();
    for (let round = 0; round < ROUNDS; round++) {
      const order = round % 2 === 0 ? ['local', 'prebuilt'] : ['prebuilt', 'local'];
      for (const build of order) {
        for (const [operation, value] of runOnce(benchmark, builds[build])) {
          if (!figures.has(operation)) figures.set(operation, { local: [], prebuilt: [] });
          figures.get(operation)[build].push(value);
        }
      }
    }
    console.log(`bench/${benchmark.name}.js (${benchmark.unit})`);
    console.log(`  ${'operation'.padEnd(52)}${'local'.padStart(12)}${'prebuilt'.padStart(12)}${'ratio'.padStart(8)}`);
    for (const [operation, { local, prebuilt }] of figures) {
      const [ours, theirs] = [median(prebuilt), median(local)];
      const columns = [theirs.toFixed(1).padStart(12), ours.toFixed(1).padStart(12), (ours / theirs).toFixed(2).padStart(8)];
      console.log(`  ${operation.padEnd(52)}${columns.join('')}`);
      report.record({
        group: 'prebuilt',
        operation: `${operation}, prebuilt binary`,
        unit: benchmark.unit,
        quillfen: ours,
        peers: { 'local build': theirs },
      });
    }
    console.log('');
  }
}

main();
