'use strict';
// The package as its users load it, by its name through the `exports` map: the ESM entry offers
// exactly the CommonJS entry's names, as the same objects, and the packed tarball holds every
// file the manifest points to.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const path = require('node:path');
const { loadedModules } = require('./helpers');

const ROOT = path.join(__dirname, '..');
const manifest = require('../package.json');
const commonjs = require('quillfen');

const publicNames = Object.keys(commonjs);

test('require and import by the package name give the same exports', async () => {
  assert.equal(commonjs, require('..'), 'require resolves to index.js');
  const esm = await import('quillfen');
  assert.deepEqual(Object.keys(esm).filter((name) => name !== 'default').sort(), [...publicNames].sort());
  for (const name of publicNames) assert.equal(esm[name], commonjs[name], name);
  assert.equal(esm.default, commonjs);
});

test('require loads the native module at once and each other module on its first use', async (t) => {
  const cases = [
    { script: "require('quillfen')", loaded: ['index.js', 'lib/native.js'], unloaded: ['lib/hash.js', 'lib/file_hash_cache.js', 'lib/watch.js', 'lib/lz4.js'] },
    { script: "require('quillfen').hashString('x')", loaded: ['lib/hash.js'], unloaded: ['lib/file_hash_cache.js', 'lib/watch.js', 'lib/stream.js', 'lib/lz4.js'] },
  ];
  for (const { script, loaded, unloaded } of cases) {
    await t.test(script, () => {
      const { run, modules } = loadedModules(['-e', script], { cwd: ROOT });
      assert.equal(run.status, 0, run.stderr);
      for (const module of loaded) assert.ok(modules.includes(module), `${module} is loaded`);
      for (const module of unloaded) assert.ok(!modules.includes(module), `${module} is not loaded`);
    });
  }
  assert.equal(commonjs.hashString, commonjs.hashString, 'an export used once stays the same object');
  assert.deepEqual(Object.getOwnPropertyDescriptor(commonjs, 'hashString').writable, true);
});

test('an ES module imports every public name statically', () => {
  // A name missing from the ESM entry fails at link time, before any code runs.
  const source = [
    `import { ${publicNames.join(', ')} } from 'quillfen';`,
    `const values = [${publicNames.join(', ')}];`,
    "process.stdout.write(values.map((value) => typeof value).join(' '));",
  ].join('\n');
  const result = spawnSync(process.execPath, ['--input-type=module', '-e', source], {
    cwd: ROOT,
    encoding: 'utf8',
    timeout: 30000,
  });
  assert.equal(result.error, undefined);
  assert.equal(result.stderr, '');
  assert.equal(result.status, 0);
  assert.deepEqual(result.stdout.split(' '), publicNames.map((name) => typeof commonjs[name]));
});

// Every file the manifest names, with the exports map's conditions flattened.
function manifestTargets() {
  const targets = [manifest.main, manifest.types, ...Object.values(manifest.bin)];
  const visit = (value) => {
    if (typeof value === 'string') targets.push(value);
    else Object.values(value).forEach(visit);
  };
  visit(manifest.exports);
  return [...new Set(targets.map((target) => path.posix.normalize(target)))];
}

test('the packed package holds every file its manifest points to, the licence and the changelog', () => {
  const result = spawnSync('npm', ['pack', '--dry-run', '--json', '--ignore-scripts'], {
    cwd: ROOT,
    encoding: 'utf8',
    timeout: 60000,
  });
  assert.equal(result.error, undefined);
  assert.equal(result.status, 0, result.stderr);
  const packed = new Set(JSON.parse(result.stdout)[0].files.map((file) => file.path));
  const missing = [...manifestTargets(), 'LICENSE', 'CHANGELOG.md', 'README.md'].filter((file) => !packed.has(file));
  assert.deepEqual(missing, []);
});
