// The names the page gives images in the .zip (and in a folder it saves
// into): every one safe to extract anywhere and unique, shown in the list
// wherever it differs from the file's own name. A table of hostile names,
// chosen as loose files and as a folder, is zipped; Info-ZIP's unzip and
// Python's zipfile must extract every entry inside their target folder,
// each to a file of its own, under names that Windows can make and that no
// case-insensitive or normalizing file system takes for one another.
//   SIDEFOLD_PAGE=build-web/sidefold.html SIDEFOLD_CLI=build/sidefold node --test tests/web/
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { pathToFileURL } from 'node:url';
import { BROWSERS, choose, downloaded, launch, open, textOf, waitForResults } from './browsers.mjs';
import { HEADER, PAGE, cli, dropFromDisk, extracted, seqtrk, serve, sha256 } from './fixtures.mjs';
import { unzipped } from './unzip.mjs';

// Hostile names, chosen as loose files in this order, and the name each
// must have in the zip, written out rather than worked out. The last five
// differ only in letter case or in Unicode composition: the first of them
// keeps its name, the others are numbered.
const LOOSE = [
  ['plain.d88', 'plain.d88'],
  ['..\\..\\evil.d88', '.._.._evil.d88'],
  ['back\\slash.d88', 'back_slash.d88'],
  ['win<b>c:d"e|f?g*h.d88', 'win_b_c_d_e_f_g_h.d88'],
  ['\x01control\x1f.d88', '_control_.d88'],
  ['new\nline.d88', 'new_line.d88'],
  ['tab\t.d88', 'tab_.d88'],
  ['CON.d88', '_CON.d88'],
  ['nul.D88', '_nul.D88'],
  ['com1.d88', '_com1.d88'],
  ['Lpt9', '_Lpt9'],
  ['aux', '_aux'],
  ['conout$.d88', '_conout$.d88'],
  ['CON .d88', '_CON .d88'],
  ['CONSOLE.d88', 'CONSOLE.d88'],
  ['trailing dot.d88.', 'trailing dot.d88_'],
  ['trailing space.d88 ', 'trailing space.d88_'],
  [' leading space.d88', '_leading space.d88'],
  ['..d88', '..d88'],
  ['.d88', '.d88'],
  ['...', '___'],
  ['Disk.d88', 'Disk.d88'],
  ['DISK.D88', 'DISK (2).D88'],
  ['disk.d88', 'disk (3).d88'],
  ['e\u0301t\u00e9.d88', 'e\u0301t\u00e9.d88'],
  ['\u00e9te\u0301.d88', '\u00e9te\u0301 (2).d88'],
];

// A folder of hostile names, chosen or dropped whole: the loose names, with
// folder names ending in a dot or a space, and a file and a folder whose
// names differ in case only. Its files that do not end in .d88 are not
// taken.
const FOLDER = 'names';
const IN_FOLDER = [
  ...LOOSE.map(([name]) => name).filter((name) => /\.d88$/i.test(name)),
  'dotted./x.d88', 'spaced /y.d88', 'X.D88', 'x.d88/inner.d88', 'deep/er/z.d88',
];

// The folder as the page lists it, in name order, and the name each image
// must have in the zip. The chooser gives the backslashes of a name as
// slashes, so that ..\..\evil.d88 comes as names/../../evil.d88; the
// entries of a dropped folder give them as they are.
const CHOSEN_FOLDER = [
  ['names/ leading space.d88', 'names/_leading space.d88'],
  ['names/../../evil.d88', 'names/__/__/evil.d88'],
  ['names/..d88', 'names/..d88'],
  ['names/.d88', 'names/.d88'],
  ['names/back/slash.d88', 'names/back/slash.d88'],
  ['names/com1.d88', 'names/_com1.d88'],
  ['names/CON .d88', 'names/_CON .d88'],
  ['names/CON.d88', 'names/_CON.d88'],
  ['names/conout$.d88', 'names/_conout$.d88'],
  ['names/CONSOLE.d88', 'names/CONSOLE.d88'],
  ['names/\x01control\x1f.d88', 'names/_control_.d88'],
  ['names/deep/er/z.d88', 'names/deep/er/z.d88'],
  ['names/disk.d88', 'names/disk.d88'],
  ['names/Disk.d88', 'names/Disk (2).d88'],
  ['names/DISK.D88', 'names/DISK (3).D88'],
  ['names/dotted./x.d88', 'names/dotted_/x.d88'],
  ['names/e\u0301t\u00e9.d88', 'names/e\u0301t\u00e9.d88'],
  ['names/\u00e9te\u0301.d88', 'names/\u00e9te\u0301 (2).d88'],
  ['names/new\nline.d88', 'names/new_line.d88'],
  ['names/nul.D88', 'names/_nul.D88'],
  ['names/plain.d88', 'names/plain.d88'],
  ['names/spaced /y.d88', 'names/spaced_/y.d88'],
  ['names/tab\t.d88', 'names/tab_.d88'],
  ['names/win<b>c:d"e|f?g*h.d88', 'names/win_b_c_d_e_f_g_h.d88'],
  ['names/X.D88', 'names/X.D88'],
  ['names/x.d88/inner.d88', 'names/x (2).d88/inner.d88'],
];
// The same folder dropped on a page from a server, read through its entries.
const DROPPED_FOLDER = [
  ['names/ leading space.d88', 'names/_leading space.d88'],
  ['names/..\\..\\evil.d88', 'names/.._.._evil.d88'],
  ['names/..d88', 'names/..d88'],
  ['names/.d88', 'names/.d88'],
  ['names/back\\slash.d88', 'names/back_slash.d88'],
  ['names/com1.d88', 'names/_com1.d88'],
  ['names/CON .d88', 'names/_CON .d88'],
  ['names/CON.d88', 'names/_CON.d88'],
  ['names/conout$.d88', 'names/_conout$.d88'],
  ['names/CONSOLE.d88', 'names/CONSOLE.d88'],
  ['names/\x01control\x1f.d88', 'names/_control_.d88'],
  ['names/deep/er/z.d88', 'names/deep/er/z.d88'],
  ['names/disk.d88', 'names/disk.d88'],
  ['names/Disk.d88', 'names/Disk (2).d88'],
  ['names/DISK.D88', 'names/DISK (3).D88'],
  ['names/dotted./x.d88', 'names/dotted_/x.d88'],
  ['names/e\u0301t\u00e9.d88', 'names/e\u0301t\u00e9.d88'],
  ['names/\u00e9te\u0301.d88', 'names/\u00e9te\u0301 (2).d88'],
  ['names/new\nline.d88', 'names/new_line.d88'],
  ['names/nul.D88', 'names/_nul.D88'],
  ['names/plain.d88', 'names/plain.d88'],
  ['names/spaced /y.d88', 'names/spaced_/y.d88'],
  ['names/tab\t.d88', 'names/tab_.d88'],
  ['names/win<b>c:d"e|f?g*h.d88', 'names/win_b_c_d_e_f_g_h.d88'],
  ['names/X.D88', 'names/X.D88'],
  ['names/x.d88/inner.d88', 'names/x (2).d88/inner.d88'],
];

const RESERVED = /^(con|prn|aux|nul|com[0-9¹²³]|lpt[0-9¹²³]|conin\$|conout\$)$/i;

// What is wrong, for Windows, with a name in a zip: its components must be
// neither empty nor "." or "..", hold no control character, no backslash
// and none of <>:"|?*, end in neither a dot nor a space, and not be a
// device name, with or without an extension.
function unsafe(name) {
  const problems = [];
  if (name.startsWith('/')) problems.push('a leading /');
  for (const part of name.split('/')) {
    if (part === '' || part === '.' || part === '..') problems.push(`the component "${part}"`);
    if (/[\x00-\x1f\x7f<>:"|?*\\]/.test(part)) problems.push(`a reserved character in "${part}"`);
    if (/[. ]$/.test(part)) problems.push(`"${part}" ends in a dot or a space`);
    if (RESERVED.test(part.split('.')[0].trimEnd())) problems.push(`"${part}" is a device name`);
  }
  return problems;
}

// Pairs of names (files, or a file and a folder that another name goes
// through) that a case-insensitive, normalizing file system takes for one
// path: Python's NFC and full case folding.
function clashes(names) {
  const script = [
    'import json, sys, unicodedata',
    'names = json.loads(sys.stdin.read())',
    'key = lambda p: unicodedata.normalize("NFC", p).casefold()',
    'seen, out = {}, []',
    'for n in names:',
    '    k = key(n)',
    '    if k in seen: out.append([seen[k], n])',
    '    seen[k] = n',
    'folders = {key("/".join(n.split("/")[:i])): n for n in names for i in range(1, n.count("/") + 1)}',
    'out += [[folders[key(n)], n] for n in names if key(n) in folders]',
    'print(json.dumps(out))',
  ].join('\n');
  return JSON.parse(execFileSync('python3', ['-c', script], { input: JSON.stringify(names), encoding: 'utf8' }));
}

let work;
let server;
before(async () => {
  work = mkdtempSync(join(tmpdir(), 'sidefold-names-'));
  const write = (path, seed) => {
    mkdirSync(dirname(path), { recursive: true });
    writeFileSync(path, seqtrk(HEADER + 3000 + seed, { seed }));
  };
  LOOSE.forEach(([name], i) => write(join(work, 'loose', name), i));
  IN_FOLDER.forEach((name, i) => write(join(work, FOLDER, name), 100 + i));
  for (const [i, folder] of ['a', 'b', 'c'].entries()) write(join(work, 'three', folder, 'disk.d88'), 200 + i);
  for (const [i, parent] of ['first', 'second'].entries()) write(join(work, parent, 'games', 'disk.d88'), 300 + i);
  server = await serve();
});
after(() => {
  server?.close();
  if (work) rmSync(work, { recursive: true, force: true });
});

// The list as the page shows it: each image's own name, and the name it is
// saved under where that differs.
async function listed(page) {
  return page.$$eval('#results li', (items) => items.map((item) => ({
    name: item.querySelector('h3').textContent,
    savedAs: item.querySelector('.saved-as')?.textContent ?? null,
  })));
}

// Checks the list against `rows` ([listed name, saved name], in list
// order), zips it and checks the zip: every entry where the rows say, byte
// for byte what the tool writes for its file, extracted by unzip and Python
// to files of their own inside the target, under safe names that no two
// fold to.
async function checkZip(session, list, rows, fileOf) {
  const { page } = session;
  assert.deepEqual(list.map((item) => item.name), rows.map(([name]) => name), 'listed in order, each under its own name');
  const expected = rows.map(([, saved]) => saved);
  const savedAs = list.map(({ name }, i) => (expected[i] === name ? null : `Saved as ${expected[i]}`));
  assert.deepEqual(list.map((item) => item.savedAs), savedAs, 'the list shows the saved name wherever it differs');
  await page.click('#download-all');
  const [zipName] = await downloaded(session, 1, 60000);
  assert.equal(zipName, 'sidefold-converted.zip');
  const path = join(session.downloads, zipName);
  const entries = unzipped(path);
  assert.deepEqual(Object.keys(entries).sort(), [...expected].sort(), 'the zip holds the names the list shows');
  for (const [i, { name }] of list.entries()) {
    const { folder, file } = fileOf(name);
    assert.equal(entries[expected[i]], sha256(cli(file, folder).bytes), `${JSON.stringify(name)}: its bytes`);
  }
  const names = Object.keys(entries);
  assert.deepEqual(names.flatMap((n) => unsafe(n).map((p) => `${JSON.stringify(n)}: ${p}`)), [], 'every name safe');
  assert.deepEqual(clashes(names), [], 'no two names fold to one path');
  const out = extracted(path);
  for (const tool of ['unzip', 'python']) {
    assert.deepEqual(out[`${tool} outside`], [], `${tool} writes nothing outside its target`);
    assert.deepEqual(out[tool], [...names].sort(), `${tool} extracts every entry to a file of its own, by its name`);
  }
}

for (const browserName of BROWSERS) {
  describe(browserName, () => {
    let browser;
    before(async () => {
      browser = await launch(browserName);
    });
    after(async () => {
      await browser?.close();
    });

    test('hostile names of loose files are made safe and unique, and shown', async () => {
      const session = await open(browser, pathToFileURL(PAGE).href);
      const { page } = session;
      await choose(page, '#files', LOOSE.map(([name]) => join(work, 'loose', name)));
      await waitForResults(page, LOOSE.length);
      await checkZip(session, await listed(page), LOOSE, (name) => ({ folder: join(work, 'loose'), file: name }));
      await session.close();
    });

    test('one name from three folders, chosen as loose files, gives three entries', async () => {
      const session = await open(browser, pathToFileURL(PAGE).href);
      const { page } = session;
      await choose(page, '#files', ['a', 'b', 'c'].map((f) => join(work, 'three', f, 'disk.d88')));
      await waitForResults(page, 3);
      const list = await listed(page);
      const expected = ['disk.d88', 'disk (2).d88', 'disk (3).d88'];
      const hashes = ['a', 'b', 'c'].map((f) => sha256(cli('disk.d88', join(work, 'three', f)).bytes));
      await page.click('#download-all');
      const [zipName] = await downloaded(session, 1, 60000);
      const entries = unzipped(join(session.downloads, zipName));
      assert.deepEqual(Object.keys(entries).sort(), [...expected].sort());
      assert.deepEqual(Object.values(entries).sort(), [...hashes].sort(), 'each folder\'s image once');
      assert.deepEqual(list.map((i) => i.savedAs), [null, 'Saved as disk (2).d88', 'Saved as disk (3).d88']);
      await session.close();
    });

    test('a file chosen again is not listed twice, and the page says so', async () => {
      const session = await open(browser, pathToFileURL(PAGE).href);
      const { page } = session;
      const path = join(work, 'loose', 'plain.d88');
      await choose(page, '#files', [path]);
      await waitForResults(page, 1);
      await choose(page, '#files', [path, join(work, 'loose', 'CON.d88')]);
      await waitForResults(page, 2);
      assert.deepEqual((await listed(page)).map((i) => i.name), ['plain.d88', 'CON.d88']);
      assert.equal(await textOf(page, '#note'), '1 image was already in the list and was not added again.');
      await page.click('#download-all');
      const [zipName] = await downloaded(session, 1, 60000);
      assert.deepEqual(Object.keys(unzipped(join(session.downloads, zipName))).sort(), ['_CON.d88', 'plain.d88']);
      await session.close();
    });

    // Firefox's WebDriver BiDi refuses a folder for a file input, and no
    // protocol can drop one on a Firefox page.
    const chromiumOnly = browserName === 'chromium' ? '' : 'Firefox\'s driver can neither choose nor drop a folder';

    test('a folder of hostile names, chosen: every image, under safe and unique names', async (t) => {
      if (chromiumOnly) return t.skip(chromiumOnly);
      const session = await open(browser, pathToFileURL(PAGE).href);
      const { page } = session;
      await choose(page, '#folder', [join(work, FOLDER)]);
      await waitForResults(page, IN_FOLDER.length);
      await checkZip(session, await listed(page), CHOSEN_FOLDER, (name) => ({
        folder: join(work, FOLDER),
        file: IN_FOLDER.find((n) => `${FOLDER}/${n.replaceAll('\\', '/')}` === name),
      }));
      await session.close();
    });

    // The page knows an image only by its path below what was chosen: a
    // second folder of the same name gives the same paths, but other disks,
    // listed beside the first; the first folder chosen again is passed over.
    test('two folders of one name, chosen one after the other, and one of them again: both listed once', async (t) => {
      if (chromiumOnly) return t.skip(chromiumOnly);
      const session = await open(browser, pathToFileURL(PAGE).href);
      const { page } = session;
      for (const parent of ['first', 'second', 'first']) await choose(page, '#folder', [join(work, parent, 'games')]);
      await page.waitForFunction(() => document.getElementById('note').textContent !== '', { timeout: 10000 });
      await waitForResults(page, 2);
      assert.deepEqual(await listed(page), [
        { name: 'games/disk.d88', savedAs: null },
        { name: 'games/disk.d88', savedAs: 'Saved as games/disk (2).d88' },
      ]);
      assert.equal(await textOf(page, '#note'), '1 image was already in the list and was not added again.');
      await page.click('#download-all');
      const [zipName] = await downloaded(session, 1, 60000);
      const entries = unzipped(join(session.downloads, zipName));
      assert.deepEqual(entries, {
        'games/disk.d88': sha256(cli('disk.d88', join(work, 'first', 'games')).bytes),
        'games/disk (2).d88': sha256(cli('disk.d88', join(work, 'second', 'games')).bytes),
      });
      await session.close();
    });

    // Chromium gives a dropped folder as entries (from a server) and as
    // file system handles, which leave out every name it finds unsafe,
    // folders too; entries are all it gives a page opened from file://.
    test('a folder dropped on a page from a server gives every image, as the chooser does', async (t) => {
      if (chromiumOnly) return t.skip(chromiumOnly);
      const session = await open(browser, server.url);
      const { page } = session;
      await dropFromDisk(page, [join(work, FOLDER)]);
      await waitForResults(page, IN_FOLDER.length);
      assert.equal(await textOf(page, '#note'), '');
      await checkZip(session, await listed(page), DROPPED_FOLDER, (name) => ({
        folder: join(work, FOLDER),
        file: name.slice(FOLDER.length + 1),
      }));
      await session.close();
    });

    // From file:// Chromium reads a dropped folder only through handles,
    // which leave out the names it finds unsafe, uncounted: no note, as
    // nothing says that any was lost, but a one-line hint in the drop zone.
    test('a folder dropped on a page from file://: no note, and a one-line hint that names may be left out', async (t) => {
      if (chromiumOnly) return t.skip(chromiumOnly);
      const session = await open(browser, pathToFileURL(PAGE).href);
      const { page } = session;
      const hint = 'A dropped folder can miss names this browser refuses, such as CON.d88; ' +
                   '“A folder of D88 images” takes them all.';
      const shown = () => page.$eval('#drop-note', (e) => ({
        text: e.hidden ? null : e.textContent,
        lines: Math.round(e.getBoundingClientRect().height / parseFloat(getComputedStyle(e).lineHeight)),
      }));
      await dropFromDisk(page, [join(work, 'first', 'games')]);
      await waitForResults(page, 1);
      assert.deepEqual(await listed(page), [{ name: 'games/disk.d88', savedAs: null }], 'an ordinary folder, whole');
      assert.equal(await textOf(page, '#note'), '', 'no note where nothing was lost');
      assert.deepEqual(await shown(), { text: hint, lines: 1 });
      await page.click('#clear');
      await dropFromDisk(page, [join(work, FOLDER)]);
      await page.waitForFunction(() => document.querySelectorAll('#results li').length > 0, { timeout: 10000 });
      await page.waitForFunction(() => document.body.dataset.busy === 'false');
      const count = (await listed(page)).length;
      assert.ok(count < IN_FOLDER.length, `Chromium's handles leave names out (${count} of ${IN_FOLDER.length})`);
      assert.equal(await textOf(page, '#note'), '');
      assert.deepEqual(await shown(), { text: hint, lines: 1 });
      await session.close();
    });

    test('a dropped folder with a subfolder the browser cannot read says how many', async (t) => {
      if (chromiumOnly) return t.skip(chromiumOnly);
      const session = await open(browser, server.url);
      const { page } = session;
      // The subfolders "deep" and "dotted." cannot be read, as one without
      // permission cannot (the tests may run as root, who reads any).
      await page.evaluate(() => {
        const get = DataTransferItem.prototype.webkitGetAsEntry;
        const locked = new WeakSet();
        const patched = new WeakSet();
        // Every directory entry's reader: those of the locked folders fail.
        const patch = (entry) => {
          const prototype = Object.getPrototypeOf(entry);
          if (patched.has(prototype)) return;
          patched.add(prototype);
          const create = prototype.createReader;
          prototype.createReader = function () {
            const reader = create.call(this);
            if (this.name === 'deep' || this.name === 'dotted.') locked.add(reader);
            const read = reader.readEntries;
            reader.readEntries = (done, failed) => {
              if (locked.has(reader)) return setTimeout(() => failed(new DOMException('locked', 'NotReadableError')));
              return read.call(reader, done, failed);
            };
            return reader;
          };
        };
        DataTransferItem.prototype.webkitGetAsEntry = function () {
          const entry = get.call(this);
          if (entry?.isDirectory) patch(entry);
          return entry;
        };
      });
      await dropFromDisk(page, [join(work, FOLDER)]);
      await waitForResults(page, IN_FOLDER.length - 2);
      assert.equal(await textOf(page, '#note'),
                   '2 entries of the dropped folders could not be read. ' +
                   'To be sure of every image, choose the folder with “A folder of D88 images”.');
      await session.close();
    });
  });
}
