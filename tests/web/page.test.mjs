// The built page in real headless browsers, Chromium and Firefox: opened
// from disk and from a local server, given images through the file chooser,
// a folder and by dropping them, it must show, for every image, the lines
// that the command-line tool prints and offer the very bytes that the tool
// writes.
//   SIDEFOLD_PAGE=build-web/sidefold.html SIDEFOLD_CLI=build/sidefold node --test tests/web/
// SIDEFOLD_BROWSERS picks the browsers (see browsers.mjs); SIDEFOLD_SCREENSHOT
// names a PNG to save of the page with results.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { basename, dirname, join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { pathToFileURL } from 'node:url';
import {
  BROWSERS, attributeOf, choose, downloaded, downloadedBytes, launch, open, pause, textOf, toolLines, waitForResults,
} from './browsers.mjs';
import { CAPACITY, CLI, HEADER, PAGE, diskSet, dropFromDisk, seqtrk, shortTable } from './fixtures.mjs';
import { unzipped } from './unzip.mjs';

// The table of cases: a file name, its bytes, and whether force is on.
const CASES = [
  { name: 'clean.d88', bytes: seqtrk(HEADER + 20000), force: false },
  { name: 'type-10.d88', bytes: seqtrk(HEADER + 4096, { media: 0x10 }), force: false },
  { name: 'type-10-forced.d88', bytes: seqtrk(HEADER + 4096, { media: 0x10 }), force: true },
  { name: 'both-sides.d88', bytes: seqtrk(HEADER + 4096, { side1: [5, 7] }), force: false },
  { name: 'both-sides-forced.d88', bytes: seqtrk(HEADER + 4096, { media: 0x41, side1: [5, 7] }), force: true },
  { name: 'empty.d88', bytes: new Uint8Array(0), force: false },
  { name: 'short 687 ディスク.d88', bytes: seqtrk(687), force: false },
  { name: 'header-only.d88', bytes: seqtrk(HEADER), force: false },
  { name: 'capacity.d88', bytes: seqtrk(CAPACITY), force: false },
  { name: 'one-over.d88', bytes: seqtrk(CAPACITY + 1), force: true },
  // Files that hold a set of disks, each converted within its own bytes.
  { name: 'set of three.d88', bytes: diskSet(seqtrk(HEADER + 9000, { seed: 1 }), seqtrk(HEADER), seqtrk(HEADER + 300)), force: false, disks: 3 },
  { name: 'set-side-1-forced.d88', bytes: diskSet(seqtrk(HEADER + 5000), seqtrk(HEADER + 700, { side1: [2] })), force: true, disks: 2 },
  { name: 'set-disk-2-type-10.d88', bytes: diskSet(seqtrk(HEADER + 5000), seqtrk(HEADER + 700, { media: 0x10 })), force: false },
  { name: 'table-160-forced.d88', bytes: shortTable(HEADER + 4096), force: true },
];

// A collection in folders: images in any letter case, in a subfolder and
// deeper, one too short for a track map, and a file that is not an image.
const FOLDER = [
  { name: 'collection/a.d88', bytes: seqtrk(HEADER + 5000) },
  { name: 'collection/B.D88', bytes: seqtrk(HEADER + 4096, { side1: [3] }) },
  { name: 'collection/sub/c.D88', bytes: seqtrk(HEADER + 6000) },
  { name: 'collection/sub/deeper/short.d88', bytes: seqtrk(300) },
];
const NOT_AN_IMAGE = 'collection/sub/notes.txt';

let work;
let server;
let serverUrl;

// What the command-line tool prints and writes for one case, run in
// `folder` with the case's name as the input.
function cli(testCase, folder = join(work, 'files')) {
  const output = join(work, 'out.d88');
  const args = [...(testCase.force ? ['-f'] : []), testCase.name, output];
  rmSync(output, { force: true });
  const run = spawnSync(CLI, args, { cwd: folder, encoding: 'utf8' });
  assert.equal(run.stderr, '');
  const converted = run.status === 0;
  return { lines: run.stdout, converted, bytes: converted ? readFileSync(output) : null };
}

before(() => {
  work = mkdtempSync(join(tmpdir(), 'sidefold-web-'));
  mkdirSync(join(work, 'files'));
  for (const c of CASES) writeFileSync(join(work, 'files', c.name), c.bytes);
  for (const c of CASES) c.expected = cli(c);
  for (const c of FOLDER) {
    mkdirSync(dirname(join(work, 'folder', c.name)), { recursive: true });
    writeFileSync(join(work, 'folder', c.name), c.bytes);
  }
  writeFileSync(join(work, 'folder', NOT_AN_IMAGE), 'not an image\n');
  for (const c of FOLDER) c.expected = cli(c, join(work, 'folder'));
  server = createServer((request, response) => {
    if (request.url !== '/sidefold.html') {
      response.writeHead(404).end();
      return;
    }
    response.writeHead(200, { 'content-type': 'text/html; charset=utf-8' }).end(readFileSync(PAGE));
  });
  return new Promise((done) => server.listen(0, '127.0.0.1', () => {
    serverUrl = `http://127.0.0.1:${server.address().port}/sidefold.html`;
    done();
  }));
});

after(() => {
  server?.close();
  if (work) rmSync(work, { recursive: true, force: true });
});

// Gives the page files by dropping them, as files that the page's own
// script could make: a DataTransfer of File objects.
async function drop(page, cases) {
  const files = cases.map((c) => ({ name: c.name, data: Buffer.from(c.bytes).toString('base64') }));
  await page.evaluate((dropped) => {
    const transfer = new DataTransfer();
    for (const file of dropped) {
      const bytes = Uint8Array.from(atob(file.data), (c) => c.charCodeAt(0));
      transfer.items.add(new File([bytes], file.name));
    }
    document.getElementById('drop-zone').dispatchEvent(new DragEvent('drop', { dataTransfer: transfer, bubbles: true }));
  }, files);
}

const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');

// The page's result for each case, in order, checked against the tool's;
// each converted image's own button downloads the tool's bytes.
async function checkResults(session, cases) {
  const { page } = session;
  const items = await page.$$('#results li');
  assert.equal(items.length, cases.length);
  for (const [i, c] of cases.entries()) {
    const item = items[i];
    assert.equal(await item.$eval('h3', (e) => e.textContent), c.name);
    assert.equal(await item.$eval('.lines', toolLines), c.expected.lines, `${c.name}: lines`);
    const button = await item.$('button.download');
    assert.equal(button !== null, c.expected.converted, `${c.name}: a download button exactly when converted`);
    assert.match(await item.evaluate((e) => e.className), c.expected.converted ? /\bconverted\b/ : /\brefused\b/);
    // A file of several disks says how many, once converted.
    const disks = await item.$('.disks');
    assert.equal(disks && await disks.evaluate((e) => e.textContent), c.disks ? `The file held ${c.disks} disks, each converted.` : null);
    // A map only where the input holds the whole track table, and its media
    // code is one of the D88 format's.
    const mapped = c.bytes.length >= HEADER && [0x00, 0x10, 0x20, 0x30, 0x40].includes(c.bytes[27]);
    assert.equal(await item.$('.map') !== null, mapped, `${c.name}: a track map when whole and of a D88 code`);
    if (!button) continue;
    assert.equal(await button.evaluate((b) => b.textContent), `Download ${c.name}`);
    const saveAs = basename(c.name);
    const before = (await downloaded(session, 0, 0)).length;
    // As a user does: scroll to it, then click it. (Results off the screen
    // are laid out only once shown, and a driver's click aimed at one before
    // it is shown may land beside it.)
    await button.evaluate((b) => b.scrollIntoView({ block: 'center' }));
    await button.click();
    const names = await downloaded(session, before + 1);
    assert.ok(names.includes(saveAs), `${c.name}: downloaded as ${saveAs} (${names})`);
    const bytes = downloadedBytes(session, saveAs);
    assert.ok(bytes?.equals(c.expected.bytes), `${c.name}: downloaded bytes equal the tool's output`);
    rmSync(join(session.downloads, saveAs));
  }
}

function onlyLocal(session, url) {
  const outside = session.requests.filter((r) => r !== url && !r.startsWith('data:') && !r.startsWith('blob:'));
  assert.deepEqual(outside, [], 'no request leaves the page');
  assert.deepEqual(session.errors, [], 'no script error');
}

// "Download all": one zip holding exactly the converted cases, byte for byte.
async function checkZip(session, converted) {
  await session.page.click('#download-all');
  const names = await downloaded(session, 1, 60000);
  assert.deepEqual(names, ['sidefold-converted.zip'], 'one download');
  const zipped = unzipped(join(session.downloads, names[0]));
  assert.deepEqual(Object.keys(zipped).sort(), converted.map((c) => c.name).sort());
  for (const c of converted) assert.equal(zipped[c.name], sha256(c.expected.bytes), `${c.name}: bytes in the zip`);
}

// More images than a browser lets a page download one by one (Chromium
// stops at ten).
const MANY = Array.from({ length: 12 }, (_, i) => ({
  name: `many-${String(i + 1).padStart(2, '0')}.d88`,
  bytes: seqtrk(HEADER + 3000 + 100 * i),
  force: false,
}));

for (const browserName of BROWSERS) {
  describe(browserName, () => {
    let browser;
    before(async () => {
      browser = await launch(browserName);
    });
    after(async () => {
      await browser?.close();
    });

    for (const origin of ['file', 'server']) {
      describe(`from ${origin === 'file' ? 'file://' : 'a local server'}`, () => {
        const url = () => (origin === 'file' ? pathToFileURL(PAGE).href : serverUrl);

        for (const c of CASES) {
          test(`${c.name}${c.force ? ' with force' : ''}, through the file chooser`, async () => {
            const session = await open(browser, url());
            if (c.force) await session.page.click('#force');
            await choose(session.page, '#files', [join(work, 'files', c.name)]);
            await waitForResults(session.page, 1);
            await checkResults(session, [c]);
            onlyLocal(session, url());
            await session.close();
          });
        }

        test('several images at once, dropped', async () => {
          const session = await open(browser, url());
          const unforced = CASES.filter((c) => !c.force);
          await drop(session.page, unforced);
          await waitForResults(session.page, unforced.length);
          await checkResults(session, unforced);
          const converted = unforced.filter((c) => c.expected.converted).length;
          assert.equal(await textOf(session.page, '#status'), `${converted} of ${unforced.length} images converted.`);
          onlyLocal(session, url());
          await session.close();
        });
      });
    }

    test('one image: the status says "image", not "images"', async () => {
      const session = await open(browser, pathToFileURL(PAGE).href);
      await choose(session.page, '#files', [join(work, 'files', 'clean.d88')]);
      await waitForResults(session.page, 1);
      assert.equal(await textOf(session.page, '#status'), '1 of 1 image converted.');
      await session.close();
    });

    test('download all gives one zip of every converted image under its own name', async () => {
      for (const c of MANY) writeFileSync(join(work, 'files', c.name), c.bytes);
      for (const c of MANY) c.expected = cli(c);
      const session = await open(browser, pathToFileURL(PAGE).href);
      const { page } = session;
      await page.evaluate(() => {
        window.made = [];
        window.revoked = [];
        const make = URL.createObjectURL.bind(URL);
        const revoke = URL.revokeObjectURL.bind(URL);
        URL.createObjectURL = (blob) => {
          const u = make(blob);
          window.made.push(u);
          return u;
        };
        URL.revokeObjectURL = (u) => {
          window.revoked.push(u);
          revoke(u);
        };
      });
      const chosen = [...CASES.filter((c) => !c.force), ...MANY];
      await choose(page, '#files', chosen.map((c) => join(work, 'files', c.name)));
      await waitForResults(page, chosen.length);
      const converted = chosen.filter((c) => c.expected.converted);
      assert.ok(converted.length > 10, 'more converted images than a browser downloads in a row');
      await checkZip(session, converted);
      // Clearing the list releases every object URL the page made.
      const made = await page.evaluate(() => window.made);
      assert.ok(made.length >= 1, 'the zip went through an object URL');
      await page.click('#clear');
      assert.equal(await page.$$eval('#results li', (items) => items.length), 0);
      const revoked = await page.evaluate(() => window.revoked);
      for (const url of made) assert.ok(revoked.includes(url), `${url} released`);
      await session.close();
    });

    // A file changed after it was converted. What was shown depends only on
    // its header and length, so a change there is refused, alone and in the
    // zip; so is a file saved alone that reads differently twice, as one
    // still being written does (made here by the page's reads themselves;
    // the zip reads it once, and its own checksums show such a change). A
    // change past the header alone, as an emulator writing to the disk
    // makes, gives the conversion of the file as it is now where the browser
    // reads it (Firefox); Chromium refuses any changed file itself.
    const CHANGES = [
      { change: 'a track entry in the header', edit: (b) => { b[32 + 4 * 3] ^= 0xff; }, saved: false },
      { change: 'the media code', edit: (b) => { b[27] = 0x10; }, saved: false },
      { change: 'the length', edit: (b) => Buffer.concat([b, Buffer.alloc(100)]), saved: false },
      { change: 'a byte past the header', edit: (b) => { b[HEADER + 100] ^= 0xff; }, saved: browserName === 'firefox' },
      { change: 'nothing, but it reads differently twice', unsteady: true, saved: false },
    ];
    for (const { change, edit, unsteady, saved } of CHANGES) {
      test(`a file changed after it was converted (${change}) is ${saved ? 'saved as it is now' : 'not saved'}`,
        async () => {
          const name = 'changing.d88';
          const original = Buffer.from(seqtrk(HEADER + 9000));
          const path = join(work, 'files', name);
          writeFileSync(path, original);
          const session = await open(browser, pathToFileURL(PAGE).href);
          const { page } = session;
          await choose(page, '#files', [path, join(work, 'files', 'clean.d88')]);
          await waitForResults(page, 2);
          if (edit) {
            const edited = Buffer.from(original);
            writeFileSync(path, edit(edited) ?? edited);
          }
          if (unsteady) {
            // Every whole read of the file gives one byte past the header
            // different.
            await page.evaluate((changing, at) => {
              const read = Blob.prototype.arrayBuffer;
              let reads = 0;
              File.prototype.arrayBuffer = function () {
                return read.call(this).then((buffer) => {
                  if (this.name === changing) new Uint8Array(buffer)[at] ^= ++reads;
                  return buffer;
                });
              };
            }, name, HEADER + 100);
          }
          const button = await page.$('#results li:first-child button.download');
          await button.click();
          if (saved) {
            const now = cli({ name, force: false });
            assert.deepEqual(await downloaded(session, 1), [name]);
            assert.ok(downloadedBytes(session, name).equals(now.bytes), 'the conversion of the file as it is now');
            rmSync(join(session.downloads, name));
            await checkZip(session, [{ name, expected: now }, CASES.find((c) => c.name === 'clean.d88')]);
            await session.close();
            return;
          }
          await page.waitForFunction(() => document.getElementById('status').textContent.includes('changed'));
          assert.equal(await textOf(page, '#status'),
                       `${name} has changed or cannot be read since it was converted. Choose it again.`);
          const clean = CASES.find((c) => c.name === 'clean.d88');
          if (!unsteady) {
            // The zip is made of the rest, and the status names the one
            // left out, whose error stays beside it.
            await page.click('#download-all');
            assert.deepEqual(await downloaded(session, 1, 60000), ['sidefold-converted.zip']);
            const zip = join(session.downloads, 'sidefold-converted.zip');
            assert.deepEqual(unzipped(zip), { 'clean.d88': sha256(clean.expected.bytes) });
            rmSync(zip);
            assert.equal(await textOf(page, '#status'), 'The .zip of 1 image is ready: sidefold-converted.zip. ' +
                         `Left out, as changed or unreadable since converted: ${name}.`);
            assert.equal(await textOf(page, '#results li:first-child .error'),
                         `${name} has changed or cannot be read since it was converted. Choose it again.`);
          }
          assert.deepEqual(await downloaded(session, 0, 0), [], 'nothing else saved');
          // The other image is still saved as converted.
          await page.click('#results li:nth-child(2) button.download');
          assert.deepEqual(await downloaded(session, 1), ['clean.d88']);
          assert.ok(downloadedBytes(session, 'clean.d88').equals(clean.expected.bytes));
          await session.close();
        });
    }

    // Firefox's WebDriver BiDi refuses a folder for a file input, and no
    // protocol can drop one on a Firefox page.
    const noFolders = browserName === 'firefox' ? 'Firefox\'s driver cannot choose a folder' : '';

    test('a chosen folder: every .d88 inside, in any case and in subfolders, under its path', async (t) => {
      if (noFolders) return t.skip(noFolders);
      const session = await open(browser, pathToFileURL(PAGE).href);
      await choose(session.page, '#folder', [join(work, 'folder', 'collection')]);
      await waitForResults(session.page, FOLDER.length);
      await checkResults(session, FOLDER);
      await checkZip(session, FOLDER.filter((c) => c.expected.converted));
      onlyLocal(session, pathToFileURL(PAGE).href);
      await session.close();
    });

    // Chromium gives a dropped folder as a file system handle, and as an
    // entry where a page asks for that; both ways must find the same images.
    // (Chromium reads no entry of a page opened from file://, so that way is
    // tried from the server; the page asks for handles first.)
    for (const way of ['handle', 'entry']) {
      test(`a dropped folder, read through its ${way}`, async (t) => {
        if (browserName !== 'chromium') {
          return t.skip('only Chromium\'s own protocol can drop files of the disk on a page');
        }
        const url = way === 'handle' ? pathToFileURL(PAGE).href : serverUrl;
        const session = await open(browser, url);
        const { page } = session;
        if (way === 'entry') await page.evaluate(() => delete DataTransferItem.prototype.getAsFileSystemHandle);
        const loose = CASES.find((c) => c.name === 'clean.d88');
        await dropFromDisk(page, [join(work, 'folder', 'collection'), join(work, 'files', loose.name)]);
        await waitForResults(page, FOLDER.length + 1);
        await checkResults(session, [...FOLDER, loose]);
        onlyLocal(session, url);
        await session.close();
      });
    }

    test('a folder with no image says so', async (t) => {
      if (noFolders) return t.skip(noFolders);
      const empty = join(work, 'no-images');
      mkdirSync(empty, { recursive: true });
      writeFileSync(join(empty, 'readme.txt'), 'text\n');
      const session = await open(browser, pathToFileURL(PAGE).href);
      await choose(session.page, '#folder', [empty]);
      await session.page.waitForFunction(() => document.getElementById('status').textContent.startsWith('No '));
      assert.equal(await textOf(session.page, '#status'), 'No .d88 image found there.');
      assert.equal(await session.page.$$eval('#results li', (items) => items.length), 0);
      await session.close();
    });

    test('the track map shows which side-1 cylinders hold data, with a legend', async () => {
      const session = await open(browser, pathToFileURL(PAGE).href);
      const { page } = session;
      assert.equal(await page.$eval('#legend', (e) => e.hidden), true, 'no legend before a map');
      await choose(page, '#files', [join(work, 'files', 'both-sides.d88')]);
      await waitForResults(page, 1);
      const used = await page.$$eval('.map span:not(.side)', (cells) => cells.map((c) => c.classList.contains('used')));
      assert.equal(used.length, 164);
      assert.deepEqual(used.slice(0, 82), new Array(82).fill(true), 'side 0: every cylinder');
      assert.deepEqual(
        used.slice(82).flatMap((u, cylinder) => (u ? [cylinder] : [])),
        [5, 7],
        'side 1: cylinders 5 and 7',
      );
      assert.match(await attributeOf(page, '.map', 'aria-label'), /side 1 has 2, at cylinders 5, 7/);
      // The legend's keys look as the map's cells do.
      const colours = await page.evaluate(() => {
        const look = (e) => getComputedStyle(e).backgroundColor;
        const keys = [...document.querySelectorAll('#legend .key')].map(look);
        const side0 = look(document.querySelector('.map .side0.used'));
        const side1 = look(document.querySelector('.map .side1.used'));
        const empty = look(document.querySelector('.map .side1:not(.used)'));
        return { keys, cells: [side0, side1, empty] };
      });
      assert.equal(await page.$eval('#legend', (e) => e.hidden), false);
      assert.deepEqual(colours.keys, colours.cells);
      assert.equal(new Set(colours.cells).size, 3, 'three different looks');
      await session.close();
    });

    test('Japanese for a Japanese browser, with a switch; the tool\'s lines stay as they are', async () => {
      const japanese = await launch(browserName, { language: 'ja-JP' });
      try {
        const session = await open(japanese, pathToFileURL(PAGE).href);
        const { page } = session;
        assert.equal(await attributeOf(page, 'html', 'lang'), 'ja');
        assert.equal(await textOf(page, '#choose-heading'), 'イメージを選ぶ');
        await choose(page, '#files', [join(work, 'files', 'type-10.d88')]);
        await waitForResults(page, 1);
        assert.equal(await textOf(page, '.outcome'), '変換していません');
        assert.equal(await textOf(page, '.lines'), 'not SEQTRK format: type is 0x10\n');
        assert.equal(await textOf(page, '#status'), '1 個中 0 個を変換しました。');
        await page.select('#language', 'en');
        assert.equal(await attributeOf(page, 'html', 'lang'), 'en');
        assert.equal(await textOf(page, '#choose-heading'), 'Choose images');
        assert.equal(await textOf(page, '.outcome'), 'Not converted');
        assert.equal(await textOf(page, '#status'), '0 of 1 image converted.');
        await session.close();
      } finally {
        await japanese.close();
      }
    });

    test('usable with the keyboard alone, labelled, and at 320 px', async () => {
      const session = await open(browser, pathToFileURL(PAGE).href, { width: 320, height: 640 });
      const { page } = session;
      // Every control has a label a screen reader reads.
      const unlabelled = await page.$$eval('input, select, button', (controls) =>
        controls.filter((c) => !(c.labels?.length || c.textContent.trim() || c.getAttribute('aria-label'))).map((c) => c.id));
      assert.deepEqual(unlabelled, []);
      // Tab reaches the language switch, the help, both choosers and the
      // force box, in that order; Space ticks the box.
      const reached = [];
      for (let i = 0; i < 8 && reached.at(-1) !== 'force'; i++) {
        await page.keyboard.press('Tab');
        reached.push(await page.evaluate(() => document.activeElement?.id || document.activeElement?.tagName));
      }
      assert.deepEqual(reached, ['language', 'SUMMARY', 'files', 'folder', 'force']);
      await page.keyboard.press(' ');
      await page.waitForFunction(() => document.getElementById('force').checked, { timeout: 2000 });
      await choose(page, '#files', [join(work, 'files', 'clean.d88'), join(work, 'files', 'both-sides.d88')]);
      await waitForResults(page, 2);
      const width = await page.evaluate(() => document.documentElement.scrollWidth);
      assert.ok(width <= 320, `no sideways scrolling at 320 px (${width} px wide)`);
      await session.close();
    });

    test('screenshot of the page with results', async (t) => {
      const target = process.env.SIDEFOLD_SCREENSHOT;
      if (!target) return t.skip('SIDEFOLD_SCREENSHOT names no file');
      if (browserName !== BROWSERS[0]) return t.skip(`the screenshot is taken in ${BROWSERS[0]}`);
      const session = await open(browser, pathToFileURL(PAGE).href, { width: 900, height: 700 });
      const { page } = session;
      await choose(page, '#files', ['clean.d88', 'both-sides.d88', 'short 687 ディスク.d88'].map((n) => join(work, 'files', n)));
      await waitForResults(page, 3);
      await page.screenshot({ path: target, fullPage: true });
      assert.ok(readFileSync(target).length > 1000);
      console.log(`screenshot: ${basename(target)}`);
      await session.close();
    });
  });
}
