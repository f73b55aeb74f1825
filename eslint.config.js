'use strict';
// The JavaScript linter (`npx eslint .`, run by `npm test`): rules that catch faults, none of
// style. ESLint's recommended set catches undefined names, unused variables, unreachable code,
// assignments to globals and shadowed restricted names; the rules below add faults it lets
// through. The shipped files are also held to what they may use: only Node APIs and syntax that
// every version in package.json's `engines` has, and only packages in `dependencies`.

const js = require('@eslint/js');
const globals = require('globals');
const n = require('eslint-plugin-n');

// What runs on a user's Node: the package's entry, its library and command, and the install
// script.
const SHIPPED = ['index.js', 'index.mjs', 'lib/**/*.js', 'bin/**/*.js', 'scripts/build.js'];

module.exports = [
  { ignores: ['build*/', 'prebuilds/', '**/node_modules/'] },
  js.configs.recommended,
  {
    files: ['**/*.js'],
    languageOptions: { ecmaVersion: 2022, sourceType: 'commonjs', globals: globals.node },
  },
  {
    files: ['**/*.mjs'],
    languageOptions: { ecmaVersion: 2022, sourceType: 'module', globals: globals.node },
  },
  {
    rules: {
      // Only a use in the same scope before the declaration, which throws; a function that
      // refers to a later declaration runs after it.
      'no-use-before-define': ['error', { functions: false, classes: false, variables: false }],
      'array-callback-return': 'error',
      'no-constructor-return': 'error',
      'no-implied-eval': 'error',
      'no-new-func': 'error',
      'no-new-wrappers': 'error',
      'no-self-compare': 'error',
      'no-template-curly-in-string': 'error',
      'no-throw-literal': 'error',
      'no-unmodified-loop-condition': 'error',
      'no-unreachable-loop': 'error',
      'no-unused-expressions': 'error',
      'no-useless-return': 'error',
      'no-var': 'error',
      strict: ['error', 'global'],
    },
  },
  {
    files: SHIPPED,
    plugins: { n },
    rules: {
      // Experimental in the oldest version but working there (util.parseArgs in Node 18): the
      // JavaScript tests run on that version to show it.
      'n/no-unsupported-features/node-builtins': ['error', { allowExperimental: true }],
      'n/no-unsupported-features/es-builtins': 'error',
      'n/no-unsupported-features/es-syntax': 'error',
      'n/no-deprecated-api': 'error',
      'n/no-missing-require': 'error',
      'n/no-missing-import': 'error',
      'n/no-extraneous-require': 'error',
      'n/no-extraneous-import': 'error',
      'n/no-unpublished-require': 'error',
      'n/no-unpublished-import': 'error',
    },
  },
];
