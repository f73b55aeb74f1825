'use strict';
// quillfen hash FILE...: one "<32 hex digits>  <path>" line per file, the format of `xxhsum -H2`,
// so that the output can be checked with `xxhsum -c`.

const fs = require('node:fs');
const native = require('../..');

const HELP = `usage: quillfen hash FILE...

Prints the XXH3-128 digest of each FILE as "<32 hex digits>  <path>", the format of
'xxhsum -H2', so the output can be checked with 'xxhsum -c'.
`;

async function run(args) {
  if (args.includes('--help') || args.includes('-h')) {
    process.stdout.write(HELP);
    return 0;
  }
  if (args.length === 0) {
    process.stderr.write(HELP);
    return 2;
  }
  let status = 0;
  const digest = Buffer.alloc(16);
  for (const file of args) {
    let bytes;
    try {
      bytes = fs.readFileSync(file);
    } catch (error) {
      process.stderr.write(`quillfen hash: ${file}: ${error.code === 'ENOENT' ? 'no such file' : error.message}\n`);
      status = 1;
      continue;
    }
    native.digestBufferTo(bytes, digest, 0);
    process.stdout.write(`${digest.toString('hex')}  ${file}\n`);
  }
  return status;
}

module.exports = { run };
