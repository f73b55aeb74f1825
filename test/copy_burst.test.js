'use strict';
// Large inputs of the asynchronous LZ4 calls are copied at the call, the event-loop thread, idle
// workers and the worker that runs the task sharing the chunks: bursts of such calls beside busy
// workers, and calls one at a time, must never hang and must give what lz4js and the lz4 tool
// give, whatever the caller does to its buffer after the call. Each run is a child with a time
// limit; the sanitizer build runs it once more.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { runNode, FIXTURES, ASAN_NATIVE, asanEnv } = require('./helpers');

function runBurst(env) {
  const result = runNode([path.join(FIXTURES, 'copy_burst.js')], { env, timeout: 120000 });
  assert.equal(result.signal, null, `ended by ${result.signal} (a hang meets the time limit)\n${result.stderr.slice(-3000)}`);
  assert.equal(result.status, 0, result.stderr.slice(-3000));
  assert.deepEqual(JSON.parse(result.stdout), { ok: true, calls: 4 * 6 * (4 + 2) });
}

test('bursts of large async LZ4 calls beside busy workers settle with the references\' results', () => {
  runBurst({});
});

test('the same while idle workers retire between bursts and give the kept block up', () => {
  runBurst({ QUILLFEN_POOL_IDLE_TIMEOUT_MS: '1' });
});

test('the same under AddressSanitizer', { skip: !fs.existsSync(ASAN_NATIVE) && 'no build-asan/' }, () => {
  runBurst({ ...asanEnv(), QUILLFEN_POOL_IDLE_TIMEOUT_MS: '1' });
});
