'use strict';
// The package's declarations against usage files, compiled by `tsc --noEmit`: they must accept
// the documented calls and refuse the lines marked @ts-expect-error. Incremental, so unchanged
// runs are quick.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const ROOT = path.join(__dirname, '..');
const TSC = require.resolve('typescript/bin/tsc');

function tsc(...args) {
  const result = spawnSync(process.execPath, [TSC, ...args], { encoding: 'utf8', timeout: 120000 });
  assert.equal(result.error, undefined);
  assert.equal(result.status, 0, `${result.stdout}${result.stderr}`);
  return result.stdout;
}

test('tsc accepts test/types/usage.ts against index.d.ts', () => {
  tsc('-p', path.join(__dirname, 'types', 'tsconfig.json'));
});

// The same file as an ES module and as a CommonJS one (the extension decides), both importing the
// package by name, in a directory inside the package so that the name resolves to it.
const EVERY_EXPORT = path.join(__dirname, 'types', 'every_export.ts');
const FORMATS = [
  ['every_export.mts', 'index.d.mts'],
  ['every_export.cts', 'index.d.ts'],
];

function writeEveryExportProject() {
  const dir = path.join(ROOT, 'build', 'types-every-export');
  fs.mkdirSync(dir, { recursive: true });
  const source = fs.readFileSync(EVERY_EXPORT, 'utf8');
  for (const [file] of FORMATS) fs.writeFileSync(path.join(dir, file), source);
  const compilerOptions = {
    strict: true,
    noEmit: true,
    target: 'es2022',
    module: 'nodenext',
    moduleResolution: 'nodenext',
    // No ambient types: the declarations must bring Node's themselves.
    types: [],
    skipLibCheck: false,
    incremental: true,
    tsBuildInfoFile: 'tsbuildinfo',
  };
  const project = path.join(dir, 'tsconfig.json');
  fs.writeFileSync(project, JSON.stringify({ compilerOptions, files: FORMATS.map(([file]) => file) }));
  return project;
}

test('every public export compiles, strict and without ambient types, imported as ESM and as CommonJS', () => {
  const listed = tsc('-p', writeEveryExportProject(), '--listFilesOnly').split('\n').map((file) => path.resolve(file.trim()));
  for (const [, declarations] of FORMATS) {
    assert.ok(listed.includes(path.join(ROOT, declarations)), `${declarations} is what one format resolves to`);
  }
  tsc('-p', path.join(ROOT, 'build', 'types-every-export', 'tsconfig.json'));
});

test('the usage file names every public export', () => {
  const source = fs.readFileSync(EVERY_EXPORT, 'utf8');
  const unused = Object.keys(require('..')).filter((name) => !new RegExp(`\\b${name}\\(|\\bnew ${name}\\b|\\b${name}\\.`).test(source));
  assert.deepEqual(unused, []);
});
