#!/usr/bin/env node
'use strict';
// The tests, as `npm test` runs them (npm passes the arguments after `--`):
//
//   npm test                            everything: the build with the native tests, the linters,
//                                       the JavaScript tests (node --test), a short run of each
//                                       fuzz target when clang is present, the concurrent code's
//                                       native tests under ThreadSanitizer when build-tsan/ exists,
//                                       the native tests (CTest)
//   npm test -- cache_lock              the JavaScript test files whose name contains cache_lock
//   npm test -- test/lz4.test.js        that file (several files and names may be given)
//   npm test -- --native Pool           the native tests whose CTest name matches Pool (a regex)
//   npm test -- --lint                  the linters alone: ESLint and the C++ format check
//   npm test -- --install-system-deps   as root, let the build install missing Debian packages
//
// A selective run builds what its tests need and runs only those; the fuzzing and the full
// suites belong to the full run. Fails if any step fails.

const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { parseArgs } = require('node:util');

const root = path.resolve(__dirname, '..');

function fail(message) {
  console.error(`quillfen: ${message}`);
  process.exit(1);
}

const USAGE = 'usage: npm test -- [--install-system-deps] [--lint] [--native REGEX]... [FILE | NAME]...';
let options;
try {
  options = parseArgs({
    options: {
      native: { type: 'string', multiple: true },
      lint: { type: 'boolean' },
      'install-system-deps': { type: 'boolean' },
    },
    allowPositionals: true,
  });
} catch (error) {
  fail(`${error.message}\n${USAGE}`);
}
const { values, positionals } = options;
const installSystemDeps = values['install-system-deps'] === true;

function run(command, commandArgs, env = {}) {
  const result = spawnSync(command, commandArgs, { stdio: 'inherit', cwd: root, env: { ...process.env, ...env } });
  if (result.error) {
    console.error(`quillfen: cannot run ${command}: ${result.error.message}`);
    return false;
  }
  return result.status === 0;
}

function hasCommand(name) {
  return spawnSync('sh', ['-c', 'command -v "$1"', 'sh', name], { stdio: 'ignore' }).status === 0;
}

// scripts/build.js with `buildArgs`; it installs missing Debian packages only when asked to.
function build(...buildArgs) {
  const asked = installSystemDeps ? ['--install-system-deps'] : [];
  return run(process.execPath, [path.join('scripts', 'build.js'), ...buildArgs, ...asked]);
}

// ESLint over the whole tree, as eslint.config.js says (`npx eslint .`).
function lint() {
  let manifest;
  try {
    manifest = require.resolve('eslint/package.json', { paths: [root] });
  } catch {
    console.error('quillfen: ESLint is not installed; `npm install` installs it');
    return false;
  }
  const bin = path.join(path.dirname(manifest), require(manifest).bin.eslint);
  return run(process.execPath, [bin, '.']);
}

// The C and C++ sources that .clang-format governs: every one below these directories, and the
// C files of the benchmarks and fixtures themselves (bench/node_modules holds other projects').
const FORMATTED_TREES = ['src', path.join('test', 'native'), path.join('test', 'fuzz')];
const FORMATTED_FILES_IN = ['bench', path.join('test', 'fixtures')];
const C_SOURCE = /\.(c|cc|cpp|h|hpp)$/;

function formattedFiles() {
  const inTrees = FORMATTED_TREES.flatMap((dir) => listTree(dir));
  const inDirs = FORMATTED_FILES_IN.flatMap((dir) =>
    fs.readdirSync(path.join(root, dir)).map((name) => path.join(dir, name)),
  );
  return [...inTrees, ...inDirs].filter((file) => C_SOURCE.test(file)).sort();
}

function listTree(dir) {
  return fs.readdirSync(path.join(root, dir), { withFileTypes: true }).flatMap((entry) => {
    const entryPath = path.join(dir, entry.name);
    return entry.isDirectory() ? listTree(entryPath) : [entryPath];
  });
}

// clang-format --dry-run -Werror: prints each place that differs from the format and fails.
function checkFormat() {
  return run('clang-format', ['--dry-run', '-Werror', ...formattedFiles()]);
}

// Tests that run against the sanitizer build use it only where it exists; keep it current.
function refreshSanitizerBuild() {
  if (!fs.existsSync(path.join(root, 'build-asan', 'CMakeCache.txt'))) return true;
  return build('--sanitize');
}

// The native tests of the concurrent code under ThreadSanitizer, where build-tsan/ exists (.ci/run
// makes it): rebuilt first, then run; any report fails its test.
function runThreadSanitizedTests() {
  if (!fs.existsSync(path.join(root, 'build-tsan', 'CMakeCache.txt'))) return true;
  return build('--tsan') && run('ctest', ['--test-dir', 'build-tsan', '--output-on-failure', '-j', '8']);
}

// The packed-install test makes a Debian root with debootstrap, which it installs only when the
// run was asked to install system packages.
function runJavaScriptTests(files) {
  return run(process.execPath, ['--test', ...files], installSystemDeps ? { QUILLFEN_INSTALL_SYSTEM_DEPS: '1' } : {});
}

function runNativeTests(pattern) {
  const selection = pattern === undefined ? [] : ['-R', pattern, '--no-tests=error'];
  return run('ctest', ['--test-dir', 'build', '--output-on-failure', '-j', '8', ...selection]);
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

function runFuzzer({ name, seeds, options: targetOptions = [] }) {
  const corpus = path.join(root, 'build-fuzz', 'corpus', name);
  fs.mkdirSync(corpus, { recursive: true });
  const dirs = [corpus, ...(fs.existsSync(path.join(root, seeds)) ? [seeds] : [])];
  const result = spawnSync(path.join(root, 'build-fuzz', 'test', 'fuzz', name), [
    `-max_total_time=${FUZZ_SECONDS}`, '-rss_limit_mb=2048', '-malloc_limit_mb=600',
    '-max_len=65536', ...targetOptions, `-artifact_prefix=${path.join(root, 'build-fuzz')}/`, ...dirs,
  ], { cwd: root, encoding: 'utf8', maxBuffer: 64 * 1024 * 1024 });
  if (result.error) {
    console.error(`quillfen: cannot run ${name}: ${result.error.message}`);
    return false;
  }
  const output = `${result.stdout}${result.stderr}`;
  if (result.status !== 0) {
    console.error(output.split('\n').slice(-60).join('\n'));
    return false;
  }
  const done = output.match(/Done \d+ runs in \d+ second\(s\)/);
  console.log(`quillfen: fuzzing ${name}: ${done ? done[0] : 'done'}`);
  return true;
}

function runFuzzers() {
  if (!hasCommand('clang++')) {
    console.log('quillfen: fuzzing skipped: clang++ is not installed');
    return true;
  }
  if (!build('--fuzz')) return false;
  // Every target runs, also after one has failed.
  return FUZZ_TARGETS.map(runFuzzer).every(Boolean);
}

function allJavaScriptTests() {
  return fs
    .readdirSync(path.join(root, 'test'))
    .filter((name) => name.endsWith('.test.js'))
    .sort()
    .map((name) => path.join('test', name));
}

// A test file by its path, or every test file whose name contains the given text.
function selectJavaScriptTests(selectors) {
  const all = allJavaScriptTests();
  return [...new Set(selectors.flatMap((selector) => {
    const file = path.resolve(selector);
    if (fs.statSync(file, { throwIfNoEntry: false })?.isFile()) return [file];
    const matching = all.filter((file) => path.basename(file).includes(selector));
    if (matching.length === 0) fail(`no test file in test/ is named like ${JSON.stringify(selector)}\n${USAGE}`);
    return matching;
  }))];
}

// Each step of a run: its name, and a function that returns whether it passed. A failed build
// ends the run, as there is nothing to test; every other step runs whatever failed before it.
// The native tests come last, so that their summary closes the run.
const LINT_STEPS = [
  { name: 'JavaScript lint', run: lint },
  { name: 'C++ format', run: checkFormat },
];
const FULL_RUN = [
  { name: 'build', run: () => build('--with-tests'), required: true },
  ...LINT_STEPS,
  { name: 'sanitizer build', run: refreshSanitizerBuild },
  { name: 'JavaScript tests', run: () => runJavaScriptTests(allJavaScriptTests()) },
  { name: 'fuzzing', run: runFuzzers },
  { name: 'ThreadSanitizer tests', run: runThreadSanitizedTests },
  { name: 'native tests', run: () => runNativeTests() },
];

// The linters need no build, the JavaScript tests only the module, the native tests the build
// of their suites.
function selectiveRun() {
  const jsTests = positionals.length > 0 ? selectJavaScriptTests(positionals) : [];
  const nativePattern = values.native?.join('|');
  const buildArgs = nativePattern === undefined ? [] : ['--with-tests'];
  const steps = values.lint ? [...LINT_STEPS] : [];
  if (jsTests.length === 0 && nativePattern === undefined) return steps;
  steps.push({ name: 'build', run: () => build(...buildArgs), required: true });
  if (jsTests.length > 0) steps.push({ name: 'JavaScript tests', run: () => runJavaScriptTests(jsTests) });
  if (nativePattern !== undefined) steps.push({ name: 'native tests', run: () => runNativeTests(nativePattern) });
  return steps;
}

const selective = positionals.length > 0 || values.native !== undefined || values.lint;
const steps = selective ? selectiveRun() : FULL_RUN;
const failures = [];
for (const step of steps) {
  if (step.run()) continue;
  failures.push(step.name);
  if (step.required) break;
}
if (failures.length > 0) fail(`failed: ${failures.join(', ')}`);
