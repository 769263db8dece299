// The list's entries in real headless browsers: an image chosen again after
// it changed takes its entry's place, another disk of the same name is
// listed beside it, the same bytes chosen again are passed over, an entry can be taken off the list,
// the images not converted are named beside the status, and a file that is
// no image, converted with Force, shows each of its repeated lines once and
// no track map.
//   SIDEFOLD_PAGE=build-web/sidefold.html SIDEFOLD_CLI=build/sidefold node --test tests/web/
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, rmSync, utimesSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { pathToFileURL } from 'node:url';
import { BROWSERS, choose, downloaded, launch, open, textOf, toolLines, waitForResults } from './browsers.mjs';
import { HEADER, PAGE, cli, seqtrk, sha256 } from './fixtures.mjs';
import { unzipped } from './unzip.mjs';

const URL_ = pathToFileURL(PAGE).href;
const IMAGES = {
  'a.d88': seqtrk(HEADER + 9000),
  'b.d88': seqtrk(HEADER + 5000, { seed: 1 }),
  'type-10.d88': seqtrk(HEADER + 4096, { media: 0x10 }),
  'both-sides.d88': seqtrk(HEADER + 4096, { side1: [3] }),
  'short.d88': seqtrk(300),
  // A text file: its 28th character is the "media code", and its "side-1
  // entries" are text, none of them zero.
  'notes.txt': new TextEncoder().encode('The disks of the club, as kept by the club.\n'.repeat(50)),
};

let work;
// Each test's files in a folder of its own, so that one may change them.
let folders = 0;
function files(...names) {
  const folder = join(work, String(++folders));
  mkdirSync(folder);
  for (const name of names) writeFileSync(join(folder, name), IMAGES[name]);
  return { folder, path: (name) => join(folder, name) };
}

before(() => {
  work = mkdtempSync(join(tmpdir(), 'sidefold-entries-'));
});
after(() => {
  if (work) rmSync(work, { recursive: true, force: true });
});

const listed = (page) => page.$$eval('#results li', (items) => items.map((item) => ({
  name: item.querySelector('h3').textContent,
  savedAs: item.querySelector('.saved-as')?.textContent ?? null,
})));

async function zipOf(session) {
  await session.page.click('#download-all');
  assert.deepEqual(await downloaded(session, 1, 60000), ['sidefold-converted.zip']);
  const zip = join(session.downloads, 'sidefold-converted.zip');
  const entries = unzipped(zip);
  rmSync(zip);
  return entries;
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

    test('an image changed since it was converted, chosen again, takes its entry\'s place, and the zip is made', async () => {
      const { folder, path } = files('a.d88', 'b.d88');
      const session = await open(browser, URL_);
      const { page } = session;
      await choose(page, '#files', [path('a.d88'), path('b.d88')]);
      await waitForResults(page, 2);
      // As an emulator writes to its disk: here a track entry of the header.
      const changed = Buffer.from(IMAGES['a.d88']);
      changed[32 + 4 * 3] ^= 0xff;
      writeFileSync(path('a.d88'), changed);
      await page.click('#results li:first-child button.download');
      await page.waitForFunction(() => document.getElementById('status').textContent.includes('Choose it again'));
      await choose(page, '#files', [path('a.d88')]);
      // Taken as a new entry, or in the old one's place.
      await page.waitForFunction(() => document.body.dataset.busy === 'false' &&
        (document.querySelectorAll('#results li').length > 2 || document.getElementById('note').textContent !== ''));
      assert.deepEqual(await listed(page), [{ name: 'a.d88', savedAs: null }, { name: 'b.d88', savedAs: null }]);
      assert.equal(await textOf(page, '#note'), '1 image chosen again replaced its entry.');
      assert.equal(await page.$('#results .error'), null, 'the stale entry and its error are gone');
      assert.equal(await textOf(page, '#status'), '2 of 2 images converted.');
      assert.deepEqual(await zipOf(session), {
        'a.d88': sha256(cli('a.d88', folder).bytes),
        'b.d88': sha256(cli('b.d88', folder).bytes),
      });
      assert.equal(await textOf(page, '#status'), 'The .zip of 2 images is ready: sidefold-converted.zip.');
      await session.close();
    });

    // Two files of one name chosen in turn, as the file chooser gives only
    // the bare name: [what, the second file's bytes, whether it has the
    // first one's time, the entries listed, the note, the zip's names].
    const A = seqtrk(HEADER + 9000, { seed: 4 });
    const SAME_NAME = [
      ['another disk', seqtrk(HEADER + 5000, { seed: 1 }), false,
        [{ name: 'disk1.d88', savedAs: null }, { name: 'disk1.d88', savedAs: 'Saved as disk1 (2).d88' }], '', ['disk1.d88', 'disk1 (2).d88']],
      ['another disk of the same size and time', seqtrk(HEADER + 9000, { seed: 5 }), true,
        [{ name: 'disk1.d88', savedAs: null }, { name: 'disk1.d88', savedAs: 'Saved as disk1 (2).d88' }], '', ['disk1.d88', 'disk1 (2).d88']],
      ['a copy of the same bytes at another time', A, false,
        [{ name: 'disk1.d88', savedAs: null }], '1 image was already in the list and was not added again.', ['disk1.d88']],
    ];
    for (const [what, second, sameTime, entries, noted, zipped] of SAME_NAME) {
      test(`a file of a listed image's name chosen later, ${what}: ${entries.length} listed`, async () => {
        const dirs = ['g1', 'g2'].map((name) => join(work, `${++folders}`, name));
        const paths = dirs.map((folder) => join(folder, 'disk1.d88'));
        dirs.forEach((folder) => mkdirSync(folder, { recursive: true }));
        writeFileSync(paths[0], A);
        writeFileSync(paths[1], second);
        const times = [new Date('2001-02-03T04:05:06Z'), new Date(sameTime ? '2001-02-03T04:05:06Z' : '2002-03-04T05:06:07Z')];
        paths.forEach((path, i) => utimesSync(path, times[i], times[i]));
        const session = await open(browser, URL_);
        const { page } = session;
        await choose(page, '#files', [paths[0]]);
        await waitForResults(page, 1);
        await choose(page, '#files', [paths[1]]);
        await page.waitForFunction(() => document.body.dataset.busy === 'false' &&
          (document.querySelectorAll('#results li').length > 1 || document.getElementById('note').textContent !== ''));
        assert.deepEqual(await listed(page), entries);
        assert.equal(await textOf(page, '#note'), noted);
        const want = [cli('disk1.d88', dirs[0]).bytes, cli('disk1.d88', dirs[1]).bytes];
        assert.deepEqual(await zipOf(session), Object.fromEntries(zipped.map((name, i) => [name, sha256(want[i])])));
        await session.close();
      });
    }

    test('an entry taken off the list leaves the count, the refused ones and the zip, and the focus goes on', async () => {
      const { folder, path } = files('a.d88', 'type-10.d88', 'b.d88');
      const session = await open(browser, URL_);
      const { page } = session;
      await choose(page, '#files', ['a.d88', 'type-10.d88', 'b.d88'].map(path));
      await waitForResults(page, 3);
      assert.equal(await textOf(page, '#results li:nth-child(2) button.remove'), 'Remove type-10.d88 from the list');
      await page.focus('#results li:nth-child(2) button.remove');
      await page.keyboard.press('Enter');
      await waitForResults(page, 2);
      assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Remove b.d88 from the list');
      assert.equal(await textOf(page, '#status'), '2 of 2 images converted.');
      assert.equal(await textOf(page, '#refused'), '');
      await page.keyboard.press('Enter');
      await waitForResults(page, 1);
      assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Remove a.d88 from the list');
      assert.deepEqual(await zipOf(session), { 'a.d88': sha256(cli('a.d88', folder).bytes) });
      await session.close();
    });

    test('the images not converted are listed beside the status, each linked to its entry', async () => {
      const names = ['a.d88', 'type-10.d88', 'b.d88', 'both-sides.d88', 'short.d88'];
      const { path } = files(...names);
      const session = await open(browser, URL_);
      const { page } = session;
      await choose(page, '#files', names.map(path));
      await waitForResults(page, names.length);
      const refused = () => page.$$eval('#refused a', (links) => links.map((link) => ({
        text: link.textContent,
        target: document.querySelector(link.hash)?.querySelector('h3').textContent,
      })));
      assert.equal(await textOf(page, '#status'), '2 of 5 images converted.');
      assert.equal(await textOf(page, '#refused'), 'Not converted: type-10.d88, both-sides.d88, short.d88');
      assert.deepEqual(await refused(), ['type-10.d88', 'both-sides.d88', 'short.d88'].map((n) => ({ text: n, target: n })));
      assert.equal(await page.evaluate(() => document.getElementById('refused').previousElementSibling.id), 'status');
      // Force converts two of them: the list follows.
      await page.click('#force');
      await page.waitForFunction(() => document.getElementById('status').textContent.startsWith('4 of 5'));
      assert.deepEqual(await refused(), [{ text: 'short.d88', target: 'short.d88' }]);
      await session.close();
    });

    test('Force on a file that is no image: each repeated line once, with its count, and no track map', async () => {
      const { folder, path } = files('notes.txt', 'both-sides.d88');
      const session = await open(browser, URL_);
      const { page } = session;
      await page.click('#force');
      await choose(page, '#files', [path('notes.txt'), path('both-sides.d88')]);
      await waitForResults(page, 2);
      const code = IMAGES['notes.txt'][27];
      assert.ok(![0x00, 0x10, 0x20, 0x30, 0x40].includes(code), 'the text\'s "media code" is no D88 code');
      const tool = cli('notes.txt', folder, { force: true });
      const repeats = tool.lines.split('\n').filter((l) => l === 'not SEQTRK format: data on both sides').length;
      assert.ok(repeats > 40, `the tool repeats the side-1 line (${repeats} times)`);
      const text = await page.$('#results li:first-child');
      assert.equal(await text.$eval('.lines', toolLines), tool.lines, 'the tool\'s lines, word for word');
      assert.equal(await text.$eval('.lines', (e) => e.textContent),
                   `not SEQTRK format: type is 0x${code.toString(16)}\n` +
                   `not SEQTRK format: data on both sides (${repeats} times)\nconverted\n`);
      assert.equal(await text.$('.map'), null, 'no map for a code that is no D88 code');
      // An image with a D88 code keeps its map.
      assert.notEqual(await page.$('#results li:nth-child(2) .map'), null);
      await page.select('#language', 'ja');
      assert.match(await text.$eval('.lines', (e) => e.textContent), new RegExp(`（${repeats} 回）`));
      await session.close();
    });
  });
}
