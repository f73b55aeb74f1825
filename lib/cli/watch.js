'use strict';
// quillfen watch [DIR] [--json] [--rescan-exit]: what changes in DIR's files, as it happens: the
// files `status` looks at, one "M path", "A path" or "D path" line per change (or one JSON batch
// per line), until SIGINT or SIGTERM.

const fs = require('node:fs');
const path = require('node:path');
const { watch } = require('../watch');
const { findWorkTree } = require('../list_files');
const { runCommand, CommandError } = require('../internal/command_line');

const RUNTIME_ERROR = 2;
const RESCAN_EXIT = 3;
const LETTERS = { update: 'M', create: 'A', delete: 'D' };
// The files status looks at: outside git everything but node_modules (the walk never lists .git);
// in a work tree what `git ls-files --exclude-standard` leaves out.
const OUTSIDE_GIT = { gitignore: false, patterns: ['node_modules/'] };
const IN_GIT = { coreExcludes: true };

const COMMAND = {
  name: 'watch',
  synopsis: ['[DIR] [--json] [--rescan-exit]'],
  description: `Watches the files of DIR (default: the current directory), the files that status looks
at, and prints each change as it is delivered, in path order within a batch:

  M path   the file changed
  A path   the file is new
  D path   the file is gone

A rescan (the kernel's event queue overflowed, a watch was lost, or the watch limit
was reached) means that anything may have changed: it is reported on stderr, and the
watcher goes on after walking the tree again. Ends cleanly on SIGINT and SIGTERM.`,
  options: {
    json: { type: 'boolean', help: 'print each batch as one line of JSON:\n{"changes":[{"path","type"}],"rescan"}' },
    'rescan-exit': { type: 'boolean', help: 'exit with 3 at the first rescan' },
  },
  operands: 1,
  bytes: true,
  exitStatus: `0 once ended by SIGINT or SIGTERM; 3 with --rescan-exit at a rescan; 2 on a usage
error, when DIR is not a directory, or when the watched directory is deleted or moved.`,
  main: ({ values, positionals: [dir] }) => watchCommand({ dir, json: values.json, rescanExit: values['rescan-exit'] }),
};

const fail = (message) => new CommandError(message, RUNTIME_ERROR);

function checkDirectory(root) {
  const info = fs.statSync(root, { throwIfNoEntry: false });
  if (info === undefined) throw fail(`no such directory: ${root}`);
  if (!info.isDirectory()) throw fail(`not a directory: ${root}`);
}

// A path as JSON: a string, or for a name that is not UTF-8 its text with U+FFFD beside the bytes
// in base64.
function jsonChange({ path: file, type }) {
  return typeof file === 'string' ? { path: file, type } : { path: file.toString(), pathBase64: file.toString('base64'), type };
}

function changeLines({ changes }) {
  return Buffer.concat(changes.map(({ path: file, type }) => Buffer.concat([Buffer.from(`${LETTERS[type]} `), Buffer.from(file), Buffer.from('\n')])));
}

async function watchCommand({ dir, json, rescanExit }) {
  const root = path.resolve(typeof dir === 'string' || dir === undefined ? (dir ?? '.') : dir.toString());
  checkDirectory(root);
  const workTree = findWorkTree(root);
  const watcher = await watch(root, workTree === undefined ? OUTSIDE_GIT : IN_GIT);
  return new Promise((resolve, reject) => {
    const stop = (status) => {
      process.off('SIGINT', onSignal);
      process.off('SIGTERM', onSignal);
      watcher.close().then(() => resolve(status), reject);
    };
    const onSignal = () => stop(0);
    process.on('SIGINT', onSignal);
    process.on('SIGTERM', onSignal);
    const reportDegraded = (error) => process.stderr.write(`quillfen watch: ${error.message}\n`);
    if (watcher.degraded !== null) reportDegraded(watcher.degraded);
    watcher.on('error', (error) => {
      if (error.code === 'ERR_WATCH_LIMIT') return reportDegraded(error);
      process.off('SIGINT', onSignal);
      process.off('SIGTERM', onSignal);
      reject(fail(error.message));
    });
    watcher.on('change', (batch) => {
      process.stdout.write(json ? `${JSON.stringify({ changes: batch.changes.map(jsonChange), rescan: batch.rescan })}\n` : changeLines(batch));
      if (!batch.rescan) return;
      if (!json) process.stderr.write('quillfen watch: rescan: changes may have been missed; anything may have changed\n');
      if (rescanExit) stop(RESCAN_EXIT);
    });
  });
}

module.exports = { run: (args) => runCommand(COMMAND, args) };
