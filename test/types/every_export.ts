// Compiled by test/types.test.js twice, as an ES module (.mts) and as a CommonJS module (.cts),
// with `module: nodenext`, `strict` and no ambient types: every public export of the package,
// imported by the package's own name through its `exports` map, with the types its
// declarations promise. The test also checks that every name of the package appears here.

import {
  FileHashCache,
  XxHash128Stream,
  encodePaths,
  findNearestProjectFiles,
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
  lz4Compress,
  lz4CompressFrame,
  lz4CompressFrameSync,
  lz4CompressSync,
  lz4Decompress,
  lz4DecompressFrame,
  lz4DecompressFrameSync,
  lz4DecompressSync,
  native,
  watch,
  Watcher,
  ChangeTracker,
} from 'quillfen';
import type { FileListing, Lz4FrameOptions, TreeDigest, NearestProjectFiles, ProjectRoot, WatchBatch } from 'quillfen';

export async function everyExport(): Promise<unknown[]> {
  const stream: XxHash128Stream = new XxHash128Stream(1n).update('a').update(new Uint8Array(1));
  const digest: string = stream.digest('hex');
  const cache = new FileHashCache('files.qln', { version: 1 });
  const status: string = (await cache.open(['a.js'])).status;
  const written: boolean = await cache.write();
  const list: Buffer = encodePaths(['a', Buffer.from('b')]);
  const nearest: NearestProjectFiles = await findNearestProjectFiles();
  const nearestSync: string | null = findNearestProjectFilesSync('.').packageJson;
  const root: ProjectRoot = await findProjectRoot('.', { stopAt: '/' });
  const rootSync: string | null = findProjectRootSync().gitRoot;
  const hashes: string[] = [hashString('a'), hashBuffer(new DataView(new ArrayBuffer(2))), await hashFile('a.js')];
  const listHash: Buffer = await hashFiles(['a.js'], { encoding: 'buffer' });
  const listing: FileListing = await listFiles('.', { patterns: ['dist/'], maxDepth: 2 });
  const listed: readonly string[] = listFilesSync(new URL('file:///tmp'), { gitignore: false }).files;
  const tree: TreeDigest = await hashTree('.', { patterns: ['dist/'], cache: new FileHashCache('tree.qln') });
  const treeSync: string | undefined = hashTreeSync('.', { files: ['a.js'] }).directories.get('');

  const options: Lz4FrameOptions = { level: 9, blockSize: 65536, blockChecksum: true, linkedBlocks: true };
  const frame: Buffer = await lz4CompressFrame('text', options);
  const frameSync: Buffer = lz4CompressFrameSync(new Float32Array(4), { contentSize: false });
  const content: Buffer = await lz4DecompressFrame(frame, { maxOutputLength: 1 << 20 });
  const contentSync: Buffer = lz4DecompressFrameSync(frameSync.buffer);
  const block: Buffer = await lz4Compress(Buffer.from('text'));
  const blockSync: Buffer = lz4CompressSync('text');
  const blockContent: Buffer = await lz4Decompress(block);
  const blockContentSync: Buffer = lz4DecompressSync(blockSync, { maxOutputLength: 4 });

  const raw: Buffer = native.lz4FrameCompress(new Uint8Array(1), 0, 1, 7);

  const watcher: Watcher = await watch('.', { patterns: ['node_modules/'], debounceMs: 0, maxDelayMs: 100 });
  watcher.on('change', (batch: WatchBatch) => void batch.changes.map(({ path, type }) => [path, type]));
  const tracker: ChangeTracker = watcher.changeTracker();
  const { changes, complete } = await tracker.take();
  for await (const batch of watcher) if (batch.rescan) break;
  const isWatcher: boolean = Watcher.prototype instanceof Object && ChangeTracker.prototype instanceof Object;
  await watcher.flush();
  await watcher.close();

  // @ts-expect-error the decompressors take bytes, not text
  lz4DecompressSync('text');
  // @ts-expect-error a block size is one of the four the frame format knows
  lz4CompressFrameSync('text', { blockSize: 1000 });
  // @ts-expect-error the compressors take text or bytes
  void lz4Compress(42);

  // @ts-expect-error a batch's changes are creates, updates and deletes only
  void watcher.on('change', (batch: WatchBatch) => batch.changes[0].type === 'rename');

  return [digest, status, written, list, nearest, nearestSync, root, rootSync, hashes, listHash, listing, listed, tree, treeSync, content,
    contentSync, blockContent, blockContentSync, raw, changes, complete, isWatcher, watcher.watchCount, watcher.degraded];
}
