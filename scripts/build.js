#!/usr/bin/env node
'use strict';
// Installs what the build needs and builds the module incrementally with CMake.
//
//   node scripts/build.js               release build of the three variants into build/
//   node scripts/build.js --with-tests  the same, plus the native tests
//   node scripts/build.js --sanitize    Debug build with ASan/UBSan into build-asan/ (with tests)
//   node scripts/build.js --fuzz        the libFuzzer targets, built with clang into build-fuzz/
//   node scripts/build.js --install     as run by `npm install` (npm has installed the packages)

const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const root = path.resolve(__dirname, '..');
const args = new Set(process.argv.slice(2));

// Debian packages and a file that shows each is installed. GoogleTest (native tests) and strace
// (system-call counts) only for the tests.
const SYSTEM_PACKAGES = [
  ['libxxhash-dev', '/usr/include/xxhash.h'],
  ['liblz4-dev', '/usr/lib/x86_64-linux-gnu/liblz4.a'],
  ['xxhash', '/usr/bin/xxhsum'],
  ['lz4', '/usr/bin/lz4'],
];
const TEST_PACKAGES = [['libgtest-dev', '/usr/include/gtest/gtest.h'], ['strace', '/usr/bin/strace']];

function fail(message) {
  console.error(`quillfen: ${message}`);
  process.exit(1);
}

// Tool output goes to stderr, so that `npm start -- hash ...` keeps stdout for its own lines.
function run(command, commandArgs, options = {}) {
  const result = spawnSync(command, commandArgs, { stdio: [0, 2, 2], cwd: root, ...options });
  if (result.error) fail(`cannot run ${command}: ${result.error.message}`);
  if (result.status !== 0) fail(`${command} ${commandArgs.join(' ')} failed (exit ${result.status})`);
}

function ensureSystemPackages(withTests) {
  const wanted = withTests ? [...SYSTEM_PACKAGES, ...TEST_PACKAGES] : SYSTEM_PACKAGES;
  const missing = wanted.filter(([, file]) => !fs.existsSync(file)).map(([name]) => name);
  if (missing.length === 0) return;
  const command = `apt-get update && apt-get install -y ${missing.join(' ')}`;
  if (process.getuid?.() !== 0) {
    fail(`missing system packages; install them with:\n  sudo sh -c '${command}'`);
  }
  console.error(`quillfen: installing system packages: ${missing.join(' ')}`);
  const env = { ...process.env, DEBIAN_FRONTEND: 'noninteractive' };
  run('apt-get', ['update'], { env });
  run('apt-get', ['install', '-y', ...missing], { env });
}

function ensureTool(tool) {
  const found = spawnSync('sh', ['-c', `command -v ${tool}`], { stdio: 'ignore' });
  if (found.status !== 0) fail(`${tool} is required to build the module`);
}

function resolveAddonApi() {
  try {
    return require('node-addon-api').include_dir.replace(/^"|"$/g, '');
  } catch {
    return null;
  }
}

// The packages this run needs: the dependencies, and the devDependencies too unless npm is
// installing the package into a consuming project.
function missingNpmPackages() {
  const manifest = JSON.parse(fs.readFileSync(path.join(root, 'package.json'), 'utf8'));
  const wanted = Object.keys({
    ...manifest.dependencies,
    ...(args.has('--install') ? {} : manifest.devDependencies),
  });
  return wanted.filter((name) => !isResolvable(name));
}

// Resolved the way Node resolves it from the package root, so hoisted packages count.
function isResolvable(name) {
  for (const request of [`${name}/package.json`, name]) {
    try {
      require.resolve(request, { paths: [root] });
      return true;
    } catch {
      // try the next form
    }
  }
  return false;
}

function ensureNpmPackages() {
  if (missingNpmPackages().length === 0 && resolveAddonApi() !== null) return resolveAddonApi();
  if (args.has('--install')) fail('node-addon-api is missing; run npm install');
  console.error('quillfen: installing npm packages');
  run('npm', ['install', '--no-audit', '--no-fund', '--ignore-scripts']);
  const dir = resolveAddonApi();
  if (dir === null) fail('node-addon-api is still missing after npm install');
  return dir;
}

function nodeIncludeDir() {
  const dir = path.resolve(path.dirname(process.execPath), '..', 'include', 'node');
  if (!fs.existsSync(path.join(dir, 'node_api.h'))) {
    fail(`Node.js headers not found in ${dir}`);
  }
  return dir;
}

function build() {
  const sanitize = args.has('--sanitize');
  const withTests = args.has('--with-tests') || sanitize;
  ensureSystemPackages(withTests);
  ensureTool('cmake');
  ensureTool('c++');
  const addonApi = ensureNpmPackages();
  const fuzz = args.has('--fuzz');
  const buildDir = path.join(root, sanitize ? 'build-asan' : fuzz ? 'build-fuzz' : 'build');
  const fuzzOptions = ['-DCMAKE_C_COMPILER=clang', '-DCMAKE_CXX_COMPILER=clang++', '-DQUILLFEN_FUZZ=ON'];
  const options = [
    `-DCMAKE_BUILD_TYPE=${sanitize ? 'Debug' : 'Release'}`,
    `-DNODE_INCLUDE_DIR=${nodeIncludeDir()}`,
    `-DNODE_ADDON_API_DIR=${path.resolve(root, addonApi)}`,
    // Without --with-tests the cached choice stands, so that switching commands does not reconfigure.
    ...(withTests ? ['-DQUILLFEN_TESTS=ON'] : []),
    `-DQUILLFEN_SANITIZE=${sanitize ? 'ON' : 'OFF'}`,
    `-DQUILLFEN_ONLY_PORTABLE=${sanitize || fuzz ? 'ON' : 'OFF'}`,
    ...(fuzz ? fuzzOptions : []),
  ];
  run('cmake', ['-S', root, '-B', buildDir, ...options], { stdio: ['ignore', 'ignore', 2] });
  run('cmake', [
    '--build', buildDir, '--parallel', String(os.availableParallelism?.() ?? os.cpus().length),
    ...(fuzz ? ['--target', 'fuzzers'] : []),
  ]);
}

build();
