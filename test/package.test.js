'use strict';
// The published package: its prebuilt binaries load on glibc 2.28 and later, `npm pack` holds
// only what users need, and the packed tarball installs with no compiler: on this machine, and
// in a Debian 11 root (glibc 2.31) without one, where the digest it prints must equal
// `xxhsum -H2` of the same file.

const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { native, makeTempDir, seededBytes, xxhsum128 } = require('./helpers');
const { symbolProblems } = require('../scripts/check_symbols');
const { bullseyeRoot } = require('../scripts/bullseye_root');

const REPO = path.join(__dirname, '..');
const VARIANTS = ['quillfen', 'quillfen_avx2', 'quillfen_avx512'];
const PREBUILT = (name) => path.join('prebuilds', 'linux-x64', `${name}.napi.glibc.node`);
const LOCAL = (name) => path.join('build', `${name}.node`);
const prebuiltFiles = () => VARIANTS.map((name) => path.join(REPO, PREBUILT(name)));

// The .node files a process loads from a package: the portable variant, then the widest one
// that this CPU runs.
const cpu = native.getCpuFeatures();
const WIDEST = cpu.avx512 ? 'quillfen_avx512' : cpu.avx2 ? 'quillfen_avx2' : 'quillfen';
const loadedFrom = (place) => (WIDEST === 'quillfen' ? [place('quillfen')] : [place('quillfen'), place(WIDEST)]);
const GLIBC = process.report.getReport().header.glibcVersionRuntime;
const glibcAtLeast = (version) => GLIBC !== undefined && GLIBC.localeCompare(version, 'en', { numeric: true }) >= 0;

const NPM_QUIET = { npm_config_audit: 'false', npm_config_fund: 'false', npm_config_update_notifier: 'false' };

// Every command here runs in a child with a time limit; a failure shows its output. `env` adds
// to this process's environment, `cleanEnv` replaces it.
function run(command, args, { cwd = REPO, env = {}, cleanEnv = null, timeout = 600000 } = {}) {
  const result = spawnSync(command, args, {
    cwd,
    encoding: 'utf8',
    timeout,
    maxBuffer: 64 * 1024 * 1024,
    // QUILLFEN_NATIVE (set for the sanitizer runs) would pick this checkout's build over the
    // installed package's binaries, which are what these tests check.
    env: cleanEnv ?? { ...process.env, NODE_EXTRA_CA_CERTS: '', QUILLFEN_NATIVE: '', ...NPM_QUIET, ...env },
  });
  assert.equal(result.error, undefined, `${command} ${args.join(' ')} ends within ${timeout / 1000} s`);
  return result;
}

function succeed(command, args, options) {
  const result = run(command, args, options);
  assert.equal(result.status, 0, `${command} ${args.join(' ')}:\n${result.stdout}\n${result.stderr}`);
  return result;
}

const npm = (args, options) => succeed('npm', args, options);

// `npm run prebuilds`, as a release does, before any test (at load, as Node 18 runs a file's
// top-level before() hook only after its tests).
succeed(process.execPath, [path.join(REPO, 'scripts', 'prebuild.js')], { timeout: 1800000 });

// Built here, stat needs glibc 2.33, where it became a function of its own.
const STAT_SOURCE = '#include <sys/stat.h>\nint f(const char *p) { struct stat s; return stat(p, &s); }\n';

// A shared object made from `source` with `compiler` (cc or c++); returns its path.
function compileShared(dir, name, compiler, source) {
  const file = path.join(dir, `${name}.so`);
  const sourceFile = `${file}.${compiler === 'cc' ? 'c' : 'cc'}`;
  fs.writeFileSync(sourceFile, source);
  execFileSync(compiler, ['-shared', '-fPIC', '-O2', '-o', file, sourceFile]);
  return file;
}

test('every prebuilt binary needs at most GLIBC_2.28 and no system C++ runtime', () => {
  for (const file of prebuiltFiles()) assert.deepEqual(symbolProblems(file), [], file);
});

// Shared objects that need what the prebuilt binaries must not: the check names each.
test('the symbol check names newer glibc versions, the system C++ runtime and other libraries', async (t) => {
  const dir = makeTempDir('quillfen-symbols-');
  const cases = [
    {
      name: 'plain C', compiler: 'cc',
      source: '#include <stdlib.h>\nvoid *f(void) { return malloc(1); }\n',
      problems: [],
    },
    {
      name: 'stat', compiler: 'cc', when: glibcAtLeast('2.33'),
      source: STAT_SOURCE,
      problems: [/needs GLIBC_2\.33, above GLIBC_2\.28: stat$/],
    },
    // glibc 2.34 moved the thread functions into libc.
    {
      name: 'pthread_create', compiler: 'cc', when: glibcAtLeast('2.34'),
      source: '#include <pthread.h>\n' +
        'int f(pthread_t *t, void *(*g)(void *)) { return pthread_create(t, 0, g, 0); }\n',
      problems: [/needs GLIBC_2\.34, above GLIBC_2\.28: pthread_create$/],
    },
    {
      name: 'the shared C++ runtime', compiler: 'c++',
      source: '#include <string>\nstd::string f(const char *p) { return std::string(p) + p; }\n',
      problems: [
        /needs the system C\+\+ runtime \((GLIBCXX|CXXABI)_[0-9.]+\)/,
        /needs the shared library libstdc\+\+\.so\.6$/,
      ],
    },
  ];
  for (const { name, compiler, source, problems, when = true } of cases) {
    await t.test(name, { skip: !when && `glibc ${GLIBC} predates the symbol` }, () => {
      const file = compileShared(dir, name.replace(/\W/g, '_'), compiler, source);
      const found = symbolProblems(file);
      const listing = found.join('\n');
      for (const pattern of problems) {
        assert.ok(found.some((line) => pattern.test(line)), `${pattern} in\n${listing}`);
      }
      for (const line of found) assert.ok(problems.some((pattern) => pattern.test(line)), `unexpected: ${line}`);
      const cli = run(process.execPath, [path.join(REPO, 'scripts', 'check_symbols.js'), file]);
      assert.equal(cli.status, problems.length > 0 ? 1 : 0, cli.stderr);
    });
  }
});

test('npm pack holds the prebuilt binaries and the sources, and no tests, benchmarks or builds', () => {
  const [{ files }] = JSON.parse(npm(['pack', '--dry-run', '--json', '--ignore-scripts']).stdout);
  const paths = files.map((file) => file.path);
  for (const file of prebuiltFiles()) assert.ok(paths.includes(path.relative(REPO, file)), file);
  for (const file of ['scripts/build.js', 'CMakeLists.txt', 'src/module/addon.cc']) assert.ok(paths.includes(file), file);
  const unwanted = paths.filter(
    (file) => /^(test|bench|build[^/]*|\.ci|node_modules)\//.test(file) || file === 'scripts/test.js',
  );
  assert.deepEqual(unwanted, []);
});

// `npm pack`, which makes the prebuilt binaries anew (prepack) before it packs them.
function pack(dir) {
  const { stdout } = npm(['pack', '--json', '--pack-destination', dir], { timeout: 1800000 });
  const [{ filename }] = JSON.parse(stdout.slice(stdout.indexOf('[')));
  return path.join(dir, filename);
}

// A project that installs the tarball without running its install script (as
// `npm install --ignore-scripts` does); the install script runs later through `npm rebuild`.
function installIgnoringScripts(tarball, app) {
  fs.mkdirSync(app, { recursive: true });
  fs.writeFileSync(path.join(app, 'package.json'), JSON.stringify({ name: 'app', version: '1.0.0', private: true }));
  npm(['install', '--ignore-scripts', '--prefer-offline', '--no-package-lock', tarball], { cwd: app });
}

// Hashes `file` with the installed package (run in the project) and reports the .node files it
// loaded, relative to the package.
const HASH_PROBE = `
  const path = require('node:path');
  const quillfen = require('quillfen');
  const packageDir = path.join(process.cwd(), 'node_modules', 'quillfen');
  quillfen.hashFile(process.argv[1]).then((hex) => {
    const loaded = Object.keys(require.cache).filter((key) => key.endsWith('.node'));
    console.log(JSON.stringify({ hex, loaded: loaded.map((file) => path.relative(packageDir, file)) }));
  });`;

function hostHash(app, file) {
  return JSON.parse(succeed(process.execPath, ['-e', HASH_PROBE, file], { cwd: app, timeout: 60000 }).stdout);
}

test('installed from the tarball: prebuilt binaries with and without the install script, then a source build', () => {
  const dir = makeTempDir('quillfen-install-');
  const tarball = pack(dir);
  const app = path.join(dir, 'app');
  const installed = path.join(app, 'node_modules', 'quillfen');
  installIgnoringScripts(tarball, app);
  const file = path.join(dir, 'data.bin');
  fs.writeFileSync(file, seededBytes(300000, 16));
  const [expected] = xxhsum128(file);

  assert.deepEqual(hostHash(app, file), { hex: expected, loaded: loadedFrom(PREBUILT) }, 'with --ignore-scripts');

  const rebuilt = npm(['rebuild', 'quillfen', '--foreground-scripts'], { cwd: app });
  assert.match(rebuilt.stderr, /using the prebuilt binaries/);
  assert.equal(fs.existsSync(path.join(installed, 'build')), false);
  assert.deepEqual(hostHash(app, file), { hex: expected, loaded: loadedFrom(PREBUILT) }, 'after the install script');

  // The build directory lives in TMPDIR and goes when the build is done.
  const tmp = path.join(dir, 'tmp');
  fs.mkdirSync(tmp);
  npm(['rebuild', 'quillfen'], { cwd: app, env: { QUILLFEN_BUILD_FROM_SOURCE: '1', TMPDIR: tmp }, timeout: 1800000 });
  const builtFiles = fs.readdirSync(path.join(installed, 'build')).sort();
  assert.deepEqual(builtFiles, VARIANTS.map((name) => `${name}.node`).sort(), 'only the binaries are left');
  assert.deepEqual(fs.readdirSync(tmp), []);
  assert.deepEqual(hostHash(app, file), { hex: expected, loaded: loadedFrom(LOCAL) }, 'after a source build');
});

// This machine's node and npm, copied into `dir` of the root as bin/node and npm/; false when
// npm does not lie beside node as its installers put it.
function copyNodeAndNpm(dir) {
  const npmDir = path.join(path.dirname(process.execPath), '..', 'lib', 'node_modules', 'npm');
  if (!fs.existsSync(path.join(npmDir, 'bin', 'npm-cli.js'))) return false;
  fs.mkdirSync(path.join(dir, 'bin'));
  fs.copyFileSync(process.execPath, path.join(dir, 'bin', 'node'));
  fs.cpSync(npmDir, path.join(dir, 'npm'), { recursive: true });
  return true;
}

// sh -c ENTER_ROOT sh CHROOT ROOT DIR COMMAND...: runs COMMAND in DIR of ROOT, /proc mounted.
const ENTER_ROOT = `chroot=$1 root=$2 dir=$3; shift 3
mount -t proc proc "$root/proc" && exec "$chroot" "$root" /bin/sh -c 'cd "$1" && shift && exec "$@"' sh "$dir" "$@"`;

test('in a Debian 11 root without a compiler, the tarball installs and hashes as xxhsum -H2 does', async (t) => {
  const { root, skip } = bullseyeRoot();
  if (skip) return t.skip(`no Debian 11 root: ${skip}`);
  const [chrootCommand, unshareCommand] = ['chroot', 'unshare'].map(
    (name) => run('sh', ['-c', `command -v ${name}`]).stdout.trim(),
  );
  if (!chrootCommand || !unshareCommand) return t.skip('chroot and unshare (util-linux) are needed');
  if (run(unshareCommand, ['--mount', '--fork', 'true']).status !== 0) return t.skip('cannot make a mount namespace');
  const runDir = fs.mkdtempSync(path.join(root, 'tmp', 'quillfen-e2e-'));
  t.after(() => fs.rmSync(runDir, { recursive: true, force: true }));
  if (!copyNodeAndNpm(runDir)) return t.skip(`npm is not installed beside ${process.execPath}`);
  const inside = (file) => path.join('/', path.relative(root, file));
  const app = path.join(runDir, 'app');
  installIgnoringScripts(pack(runDir), app);
  const installed = path.join(app, 'node_modules', 'quillfen');
  const file = path.join(runDir, 'data.bin');
  fs.writeFileSync(file, seededBytes(1 << 20, 11));
  const [expected] = xxhsum128(file);

  const cleanEnv = {
    PATH: `${inside(path.join(runDir, 'bin'))}:/usr/bin:/bin`,
    HOME: inside(runDir),
    npm_config_cache: inside(path.join(runDir, 'npm-cache')),
    ...NPM_QUIET,
  };
  // In a mount namespace of its own, with /proc mounted as on a real system (Node.js finds its
  // own path there); the mount ends with the namespace.
  const chroot = (args, env = {}) =>
    run(unshareCommand, ['--mount', '--fork', 'sh', '-c', ENTER_ROOT, 'sh', chrootCommand, root, inside(app), ...args],
      { cleanEnv: { ...cleanEnv, ...env }, timeout: 300000 });
  const npmCli = inside(path.join(runDir, 'npm', 'bin', 'npm-cli.js'));
  const npmInside = (args, env) => chroot(['node', npmCli, ...args], env);
  const hashInside = () => {
    const result = chroot(['node', '-e', HASH_PROBE, inside(file)]);
    assert.equal(result.status, 0, result.stderr);
    return JSON.parse(result.stdout);
  };

  await t.test('installed with --ignore-scripts, the loader finds the prebuilt binaries', () => {
    assert.equal(chroot(['sh', '-c', 'command -v c++ cc gcc cmake make']).stdout, '', 'the root has no build tools');
    assert.deepEqual(hashInside(), { hex: expected, loaded: loadedFrom(PREBUILT) });
  });

  await t.test('npm rebuild runs the install script, which takes the prebuilt binaries', () => {
    const result = npmInside(['rebuild', 'quillfen', '--foreground-scripts']);
    assert.equal(result.status, 0, `${result.stdout}\n${result.stderr}`);
    assert.match(result.stderr, /using the prebuilt binaries/);
    assert.equal(fs.existsSync(path.join(installed, 'build')), false);
    assert.deepEqual(hashInside(), { hex: expected, loaded: loadedFrom(PREBUILT) });
  });

  await t.test('a source build names everything it lacks in one message', () => {
    const result = npmInside(['rebuild', 'quillfen', '--foreground-scripts'], { QUILLFEN_BUILD_FROM_SOURCE: '1' });
    assert.notEqual(result.status, 0);
    const output = `${result.stdout}${result.stderr}`;
    const needs = ['a C++17 compiler (c++)', 'CMake 3.18 or later', '- make', 'xxhash.h', 'liblz4.a', 'node_api.h'];
    for (const need of needs) {
      assert.ok(output.includes(need), `${need} in\n${output}`);
    }
    assert.match(output, /Install them, then run `npm rebuild quillfen`/);
    assert.doesNotMatch(output, /CMake Error/);
  });

  const noNewerGlibc = !glibcAtLeast('2.33') && `glibc ${GLIBC} here cannot make a binary that needs 2.33`;
  await t.test('a prebuilt binary that needs a newer glibc is named with the reason, and not used', { skip: noNewerGlibc }, () => {
    const portable = path.join(installed, PREBUILT('quillfen'));
    fs.copyFileSync(compileShared(runDir, 'needs_2_33', 'cc', STAT_SOURCE), portable);
    const probe = chroot(['node', '-e', 'try { require("quillfen"); } catch (e) { console.log(e.message); }']);
    assert.match(probe.stdout, new RegExp(`^quillfen: cannot load ${inside(portable)}: .*GLIBC_2\\.33' not found`));
    assert.match(probe.stdout, /QUILLFEN_BUILD_FROM_SOURCE=1 npm rebuild quillfen/);
    const rebuilt = npmInside(['rebuild', 'quillfen', '--foreground-scripts']);
    assert.notEqual(rebuilt.status, 0);
    assert.match(rebuilt.stderr, /building from source, as the prebuilt binary does not load here: .*GLIBC_2\.33' not/);
    assert.match(rebuilt.stderr, /a C\+\+17 compiler/);
  });
});
