#!/usr/bin/env node
'use strict';
// Makes the prebuilt binaries that the published package carries: the release build of the
// three variants (scripts/build.js, into build/), checked to load on every x86-64 Linux with
// glibc 2.28 or later (scripts/check_symbols.js), then copied without their symbol tables to
// prebuilds/linux-x64/. Run from a clean clone before `npm pack` or `npm publish`.
//
//   npm run prebuild

const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const binaries = require('../lib/binaries');
const { symbolProblems } = require('./check_symbols');

function fail(message) {
  console.error(`quillfen: ${message}`);
  process.exit(1);
}

function run(command, commandArgs) {
  const result = spawnSync(command, commandArgs, { stdio: [0, 2, 2] });
  if (result.error) fail(`cannot run ${command}: ${result.error.message}`);
  if (result.status !== 0) fail(`${command} ${commandArgs.join(' ')} failed (exit ${result.status})`);
}

if (!binaries.prebuiltPlatform()) fail(`prebuilt binaries are made on linux-x64, not ${process.platform}-${process.arch}`);
run(process.execPath, [path.join(__dirname, 'build.js')]);
const built = binaries.VARIANTS.map((variant) => binaries.localBinary(variant));
const problems = built.flatMap(symbolProblems);
if (problems.length > 0) fail(`these binaries would not load on glibc 2.28:\n  ${problems.join('\n  ')}`);
fs.rmSync(binaries.prebuiltDir(), { recursive: true, force: true });
fs.mkdirSync(binaries.prebuiltDir(), { recursive: true });
for (const variant of binaries.VARIANTS) {
  run('strip', ['--strip-unneeded', '-o', binaries.prebuiltBinary(variant), binaries.localBinary(variant)]);
}
console.error(`quillfen: prebuilt binaries in ${binaries.prebuiltDir()}`);
