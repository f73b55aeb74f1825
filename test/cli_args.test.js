'use strict';
// What every quillfen command shares: --help in one layout, --version, one-line usage errors with
// a hint and exit status 2, options anywhere; root's errors; the commands use the package as a
// user would.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { makeTempDir, runNode } = require('./helpers');
const { version } = require('../package.json');

const BIN = path.join(__dirname, '..', 'bin', 'quillfen.js');
const CLI_DIR = path.join(__dirname, '..', 'lib', 'cli');
const COMMANDS = ['hash', 'root', 'status'];

function quillfen(...args) {
  return runNode([BIN, ...args], { timeout: 60000 });
}

test('every command has the same help layout, --version and usage errors', async (t) => {
  for (const name of COMMANDS) {
    await t.test(name, () => {
      for (const flag of ['--help', '-h']) {
        const help = quillfen(name, flag);
        assert.equal(help.status, 0);
        assert.match(help.stdout, new RegExp(`^usage: quillfen ${name} `));
        assert.match(help.stdout, /\n\noptions:\n(?: {2}.+\n)+ {2}-h, --help +print this help\n {2}-V, --version +print the version\n\nexit status: /);
      }
      for (const flag of ['--version', '-V']) {
        assert.deepEqual([quillfen(name, flag).stdout, quillfen(flag).stdout], [`quillfen ${version}\n`, `quillfen ${version}\n`]);
      }
      const wrong = quillfen(name, '--no-such-option');
      assert.equal(wrong.status, 2);
      assert.equal(wrong.stdout, '');
      assert.equal(wrong.stderr, `quillfen ${name}: unknown option '--no-such-option'\nRun 'quillfen ${name} --help' for the usage.\n`);
    });
  }
  await t.test('the command list', () => {
    const help = quillfen('--help');
    assert.equal(help.status, 0);
    for (const name of COMMANDS) assert.match(help.stdout, new RegExp(`^ {2}${name}$`, 'm'));
  });
});

test('root: options anywhere and after --; a DIR that is missing or a file exits with 2 and says so', async (t) => {
  const top = fs.realpathSync(makeTempDir('quillfen-root-'));
  fs.mkdirSync(path.join(top, '-dir'));
  fs.writeFileSync(path.join(top, 'package.json'), '{}');
  const nearest = { packageJson: path.join(top, 'package.json'), tsconfigJson: null, nodeModules: null };
  const cases = [
    { args: ['root', top, '--nearest'], status: 0, json: nearest },
    { args: ['root', '--nearest', '--', '-dir'], cwd: top, status: 0, json: nearest },
    { args: ['root', '/nonexistent'], status: 2, stderr: 'quillfen root: no such directory: /nonexistent\n' },
    { args: ['root', path.join(top, 'package.json')], status: 2, stderr: `quillfen root: not a directory: ${path.join(top, 'package.json')}\n` },
    { args: ['root', '--nearest=yes'], status: 2, stderr: "quillfen root: option '--nearest' takes no value\nRun 'quillfen root --help' for the usage.\n" },
    { args: ['root', 'a', 'b'], status: 2, stderr: "quillfen root: too many operands: 'b'\nRun 'quillfen root --help' for the usage.\n" },
  ];
  for (const { args, cwd, status, json, stderr } of cases) {
    await t.test(args.join(' '), () => {
      const result = runNode([BIN, ...args], { timeout: 60000, cwd });
      assert.equal(result.status, status, result.stderr);
      if (json !== undefined) assert.deepEqual(JSON.parse(result.stdout), json);
      if (stderr !== undefined) assert.equal(result.stderr, stderr);
    });
  }
});

test('the commands require the package, never lib/native', () => {
  const native = require.resolve('../lib/native');
  for (const file of fs.readdirSync(CLI_DIR).filter((name) => name.endsWith('.js'))) {
    const source = fs.readFileSync(path.join(CLI_DIR, file), 'utf8');
    const required = [...source.matchAll(/require\('([^']+)'\)/g)].map(([, request]) => request);
    for (const request of required.filter((request) => request.startsWith('.'))) {
      assert.notEqual(require.resolve(path.join(CLI_DIR, request)), native, `${file} requires ${request}`);
    }
  }
});
