// Type declarations of the ESM entry (index.mjs): the names of index.d.ts, and the whole export
// object as the default export. They use Node's types, from the @types/node package.

/// <reference types="node" />

import * as quillfen from './index.js';

export * from './index.js';
export default quillfen;
