#!/usr/bin/env node
'use strict';
// Runs every JavaScript test (node --test), every native test (CTest) and, when clang is present,
// a short run of each fuzz target; fails if any of them fails.

const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const root = path.resolve(__dirname, '..');

function run(command, commandArgs) {
  const result = spawnSync(command, commandArgs, { stdio: 'inherit', cwd: root });
  if (result.error) {
    console.error(`quillfen: cannot run ${command}: ${result.error.message}`);
    return 1;
  }
  return result.status ?? 1;
}

// A short libFuzzer run of each target, from its seed corpus (written by the native tests) and
// the corpus of earlier runs. The malloc limit sits above the largest allocation that the cache
// format's limits allow (about 514 MiB), so any larger one fails the run.
const FUZZ_SECONDS = 20;
// A target's `options` add to the common ones.
const FUZZ_TARGETS = [
  { name: 'cache_format_fuzz', seeds: path.join('build', 'fuzz-seeds') },
  // Matching is bounded by path x pattern steps (a fraction of a second for the largest inputs
  // under the sanitizers); five seconds for one input means it is not.
  { name: 'ignore_fuzz', seeds: path.join('build', 'fuzz-seeds-ignore'), options: ['-timeout=5'] },
  { name: 'lz4_frame_fuzz', seeds: path.join('test', 'fuzz', 'lz4_frame_seeds') },
  { name: 'path_list_fuzz', seeds: path.join('build', 'fuzz-seeds') },
];

function runFuzzer({ name, seeds, options = [] }) {
  const corpus = path.join(root, 'build-fuzz', 'corpus', name);
  fs.mkdirSync(corpus, { recursive: true });
  const dirs = [corpus, ...(fs.existsSync(path.join(root, seeds)) ? [seeds] : [])];
  const result = spawnSync(path.join(root, 'build-fuzz', 'test', 'fuzz', name), [
    `-max_total_time=${FUZZ_SECONDS}`, '-rss_limit_mb=2048', '-malloc_limit_mb=600',
    '-max_len=65536', ...options, `-artifact_prefix=${path.join(root, 'build-fuzz')}/`, ...dirs,
  ], { cwd: root, encoding: 'utf8', maxBuffer: 64 * 1024 * 1024 });
  if (result.error) {
    console.error(`quillfen: cannot run ${name}: ${result.error.message}`);
    return 1;
  }
  const output = `${result.stdout}${result.stderr}`;
  if (result.status !== 0) {
    console.error(output.split('\n').slice(-60).join('\n'));
    return 1;
  }
  const done = output.match(/Done \d+ runs in \d+ second\(s\)/);
  console.log(`quillfen: fuzzing ${name}: ${done ? done[0] : 'done'}`);
  return 0;
}

function runFuzzers() {
  if (spawnSync('sh', ['-c', 'command -v clang++'], { stdio: 'ignore' }).status !== 0) {
    console.log('quillfen: fuzzing skipped: clang++ is not installed');
    return 0;
  }
  if (run(process.execPath, [path.join('scripts', 'build.js'), '--fuzz']) !== 0) return 1;
  return FUZZ_TARGETS.reduce((failed, target) => failed + runFuzzer(target), 0);
}

// The native tests of the concurrent code under ThreadSanitizer, where build-tsan/ exists (.ci/run
// makes it): rebuilt first, then run; any report fails its test.
function runThreadSanitizedTests() {
  if (!fs.existsSync(path.join(root, 'build-tsan', 'CMakeCache.txt'))) return 0;
  if (run(process.execPath, [path.join('scripts', 'build.js'), '--tsan']) !== 0) return 1;
  return run('ctest', ['--test-dir', 'build-tsan', '--output-on-failure', '-j', '8']);
}

const testDir = path.join(root, 'test');
const jsTests = fs
  .readdirSync(testDir)
  .filter((name) => name.endsWith('.test.js'))
  .sort()
  .map((name) => path.join('test', name));

const failures = [];
// Tests that run against the sanitizer build use it only where it exists; keep it current.
if (fs.existsSync(path.join(root, 'build-asan', 'CMakeCache.txt'))) {
  if (run(process.execPath, [path.join('scripts', 'build.js'), '--sanitize']) !== 0) {
    failures.push('sanitizer build');
  }
}
if (run(process.execPath, ['--test', ...jsTests]) !== 0) failures.push('JavaScript tests');
if (runFuzzers() !== 0) failures.push('fuzzing');
if (run('ctest', ['--test-dir', 'build', '--output-on-failure', '-j', '8']) !== 0) {
  failures.push('native tests');
}
if (runThreadSanitizedTests() !== 0) failures.push('ThreadSanitizer tests');
if (failures.length > 0) {
  console.error(`quillfen: failed: ${failures.join(', ')}`);
  process.exit(1);
}
