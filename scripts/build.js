#!/usr/bin/env node
'use strict';
// Builds the module incrementally with CMake, installing the npm packages the build needs in a
// clone; and, as the package's install script, uses the prebuilt binaries where they load.
//
//   node scripts/build.js               release build of the three variants into build/
//   node scripts/build.js --with-tests  the same, plus the native tests
//   node scripts/build.js --sanitize    Debug build with ASan/UBSan into build-asan/ (with tests)
//   node scripts/build.js --tsan        the native tests of the concurrent code, with TSan, into
//                                       build-tsan/ (no module)
//   node scripts/build.js --fuzz        the libFuzzer targets, built with clang into build-fuzz/
//   node scripts/build.js --install     as run by `npm install` and `npm rebuild`: in a clone the
//                                       release build; installed as a dependency, nothing when the
//                                       prebuilt binaries load here, else a source build that
//                                       leaves only the three binaries in build/
//
// In a clone, missing Debian packages stop the build with the command that installs them; with
// --install-system-deps, run as root, the build installs them itself with apt-get.
//
// QUILLFEN_BUILD_FROM_SOURCE=1 makes the install script build from source in any case.

const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const binaries = require('../lib/binaries');

const root = path.resolve(__dirname, '..');
const args = new Set(process.argv.slice(2));
const jobs = String(os.availableParallelism?.() ?? os.cpus().length);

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

function hasCommand(name) {
  return spawnSync('sh', ['-c', 'command -v "$1"', 'sh', name], { stdio: 'ignore' }).status === 0;
}

// The headers of the Node.js that runs this script, or of the Node.js tree that npm's `nodedir`
// setting names (npm_config_nodedir, as for node-gyp), for a Node.js installed without them.
function nodeIncludeDir() {
  const nodeDir = process.env.npm_config_nodedir || path.resolve(path.dirname(process.execPath), '..');
  return path.resolve(nodeDir, 'include', 'node');
}

// The directories where the compiler and CMake look for system headers and libraries.
const INCLUDE_DIRS = ['/usr/include', '/usr/local/include'];
function libraryDirs() {
  const multiarch = fs.readdirSync('/usr/lib').filter((name) => /-linux-(gnu|musl)/.test(name));
  return [...multiarch.map((name) => path.join('/usr/lib', name)), '/usr/lib64', '/usr/lib', '/usr/local/lib'];
}

function inSomeDir(dirs, name) {
  return dirs.some((dir) => fs.existsSync(path.join(dir, name)));
}

function cmakeIsRecentEnough() {
  const result = spawnSync('cmake', ['--version'], { encoding: 'utf8' });
  const match = /cmake version (\d+)\.(\d+)/.exec(result.stdout ?? '');
  return match !== null && (Number(match[1]) > 3 || (Number(match[1]) === 3 && Number(match[2]) >= 18));
}

// The build generator's tool: CMake's default, Unix Makefiles, unless CMAKE_GENERATOR names Ninja.
const GENERATOR_TOOL = /ninja/i.test(process.env.CMAKE_GENERATOR ?? '') ? 'ninja' : 'make';

// What a source build needs, how to tell that it is there, and the Debian and Alpine packages
// that provide it.
const compilerCommand = () => (process.env.CXX || 'c++').split(' ')[0];
const BUILD_NEEDS = [
  { what: 'a C++17 compiler (c++)', present: () => hasCommand(compilerCommand()), debian: 'g++', alpine: 'g++' },
  { what: 'CMake 3.18 or later', present: cmakeIsRecentEnough, debian: 'cmake', alpine: 'cmake' },
  { what: GENERATOR_TOOL, present: () => hasCommand(GENERATOR_TOOL), debian: GENERATOR_TOOL, alpine: GENERATOR_TOOL },
  {
    what: 'the xxHash header (xxhash.h)',
    present: () => inSomeDir(INCLUDE_DIRS, 'xxhash.h'),
    debian: 'libxxhash-dev',
    alpine: 'xxhash-dev',
  },
  {
    what: 'the static LZ4 library (liblz4.a)',
    present: () => inSomeDir(libraryDirs(), 'liblz4.a'),
    debian: 'liblz4-dev',
    alpine: 'lz4-dev lz4-static',
  },
  {
    what: `the Node.js headers (node_api.h in ${nodeIncludeDir()})`,
    present: () => fs.existsSync(path.join(nodeIncludeDir(), 'node_api.h')),
    debian: null,
    alpine: 'nodejs-dev',
  },
];

// What the tests and benchmarks of a clone use besides: the reference tools, and GoogleTest.
const DEVELOPMENT_NEEDS = [
  { what: 'xxhsum', present: () => hasCommand('xxhsum'), debian: 'xxhash' },
  { what: 'lz4', present: () => hasCommand('lz4'), debian: 'lz4' },
];
const TEST_NEEDS = [
  { what: 'GoogleTest', present: () => inSomeDir(INCLUDE_DIRS, 'gtest/gtest.h'), debian: 'libgtest-dev' },
  { what: 'strace (system-call counts)', present: () => hasCommand('strace'), debian: 'strace' },
  { what: 'clang-format (the C++ format check)', present: () => hasCommand('clang-format'), debian: 'clang-format' },
  // The fault-injecting file system of the tests (test/fixtures/faultfs.c) and the file systems
  // the suites also run on.
  { what: 'pkg-config', present: () => hasCommand('pkg-config'), debian: 'pkg-config' },
  { what: 'the FUSE 3 library (fuse3.pc)', present: () => fuse3Present(), debian: 'libfuse3-dev' },
  { what: 'fusermount3', present: () => hasCommand('fusermount3'), debian: 'fuse3' },
  { what: 'mkfs.xfs', present: () => hasAdminCommand('mkfs.xfs'), debian: 'xfsprogs' },
  { what: 'mkfs.btrfs', present: () => hasAdminCommand('mkfs.btrfs'), debian: 'btrfs-progs' },
];

// A command that lives in an sbin directory, which a user's PATH may leave out.
function hasAdminCommand(name) {
  return hasCommand(name) || ['/usr/sbin', '/sbin'].some((dir) => fs.existsSync(path.join(dir, name)));
}

function fuse3Present() {
  return spawnSync('pkg-config', ['--exists', 'fuse3'], { stdio: 'ignore' }).status === 0;
}

function missingNeeds(needs) {
  return needs.filter((need) => !need.present());
}

// In a clone: missing Debian packages are installed with apt-get when asked to and run as root;
// otherwise the build stops with the command that installs them.
function ensureDevelopmentNeeds(withTests) {
  const missing = missingNeeds([...BUILD_NEEDS, ...DEVELOPMENT_NEEDS, ...(withTests ? TEST_NEEDS : [])]);
  if (missing.length === 0) return;
  const packages = missing.map((need) => need.debian);
  if (packages.includes(null)) fail(missingToolsMessage(missing, 'the build'));
  const command = `apt-get update && apt-get install -y ${packages.join(' ')}`;
  const isRoot = process.getuid?.() === 0;
  if (!isRoot || !args.has('--install-system-deps')) {
    const asking = ['node', 'scripts/build.js', ...args, '--install-system-deps'].join(' ');
    const howToAsk = isRoot ? `\nor let the build install them: ${asking}` : '';
    fail(`missing system packages; install them with:\n  ${isRoot ? command : `sudo sh -c '${command}'`}${howToAsk}`);
  }
  console.error(`quillfen: installing system packages: ${packages.join(' ')}`);
  const env = { ...process.env, DEBIAN_FRONTEND: 'noninteractive' };
  run('apt-get', ['update'], { env });
  run('apt-get', ['install', '-y', ...packages], { env });
}

function missingToolsMessage(missing, purpose) {
  const lines = missing.map((need) => {
    const packages = [need.debian && `Debian/Ubuntu: ${need.debian}`, need.alpine && `Alpine: ${need.alpine}`];
    const known = packages.filter(Boolean);
    return `  - ${need.what}${known.length > 0 ? ` (${known.join('; ')})` : ''}`;
  });
  return [`${purpose} needs what this system lacks:`, ...lines].join('\n');
}

function resolveAddonApi() {
  try {
    return path.resolve(root, require('node-addon-api').include_dir.replace(/^"|"$/g, ''));
  } catch {
    return null;
  }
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

// In a clone: the dependencies and devDependencies, installed when one is missing.
function ensureNpmPackages() {
  const manifest = JSON.parse(fs.readFileSync(path.join(root, 'package.json'), 'utf8'));
  const wanted = Object.keys({ ...manifest.dependencies, ...manifest.devDependencies });
  if (wanted.every(isResolvable) && resolveAddonApi() !== null) return resolveAddonApi();
  console.error('quillfen: installing npm packages');
  run('npm', ['install', '--no-audit', '--no-fund', '--ignore-scripts']);
  const dir = resolveAddonApi();
  if (dir === null) fail('node-addon-api is still missing after npm install');
  return dir;
}

function configure(buildDir, options) {
  run('cmake', [
    '-S', root, '-B', buildDir,
    `-DNODE_INCLUDE_DIR=${nodeIncludeDir()}`,
    ...options,
  ], { stdio: ['ignore', 'ignore', 2] });
}

// The development build, incremental, into build/ (or build-asan/, build-tsan/, build-fuzz/).
function build() {
  if (args.has('--tsan')) return buildThreadSanitized();
  const sanitize = args.has('--sanitize');
  const withTests = args.has('--with-tests') || sanitize;
  ensureDevelopmentNeeds(withTests);
  const addonApi = ensureNpmPackages();
  const fuzz = args.has('--fuzz');
  const buildDir = path.join(root, sanitize ? 'build-asan' : fuzz ? 'build-fuzz' : 'build');
  const fuzzOptions = ['-DCMAKE_C_COMPILER=clang', '-DCMAKE_CXX_COMPILER=clang++', '-DQUILLFEN_FUZZ=ON'];
  configure(buildDir, [
    `-DCMAKE_BUILD_TYPE=${sanitize ? 'Debug' : 'Release'}`,
    `-DNODE_ADDON_API_DIR=${addonApi}`,
    // Without --with-tests the cached choice stands, so that switching commands does not reconfigure.
    ...(withTests ? ['-DQUILLFEN_TESTS=ON'] : []),
    `-DQUILLFEN_SANITIZE=${sanitize ? 'ON' : 'OFF'}`,
    `-DQUILLFEN_ONLY_PORTABLE=${sanitize || fuzz ? 'ON' : 'OFF'}`,
    ...(fuzz ? fuzzOptions : []),
  ]);
  run('cmake', ['--build', buildDir, '--parallel', jobs, ...(fuzz ? ['--target', 'fuzzers'] : [])]);
}

// The ThreadSanitizer build: only the native tests of the concurrent code, optimized (as TSan
// slows every memory access) and with debug information for its reports.
function buildThreadSanitized() {
  ensureDevelopmentNeeds(true);
  const addonApi = ensureNpmPackages();
  const buildDir = path.join(root, 'build-tsan');
  configure(buildDir, [
    '-DCMAKE_BUILD_TYPE=RelWithDebInfo',
    `-DNODE_ADDON_API_DIR=${addonApi}`,
    '-DQUILLFEN_TSAN=ON',
  ]);
  run('cmake', ['--build', buildDir, '--parallel', jobs]);
}

// Why the prebuilt binaries cannot serve this system, or null when they load here. The portable
// variant is loaded in a child process, so that a binary that crashes cannot take the install
// down with it; the wider variants are linked the same way.
function prebuiltUnfitReason() {
  if (process.env.QUILLFEN_BUILD_FROM_SOURCE === '1') return 'QUILLFEN_BUILD_FROM_SOURCE=1 is set';
  const platform = `${process.platform}-${process.arch}`;
  if (!binaries.prebuiltPlatform()) return `there are no prebuilt binaries for ${platform}`;
  const file = binaries.prebuiltBinary('quillfen');
  if (!fs.existsSync(file)) return `this copy of the package holds no prebuilt binaries for ${platform}`;
  const probe = `try { require(process.argv[1]).getCpuFeatures(); } catch (error) {
    process.stderr.write(error.message); process.exit(1); }`;
  const result = spawnSync(process.execPath, ['-e', probe, file], { encoding: 'utf8', timeout: 60000 });
  if (result.error) return `loading the prebuilt binary failed: ${result.error.message}`;
  if (result.signal) return `loading the prebuilt binary ended with ${result.signal}`;
  if (result.status !== 0) return `the prebuilt binary does not load here: ${result.stderr.trim()}`;
  return null;
}

// A build from source at install time, in a temporary directory: only the three binaries are
// left, in build/, where the loader finds them before the prebuilt ones.
function buildFromSource(reason) {
  console.error(`quillfen: building from source, as ${reason}`);
  const missing = missingNeeds(BUILD_NEEDS);
  const addonApi = resolveAddonApi();
  if (addonApi === null) missing.push({ what: 'the npm package node-addon-api (npm install)' });
  if (missing.length > 0) {
    const message = missingToolsMessage(missing, 'building quillfen from source');
    fail(`${message}\nInstall them, then run \`npm rebuild quillfen\`.`);
  }
  const buildDir = fs.mkdtempSync(path.join(os.tmpdir(), 'quillfen-build-'));
  process.on('exit', () => fs.rmSync(buildDir, { recursive: true, force: true }));
  configure(buildDir, ['-DCMAKE_BUILD_TYPE=Release', `-DNODE_ADDON_API_DIR=${addonApi}`]);
  run('cmake', ['--build', buildDir, '--parallel', jobs]);
  fs.rmSync(path.join(root, 'build'), { recursive: true, force: true });
  fs.mkdirSync(path.join(root, 'build'));
  for (const variant of binaries.VARIANTS) {
    fs.copyFileSync(path.join(buildDir, `${variant}.node`), binaries.localBinary(variant, root));
  }
}

// Installed into a project (or globally), the package lies in a node_modules directory; in a
// clone, `npm install` runs this script too and builds as `npm run build` does.
function installedAsDependency() {
  return root.split(path.sep).includes('node_modules');
}

function install() {
  if (!installedAsDependency()) return build();
  const reason = prebuiltUnfitReason();
  if (reason === null) {
    // A source build of an earlier install would still win over them.
    fs.rmSync(path.join(root, 'build'), { recursive: true, force: true });
    console.error(`quillfen: using the prebuilt binaries in ${binaries.prebuiltDir(root)}`);
    return;
  }
  buildFromSource(reason);
}

if (args.has('--install')) install();
else build();
