'use strict';
// quillfen root [--nearest] [DIR]: the project lookup from DIR (default: the current directory)
// as JSON, the findProjectRootSync object or, with --nearest, the findNearestProjectFilesSync one.

const fs = require('node:fs');
const path = require('node:path');
const { findProjectRootSync, findNearestProjectFilesSync } = require('../project');
const { runCommand, CommandError } = require('../internal/command_line');

const NOT_A_DIRECTORY = 2;

const COMMAND = {
  name: 'root',
  synopsis: ['[--nearest] [DIR]'],
  description: `Prints, as JSON, what the project lookup finds walking up from DIR (default: the current
directory): the git root and enclosing super-repository root, the nearest and outermost
package.json, tsconfig.json and node_modules, and the lockfile. Properties not found are null.`,
  options: {
    nearest: { type: 'boolean', help: 'print only the nearest package.json, tsconfig.json and node_modules' },
  },
  operands: 1,
  exitStatus: '0, or 2 on a usage error or when DIR is not a directory.',
  main({ values, positionals: [dir = process.cwd()] }) {
    const info = fs.statSync(dir, { throwIfNoEntry: false });
    if (info === undefined) throw new CommandError(`no such directory: ${path.resolve(dir)}`, NOT_A_DIRECTORY);
    if (!info.isDirectory()) throw new CommandError(`not a directory: ${path.resolve(dir)}`, NOT_A_DIRECTORY);
    const result = values.nearest ? findNearestProjectFilesSync(dir) : findProjectRootSync(dir);
    process.stdout.write(`${JSON.stringify(result, null, 2)}\n`);
    return 0;
  },
};

module.exports = { run: (args) => runCommand(COMMAND, args) };
