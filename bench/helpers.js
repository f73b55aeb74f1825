'use strict';
// What the benchmarks on the real trees share: failing with the script's name, loading Nx from
// bench/'s own dependencies, whole processes run to their end, and the interleaved rounds of
// timed rows with their medians.

const { spawnSync } = require('node:child_process');
const path = require('node:path');
const { GIT_ENV } = require('./trees');

function fail(message) {
  console.error(`bench/${path.basename(require.main?.filename ?? 'bench')}: ${message}`);
  process.exit(1);
}

/** Nx's native module, the WorkspaceContext peer, as bench/package.json installs it. */
function loadNx() {
  try {
    return require(require.resolve('nx/src/native', { paths: [__dirname] }));
  } catch {
    return fail('nx is missing; run: npm_config_nodedir=/usr npm install --prefix bench');
  }
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[sorted.length >> 1];
}

/** Milliseconds that `body` (sync or async) takes. */
async function timed(body) {
  const start = performance.now();
  await body();
  return performance.now() - start;
}

/**
 * Runs a whole process to its end under git's neutral configuration (plus `extraEnv`) and fails
 * the benchmark when it fails. NODE_EXTRA_CA_CERTS is left out: on some machines it adds a
 * certificate load to every Node start.
 */
function runProcess(command, args, cwd, extraEnv) {
  const env = { ...GIT_ENV, ...extraEnv };
  delete env.NODE_EXTRA_CA_CERTS;
  const result = spawnSync(command, args, { cwd, env, stdio: ['ignore', 'ignore', 'pipe'], maxBuffer: 1 << 30 });
  if (result.status !== 0) fail(`${command} ${args.join(' ')} failed: ${result.stderr}`);
}

function greatestCommonDivisor(a, b) {
  return b === 0 ? a : greatestCommonDivisor(b, a % b);
}

/**
 * The order in which round `round` runs `count` rows: the rounds step through the rows by
 * different strides (each prime to the number of rows), so that no row always follows the same
 * one, and what a row leaves behind (a process's page-cache and CPU-cache churn, garbage to
 * collect) falls on every row alike.
 */
function roundOrder(count, round) {
  const strides = [];
  for (let stride = 1; stride < Math.max(count, 2); stride++) {
    if (greatestCommonDivisor(stride, count) === 1) strides.push(stride);
  }
  const stride = strides[round % strides.length];
  return Array.from({ length: count }, (_, step) => (round + step * stride) % count);
}

/**
 * The median of each row over `rounds` rounds, every round running every row once, in the order
 * of roundOrder(). `rows`: [name, run] pairs, run() resolving to the milliseconds of one run.
 */
async function measureRounds(rows, rounds) {
  const times = rows.map(() => []);
  for (let round = 0; round < rounds; round++) {
    for (const index of roundOrder(rows.length, round)) times[index].push(await rows[index][1]());
  }
  return Object.fromEntries(rows.map(([name], index) => [name, median(times[index])]));
}

module.exports = { fail, loadNx, median, timed, runProcess, roundOrder, measureRounds };
