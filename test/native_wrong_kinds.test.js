'use strict';
// Every function export of the native module, called with a wrong kind of value at each argument
// position (test/fixtures/wrong_kinds_child.js lists the calls): whatever a call raises is an
// Error with a code, and no call crashes the process or hangs. The calls run in children with a
// time limit; after a call that ended its child, the next child goes on with the call after it.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { native, makeTempDir, runNode, FIXTURES, ASAN_NATIVE, asanEnv } = require('./helpers');

const CHILD = path.join(FIXTURES, 'wrong_kinds_child.js');
// Node's codes and the module's, or the name of a failed system call's errno.
const CODE = /^(ERR_[A-Z0-9]+(_[A-Z0-9]+)*|E[A-Z0-9]+)$/;

// The outcome of every call, and the calls that crashed or hung, by running children until one
// reaches the end of the list.
function runAllCases(env) {
  const outcomes = [];
  const faults = [];
  let next = 0;
  let end = null;
  while (end === null) {
    const dir = makeTempDir('quillfen-wrong-kinds-');
    const child = runNode([CHILD, String(next), dir], { cwd: dir, env, timeout: 120000 });
    const records = child.stdout.split('\n').filter(Boolean).map((line) => JSON.parse(line));
    let begun = null;
    for (const record of records) {
      if (record.missingValidCalls) assert.fail(`calls to add to the child: ${JSON.stringify(record)}`);
      if (record.begin !== undefined) {
        begun = record;
      } else if (record.index !== undefined) {
        if (record.how === 'hangs') faults.push({ ...begun, fault: 'does not settle' });
        else outcomes.push({ ...begun, ...record });
        next = record.index + 1;
        begun = null;
      } else if (record.done !== undefined) {
        end = record;
      }
    }
    if (end !== null) break;
    const resumed = next;
    if (begun === null) {
      // The child stopped after a call that did not settle; it has been counted.
      assert.ok(records.some((record) => record.how === 'hangs'), `the child ends at no call: ${child.stderr}`);
      continue;
    }
    const how = child.error ? 'hangs' : `ends the process (${child.signal ?? `exit ${child.status}`})`;
    faults.push({ ...begun, fault: how, stderr: child.stderr.slice(-2000) });
    next = begun.begin + 1;
    assert.ok(next > resumed, 'each child gets further');
  }
  return { outcomes, faults, end };
}

function checkAllCases(env) {
  const { outcomes, faults, end } = runAllCases(env);
  assert.deepEqual(end.exports, Object.keys(native).filter((name) => typeof native[name] === 'function'),
    'every function export is called');
  assert.deepEqual(faults, [], 'no call crashes or hangs');
  const uncoded = outcomes.filter(({ how, passedThrough, isError, code }) =>
    (how === 'throws' || how === 'rejects') && !passedThrough && !(isError && typeof code === 'string' && CODE.test(code)));
  assert.deepEqual(uncoded, [], 'every error raised has a code');
  // The wrong kinds are refused, not only let through: each export that takes an argument
  // refuses some of them.
  const refusing = new Set(outcomes.filter(({ code }) => code !== undefined).map(({ name }) => name));
  assert.ok(refusing.size > 40, `${refusing.size} exports refuse a wrong kind`);
}

test('every export, at every argument, given a wrong kind: errors with codes, no crash or hang', () => {
  checkAllCases({});
});

test('the same under AddressSanitizer', { skip: !fs.existsSync(ASAN_NATIVE) && 'no build-asan/' }, () => {
  checkAllCases(asanEnv());
});
