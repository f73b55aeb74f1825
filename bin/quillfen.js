#!/usr/bin/env node
'use strict';
// The quillfen command. Each module of lib/cli/ is a subcommand named after its file, with a
// run(args) function.

const fs = require('node:fs');
const path = require('node:path');
const { reportUsageError, printVersion } = require('../lib/internal/command_line');

const CLI_DIR = path.join(__dirname, '..', 'lib', 'cli');
const COMMAND_NAME = /^[a-z][a-z0-9-]*$/;

function loadCommand(name) {
  const file = path.join(CLI_DIR, `${name}.js`);
  if (!COMMAND_NAME.test(name) || !fs.existsSync(file)) return undefined;
  const command = require(file);
  return typeof command.run === 'function' ? command : undefined;
}

function commandNames() {
  return fs
    .readdirSync(CLI_DIR)
    .filter((file) => file.endsWith('.js'))
    .map((file) => file.slice(0, -3))
    .filter((name) => loadCommand(name) !== undefined)
    .sort();
}

function usage() {
  return `usage: quillfen <command> [options]
       quillfen --version

commands:
${commandNames()
  .map((name) => `  ${name}`)
  .join('\n')}

Run 'quillfen <command> --help' for a command's options.
`;
}

async function main(argv) {
  const [name, ...rest] = argv;
  if (name === '--help' || name === '-h') {
    process.stdout.write(usage());
    return 0;
  }
  if (name === '--version' || name === '-V') return printVersion();
  if (name === undefined) return reportUsageError(undefined, 'no command given');
  const command = loadCommand(name);
  if (command === undefined) return reportUsageError(undefined, `unknown command '${name}'`);
  return command.run(rest);
}

// A reader that went away (`quillfen watch | head -1`) ends the command quietly, as it ends a Unix
// tool: what was left to print has nowhere to go.
function onStdoutError(error) {
  if (error.code !== 'EPIPE') throw error;
  process.exit(process.exitCode ?? 0);
}

// The streams of process.stdout and process.stderr that the command made. Node makes each on its
// first use, which a command that prints nothing never makes.
const madeStreams = [];
for (const name of ['stdout', 'stderr']) {
  const { get } = Object.getOwnPropertyDescriptor(process, name);
  Object.defineProperty(process, name, {
    configurable: true,
    enumerable: true,
    get() {
      const stream = get.call(process);
      if (!madeStreams.includes(stream)) {
        madeStreams.push(stream);
        if (name === 'stdout') stream.on('error', onStdoutError);
      }
      return stream;
    },
  });
}

// Ends the process as soon as the command is done and its output written: the teardown of a
// natural exit (the module's threads joined, the heap freed) only keeps the caller waiting.
// Output still queued for a pipe is left to the natural exit, which writes it first.
function exit(code) {
  process.exitCode = code;
  if (madeStreams.every((stream) => stream.writableLength === 0)) process.exit(code);
}

main(process.argv.slice(2)).then(exit, (error) => {
  process.stderr.write(`quillfen: ${error.message}\n`);
  exit(1);
});
