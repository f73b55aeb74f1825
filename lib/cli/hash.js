'use strict';
// quillfen hash [FILE...]: one "<32 hex digits>  <name>" line per file (standard input when no
// FILE is given or for -), the lines of `xxhsum -H2`, or with --tag its "XXH128 (<name>) = <32 hex
// digits>" lines. The files are read on the module's worker pool, several at once; the lines
// keep the order of the arguments.
//
// quillfen hash -c [FILE...]: checks the checksum lines of each FILE (standard input when none is
// given), with xxhsum -c's output, options and exit status; a file that cannot be read (a
// directory too) fails its line and the check goes on.
//
// quillfen hash --list LIST: LIST holds paths separated by NUL bytes or newlines; prints the one
// parallel digest of that list as "<32 hex digits>  <LIST>".
//
// quillfen hash --tree [DIR]: the tree digest of the files that listFiles lists below DIR
// (doc/tree-digest.md); --json prints every directory's digest too.
//
// File names that are not UTF-8 are handled as bytes, from the command line or the check file to
// the output, so that they are read and printed as they are.

const fs = require('node:fs');
const path = require('node:path');
const { hashFile, hashFiles } = require('../hash');
const { XxHash128Stream } = require('../stream');
const { createProgress } = require('../internal/progress');
const { mapInFlight } = require('../internal/in_flight');
const { errorDescription } = require('../internal/errors');
const { runCommand, nameOf, UsageError } = require('../internal/command_line');

const COMMAND = {
  name: 'hash',
  synopsis: [
    '[-H2] [--tag] [FILE...]',
    '-c [-q] [--status] [--strict] [--warn] [FILE...]',
    '[FILE...] --list LIST...',
    '--tree [--json] [--no-gitignore] [--exclude PATTERN...] [DIR]',
  ],
  description: `Prints the XXH3-128 digest of each FILE (standard input when no FILE is given, or for -)
as "<32 hex digits>  <FILE>", the lines of 'xxhsum -H2', so the output can be checked
with 'xxhsum -c' and the other way round.`,
  options: {
    algorithm: { type: 'string', short: 'H', value: '2', help: 'XXH3-128, the only digest (as xxhsum -H2 or -H128)' },
    tag: { type: 'boolean', help: 'print "XXH128 (<FILE>) = <32 hex digits>" lines instead' },
    check: {
      type: 'boolean',
      short: 'c',
      help: `check the checksum lines (of either form) of each FILE or of standard
input: "<path>: OK" or "<path>: FAILED" for each, a line for each file that
cannot be read, then the counts of failures`,
    },
    quiet: { type: 'boolean', short: 'q', help: 'with -c: print no OK lines' },
    status: { type: 'boolean', help: 'with -c: print nothing; the exit status tells' },
    strict: { type: 'boolean', help: 'with -c: an improperly formatted line fails the check' },
    warn: { type: 'boolean', help: 'with -c: name each improperly formatted line on stderr' },
    list: {
      type: 'string',
      multiple: true,
      value: 'LIST',
      help: `LIST holds paths separated by NUL bytes or newlines; prints one line, the
parallel digest of that list: XXH3-128 of the per-file digests in list order
(after the lines of the FILEs; --list may be given more than once)`,
    },
    tree: {
      type: 'boolean',
      help: `print the tree digest of the files below DIR (default: the current directory)
that listFiles lists, as git would list them: one key for the whole file set`,
    },
    json: { type: 'boolean', help: 'with --tree: print { digest, directories } with every directory\'s digest' },
    'no-gitignore': { type: 'boolean', help: 'with --tree: read no .gitignore and no .git/info/exclude' },
    exclude: {
      type: 'string',
      multiple: true,
      value: 'PATTERN',
      help: 'with --tree: leave out what the .gitignore line PATTERN matches (may be repeated)',
    },
  },
  operands: Infinity,
  bytes: true,
  exitStatus: `0; 1 when a file could not be read or a checksum did not match (with
--strict also when a line is improperly formatted); 2 on a usage error and for a DIR of
--tree that cannot be opened.`,
  main,
};

// Files digested at once.
const IN_FLIGHT = 64;
const ALGORITHMS = new Set(['2', '128']);
const STDIN = '-';
const REPLACEMENT_CHARACTER = '\uFFFD';
const STDIN_NAME = 'stdin';
// Checksum lines: 32 hex digits, a space, a space or '*' (binary mode), the path; or the tag form.
const PLAIN_LINE = /^([0-9a-fA-F]{32}) [ *](.+)$/s;
const TAG_LINE = /^XXH128 \((.+)\) = ([0-9a-fA-F]{32})$/s;
// The C library's texts (as xxhsum prints them) where libuv words a system error differently.
const SYSTEM_TEXTS = { EISDIR: 'Is a directory', ELOOP: 'Too many levels of symbolic links' };

const plural = (count, one, many) => `${count} ${count === 1 ? one : many}`;

function bytesOf(part) {
  return typeof part === 'string' ? Buffer.from(part) : part;
}

// Lines for a stream, collected and written together: one write per batch of ready lines.
class LineWriter {
  #stream;
  #parts = [];

  constructor(stream) {
    this.#stream = stream;
  }

  // `parts`: strings, and Buffers for names that are not UTF-8.
  line(...parts) {
    this.#parts.push(...parts, '\n');
  }

  flush() {
    if (this.#parts.length === 0) return;
    const text = this.#parts.every((part) => typeof part === 'string');
    this.#stream.write(text ? this.#parts.join('') : Buffer.concat(this.#parts.map(bytesOf)));
    this.#parts = [];
  }
}

const SILENT = { line() {} };
const output = new LineWriter(process.stdout);
const errors = new LineWriter(process.stderr);

function flushLines() {
  output.flush();
  errors.flush();
}

function warn(...parts) {
  errors.line('quillfen hash: ', ...parts);
  return 1;
}

/** Why a file could not be read, as the system says it ("Permission denied"). */
function reason(error) {
  if (typeof error.errno !== 'number' || typeof error.code !== 'string') return error.message;
  const text = SYSTEM_TEXTS[error.code] ?? errorDescription(error);
  return `${text[0].toUpperCase()}${text.slice(1)}`;
}

const isStdin = (file) => file === STDIN;
const displayName = (file) => (isStdin(file) ? STDIN_NAME : file);

// Standard input is read once; a second '-' finds it at its end.
let stdinTaken = false;
async function digestStdin() {
  const stream = new XxHash128Stream();
  if (!stdinTaken) {
    stdinTaken = true;
    for await (const chunk of process.stdin) stream.update(chunk);
  }
  return stream.digest('hex');
}

const digestOf = (file) => (isStdin(file) ? digestStdin() : hashFile(file));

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
    flushLines();
  };
  await mapInFlight(files, IN_FLIGHT, async (file, index) => {
    outcomes[index] = await digestOf(file).then(
      (digest) => ({ digest }),
      (error) => ({ error }),
    );
    progress.tick();
    reportReady();
  });
  progress.done();
}

async function printDigests(files, tag) {
  let status = 0;
  await digestInOrder(files, (index, { digest, error }) => {
    const name = displayName(files[index]);
    if (error !== undefined) status = warn(name, `: ${reason(error)}`);
    else if (tag) output.line('XXH128 (', name, `) = ${digest}`);
    else output.line(`${digest}  `, name);
  });
  return status;
}

async function readAll(input) {
  const chunks = [];
  for await (const chunk of input) chunks.push(chunk);
  return Buffer.concat(chunks);
}

// The checksum line `text` as { expected, file }, or null; `toName` makes the file's name.
function parseCheckLine(text, toName) {
  const plain = PLAIN_LINE.exec(text);
  if (plain !== null) return { expected: plain[1].toLowerCase(), file: toName(plain[2]) };
  const tagged = TAG_LINE.exec(text);
  if (tagged !== null) return { expected: tagged[2].toLowerCase(), file: toName(tagged[1]) };
  return null;
}

// The checksum lines of a check file with their line numbers, and the numbers of the other lines.
// A file that is not all UTF-8 is read as Latin-1, one character per byte, and its names as bytes.
function parseCheckFile(bytes) {
  const utf8 = bytes.toString();
  const isUtf8 = !utf8.includes(REPLACEMENT_CHARACTER);
  const lines = (isUtf8 ? utf8 : bytes.toString('latin1')).split('\n');
  const toName = isUtf8 ? (name) => name : (name) => nameOf(Buffer.from(name, 'latin1'));
  if (lines[lines.length - 1] === '') lines.pop();
  const entries = [];
  const improper = [];
  lines.forEach((text, index) => {
    const entry = parseCheckLine(text, toName);
    if (entry === null) improper.push(index + 1);
    else entries.push(Object.assign(entry, { line: index + 1 }));
  });
  return { entries, improper };
}

async function checkFile(checkFile, options) {
  const name = displayName(checkFile);
  let bytes;
  try {
    bytes = isStdin(checkFile) ? await readAll(process.stdin) : await fs.promises.readFile(checkFile);
  } catch (error) {
    return warn(name, `: ${reason(error)}`);
  }
  const { entries, improper } = parseCheckFile(bytes);
  if (entries.length === 0) return warn(name, ': no properly formatted XXH128 checksum lines found');
  if (options.warn) {
    for (const line of improper) errors.line(name, `:${line}: Error: Improperly formatted checksum line.`);
  }
  const out = options.status ? SILENT : output;
  let unreadable = 0;
  let mismatched = 0;
  await digestInOrder(entries.map((entry) => entry.file), (index, { digest, error }) => {
    const { expected, file, line } = entries[index];
    if (error !== undefined) {
      unreadable++;
      out.line(name, `:${line}: Could not open or read '`, file, `': ${reason(error)}.`);
    } else if (digest !== expected) {
      mismatched++;
      out.line(file, ': FAILED');
    } else if (!options.quiet) {
      out.line(file, ': OK');
    }
  });
  if (improper.length > 0) out.line(`${plural(improper.length, 'line is', 'lines are')} improperly formatted`);
  if (unreadable > 0) out.line(`${plural(unreadable, 'listed file', 'listed files')} could not be read`);
  if (mismatched > 0) out.line(`${plural(mismatched, 'computed checksum', 'computed checksums')} did NOT match`);
  const failed = unreadable + mismatched > 0 || (options.strict && improper.length > 0);
  return failed ? 1 : 0;
}

async function checkFiles(files, options) {
  let status = 0;
  for (const file of files) status = Math.max(status, await checkFile(file, options));
  return status;
}

// The paths of a list file, NUL or newline separated, empty lines dropped.
function readPathList(text) {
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
    paths = readPathList(await fs.promises.readFile(listFile));
  } catch (error) {
    return warn(listFile, `: ${reason(error)}`);
  }
  let digest;
  try {
    digest = await hashFiles(paths, { parallel: true });
  } catch (error) {
    if (error.path === undefined) return warn(listFile, `: ${error.message}`);
    const others = error.failed > 1 ? ` (and ${plural(error.failed - 1, 'other file', 'other files')})` : '';
    return warn(error.path, `: ${reason(error)}${others}`);
  }
  output.line(`${digest}  `, listFile);
  return 0;
}

async function printFilesAndLists(files, lists) {
  let status = files.length > 0 ? await printDigests(files, false) : 0;
  for (const list of lists) status = Math.max(status, await printListDigest(list));
  return status;
}

async function printTreeDigest(dir, values) {
  // Loaded here: the walk and the cache behind it are of no use to the other forms.
  const { hashTree } = require('../tree_digest');
  let tree;
  try {
    tree = await hashTree(dir, { gitignore: !values['no-gitignore'], patterns: values.exclude ?? [] });
  } catch (error) {
    if (error.path === undefined) return warn(dir, `: ${error.message}`);
    // The directory itself is a usage error, as for the other commands; a file in it a failure.
    return Math.max(warn(error.path, `: ${reason(error)}`), error.path === path.resolve(dir) ? 2 : 1);
  }
  if (values.json) {
    output.line(JSON.stringify({ digest: tree.digest, directories: Object.fromEntries(tree.directories) }, null, 2));
  } else {
    output.line(tree.digest);
  }
  return 0;
}

function treeCommand({ values, positionals }) {
  if (values.check || values.tag || values.list !== undefined) throw new UsageError('--tree goes with neither --check, --tag nor --list');
  if (positionals.length > 1) throw new UsageError(`--tree takes one DIR, not '${positionals[1]}'`);
  const dir = positionals[0] ?? '.';
  if (typeof dir !== 'string') throw new UsageError('--tree takes a DIR whose name is UTF-8');
  return printTreeDigest(dir, values);
}

async function main(parsed) {
  try {
    return await hash(parsed);
  } finally {
    flushLines();
  }
}

function hash({ values, positionals }) {
  if (values.tree) return treeCommand({ values, positionals });
  if (values.json || values['no-gitignore'] || values.exclude !== undefined) throw new UsageError('--json, --no-gitignore and --exclude go with --tree');
  const algorithm = values.algorithm?.toString();
  if (algorithm !== undefined && !ALGORITHMS.has(algorithm)) {
    throw new UsageError(`only XXH3-128 is computed (-H2 or -H128), not -H${algorithm}`);
  }
  if (values.list === undefined) {
    const files = positionals.length > 0 ? positionals : [STDIN];
    return values.check ? checkFiles(files, values) : printDigests(files, values.tag);
  }
  if (values.check || values.tag) throw new UsageError('--list goes with neither --check nor --tag');
  return printFilesAndLists(positionals, values.list);
}

module.exports = { run: (args) => runCommand(COMMAND, args) };
