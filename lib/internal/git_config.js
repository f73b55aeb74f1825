'use strict';
// What git's own files say, found without running git: a work tree's git directory, and the
// ignore file that core.excludesFile names (the system, global and repository configuration files
// are read in git's order, the last value winning; without one, git's default
// $XDG_CONFIG_HOME/git/ignore or ~/.config/git/ignore). "include" sections are not followed.

const fs = require('node:fs');
const path = require('node:path');

const SECTION = /^\s*\[\s*([A-Za-z0-9.-]+)\s*(?:"(?:[^"\\]|\\.)*")?\s*\]\s*(.*)$/;
const GITDIR_PREFIX = 'gitdir: ';
const ENTRY = /^\s*([A-Za-z][A-Za-z0-9-]*)\s*(?:=\s*(.*))?$/;

// A value as git reads it: quotes removed, escapes resolved, an unquoted comment dropped, outer
// blanks trimmed.
function unquote(raw) {
  let out = '';
  let quoted = false;
  let pendingBlanks = '';
  for (let i = 0; i < raw.length; i++) {
    const char = raw[i];
    if (char === '"') {
      quoted = !quoted;
    } else if (char === '\\' && i + 1 < raw.length) {
      const next = raw[++i];
      out += pendingBlanks + ({ n: '\n', t: '\t', b: '\b' }[next] ?? next);
      pendingBlanks = '';
    } else if (!quoted && (char === '#' || char === ';')) {
      break;
    } else if (!quoted && (char === ' ' || char === '\t')) {
      if (out.length > 0) pendingBlanks += char;
    } else {
      out += pendingBlanks + char;
      pendingBlanks = '';
    }
  }
  return out;
}

// The last core.excludesFile of one configuration text, or undefined.
function excludesFileIn(text) {
  let section = '';
  let value;
  for (let line of text.split(/\r?\n/)) {
    const header = SECTION.exec(line);
    if (header) {
      section = header[1].toLowerCase();
      line = header[2];
    }
    const entry = ENTRY.exec(line);
    if (entry && section === 'core' && entry[1].toLowerCase() === 'excludesfile') {
      value = unquote(entry[2] ?? '');
    }
  }
  return value;
}

// The file's text, or '' when it cannot be read. Most files asked for are missing, or a
// directory (".git"): a look at them costs a fraction of the error that reading them would throw.
function readText(file) {
  const info = fs.statSync(file, { throwIfNoEntry: false });
  if (info === undefined || info.isDirectory()) return '';
  try {
    return fs.readFileSync(file, 'utf8');
  } catch {
    return '';
  }
}

// The directory a ".git" file names ("gitdir: PATH", relative to the work tree's top), as a real
// path; undefined when `dotGit` is not such a file.
function gitDirFromFile(dotGit) {
  const text = readText(dotGit);
  if (!text.startsWith(GITDIR_PREFIX)) return undefined;
  const named = path.resolve(path.dirname(dotGit), text.slice(GITDIR_PREFIX.length).replace(/[\r\n]+$/, ''));
  try {
    return fs.realpathSync(named);
  } catch {
    return named;
  }
}

/**
 * The git directory of the work tree whose top is `top`, and the directory holding what all its
 * work trees share (the configuration, info/exclude), which a linked work tree's git directory
 * names in its "commondir" file.
 */
function gitDirectories(top) {
  const dotGit = path.join(top, '.git');
  const gitDir = gitDirFromFile(dotGit) ?? dotGit;
  const common = readText(path.join(gitDir, 'commondir')).trimEnd();
  return { gitDir, commonDir: common === '' ? gitDir : path.resolve(gitDir, common) };
}

// node:os is loaded only where HOME is not set: a command that looks at git's files first loads
// it on its critical path.
function homeDirectory(env) {
  return env.HOME ?? require('node:os').homedir();
}

function configFiles(gitDir, env) {
  const home = homeDirectory(env);
  const xdg = env.XDG_CONFIG_HOME || path.join(home, '.config');
  const files = [];
  if (!env.GIT_CONFIG_NOSYSTEM) files.push(env.GIT_CONFIG_SYSTEM ?? '/etc/gitconfig');
  if (env.GIT_CONFIG_GLOBAL !== undefined) files.push(env.GIT_CONFIG_GLOBAL);
  else files.push(path.join(xdg, 'git', 'config'), path.join(home, '.gitconfig'));
  if (gitDir) files.push(path.join(gitDir, 'config'));
  return files;
}

function expandHome(file, env) {
  if (file === '~' || file.startsWith('~/')) return path.join(homeDirectory(env), file.slice(1));
  return file;
}

/**
 * The path of the file core.excludesFile names for the repository whose git directory is `gitDir`
 * (or for none), with "~/" expanded; git's default when no configuration sets it; undefined when
 * it is set to an empty value.
 */
function coreExcludesFile(gitDir, env = process.env) {
  let value;
  for (const file of configFiles(gitDir, env)) value = excludesFileIn(readText(file)) ?? value;
  if (value === undefined) {
    const home = homeDirectory(env);
    return path.join(env.XDG_CONFIG_HOME || path.join(home, '.config'), 'git', 'ignore');
  }
  return value === '' ? undefined : expandHome(value, env);
}

module.exports = { coreExcludesFile, gitDirectories };
