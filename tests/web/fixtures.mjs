// What the browser tests share: images made byte by byte, the command-line
// tool's answer for a file, the page served from 127.0.0.1, files dropped
// from the disk, and what unzip and Python's zipfile extract from a zip.
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { join, relative, resolve } from 'node:path';

export const PAGE = resolve(process.env.SIDEFOLD_PAGE ?? 'build-web/sidefold.html');
export const CLI = resolve(process.env.SIDEFOLD_CLI ?? 'build/sidefold');
export const HEADER = 688;
export const CAPACITY = 1640688;

// A SEQTRK image of `length` bytes: a pattern everywhere, the media code,
// and distinct side-0 entries; side-1 entries empty unless given. `seed`
// changes the pattern past the header, so that images of one length differ.
export function seqtrk(length, { media = 0x40, side1 = [], seed = 0 } = {}) {
  const image = new Uint8Array(length);
  for (let i = 0; i < length; i++) image[i] = (i * 7 + (i >> 8) + (i >= HEADER ? seed : 0)) & 0xff;
  const set = (k, value) => {
    for (let i = 0; i < 4; i++) if (32 + 4 * k + i < length) image[32 + 4 * k + i] = (value >>> (8 * i)) & 0xff;
  };
  if (length > 27) image[27] = media;
  for (let k = 0; k < 82; k++) set(k, 0x10000 * k + HEADER + k);
  for (let k = 82; k < 164; k++) set(k, 0);
  for (const cylinder of side1) set(82 + cylinder, 0x1234 + cylinder);
  return image;
}

// Disks laid back to back, each with its own length in its size field, as
// a file that holds a set of them.
export function diskSet(...disks) {
  const file = new Uint8Array(disks.reduce((sum, d) => sum + d.length, 0));
  let at = 0;
  for (const disk of disks) {
    file.set(disk, at);
    new DataView(file.buffer).setUint32(at + 28, disk.length, true);
    at += disk.length;
  }
  return file;
}

// A table of 160 entries, as older tools write: the first track at 672, and
// the first sector's bytes where entries 160-163 would be.
export function shortTable(length) {
  const image = seqtrk(length);
  new DataView(image.buffer).setUint32(32, 672, true);
  image.set([0, 0, 1, 1, 0, 0x10, 0, 0], 672);
  return image;
}

export const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');

// What the command-line tool prints and writes for the file `name` in
// `folder`, given by that name, as the page names a loose file.
export function cli(name, folder, { force = false } = {}) {
  const out = mkdtempSync(join(tmpdir(), 'sidefold-cli-'));
  try {
    const output = join(out, 'out.d88');
    const run = spawnSync(CLI, [...(force ? ['-f'] : []), name, output], { cwd: folder, encoding: 'utf8' });
    assert.equal(run.stderr, '');
    const converted = run.status === 0;
    return { lines: run.stdout, converted, bytes: converted ? readFileSync(output) : null };
  } finally {
    rmSync(out, { recursive: true, force: true });
  }
}

// The page from a server on 127.0.0.1; resolves to its URL and a close.
export function serve(page = PAGE) {
  const server = createServer((request, response) => {
    if (request.url !== '/sidefold.html') {
      response.writeHead(404).end();
      return;
    }
    response.writeHead(200, { 'content-type': 'text/html; charset=utf-8' }).end(readFileSync(page));
  });
  return new Promise((done) => server.listen(0, '127.0.0.1', () => done({
    url: `http://127.0.0.1:${server.address().port}/sidefold.html`,
    close: () => server.close(),
  })));
}

// Drops files and folders of the disk on the page, as a drag from the file
// manager does (Chromium's input protocol; WebDriver BiDi has no such drag).
export async function dropFromDisk(page, paths) {
  const cdp = await page.createCDPSession();
  const box = await (await page.$('#drop-zone')).boundingBox();
  const at = { x: box.x + box.width / 2, y: box.y + box.height / 2 };
  const data = { items: [], files: paths, dragOperationsMask: 1 };
  for (const type of ['dragEnter', 'dragOver', 'drop']) await cdp.send('Input.dispatchDragEvent', { type, ...at, data });
  await cdp.detach();
}

// Every file below `folder`, as paths relative to it.
function filesBelow(folder) {
  const found = [];
  const walk = (at) => {
    for (const name of readdirSync(at)) {
      const path = join(at, name);
      if (statSync(path).isDirectory()) walk(path);
      else found.push(relative(folder, path));
    }
  };
  walk(folder);
  return found.sort();
}

// Extracts `zip` with Info-ZIP's unzip and with Python's zipfile, each into
// a folder `target` of a sandbox of its own; gives what each wrote inside
// its target, and anything either wrote in its sandbox outside it.
export function extracted(zip) {
  const sandbox = mkdtempSync(join(tmpdir(), 'sidefold-extract-'));
  try {
    const result = {};
    for (const tool of ['unzip', 'python']) {
      const target = join(sandbox, tool, 'target');
      mkdirSync(target, { recursive: true });
      if (tool === 'unzip') execFileSync('unzip', ['-q', zip, '-d', target]);
      else execFileSync('python3', ['-c', 'import sys, zipfile; zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])', zip, target]);
      result[tool] = filesBelow(target);
      result[`${tool} outside`] = readdirSync(join(sandbox, tool)).filter((n) => n !== 'target');
    }
    return result;
  } finally {
    rmSync(sandbox, { recursive: true, force: true });
  }
}
