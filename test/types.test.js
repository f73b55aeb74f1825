'use strict';
// The declarations of index.d.ts against a usage file: `tsc --noEmit` must accept the documented
// calls and refuse the lines marked @ts-expect-error. Incremental, so unchanged runs are quick.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const path = require('node:path');

test('tsc accepts test/types/usage.ts against index.d.ts', () => {
  const tsc = require.resolve('typescript/bin/tsc');
  const project = path.join(__dirname, 'types', 'tsconfig.json');
  const result = spawnSync(process.execPath, [tsc, '-p', project], { encoding: 'utf8', timeout: 120000 });
  assert.equal(result.error, undefined);
  assert.equal(result.status, 0, `${result.stdout}${result.stderr}`);
});
