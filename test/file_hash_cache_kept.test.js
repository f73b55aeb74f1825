'use strict';
// The image a FileHashCache keeps of its cache file: after its own write (payloads included) or an
// unchanged open, the next open takes it instead of reading the file again (counted with strace),
// and only while the file is as it was: another writer's file is read, and answers as written.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { FileHashCache } = require('..');
const { makeTempDir, makeFileTree, seededBytes } = require('./helpers');

const scratch = makeTempDir('quillfen-fhc-kept-');
const CHILD_TIMEOUT_MS = 60000;

function makeProject(count) {
  const dir = fs.mkdtempSync(path.join(scratch, 'p'));
  const root = path.join(dir, 'tree');
  fs.mkdirSync(root);
  return { root, names: makeFileTree(root, count), cachePath: path.join(dir, 'files.qln') };
}

// The reads of the cache file in each phase of `script` (which marks its phases on stderr), with
// strace over every thread: the loader reads with pread, the check reads no file of an unchanged
// tree.
function cacheReadsByPhase(script) {
  const log = path.join(fs.mkdtempSync(path.join(scratch, 't')), 'trace');
  const result = spawnSync('strace', ['-f', '-qq', '-e', 'trace=pread64,write', '-o', log, process.execPath, '-e', script], {
    encoding: 'utf8',
    timeout: CHILD_TIMEOUT_MS,
  });
  assert.equal(result.status, 0, result.stderr);
  const phases = {};
  let phase = null;
  for (const line of fs.readFileSync(log, 'utf8').split('\n')) {
    const mark = /quillfen-phase (\w+)/.exec(line);
    if (mark) phases[(phase = mark[1])] = 0;
    else if (phase !== null && /pread64\(/.test(line)) phases[phase]++;
  }
  return phases;
}

test('an open after this object\'s write or unchanged open reads no byte of the cache file', { skip: spawnSync('strace', ['-V']).error && 'strace is not installed' }, () => {
  const { root, names, cachePath } = makeProject(300);
  const script = `
    const { FileHashCache } = require(${JSON.stringify(path.join(__dirname, '..'))});
    const names = ${JSON.stringify(names)};
    const root = ${JSON.stringify(root)};
    const phase = (name) => process.stderr.write('quillfen-phase ' + name + '\\n');
    const expect = (result, status) => { if (result.status !== status) throw new Error(result.status + ' for ' + status); };
    (async () => {
      const writer = new FileHashCache(${JSON.stringify(cachePath)});
      await writer.open(names, root);
      await writer.write({ compressed: [Buffer.from('payload')] });
      const other = new FileHashCache(${JSON.stringify(cachePath)});
      phase('otherObject');
      expect(await other.open(names, root), 'Unchanged');
      other.close();
      phase('afterWrite');
      expect(await writer.open(names, root), 'Unchanged');
      writer.close();
      phase('afterUnchanged');
      expect(await writer.open(names, root), 'Unchanged');
      writer.close();
      phase('end');
    })();
  `;
  const reads = cacheReadsByPhase(script);
  assert.ok(reads.otherObject > 0, 'an object without a kept image reads the file');
  assert.equal(reads.afterWrite, 0);
  assert.equal(reads.afterUnchanged, 0);
});

test('a kept image counts only while the file is the one it was taken from', async () => {
  const { root, names, cachePath } = makeProject(40);
  const first = new FileHashCache(cachePath, { version: 2 });
  const second = new FileHashCache(cachePath, { version: 2 });
  await first.open(names, root);
  assert.equal(await first.write({ compressed: [Buffer.from('one')], uncompressed: [Buffer.from('u')] }), true);
  // Its own write is kept with the payloads it stored.
  let result = await first.open(names, root);
  assert.deepEqual([result.status, result.compressed, result.uncompressed], ['Unchanged', [Buffer.from('one')], [Buffer.from('u')]]);
  first.close();

  // Another object writes a shorter list and other payloads; the first one reads that file.
  await second.open(names.slice(1), root);
  assert.equal(await second.write({ compressed: [Buffer.from('two')] }), true);
  result = await first.open(names, root);
  assert.equal(result.status, 'Changed');
  assert.deepEqual(result.added, [names[0]]);
  assert.deepEqual(result.compressed, [Buffer.from('two')]);
  assert.deepEqual(result.uncompressed, []);
  first.close();

  // A change to a file after the kept write is found as from a loaded image.
  await first.open(names, root);
  assert.equal(await first.write(), true);
  fs.writeFileSync(path.join(root, names[5]), seededBytes(3000, 77));
  result = await first.open(names, root);
  assert.deepEqual([result.status, result.changed], ['Changed', [names[5]]]);
  first.close();
  // The version decides as for a loaded image.
  const other = new FileHashCache(cachePath, { version: 3 });
  result = await other.open(names, root);
  assert.equal(result.status, 'VersionMismatch');
  other.close();
});
