#!/usr/bin/env node
'use strict';
// The quillfen command: one subcommand per module of lib/cli/.

const COMMANDS = {
  hash: () => require('../lib/cli/hash'),
  root: () => require('../lib/cli/root'),
};

function usage() {
  return `usage: quillfen <command> [options]\n\ncommands:\n${Object.keys(COMMANDS)
    .map((name) => `  ${name}`)
    .join('\n')}\n\nRun 'quillfen <command> --help' for a command's options.\n`;
}

async function main(argv) {
  const [name, ...rest] = argv;
  if (name === undefined || name === '--help' || name === '-h') {
    process.stdout.write(usage());
    return name === undefined ? 2 : 0;
  }
  const command = COMMANDS[name];
  if (command === undefined) {
    process.stderr.write(`quillfen: unknown command '${name}'\n${usage()}`);
    return 2;
  }
  return command().run(rest);
}

main(process.argv.slice(2)).then(
  (code) => {
    process.exitCode = code;
  },
  (error) => {
    process.stderr.write(`quillfen: ${error.message}\n`);
    process.exitCode = 1;
  },
);
