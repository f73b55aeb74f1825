#!/usr/bin/env node
'use strict';
// Runs every JavaScript test (node --test) and every native test (CTest); fails if either fails.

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

const testDir = path.join(root, 'test');
const jsTests = fs
  .readdirSync(testDir)
  .filter((name) => name.endsWith('.test.js'))
  .sort()
  .map((name) => path.join('test', name));

const failures = [];
if (run(process.execPath, ['--test', ...jsTests]) !== 0) failures.push('JavaScript tests');
if (run('ctest', ['--test-dir', 'build', '--output-on-failure', '-j', '8']) !== 0) {
  failures.push('native tests');
}
if (failures.length > 0) {
  console.error(`quillfen: failed: ${failures.join(', ')}`);
  process.exit(1);
}
