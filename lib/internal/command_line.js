'use strict';
// What every quillfen command shares: its arguments read with util.parseArgs (options anywhere,
// --opt=value, `--` ends the options), -h/--help and -V/--version, the help layout, and the exit
// statuses: 0 done, 1 a failure the command reports, 2 a usage error. A usage error prints one
// line and a hint; a runtime error prints its message only.
//
// A command is { name, synopsis, description, options, operands, exitStatus, bytes, main }:
// `options` as util.parseArgs takes them, each with `help` (its text) and for a string option
// `value` (the name of its value); `operands`, the most operands it takes; `bytes`, whether an
// operand or option value that is not UTF-8 comes as a Buffer of the bytes the shell passed (the
// others stay strings), so that such file names survive. main({ values, positionals }) resolves
// to the exit status.

const fs = require('node:fs');
const { parseArgs } = require('node:util');

const USAGE_ERROR = 2;
const FAILURE = 1;
const COMMON_OPTIONS = {
  help: { type: 'boolean', short: 'h', help: 'print this help' },
  version: { type: 'boolean', short: 'V', help: 'print the version' },
};
const HELP_INDENT = 2;
const HELP_GAP = 2;
const REPLACEMENT_CHARACTER = '\uFFFD';

/** An error in the command line: reported in one line with a hint, exit status 2. */
class UsageError extends Error {}

/** A failure the command reports by its message alone; `exitCode` is its exit status. */
class CommandError extends Error {
  constructor(message, exitCode = FAILURE) {
    super(message);
    this.exitCode = exitCode;
  }
}

function optionFlags(name, { short, type, value }) {
  const long = `--${name}${type === 'string' ? ` ${value}` : ''}`;
  return short === undefined ? `    ${long}` : `-${short}, ${long}`;
}

function helpText(command) {
  const options = Object.entries({ ...command.options, ...COMMON_OPTIONS });
  const rows = options.map(([name, option]) => [optionFlags(name, option), option.help.split('\n')]);
  const width = Math.max(...rows.map(([flags]) => flags.length)) + HELP_GAP;
  const pad = ' '.repeat(HELP_INDENT);
  const optionLines = rows.flatMap(([flags, [first, ...rest]]) => [
    `${pad}${flags.padEnd(width)}${first}`,
    ...rest.map((line) => `${pad}${' '.repeat(width)}${line}`),
  ]);
  const synopsis = command.synopsis.map((line, index) => `${index === 0 ? 'usage:' : '      '} quillfen ${command.name} ${line}`);
  return [
    ...synopsis,
    '',
    command.description.trimEnd(),
    '',
    'options:',
    ...optionLines,
    '',
    `exit status: ${command.exitStatus}`,
    '',
  ].join('\n');
}

function hint(name) {
  return `Run 'quillfen${name === undefined ? '' : ` ${name}`} --help' for the usage.`;
}

/** Writes a usage error of the command `name` (undefined: the quillfen command itself). */
function reportUsageError(name, message) {
  process.stderr.write(`quillfen${name === undefined ? '' : ` ${name}`}: ${message}\n${hint(name)}\n`);
  return USAGE_ERROR;
}

function printVersion() {
  // The manifest is read only when asked for: most runs never print it.
  const { version } = require('../../package.json');
  process.stdout.write(`quillfen ${version}\n`);
  return 0;
}

// Each argument as the bytes the shell passed: process.argv holds them decoded as UTF-8, which
// replaces bytes that are not UTF-8. They are read back from the process's command line, whose
// last entries are the arguments, where that agrees with process.argv.
function argumentBytes(args) {
  let entries = [];
  try {
    const raw = fs.readFileSync('/proc/self/cmdline');
    entries = raw.toString('latin1').split('\0').slice(0, -1).map((entry) => Buffer.from(entry, 'latin1'));
  } catch {
    // Without /proc the arguments are taken as process.argv gives them.
  }
  const tail = entries.slice(entries.length - args.length);
  const agrees = tail.length === args.length && tail.every((bytes, index) => bytes.toString() === args[index]);
  return agrees ? tail : args.map((arg) => Buffer.from(arg));
}

function checkToken(options, token) {
  if (token.kind !== 'option') return;
  const option = options[token.name];
  if (option === undefined) throw new UsageError(`unknown option '${token.rawName}'`);
  if (option.type === 'string' && token.value === undefined) {
    throw new UsageError(`option '${token.rawName}' needs a value (${option.value})`);
  }
  if (option.type === 'boolean' && token.inlineValue) throw new UsageError(`option '${token.rawName}' takes no value`);
}

/** A name read as bytes: a string where the bytes are UTF-8, else the Buffer of the bytes. */
function nameOf(bytes) {
  const text = bytes.toString();
  return Buffer.from(text).equals(bytes) ? text : bytes;
}

// The values and operands of `args`. Where process.argv had to replace bytes that are not UTF-8
// (U+FFFD), the arguments are read again as bytes and parsed as Latin-1 text, one character per
// byte, so that every byte comes back as it was.
function readArguments(command, args) {
  const options = { ...command.options, ...COMMON_OPTIONS };
  const asBytes = command.bytes && args.some((arg) => arg.includes(REPLACEMENT_CHARACTER));
  const texts = asBytes ? argumentBytes(args).map((bytes) => bytes.toString('latin1')) : args;
  const { values, positionals, tokens } = parseArgs({ args: texts, options, strict: false, allowPositionals: true, tokens: true });
  for (const token of tokens) checkToken(options, token);
  if (positionals.length > command.operands) throw new UsageError(`too many operands: '${positionals[command.operands]}'`);
  if (!asBytes) return { values, positionals };
  const asName = (value) => (typeof value === 'string' ? nameOf(Buffer.from(value, 'latin1')) : value);
  const nameValues = Object.fromEntries(
    Object.entries(values).map(([name, value]) => [name, Array.isArray(value) ? value.map(asName) : asName(value)]),
  );
  return { values: nameValues, positionals: positionals.map(asName) };
}

/** Runs `command` with the arguments `args`; resolves to the exit status. */
async function runCommand(command, args) {
  let parsed;
  try {
    parsed = readArguments(command, args);
  } catch (error) {
    if (error instanceof UsageError) return reportUsageError(command.name, error.message);
    throw error;
  }
  if (parsed.values.help) {
    process.stdout.write(helpText(command));
    return 0;
  }
  if (parsed.values.version) return printVersion();
  try {
    return await command.main(parsed);
  } catch (error) {
    if (error instanceof UsageError) return reportUsageError(command.name, error.message);
    process.stderr.write(`quillfen ${command.name}: ${error.message}\n`);
    return error.exitCode ?? FAILURE;
  }
}

module.exports = { runCommand, reportUsageError, printVersion, nameOf, UsageError, CommandError };
