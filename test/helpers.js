'use strict';
// Shared fixtures for the JavaScript tests: the loaded module, temporary directories and the
// independent reference tools (xxhsum).

const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const native = require('..');

const EMPTY_DIGEST = '99aa06d3014798d86001c324468d497f';

// A fresh temporary directory, removed when the process exits.
function makeTempDir(prefix = 'quillfen-test-') {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  process.on('exit', () => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// XXH3-128 of each file as printed by the real `xxhsum -H2`, in hexadecimal.
function xxhsum128(...files) {
  const out = execFileSync('xxhsum', ['-H2', ...files], { encoding: 'utf8' });
  return out
    .trim()
    .split('\n')
    .map((line) => line.split(/\s+/)[0]);
}

// XXH3-128 of `bytes` through `xxhsum -H2` of a temporary file.
function referenceDigest(bytes, dir = makeTempDir()) {
  const file = path.join(dir, `ref-${process.hrtime.bigint()}`);
  fs.writeFileSync(file, bytes);
  const [hex] = xxhsum128(file);
  fs.rmSync(file);
  return hex;
}

// Deterministic pseudo-random bytes (xorshift32), so that fixtures are the same on every run.
function seededBytes(length, seed = 1) {
  const out = Buffer.alloc(length);
  let x = seed >>> 0 || 1;
  for (let i = 0; i < length; i++) {
    x ^= x << 13;
    x >>>= 0;
    x ^= x >>> 17;
    x ^= x << 5;
    x >>>= 0;
    out[i] = x & 0xff;
  }
  return out;
}

// Paths, each followed by a NUL byte, as the file-list functions take them.
function encodePaths(paths) {
  return Buffer.concat(paths.map((p) => Buffer.concat([Buffer.from(p), Buffer.from([0])])));
}

module.exports = { native, EMPTY_DIGEST, makeTempDir, xxhsum128, referenceDigest, seededBytes, encodePaths };

// Real JavaScript source: the .js files of the npm installation, in a fixed order, concatenated
// (repeated when npm holds less) and cut to `length` bytes.
function npmJavaScript(length, root = '/usr/lib/node_modules/npm') {
  const files = [];
  const walk = (dir) => {
    const entries = fs.readdirSync(dir, { withFileTypes: true });
    entries.sort((a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0));
    for (const entry of entries) {
      const full = path.join(dir, entry.name);
      if (entry.isDirectory()) walk(full);
      else if (entry.isFile() && entry.name.endsWith('.js')) files.push(full);
    }
  };
  walk(root);
  const parts = [];
  let total = 0;
  while (total < length) {
    for (const file of files) {
      const bytes = fs.readFileSync(file);
      parts.push(bytes);
      total += bytes.length;
      if (total >= length) break;
    }
  }
  return Buffer.concat(parts).subarray(0, length);
}

module.exports.npmJavaScript = npmJavaScript;
