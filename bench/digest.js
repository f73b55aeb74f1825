#!/usr/bin/env node
'use strict';
// In-memory digests: quillfen against the npm XXH3-128 peers and Node's md5/sha1, with the
// library's own speed from `xxhsum -b` as the ceiling. Peers come from bench/package.json:
//   npm_config_nodedir=/usr npm install --prefix bench && node bench/digest.js

const { spawnSync } = require('node:child_process');
const crypto = require('node:crypto');
const path = require('node:path');

const native = require('../lib/native');
const report = require('./report');

function loadPeer(name) {
  try {
    return require(require.resolve(name, { paths: [__dirname] }));
  } catch {
    console.error(`(peer ${name} not installed; run: npm_config_nodedir=/usr npm install --prefix bench)`);
    return null;
  }
}

const nodeRs = loadPeer('@node-rs/xxhash');
const xxhashAddon = loadPeer('xxhash-addon');
const hashWasm = loadPeer('hash-wasm');

// crypto.hash (one-shot, Node 20.12+) where it exists, else createHash.
const nodeHash = crypto.hash
  ? (algorithm) => (data) => crypto.hash(algorithm, data, 'buffer')
  : (algorithm) => (data) => crypto.createHash(algorithm).update(data).digest();

const TIME_BUDGET_NS = 400_000_000n;
const MIN_CALLS = 3;

// Mean ns per call: grows the batch until one batch takes a tenth of the budget, then runs
// batches until the budget is spent.
function measure(fn) {
  for (let i = 0; i < 5; i++) fn();
  let batch = 1;
  for (;;) {
    const start = process.hrtime.bigint();
    for (let i = 0; i < batch; i++) fn();
    if (process.hrtime.bigint() - start >= TIME_BUDGET_NS / 10n || batch >= 1 << 24) break;
    batch *= 2;
  }
  let calls = 0;
  const start = process.hrtime.bigint();
  let elapsed = 0n;
  while (elapsed < TIME_BUDGET_NS || calls < MIN_CALLS) {
    for (let i = 0; i < batch; i++) fn();
    calls += batch;
    elapsed = process.hrtime.bigint() - start;
  }
  return Number(elapsed) / calls;
}

// XXH128 speed of `xxhsum -b` on a sample of `bytes` bytes, in ns per call; null when unavailable.
// Beyond the last-level cache its figure stays near the in-cache speed, well above what the same
// code reaches on a freshly written buffer of that size, so there it is an upper bound only.
function xxhsumCeiling(bytes) {
  const size = bytes >= 1 << 20 ? `${bytes >> 20}M` : `${bytes >> 10}K`;
  // xxhsum prints its benchmark on stderr, one progress step after another; the last is the best.
  const result = spawnSync('xxhsum', ['-q', '-b11', '-i3', `-B${size}`], { encoding: 'utf8' });
  if (result.error || result.status !== 0) return null;
  const steps = [...result.stderr.matchAll(/XXH128\s*:\s*\d+\s*->\s*(\d+) it\/s/g)];
  return steps.length > 0 ? 1e9 / Number(steps[steps.length - 1][1]) : null;
}

// A flat string, as a caller usually has (repeat and slice would give a rope or a slice).
function textOf(length) {
  const text = 'quillfen-digest-benchmark-text-0123456789'.repeat(Math.ceil(length / 40)).slice(0, length);
  return Buffer.from(text).toString();
}

function bytesOf(length) {
  const out = Buffer.allocUnsafe(length);
  for (let i = 0; i < length; i++) out[i] = (i * 2654435761) >>> 24;
  return out;
}

function peersFor(input, wasmHasher) {
  const peers = [];
  const asBuffer = typeof input === 'string' ? Buffer.from(input) : input;
  if (nodeRs) peers.push(['@node-rs/xxhash xxh3.xxh128', () => nodeRs.xxh3.xxh128(input)]);
  if (xxhashAddon) {
    // It takes only Buffers: a string is converted on each call, as a caller would have to.
    const hash = xxhashAddon.XXHash128.hash;
    peers.push(['xxhash-addon XXHash128.hash', typeof input === 'string'
      ? () => hash(Buffer.from(input))
      : () => hash(asBuffer)]);
  }
  if (wasmHasher) {
    peers.push(['hash-wasm xxhash128', () => wasmHasher.init().update(input).digest('binary')]);
  }
  for (const algorithm of ['md5', 'sha1']) {
    const hash = nodeHash(algorithm);
    peers.push([`node:crypto ${algorithm} (${crypto.hash ? 'hash' : 'createHash'})`, () => hash(input)]);
  }
  return peers;
}

function formatRow(name, ns, bytes, oursNs) {
  const gbps = bytes / ns;
  const ratio = oursNs === null ? '' : `${(ns / oursNs).toFixed(2)}x`;
  return `  ${name.padEnd(38)} ${ns.toFixed(ns < 1000 ? 1 : 0).padStart(14)} ${gbps.toFixed(2).padStart(8)} ${ratio.padStart(9)}`;
}

async function main() {
  const wasmHasher = hashWasm ? await hashWasm.createXXHash128() : null;
  const cpu = native.getCpuFeatures();
  console.log(`quillfen digest benchmark; node ${process.version}; cpu avx2=${cpu.avx2} avx512=${cpu.avx512}`);
  console.log(`loaded variant: ${loadedVariant()}`);
  console.log('ratio = time of the row / time of quillfen (above 1: quillfen is faster)\n');

  const output = Buffer.alloc(16);
  const cases = [
    ['digestStringTo, 32-byte string', textOf(32), (text) => () => native.digestStringTo(text, output)],
    ['digestBufferTo, 1 KiB', bytesOf(1024), (data) => () => native.digestBufferTo(data, output)],
    ['digestBufferTo, 1 MiB', bytesOf(1 << 20), (data) => () => native.digestBufferTo(data, output)],
    ['digestBufferTo, 64 MiB', bytesOf(64 << 20), (data) => () => native.digestBufferTo(data, output)],
  ];
  for (const [title, input, makeOurs] of cases) {
    const bytes = typeof input === 'string' ? Buffer.byteLength(input) : input.length;
    console.log(`${title}`);
    console.log(`  ${'implementation'.padEnd(38)} ${'ns/call'.padStart(14)} ${'GB/s'.padStart(8)} ${'ratio'.padStart(9)}`);
    const oursNs = measure(makeOurs(input));
    const peers = {};
    console.log(formatRow('quillfen', oursNs, bytes, null));
    for (const [name, fn] of peersFor(input, wasmHasher)) {
      peers[name] = measure(fn);
      console.log(formatRow(name, peers[name], bytes, oursNs));
    }
    if (bytes >= 1024) {
      const ceiling = xxhsumCeiling(bytes);
      if (ceiling !== null) {
        peers['xxhsum -b (ceiling)'] = ceiling;
        const row = formatRow('xxhsum -b (XXH128, ceiling)', ceiling, bytes, oursNs);
        console.log(`${row}  quillfen at ${((100 * ceiling) / oursNs).toFixed(0)}% of it`);
      }
    }
    report.record({ group: 'digest', operation: title, unit: 'ns/call', quillfen: oursNs, peers });
    console.log('');
  }
}

// The file the loader chose (the widest variant of the build it took, or QUILLFEN_NATIVE's).
function loadedVariant() {
  const loaded = Object.keys(require.cache).filter((file) => file.endsWith('.node'));
  return path.relative(path.join(__dirname, '..'), loaded[loaded.length - 1]);
}

main();
