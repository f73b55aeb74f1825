'use strict';
// quillfen root [--nearest] [DIR]: the project lookup from DIR (default: the current directory)
// as JSON, the findProjectRootSync object or, with --nearest, the findNearestProjectFilesSync one.

const native = require('../../lib/native');

const HELP = `usage: quillfen root [--nearest] [DIR]

Prints, as JSON, what the project lookup finds walking up from DIR (default: the current
directory): the git root and enclosing super-repository root, the nearest and outermost
package.json, tsconfig.json and node_modules, and the lockfile. Properties not found are null.

  --nearest   print only the nearest package.json, tsconfig.json and node_modules
`;

async function run(args) {
  if (args.includes('--help') || args.includes('-h')) {
    process.stdout.write(HELP);
    return 0;
  }
  const nearest = args.includes('--nearest');
  const rest = args.filter((arg) => arg !== '--nearest');
  const unknown = rest.find((arg) => arg.startsWith('-'));
  if (unknown !== undefined) {
    process.stderr.write(`quillfen root: unknown option '${unknown}'\n${HELP}`);
    return 2;
  }
  if (rest.length > 1) {
    process.stderr.write(HELP);
    return 2;
  }
  const dir = rest.length === 1 ? rest[0] : process.cwd();
  const result = nearest ? native.findNearestProjectFilesSync(dir) : native.findProjectRootSync(dir);
  process.stdout.write(`${JSON.stringify(result, null, 2)}\n`);
  return 0;
}

module.exports = { run };
