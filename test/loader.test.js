'use strict';
// Which build lib/native.js loads: a local build before the prebuilt binaries, the widest variant
// the CPU runs within either, and what it says when there is nothing to load or a file does not
// load. Each case is a copy of lib/ in a temporary package directory, with copies of this clone's
// build/ binaries where the case puts them, loaded by a child process.

const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { native, makeTempDir, runNode, xxhsum128 } = require('./helpers');

const REPO = path.join(__dirname, '..');
const VARIANTS = ['quillfen', 'quillfen_avx2', 'quillfen_avx512'];
const cpu = native.getCpuFeatures();
const WIDEST = cpu.avx512 ? 'quillfen_avx512' : cpu.avx2 ? 'quillfen_avx2' : 'quillfen';

const LOCAL = (name) => path.join('build', `${name}.node`);
const PREBUILT = (name) => path.join('prebuilds', 'linux-x64', `${name}.napi.glibc.node`);

// A package directory holding lib/ and, for each [relative path, bytes or null for the build's
// own binary of that variant], a file.
function makePackage(files) {
  const dir = makeTempDir('quillfen-loader-');
  fs.cpSync(path.join(REPO, 'lib'), path.join(dir, 'lib'), { recursive: true });
  for (const [relative, variant, bytes] of files) {
    fs.mkdirSync(path.dirname(path.join(dir, relative)), { recursive: true });
    const target = path.join(dir, relative);
    if (bytes === undefined) fs.copyFileSync(path.join(REPO, LOCAL(variant)), target);
    else fs.writeFileSync(target, bytes);
  }
  return dir;
}

function allVariants(place) {
  return VARIANTS.map((variant) => [place(variant), variant]);
}

// Loads the package's lib/native.js; reports the .node files loaded (relative to the package)
// and a digest, or the error message.
const PROBE = `
  const path = require('node:path');
  const dir = process.argv[1];
  try {
    const native = require(path.join(dir, 'lib', 'native.js'));
    const loaded = Object.keys(require.cache).filter((key) => key.endsWith('.node'));
    const digest = native.digestStringTo('quillfen loader', Buffer.alloc(16)).toString('hex');
    console.log(JSON.stringify({ loaded: loaded.map((file) => path.relative(dir, file)), digest }));
  } catch (error) {
    console.log(JSON.stringify({ error: error.message }));
  }`;

function probe(dir, env = {}) {
  const result = runNode(['-e', PROBE, dir], { env: { QUILLFEN_NATIVE: '', ...env }, timeout: 30000 });
  assert.equal(result.error, undefined, 'the child exits before the 30 s guard');
  assert.equal(result.status, 0, result.stderr);
  return JSON.parse(result.stdout);
}

// The digest of the probe's string, from `xxhsum -H2`.
function expectedDigest() {
  const file = path.join(makeTempDir(), 'text');
  fs.writeFileSync(file, 'quillfen loader');
  return xxhsum128(file)[0];
}

// Loaded files: the portable variant first, whose CPU report picks the wider one.
function expectLoaded(place) {
  return WIDEST === 'quillfen' ? [place('quillfen')] : [place('quillfen'), place(WIDEST)];
}

test('the loader picks a build: local before prebuilt, the widest variant the CPU runs', async (t) => {
  const digest = expectedDigest();
  const cases = [
    // A package as published and installed with --ignore-scripts: only the prebuilt binaries.
    { name: 'prebuilt only', files: allVariants(PREBUILT), loaded: expectLoaded(PREBUILT) },
    // A clone with `npm run build` done, or a source build at install time.
    { name: 'local only', files: allVariants(LOCAL), loaded: expectLoaded(LOCAL) },
    {
      name: 'local and prebuilt',
      files: [...allVariants(PREBUILT), ...allVariants(LOCAL)],
      loaded: expectLoaded(LOCAL),
    },
    // A local build of the portable variant only does not borrow a wider prebuilt one.
    {
      name: 'portable local build and prebuilt',
      files: [...allVariants(PREBUILT), [LOCAL('quillfen'), 'quillfen']],
      loaded: [LOCAL('quillfen')],
    },
  ];
  for (const { name, files, loaded } of cases) {
    await t.test(name, () => {
      assert.deepEqual(probe(makePackage(files)), { loaded, digest });
    });
  }
});

test('with nothing built, the error names the files looked for and `npm rebuild quillfen`', () => {
  const dir = makePackage([]);
  const { error } = probe(dir);
  assert.match(error, /the native module is not built for linux-x64/);
  assert.ok(error.includes(path.join(dir, 'build', 'quillfen.node')), error);
  assert.match(error, /run `npm rebuild quillfen` to build it/);
});

test('a binary that does not load gives its file, the reason and how to build from source', async (t) => {
  // A shared object that needs a library this system lacks, as a binary for another libc does.
  const dir = makeTempDir('quillfen-loader-fixture-');
  fs.writeFileSync(path.join(dir, 'absent.c'), 'int quillfen_absent(void) { return 1; }\n');
  fs.writeFileSync(path.join(dir, 'needs.c'),
    'int quillfen_absent(void);\nint f(void) { return quillfen_absent(); }\n');
  execFileSync('cc', ['-shared', '-fPIC', '-o', path.join(dir, 'libquillfen_absent.so'), path.join(dir, 'absent.c')]);
  execFileSync('cc', ['-shared', '-fPIC', '-o', path.join(dir, 'needs.so'), path.join(dir, 'needs.c'),
    `-L${dir}`, '-lquillfen_absent']);
  const needsAbsentLibrary = fs.readFileSync(path.join(dir, 'needs.so'));
  const notElf = /invalid ELF header|too short/;
  const cases = [
    { name: 'corrupt portable prebuilt', bad: PREBUILT('quillfen'), bytes: Buffer.from('not an ELF file\n'), reason: notElf },
    {
      name: 'prebuilt needing a missing library',
      bad: PREBUILT('quillfen'),
      bytes: needsAbsentLibrary,
      reason: /libquillfen_absent\.so: cannot open shared object file/,
    },
    { name: 'corrupt local build', bad: LOCAL('quillfen'), bytes: Buffer.alloc(100), reason: notElf },
    // The wider variant is only loaded when the CPU runs it.
    ...(WIDEST === 'quillfen' ? [] : [
      { name: 'corrupt wider prebuilt', bad: PREBUILT(WIDEST), bytes: Buffer.from('\x7fELF'), reason: notElf },
    ]),
  ];
  for (const { name, bad, bytes, reason } of cases) {
    await t.test(name, () => {
      const place = bad.startsWith('build') ? LOCAL : PREBUILT;
      const files = allVariants(place).map(([relative, variant]) =>
        (relative === bad ? [relative, variant, bytes] : [relative, variant]));
      const packageDir = makePackage(files);
      const { error } = probe(packageDir);
      assert.ok(error.startsWith(`quillfen: cannot load ${path.join(packageDir, bad)}: `), error);
      assert.match(error, reason);
      assert.match(error, /QUILLFEN_BUILD_FROM_SOURCE=1 npm rebuild quillfen/);
    });
  }
});

test('QUILLFEN_NATIVE picks a file over both builds', () => {
  const dir = makePackage([...allVariants(PREBUILT), ...allVariants(LOCAL)]);
  const chosen = path.join(dir, LOCAL('quillfen'));
  assert.deepEqual(probe(dir, { QUILLFEN_NATIVE: chosen }).loaded, [LOCAL('quillfen')]);
});
