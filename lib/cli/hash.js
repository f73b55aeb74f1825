'use strict';
// quillfen hash FILE...: one "<32 hex digits>  <path>" line per file, the format of `xxhsum -H2`,
// so that the output can be checked with `xxhsum -c`. The files are read on the module's worker
// pool, several at once; the lines keep the order of the arguments.
//
// quillfen hash -c FILE...: checks the "<32 hex digits>  <path>" lines of each FILE (- for
// standard input), as `xxhsum -c` does: "<path>: OK" or "<path>: FAILED" per line, the counts of
// failures on stderr, exit status 1 when a file failed or could not be read.
//
// quillfen hash --list FILE: FILE holds paths separated by NUL bytes or newlines; prints the one
// parallel digest of that list as "<32 hex digits>  <FILE>".

const fs = require('node:fs');
const { hashFile, hashFiles } = require('../..');
const { createProgress } = require('../internal/progress');
const { mapInFlight } = require('../internal/in_flight');

const HELP = `usage: quillfen hash FILE...
       quillfen hash -c FILE...
       quillfen hash --list FILE

Prints the XXH3-128 digest of each FILE as "<32 hex digits>  <path>", the format of
'xxhsum -H2', so the output can be checked with 'xxhsum -c'.

  -c, --check   read "<32 hex digits>  <path>" lines from each FILE (- for standard input)
                and check them: prints "<path>: OK" or "<path>: FAILED" for each, the
                number of failures on stderr, and exits with 1 if any file failed or could
                not be read
  --list FILE   FILE holds paths separated by NUL bytes or newlines; prints one line, the
                parallel digest of that list: XXH3-128 of the per-file digests in list order
  -h, --help    print this help
`;

// Files digested at once.
const IN_FLIGHT = 64;
// A checksum line: 32 hex digits, a space, a space or '*' (binary mode), the path.
const CHECK_LINE = /^([0-9a-fA-F]{32}) [ *](.+)$/;

function fail(message) {
  process.stderr.write(`quillfen hash: ${message}\n`);
  return 1;
}

function describe(file, error) {
  if (error.code === 'ENOENT') return 'no such file';
  if (error.message === 'hashFile: cannot open file') return fs.existsSync(file) ? 'cannot open' : 'no such file';
  if (error.message === 'hashFile: read error') return 'cannot read (a directory?)';
  return error.message;
}

// Digests every file, `IN_FLIGHT` at a time, and hands the outcomes to `report(index, outcome)`
// in argument order, where an outcome is { digest } or { error }.
async function digestInOrder(files, report) {
  const outcomes = new Array(files.length);
  const progress = createProgress('quillfen hash', files.length);
  let reported = 0;
  const reportReady = () => {
    if (reported < files.length && outcomes[reported] !== undefined) progress.clear();
    for (; reported < files.length && outcomes[reported] !== undefined; reported++) {
      report(reported, outcomes[reported]);
    }
  };
  await mapInFlight(files, IN_FLIGHT, async (file, index) => {
    outcomes[index] = await hashFile(file).then(
      (digest) => ({ digest }),
      (error) => ({ error }),
    );
    progress.tick();
    reportReady();
  });
  progress.done();
}

async function printDigests(files) {
  let status = 0;
  await digestInOrder(files, (index, { digest, error }) => {
    if (error !== undefined) status = fail(`${files[index]}: ${describe(files[index], error)}`);
    else process.stdout.write(`${digest}  ${files[index]}\n`);
  });
  return status;
}

// The checksum lines of a check file, and the count of lines that are not checksum lines.
function readCheckFile(checkFile) {
  const text = fs.readFileSync(checkFile === '-' ? 0 : checkFile, 'utf8');
  const entries = [];
  let improper = 0;
  for (const line of text.split('\n')) {
    if (line === '') continue;
    const match = CHECK_LINE.exec(line);
    if (match === null) improper++;
    else entries.push({ expected: match[1].toLowerCase(), file: match[2] });
  }
  return { entries, improper };
}

const plural = (count, one, many) => `${count} ${count === 1 ? one : many}`;

async function checkFile(checkFile) {
  let parsed;
  try {
    parsed = readCheckFile(checkFile);
  } catch (error) {
    return fail(`${checkFile}: ${describe(checkFile, error)}`);
  }
  const { entries, improper } = parsed;
  if (entries.length === 0) return fail(`${checkFile}: no properly formatted XXH128 checksum lines found`);
  let unreadable = 0;
  let mismatched = 0;
  await digestInOrder(entries.map((entry) => entry.file), (index, { digest, error }) => {
    const { expected, file } = entries[index];
    if (error !== undefined) {
      unreadable++;
      process.stdout.write(`${file}: FAILED open or read\n`);
    } else if (digest !== expected) {
      mismatched++;
      process.stdout.write(`${file}: FAILED\n`);
    } else {
      process.stdout.write(`${file}: OK\n`);
    }
  });
  if (improper > 0) fail(`WARNING: ${plural(improper, 'line is', 'lines are')} improperly formatted`);
  if (unreadable > 0) fail(`WARNING: ${plural(unreadable, 'listed file', 'listed files')} could not be read`);
  if (mismatched > 0) fail(`WARNING: ${plural(mismatched, 'computed checksum', 'computed checksums')} did NOT match`);
  return unreadable + mismatched > 0 ? 1 : 0;
}

async function checkFiles(checkFiles) {
  let status = 0;
  for (const file of checkFiles) status = Math.max(status, await checkFile(file));
  return status;
}

// The paths of a list file, NUL or newline separated, empty lines dropped.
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

async function printListDigest(listFile) {
  let paths;
  try {
    paths = readPathList(listFile);
  } catch (error) {
    return fail(`${listFile}: ${describe(listFile, error)}`);
  }
  const missing = paths.find((p) => !fs.existsSync(p.toString()));
  if (missing !== undefined) return fail(`${missing.toString()}: no such file`);
  let digest;
  try {
    digest = await hashFiles(paths, { parallel: true });
  } catch (error) {
    return fail(`${listFile}: ${error.message}`);
  }
  process.stdout.write(`${digest}  ${listFile}\n`);
  return 0;
}

function usageError(message) {
  process.stderr.write(`${message === undefined ? '' : `quillfen hash: ${message}\n`}${HELP}`);
  return 2;
}

async function run(args) {
  if (args.includes('--help') || args.includes('-h')) {
    process.stdout.write(HELP);
    return 0;
  }
  if (args[0] === '--list') return args.length === 2 ? printListDigest(args[1]) : usageError();
  const check = args.some((arg) => arg === '-c' || arg === '--check');
  const files = args.filter((arg) => arg !== '-c' && arg !== '--check');
  const unknown = files.find((arg) => arg.startsWith('-') && arg !== '-');
  if (unknown !== undefined) return usageError(`unknown option '${unknown}'`);
  if (files.length === 0) return usageError();
  return check ? checkFiles(files) : printDigests(files);
}

module.exports = { run };
