// The page's zip writer on its own, in Node: the classic format, and the
// zip64 records that a collection beyond 4 GiB or 65,535 images needs,
// forced here by lowering the limits. Python's zipfile and Info-ZIP's
// unzip must read back every name and byte.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';
import vm from 'node:vm';
import { unzipped } from './unzip.mjs';

const source = readFileSync(join(dirname(fileURLToPath(import.meta.url)), '../../src/web/zip.js'), 'utf8');
const { makeZip } = vm.runInNewContext(`${source}; sidefoldZip`, { Blob, TextEncoder, BigInt, DataView, ArrayBuffer });

// The bitwise CRC-32, independent of the page's table-driven one.
function crc32(bytes) {
  let c = 0xffffffff;
  for (const byte of bytes) {
    c ^= byte;
    for (let bit = 0; bit < 8; bit++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  }
  return (c ^ 0xffffffff) >>> 0;
}
const checksum = async ({ blob }) => crc32(new Uint8Array(await blob.arrayBuffer()));
const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');

const FILES = [
  { name: 'a.d88', bytes: Buffer.from('first image') },
  { name: 'folder/サブ/b.D88', bytes: Buffer.alloc(70000, 0x5a) },
  { name: 'empty.d88', bytes: Buffer.alloc(0) },
];

// More parts than the writer puts into one Blob.
const MANY = Array.from({ length: 300 }, (_, i) => ({ name: `many/${i}.d88`, bytes: Buffer.from(`image ${i}`) }));

const CASES = [
  { name: 'classic zip', limits: {} },
  { name: 'zip64 offsets and end records', limits: { limit: 1, countLimit: 1 } },
  { name: 'zip64 end records only (many entries)', limits: { countLimit: 2 } },
  // As the page gives them: each file's Blob made only when it is checked.
  { name: 'hundreds of entries, each Blob given by the checksum', files: MANY, late: true, limits: {} },
];

for (const c of CASES) {
  test(`${c.name}: every name and byte reads back`, async () => {
    const work = mkdtempSync(join(tmpdir(), 'sidefold-zip-'));
    try {
      const given = c.files ?? FILES;
      const files = given.map((f) => (c.late ? { name: f.name, bytes: f.bytes } : { name: f.name, blob: new Blob([f.bytes]) }));
      const check = c.late ? (file) => checksum(Object.assign(file, { blob: new Blob([file.bytes]) })) : checksum;
      const zip = await makeZip(files, check, { when: new Date(2026, 11, 18, 12, 30, 10), ...c.limits });
      const path = join(work, 'out.zip');
      const bytes = Buffer.from(await zip.arrayBuffer());
      writeFileSync(path, bytes);
      assert.deepEqual(unzipped(path), Object.fromEntries(given.map((f) => [f.name, sha256(f.bytes)])));
      const zip64 = bytes.includes(Buffer.from([0x50, 0x4b, 0x06, 0x06]));
      assert.equal(zip64, Object.keys(c.limits).length > 0, 'zip64 end record exactly when a limit is reached');
    } finally {
      rmSync(work, { recursive: true, force: true });
    }
  });
}
