#!/usr/bin/env node
'use strict';
// In-memory digests: the public calls (hashString, hashBuffer: hex output) against the npm
// XXH3-128 peers and Node's md5/sha1 with hex output, the raw call under each as a row of its own,
// the raw 32-byte calls against the peers' own output forms, and the library's speed from
// `xxhsum -b` on the same bytes. Peers come from bench/package.json:
//   npm_config_nodedir=/usr npm install --prefix bench && node bench/digest.js

const { spawnSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const native = require('../lib/native');
const { hashString, hashBuffer } = require('../lib/hash');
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

// crypto.hash (one-shot, Node 20.12+) where it exists, else createHash; `encoding` 'buffer' or 'hex'.
const nodeHash = crypto.hash
  ? (algorithm, encoding) => (data) => crypto.hash(algorithm, data, encoding)
  : (algorithm, encoding) => (data) => crypto.createHash(algorithm).update(data).digest(encoding === 'buffer' ? undefined : encoding);

const ROUNDS = 7;
const ROUND_BUDGET_NS = 60_000_000n;
const MIN_CALLS = 3;

// Calls per batch for about a tenth of a round's budget.
function batchSize(fn) {
  for (let i = 0; i < 5; i++) fn();
  let batch = 1;
  for (;;) {
    const start = process.hrtime.bigint();
    for (let i = 0; i < batch; i++) fn();
    if (process.hrtime.bigint() - start >= ROUND_BUDGET_NS / 10n || batch >= 1 << 24) return batch;
    batch *= 2;
  }
}

// Mean ns per call of one round: batches until the round's budget is spent.
function measureRound(fn, batch) {
  let calls = 0;
  const start = process.hrtime.bigint();
  let elapsed = 0n;
  while (elapsed < ROUND_BUDGET_NS || calls < MIN_CALLS) {
    for (let i = 0; i < batch; i++) fn();
    calls += batch;
    elapsed = process.hrtime.bigint() - start;
  }
  return Number(elapsed) / calls;
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[sorted.length >> 1];
}

// Median ns per call of each function, the rounds interleaved so that a noisy moment of the
// shared machine falls on every row alike.
function measureAll(fns) {
  const batches = fns.map(batchSize);
  const rounds = fns.map(() => []);
  for (let round = 0; round < ROUNDS; round++) {
    fns.forEach((fn, i) => rounds[i].push(measureRound(fn, batches[i])));
  }
  return rounds.map(median);
}

// XXH128 speed of `xxhsum -b` on a file holding the same bytes (xxhsum loads it into memory
// first), in ns per call; null when unavailable. Its generated sample (-B) is no peer: xxhsum
// 0.8.1 never writes it, so it hashes the zero page, which stays in cache at any size.
function xxhsumOnFile(bytes) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quillfen-bench-digest-'));
  try {
    const file = path.join(dir, 'sample');
    fs.writeFileSync(file, bytes);
    // xxhsum prints its benchmark on stderr, one progress step after another; the last is the best.
    const result = spawnSync('xxhsum', ['-q', '-b11', '-i5', file], { encoding: 'utf8' });
    if (result.error || result.status !== 0) return null;
    const steps = [...result.stderr.matchAll(/XXH128\s*:\s*\d+\s*->\s*(\d+) it\/s/g)];
    return steps.length > 0 ? 1e9 / Number(steps[steps.length - 1][1]) : null;
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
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

// The peers of one case, each giving the output the case asks for: 'hex' (a string, as
// hashString and hashBuffer return it) or 'raw' (the peer's own cheapest form: a bigint, a
// Buffer, or bytes).
function peersFor(input, output, wasmHasher) {
  const hex = output === 'hex';
  const peers = [];
  const asBuffer = typeof input === 'string' ? Buffer.from(input) : input;
  if (nodeRs) {
    const xxh128 = nodeRs.xxh3.xxh128;
    peers.push(hex
      ? ['@node-rs/xxhash xxh3.xxh128, hex', () => xxh128(input).toString(16).padStart(32, '0')]
      : ['@node-rs/xxhash xxh3.xxh128', () => xxh128(input)]);
  }
  if (xxhashAddon) {
    // It takes only Buffers: a string is converted on each call, as a caller would have to.
    const hash = xxhashAddon.XXHash128.hash;
    const toBuffer = typeof input === 'string' ? () => Buffer.from(input) : () => asBuffer;
    peers.push(hex
      ? ['xxhash-addon XXHash128.hash, hex', () => hash(toBuffer()).toString('hex')]
      : ['xxhash-addon XXHash128.hash', () => hash(toBuffer())]);
  }
  if (wasmHasher) {
    peers.push(hex
      ? ['hash-wasm xxhash128, hex', () => wasmHasher.init().update(input).digest('hex')]
      : ['hash-wasm xxhash128', () => wasmHasher.init().update(input).digest('binary')]);
  }
  for (const algorithm of ['md5', 'sha1']) {
    const hash = nodeHash(algorithm, hex ? 'hex' : 'buffer');
    peers.push([`node:crypto ${algorithm} (${crypto.hash ? 'hash' : 'createHash'})${hex ? ', hex' : ''}`, () => hash(input)]);
  }
  return peers;
}

function formatRow(name, ns, bytes, oursNs) {
  const gbps = bytes / ns;
  const ratio = oursNs === null ? '' : `${(ns / oursNs).toFixed(2)}x`;
  return `  ${name.padEnd(44)} ${ns.toFixed(ns < 1000 ? 1 : 0).padStart(14)} ${gbps.toFixed(2).padStart(8)} ${ratio.padStart(9)}`;
}

async function main() {
  const wasmHasher = hashWasm ? await hashWasm.createXXHash128() : null;
  const cpu = native.getCpuFeatures();
  console.log(`quillfen digest benchmark; node ${process.version}; cpu avx2=${cpu.avx2} avx512=${cpu.avx512}`);
  console.log(`loaded variant: ${loadedVariant()}`);
  console.log(`medians of ${ROUNDS} interleaved rounds`);
  console.log('ratio = time of the row / time of quillfen (above 1: quillfen is faster)\n');

  const output = Buffer.alloc(16);
  const rawString = (text) => ['quillfen raw digestStringTo (into a Buffer)', () => native.digestStringTo(text, output)];
  const rawBuffer = (data) => ['quillfen raw digestBufferTo (into a Buffer)', () => native.digestBufferTo(data, output)];
  // [title, input, quillfen's call, output kind of the peers, the raw call under the public one]
  const cases = [
    ['hashString, 32-byte string (hex)', textOf(32), (text) => () => hashString(text), 'hex', rawString],
    ['hashBuffer, 32 bytes (hex)', bytesOf(32), (data) => () => hashBuffer(data), 'hex', rawBuffer],
    ['hashBuffer, 1 KiB (hex)', bytesOf(1024), (data) => () => hashBuffer(data), 'hex', rawBuffer],
    ['hashBuffer, 1 MiB (hex)', bytesOf(1 << 20), (data) => () => hashBuffer(data), 'hex', rawBuffer],
    ['hashBuffer, 64 MiB (hex)', bytesOf(64 << 20), (data) => () => hashBuffer(data), 'hex', rawBuffer],
    ['raw digestStringTo, 32-byte string', textOf(32), (text) => () => native.digestStringTo(text, output), 'raw', null],
    ['raw digestBufferTo, 32 bytes', bytesOf(32), (data) => () => native.digestBufferTo(data, output), 'raw', null],
  ];
  for (const [title, input, makeOurs, outputKind, raw] of cases) {
    const bytes = typeof input === 'string' ? Buffer.byteLength(input) : input.length;
    console.log(`${title}`);
    console.log(`  ${'implementation'.padEnd(44)} ${'ns/call'.padStart(14)} ${'GB/s'.padStart(8)} ${'ratio'.padStart(9)}`);
    const rows = [['quillfen', makeOurs(input)], ...(raw ? [raw(input)] : []), ...peersFor(input, outputKind, wasmHasher)];
    const times = measureAll(rows.map(([, fn]) => fn));
    const [oursNs] = times;
    const peers = {};
    rows.forEach(([name], i) => {
      console.log(formatRow(name, times[i], bytes, i === 0 ? null : oursNs));
      if (i > 0) peers[name] = times[i];
    });
    if (bytes >= 1024) {
      const library = xxhsumOnFile(typeof input === 'string' ? Buffer.from(input) : input);
      if (library !== null) {
        peers['xxhsum -b (XXH128, same bytes)'] = library;
        console.log(formatRow('xxhsum -b (XXH128, same bytes)', library, bytes, oursNs));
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
