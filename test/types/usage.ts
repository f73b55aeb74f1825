// Compiled with `tsc --noEmit` by test/types.test.js: the declared API accepts the documented
// calls, gives the documented result types, and refuses the lines marked @ts-expect-error.

import { pipeline } from 'node:stream/promises';
import { createReadStream } from 'node:fs';
import {
  FileHashCache,
  FileHashCacheSystemError,
  XxHash128Stream,
  encodePaths,
  findNearestProjectFilesSync,
  findProjectRoot,
  findProjectRootSync,
  hashBuffer,
  hashFile,
  hashFiles,
  hashString,
  hashTree,
  hashTreeSync,
  listFiles,
  listFilesSync,
  native,
} from '../..';
import type { FileReadError, NearestProjectFiles, ProjectRoot } from '../..';

async function usage(): Promise<void> {
  const hash = new XxHash128Stream(7n);
  const chained: XxHash128Stream = hash.update('text').update('aGk=', 'base64').update(new Float64Array(2));
  const bytes: Buffer = chained.digest();
  const hex: string = hash.digest('hex');
  const seed: bigint = new XxHash128Stream(42).copy().reset(1n).reset().seed;
  const busy: boolean = hash.busy;
  const fed: XxHash128Stream = await hash.addFile('package.json', { throwOnError: false });
  await hash.addFiles(['a', Buffer.from('b')], { parallel: false, concurrency: 4, throwOnError: true });
  await pipeline(createReadStream('package.json'), hash.writable({ highWaterMark: 1 << 16 }));

  const a: string = hashString('abc', {});
  const b: Buffer = hashString('abc', 'buffer');
  const c: string = hashBuffer(new Uint8Array(3), { encoding: 'base64url' });
  const d: Buffer = await hashFile(new URL('file:///etc/hostname'), { encoding: 'buffer' });
  const fromBytes: string = await hashFile(Buffer.from([0x6e, 0xff]));
  await hash.addFile(new Uint8Array([0x61]));
  try {
    await hashFiles(['a']);
  } catch (error) {
    const { code, errno, syscall, path, index, failed } = error as FileReadError;
    const where: string = `${code} ${errno} ${syscall} ${String(path)} ${index ?? 0} ${failed ?? 0}`;
  }
  const e: string = await hashFiles(['a', 'b'], { parallel: false });
  const f: Buffer = await hashFiles(['a'], { encoding: 'buffer' });
  const list: Buffer = encodePaths(['a', 'b']);

  const root: ProjectRoot = await findProjectRoot('.', { stopAt: ['/a', '/b'] });
  const gitRoot: string | null = findProjectRootSync(undefined, { stopAt: '/a' }).gitRoot;
  const nearest: NearestProjectFiles = findNearestProjectFilesSync();
  const listing = await listFiles('.', { gitignore: true, patterns: ['node_modules/'], excludeFiles: ['x'], coreExcludes: true, maxDepth: 3 });
  const listed: readonly string[] = listing.files;
  const encodedList: Buffer = listFilesSync(new URL('file:///tmp')).encoded;
  const skipped: string[] = listing.errors.map(({ path, code, errno }) => `${path} ${code} ${errno}`);
  const keyed = await hashTree('.', { patterns: ['dist/'], symlinks: 'follow', emptyDirectories: true, lineEndings: 'lf' });
  const treeKey: string = keyed.digest;
  const packageKey: string | undefined = keyed.directories.get('packages/app') ?? keyed.directories.get(Buffer.from('x'));
  const directoryKeys: string[] = [...keyed.directories.keys()];
  const explicit: string = hashTreeSync(new URL('file:///tmp'), { files: ['a', Buffer.from([0x61, 0xff])] }).digest;
  await hashTree('.', { cache: new FileHashCache('.cache/tree.qln') });
  // @ts-expect-error the blocking form takes no cache
  hashTreeSync('.', { cache: new FileHashCache('.cache/tree.qln') });
  // @ts-expect-error links are kept or followed
  void hashTree('.', { symlinks: 'skip' });

  const cache = new FileHashCache('.cache/files.qln', { version: 2, fingerprint: 'config', lockTimeoutMs: 0, userData: new Uint8Array(8) });
  const opened = await cache.open(['src/a.js'], new URL('file:///tmp'), { changedPaths: ['src/a.js'] });
  const status: 'Unchanged' | 'Changed' | string = opened.status;
  const code: number = opened.statusCode + FileHashCache.Status.NoData;
  const changed: string[] = [...opened.changed, ...opened.added, ...opened.removed];
  const fileHash: string | null | undefined = opened.hashes.get('src/a.js');
  const payload: Buffer[] = [...opened.compressed, ...opened.uncompressed, opened.userData];
  const written: boolean = await cache.write({ compressed: [Buffer.from('x')], uncompressed: [new Float32Array(2)] });
  const flags: boolean[] = [cache.close(), cache.isLocked(), await cache.waitUnlocked(10), cache.changedOnDisk(), cache.holdsLock];
  cache.cancel();
  const aborts = new AbortController();
  await cache.open(['src/a.js'], '.', { signal: aborts.signal });
  await cache.write({ signal: aborts.signal });
  await cache.waitUnlocked(-1, { signal: aborts.signal });
  const tree = await cache.openTree('.', { patterns: ['node_modules/'], maxDepth: 4, changedPaths: ['a.js'], signal: aborts.signal });
  const treeFiles: readonly string[] = tree.listing.files;
  const treeHash: string | null | undefined = tree.hashes.get(treeFiles[0]);
  await new FileHashCache('.cache/tree.qln').openTree();
  const layout = native.cacheAbiLayout();
  const entriesAt: number = layout.headerBytes + layout.entry.contentHash;
  try {
    await cache.write();
  } catch (error) {
    const { code, errno, syscall, path } = error as FileHashCacheSystemError;
    void [code.length, errno + 1, syscall, path];
  }

  // The raw table keeps its own declarations.
  const out: Buffer = native.digestBufferTo(list, Buffer.alloc(16));
  const state = native.streamAllocState(1, 0);
  native.streamAddString(state, 'x');

  // @ts-expect-error a seed is a bigint or a number
  new XxHash128Stream('1');
  // @ts-expect-error update takes strings and ArrayBufferViews
  hash.update(42);
  // @ts-expect-error a raw stream function wants a state from streamAllocState
  native.streamAddString({}, 'x');
  // @ts-expect-error 'buffer' gives a Buffer, not a string
  const notText: string = hashString('abc', { encoding: 'buffer' });
  // @ts-expect-error the file list is an array of relative path strings
  void cache.open('src/a.js');
  // @ts-expect-error the status is one of the seven names
  const unknownStatus: typeof opened.status = 'Fresh';
  // @ts-expect-error extra patterns are an array of lines
  void listFiles('.', { patterns: 'node_modules/' });
  // @ts-expect-error stopAt holds at most two directories
  findProjectRootSync('.', { stopAt: ['/a', '/b', '/c'] });

  void [treeKey, packageKey, directoryKeys, explicit, notText, bytes, hex, seed, busy, fed, a, b, c, d, e, f, root, gitRoot, nearest, listed, encodedList, skipped, out, status, code, changed, fileHash, payload, written, flags, entriesAt, treeHash, unknownStatus];
}

void usage;
