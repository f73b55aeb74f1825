#!/usr/bin/env node
'use strict';
// Bursts of small digestFileTo calls: 10,000 files of 100 B to 4 KiB (page cache warm), digested
// all at once, in batches of 1,000, 300, 100 and 10 (each batch awaited before the next), and one
// call at a time; then every file of bench/trees.js's workspace tree (about 14,000) and scale tree
// (about 190,000) at once. Several builds of the native module are measured, to see what the
// pool's queue costs when the calls are small. Each build runs in a process of its own, the
// builds in turns; each figure is the median over the rounds of the median time of a row in a
// round.
//
//   node bench/burst.js [rounds] [--cpus=LIST] [--no-trees] name=path/to/quillfen.node ...
//
// With no builds given, the build that this checkout's lib/native.js loads. --cpus runs each
// process under `taskset -c LIST` (the pool still sizes itself by the online CPUs); --no-trees
// leaves out the two tree rows, most of a round's time. Ratios are the first build's time over
// each build's: above 1, that build is faster.

const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { workspaceTree, scaleTree } = require('./trees');

const FILES = 10000;
const REPEATS = 9;
const median = (values) => [...values].sort((a, b) => a - b)[values.length >> 1];

function makeFiles(dir) {
  const files = [];
  let x = 2463534242;
  for (let i = 0; i < FILES; i++) {
    x ^= x << 13;
    x ^= x >>> 17;
    x ^= x << 5;
    x >>>= 0;
    const sub = path.join(dir, `d${i % 100}`);
    if (i < 100) fs.mkdirSync(sub);
    const file = path.join(sub, `f${i}`);
    fs.writeFileSync(file, Buffer.alloc(100 + (x % 4000), `${i} `));
    files.push(file);
  }
  return files;
}

// Digests `files` in batches of `size` calls awaited together, one batch after another.
async function inBatches(native, files, outputs, size) {
  for (let start = 0; start < files.length; start += size) {
    const calls = [];
    for (let i = start; i < Math.min(start + size, files.length); i++) calls.push(native.digestFileTo(files[i], outputs[i]));
    await Promise.all(calls);
  }
}

async function child(dir) {
  const native = require('../lib/native');
  const files = fs.readFileSync(path.join(dir, 'list'), 'utf8').split('\n');
  const outputs = files.map(() => Buffer.alloc(16));
  const rows = {};
  const time = async (row, run, repeats = REPEATS) => {
    await run();
    const times = [];
    for (let i = 0; i < repeats; i++) {
      const start = process.hrtime.bigint();
      await run();
      times.push(Number(process.hrtime.bigint() - start) / 1e6);
    }
    rows[row] = median(times);
  };
  await time('10,000 at once', () => inBatches(native, files, outputs, FILES));
  for (const size of [1000, 300, 100, 10]) await time(`${size} at a time`, () => inBatches(native, files, outputs, size));
  await time('1 at a time (1,000)', () => inBatches(native, files.slice(0, 1000), outputs, 1));
  for (const tree of process.env.QUILLFEN_BURST_TREES === '0' ? [] : ['workspace', 'scale']) {
    const paths = fs.readFileSync(path.join(dir, `${tree}-list`), 'utf8').split('\n');
    const treeOutputs = paths.map(() => Buffer.alloc(16));
    await time(`${tree} tree at once`, () => inBatches(native, paths, treeOutputs, paths.length), 5);
  }
  console.log(JSON.stringify(rows));
}

function parent() {
  const args = process.argv.slice(2);
  const rounds = /^\d+$/.test(args[0] ?? '') ? Number(args.shift()) : 7;
  const cpus = args[0]?.startsWith('--cpus=') ? args.shift().slice('--cpus='.length) : null;
  const trees = args[0] === '--no-trees' ? (args.shift(), false) : true;
  const builds = args.length > 0
    ? args.map((arg) => arg.split('=')).map(([name, file]) => [name, path.resolve(file)])
    : [['this', null]];
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quillfen-bench-burst-'));
  try {
    fs.writeFileSync(path.join(dir, 'list'), makeFiles(dir).join('\n'));
    for (const [tree, make] of trees ? [['workspace', workspaceTree], ['scale', scaleTree]] : []) {
      const { repo, names } = make();
      fs.writeFileSync(path.join(dir, `${tree}-list`), names.map((name) => path.join(repo, name)).join('\n'));
    }
    const env = { ...process.env, QUILLFEN_BURST_CHILD: dir, QUILLFEN_BURST_TREES: trees ? '1' : '0' };
    delete env.NODE_EXTRA_CA_CERTS;
    const [command, prefix] = cpus === null ? [process.execPath, []] : ['taskset', ['-c', cpus, process.execPath]];
    const times = {};
    for (let round = 0; round < rounds; round++) {
      // Builds take turns in a rotating order, so that none always runs first.
      for (const [name, file] of builds.map((_, i) => builds[(i + round) % builds.length])) {
        const output = execFileSync(command, [...prefix, __filename], { env: file === null ? env : { ...env, QUILLFEN_NATIVE: file }, encoding: 'utf8' });
        for (const [row, ms] of Object.entries(JSON.parse(output))) ((times[row] ??= {})[name] ??= []).push(ms);
      }
    }
    const names = builds.map(([name]) => name);
    console.log(`${FILES} files of 100 B to 4 KiB${trees ? ', and the trees' : ''}${cpus === null ? '' : `; CPUs ${cpus}`}; ms per row, median of ${rounds} rounds`);
    console.log(`${'row'.padEnd(22)} ${names.map((name) => `${name} ms`.padStart(10)).join(' ')} ${names.slice(1).map((name) => `${names[0]}/${name}`.padStart(12)).join(' ')}`);
    for (const [row, byBuild] of Object.entries(times)) {
      const medians = names.map((name) => median(byBuild[name]));
      console.log(`${row.padEnd(22)} ${medians.map((ms) => ms.toFixed(2).padStart(10)).join(' ')} ${medians.slice(1).map((ms) => (medians[0] / ms).toFixed(3).padStart(12)).join(' ')}`);
    }
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

if (process.env.QUILLFEN_BURST_CHILD) child(process.env.QUILLFEN_BURST_CHILD);
else parent();
