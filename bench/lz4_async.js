#!/usr/bin/env node
'use strict';
// The asynchronous LZ4 block calls (4 MiB and 64 MiB of JavaScript source, compress and
// decompress, each awaited before the next) of several builds of the native module, to see what
// a change to how their input is taken costs. Each build runs in a process of its own, the builds
// in turns, and each figure is the median over the rounds of the median call time in a round.
//
//   node bench/lz4_async.js [rounds] name=path/to/quillfen.node ...
//
// With no builds given, this checkout's build alone. Ratios are each build's time over the
// first build's.

const { execFileSync } = require('node:child_process');
const path = require('node:path');

const MiB = 1 << 20;
const median = (values) => [...values].sort((a, b) => a - b)[values.length >> 1];

async function timeCalls(native, npmJavaScript) {
  const time = async (run, count) => {
    await run();
    await run();
    const times = [];
    for (let i = 0; i < count; i++) {
      const start = process.hrtime.bigint();
      await run();
      times.push(Number(process.hrtime.bigint() - start) / 1e6);
    }
    return median(times);
  };
  const rows = {};
  for (const size of [4, 64]) {
    const input = npmJavaScript(size * MiB);
    const block = native.lz4CompressBlock(input);
    const count = size === 4 ? 60 : 12;
    rows[`${size} MiB compress`] = await time(() => native.lz4CompressBlockAsync(input), count);
    rows[`${size} MiB decompress`] = await time(() => native.lz4DecompressBlockAsync(block, input.length), count);
    // The same work in the sync calls, whose code no build here changes: how far two processes
    // differ with no change at all.
    rows[`${size} MiB compress, sync`] = await time(async () => native.lz4CompressBlock(input), count);
    rows[`${size} MiB decompress, sync`] = await time(async () => native.lz4DecompressBlock(block, input.length), count);
  }
  return rows;
}

async function child() {
  const native = require('../lib/native');
  const { npmJavaScript } = require('../test/helpers');
  console.log(JSON.stringify(await timeCalls(native, npmJavaScript)));
}

function parent() {
  const args = process.argv.slice(2);
  const rounds = /^\d+$/.test(args[0] ?? '') ? Number(args.shift()) : 5;
  const builds = args.length > 0
    ? args.map((arg) => arg.split('=')).map(([name, file]) => [name, path.resolve(file)])
    : [['this', path.join(__dirname, '..', 'build', 'quillfen_avx512.node')]];
  const env = { ...process.env, QUILLFEN_LZ4_ASYNC_CHILD: '1' };
  delete env.NODE_EXTRA_CA_CERTS;
  const times = {};
  for (let round = 0; round < rounds; round++) {
    // Builds take turns in a rotating order, so that none always runs first.
    for (const [name, file] of builds.map((_, i) => builds[(i + round) % builds.length])) {
      const rows = JSON.parse(execFileSync(process.execPath, [__filename], { env: { ...env, QUILLFEN_NATIVE: file }, encoding: 'utf8' }));
      for (const [row, ms] of Object.entries(rows)) ((times[row] ??= {})[name] ??= []).push(ms);
    }
  }
  const names = builds.map(([name]) => name);
  console.log(`${'row'.padEnd(24)} ${names.map((name) => `${name} ms`.padStart(10)).join(' ')} ${names.slice(1).map((name) => `${name}/${names[0]}`.padStart(12)).join(' ')}`);
  for (const [row, byBuild] of Object.entries(times)) {
    const medians = names.map((name) => median(byBuild[name]));
    console.log(`${row.padEnd(24)} ${medians.map((ms) => ms.toFixed(2).padStart(10)).join(' ')} ${medians.slice(1).map((ms) => (ms / medians[0]).toFixed(3).padStart(12)).join(' ')}`);
  }
}

if (process.env.QUILLFEN_LZ4_ASYNC_CHILD) child();
else parent();
