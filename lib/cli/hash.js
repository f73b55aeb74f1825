'use strict';
// quillfen hash FILE...: one "<32 hex digits>  <path>" line per file, the format of `xxhsum -H2`,
// so that the output can be checked with `xxhsum -c`. The files are read on the module's worker
// pool, several at once; the lines keep the order of the arguments.
//
// quillfen hash --list FILE: FILE holds paths separated by NUL bytes or newlines; prints the one
// parallel digest of that list as "<32 hex digits>  <FILE>".

const fs = require('node:fs');
const native = require('../../lib/native');

const HELP = `usage: quillfen hash FILE...
       quillfen hash --list FILE

Prints the XXH3-128 digest of each FILE as "<32 hex digits>  <path>", the format of
'xxhsum -H2', so the output can be checked with 'xxhsum -c'.

With --list, FILE holds paths separated by NUL bytes or newlines, and the one line printed is
the parallel digest of that list: XXH3-128 of the per-file digests in list order.
`;

// Files digested at once; the pool runs them in call order, so this only bounds memory.
const IN_FLIGHT = 64;

function fail(message) {
  process.stderr.write(`quillfen hash: ${message}\n`);
  return 1;
}

function describe(error) {
  if (error.code === 'ENOENT' || error.message === 'hashFile: cannot open file') return 'no such file';
  if (error.message === 'hashFile: read error') return 'cannot read (a directory?)';
  return error.message;
}

// Digests every file, `IN_FLIGHT` at a time, and prints the lines in argument order.
async function hashFiles(files) {
  const results = new Array(files.length);
  let next = 0;
  let printed = 0;
  let status = 0;
  const printReady = () => {
    for (; printed < files.length && results[printed] !== undefined; printed++) {
      const { digest, error } = results[printed];
      if (error !== undefined) {
        status = fail(`${files[printed]}: ${describe(error)}`);
      } else {
        process.stdout.write(`${digest}  ${files[printed]}\n`);
      }
    }
  };
  const lane = async () => {
    while (next < files.length) {
      const index = next++;
      results[index] = await native.digestFileTo(files[index], Buffer.alloc(16)).then(
        (output) => ({ digest: output.toString('hex') }),
        (error) => ({ error }),
      );
      printReady();
    }
  };
  await Promise.all(Array.from({ length: Math.min(IN_FLIGHT, files.length) }, lane));
  return status;
}

// The paths of a list file as one EncodedPathList: NUL or newline separated, empty lines dropped.
function readPathList(listFile) {
  const text = fs.readFileSync(listFile);
  const separator = text.includes(0) ? 0 : 0x0a;
  const paths = [];
  let start = 0;
  while (start < text.length) {
    let end = text.indexOf(separator, start);
    if (end < 0) end = text.length;
    if (end > start) paths.push(text.subarray(start, end));
    start = end + 1;
  }
  return paths;
}

async function hashList(listFile) {
  let paths;
  try {
    paths = readPathList(listFile);
  } catch (error) {
    return fail(`${listFile}: ${describe(error)}`);
  }
  const missing = paths.find((p) => !fs.existsSync(p.toString()));
  if (missing !== undefined) return fail(`${missing.toString()}: no such file`);
  const encoded = Buffer.concat(paths.flatMap((p) => [p, Buffer.alloc(1)]));
  const digest = Buffer.alloc(16);
  try {
    await native.encodedPathsDigestFilesParallelTo(encoded, 0, digest);
  } catch (error) {
    return fail(`${listFile}: ${error.message}`);
  }
  process.stdout.write(`${digest.toString('hex')}  ${listFile}\n`);
  return 0;
}

async function run(args) {
  if (args.includes('--help') || args.includes('-h')) {
    process.stdout.write(HELP);
    return 0;
  }
  if (args[0] === '--list') {
    if (args.length !== 2) {
      process.stderr.write(HELP);
      return 2;
    }
    return hashList(args[1]);
  }
  if (args.length === 0) {
    process.stderr.write(HELP);
    return 2;
  }
  return hashFiles(args);
}

module.exports = { run };
