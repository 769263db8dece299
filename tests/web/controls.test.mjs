// The page in use, in both browsers: a file that goes away, controls in
// every state, focus, errors beside their image, long names, progress and
// what is announced, and Force ticked once images are listed.
//   SIDEFOLD_PAGE=build-web/sidefold.html SIDEFOLD_CLI=build/sidefold node --test tests/web/
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { pathToFileURL } from 'node:url';
import {
  BROWSERS, choose, downloaded, downloadedBytes, launch, open, pause, textOf, toolLines, waitForResults,
} from './browsers.mjs';
import { HEADER, PAGE, cli, seqtrk, sha256 } from './fixtures.mjs';
import { unzipped } from './unzip.mjs';

const URL_ = pathToFileURL(PAGE).href;
let work;
const files = () => join(work, 'files');
const path = (name) => join(files(), name);

const IMAGES = {
  'clean.d88': seqtrk(HEADER + 20000),
  'other.d88': seqtrk(HEADER + 7000, { seed: 1 }),
  'type-10.d88': seqtrk(HEADER + 4096, { media: 0x10 }),
  'both-sides.d88': seqtrk(HEADER + 4096, { side1: [5, 7] }),
  'short.d88': seqtrk(300),
};
const LONG = [`${'x'.repeat(200)}.d88`, `${'ディスク'.repeat(19)}.d88`, `${'a-long-name '.repeat(18)}.d88`];
const MANY = 300;

before(() => {
  work = mkdtempSync(join(tmpdir(), 'sidefold-controls-'));
  mkdirSync(files());
  for (const [name, bytes] of Object.entries(IMAGES)) writeFileSync(path(name), bytes);
  for (const [i, name] of LONG.entries()) writeFileSync(path(name), seqtrk(HEADER + 1000, { seed: i }));
  mkdirSync(join(work, 'many'));
  for (let i = 0; i < MANY; i++) writeFileSync(join(work, 'many', `m${i}.d88`), seqtrk(HEADER + 100, { seed: i }));
});
after(() => {
  if (work) rmSync(work, { recursive: true, force: true });
});

// Keeps the page from seeing the next choice in `selector` until
// window.release() is called, so that a test can act in between.
async function holdChoice(page, selector) {
  await page.evaluate((s) => {
    const input = document.querySelector(s);
    window.release = null;
    input.addEventListener('change', (event) => {
      event.stopImmediatePropagation();
      window.release = () => input.dispatchEvent(new Event('change'));
    }, { capture: true, once: true });
  }, selector);
}

// Makes every read of a whole image (anything past a header) take `ms`
// longer, through arrayBuffer() or a stream, so that the zip takes long
// enough to act while it is made.
async function slowReads(page, ms, smallest = HEADER + 1) {
  await page.evaluate((delay, least) => {
    const later = () => new Promise((done) => setTimeout(done, delay));
    const read = Blob.prototype.arrayBuffer;
    Blob.prototype.arrayBuffer = function () {
      const reading = read.call(this);
      return this.size < least ? reading : later().then(() => reading);
    };
    const stream = Blob.prototype.stream;
    Blob.prototype.stream = function () {
      const real = stream.call(this);
      if (this.size < least) return real;
      const getReader = real.getReader.bind(real);
      real.getReader = (options) => {
        const reader = getReader(options);
        const first = reader.read.bind(reader);
        reader.read = (view) => {
          reader.read = first;
          return later().then(() => first(view));
        };
        return reader;
      };
      return real;
    };
  }, ms, smallest);
}

// Every control that is disabled says why: aria-describedby names text
// that is shown. Gives those that do not.
function unexplained(page) {
  return page.$$eval('button, input, select', (controls) => controls.filter((c) => {
    const off = c.disabled || c.getAttribute('aria-disabled') === 'true';
    if (!off || c.closest('[hidden]')) return false;
    const why = (c.getAttribute('aria-describedby') ?? '').split(/\s+/).filter(Boolean)
      .map((id) => document.getElementById(id)).filter((e) => e && e.checkVisibility() && e.textContent.trim());
    return why.length === 0;
  }).map((c) => c.id || c.className));
}

const offOrOn = (page, id) => page.$eval(`#${id}`, (b) => (b.disabled || b.getAttribute('aria-disabled') === 'true' ? 'off' : 'on'));
const status = (page) => textOf(page, '#status');

for (const browserName of BROWSERS) {
  describe(browserName, () => {
    let browser;
    before(async () => {
      browser = await launch(browserName);
    });
    after(async () => {
      await browser?.close();
    });

    test('a file deleted after it was chosen: "cannot read NAME", as the tool says of a read that fails', async () => {
      const gone = join(work, 'gone.d88');
      writeFileSync(gone, IMAGES['clean.d88']);
      const session = await open(browser, URL_);
      const { page } = session;
      await holdChoice(page, '#files');
      await choose(page, '#files', [gone, path('other.d88')]);
      await page.waitForFunction(() => window.release);
      rmSync(gone);
      await page.evaluate(() => window.release());
      await waitForResults(page, 2);
      const shown = await page.$$eval('#results li', (items) => items.map((i) => [
        i.querySelector('.lines').textContent, Boolean(i.querySelector('button.download'))]));
      assert.deepEqual(shown, [['cannot read gone.d88\n', false], ['converted\n', true]]);
      await session.close();
    });

    test('every control works, or is disabled and says why, in every state; images chosen while zipping', async () => {
      const session = await open(browser, URL_);
      const { page } = session;
      assert.deepEqual(await unexplained(page), [], 'nothing chosen');
      await choose(page, '#files', [path('clean.d88'), path('other.d88'), path('type-10.d88')]);
      await waitForResults(page, 3);
      assert.deepEqual(await unexplained(page), [], 'converted');
      await slowReads(page, 700);
      await page.click('#download-all');
      await page.waitForFunction(() => document.getElementById('status').textContent.startsWith('Making'));
      assert.deepEqual(await unexplained(page), [], 'while zipping');
      assert.equal(await offOrOn(page, 'download-all'), 'off', 'no second zip while one is made');
      await choose(page, '#files', [path('both-sides.d88'), path('short.d88'), ...LONG.slice(0, 1).map(path)]);
      assert.deepEqual(await unexplained(page), [], 'images chosen while zipping');
      const [first] = await downloaded(session, 1, 60000);
      assert.deepEqual(Object.keys(unzipped(join(session.downloads, first))).sort(), ['clean.d88', 'other.d88']);
      rmSync(join(session.downloads, first));
      await waitForResults(page, 6);
      assert.deepEqual(await unexplained(page), [], 'the images chosen meanwhile converted');
      // Both buttons now do what they say.
      assert.equal(await offOrOn(page, 'download-all'), 'on');
      await page.click('#download-all');
      const [second] = await downloaded(session, 1, 60000);
      assert.deepEqual(Object.keys(unzipped(join(session.downloads, second))).sort(),
                       ['clean.d88', 'other.d88', LONG[0]].sort());
      await page.waitForFunction(() => document.body.dataset.busy === 'false');
      await page.click('#clear');
      assert.equal(await page.$$eval('#results li', (items) => items.length), 0);
      assert.deepEqual(await unexplained(page), [], 'cleared');
      await session.close();
    });

    test('"Clear the list" while converting stops the conversion and empties the list', async () => {
      const session = await open(browser, URL_);
      const { page } = session;
      await slowReads(page, 50, 0);
      const where = () => page.$eval('#clear', (b) => b.getBoundingClientRect().top);
      const before = await where();
      await choose(page, '#files', Array.from({ length: 40 }, (_, i) => join(work, 'many', `m${i}.d88`)));
      await page.waitForFunction(() => document.querySelectorAll('#results li').length >= 2);
      // The button stays under the pointer: the progress bar keeps its room.
      assert.equal(await where(), before, 'Clear the list moved while converting');
      assert.equal(await offOrOn(page, 'clear'), 'on');
      await page.click('#clear');
      // The list is empty at once, and stays so once the reads in hand end.
      await page.waitForFunction(() => document.querySelectorAll('#results li').length === 0, null, { timeout: 5000 })
        .catch(() => {});
      await pause(1000);
      assert.equal(await page.$$eval('#results li', (items) => items.length), 0,
        `nothing listed after; status: ${await status(page)}`);
      assert.equal(await page.evaluate(() => document.body.dataset.busy), 'false');
      assert.equal(await status(page), 'Ready. Choose or drop images.');
      await choose(page, '#files', [path('clean.d88')]);
      await waitForResults(page, 1);
      assert.equal(await status(page), '1 of 1 image converted.');
      await session.close();
    });

    test('"Clear the list" while zipping gives up the zip', async () => {
      const session = await open(browser, URL_);
      const { page } = session;
      await choose(page, '#files', [path('clean.d88'), path('other.d88')]);
      await waitForResults(page, 2);
      await slowReads(page, 700);
      await page.click('#download-all');
      await page.waitForFunction(() => document.getElementById('status').textContent.startsWith('Making'));
      assert.equal(await offOrOn(page, 'clear'), 'on');
      await page.click('#clear');
      await pause(2000);
      assert.deepEqual(await downloaded(session, 0, 0), [], 'no zip');
      assert.equal(await page.$$eval('#results li', (items) => items.length), 0);
      assert.equal(await status(page), 'Ready. Choose or drop images.');
      await session.close();
    });

    test('focus stays where a keyboard user left it, after "Download all" and after "Clear the list"', async () => {
      const session = await open(browser, URL_);
      const { page } = session;
      await choose(page, '#files', [path('clean.d88'), path('other.d88')]);
      await waitForResults(page, 2);
      await slowReads(page, 300);
      const focused = () => page.evaluate(() => document.activeElement.id || document.activeElement.tagName);
      await page.focus('#download-all');
      await page.keyboard.press('Enter');
      await page.waitForFunction(() => document.getElementById('status').textContent.startsWith('Making'));
      assert.match(await focused(), /^(download-all|status)$/, 'while zipping');
      await downloaded(session, 1, 60000);
      await page.waitForFunction(() => document.body.dataset.busy === 'false');
      assert.match(await focused(), /^(download-all|status)$/, 'once zipped');
      await page.focus('#clear');
      await page.keyboard.press('Enter');
      await page.waitForFunction(() => document.querySelectorAll('#results li').length === 0, { timeout: 5000 });
      assert.match(await focused(), /^(clear|status)$/, 'after clearing');
      // The keyboard goes on from there.
      await page.keyboard.down('Shift');
      await page.keyboard.press('Tab');
      await page.keyboard.up('Shift');
      assert.match(await focused(), /^(download-all|save-folder)$/);
      await session.close();
    });

    test('an image that cannot be saved says so beside its button, and a later success clears the status', async () => {
      const session = await open(browser, URL_);
      const { page } = session;
      const goner = join(work, 'goner.d88');
      writeFileSync(goner, IMAGES['clean.d88']);
      await choose(page, '#files', [goner, path('other.d88')]);
      await waitForResults(page, 2);
      rmSync(goner);
      await page.click('#results li:nth-child(1) button.download');
      const message = 'goner.d88 has changed or cannot be read since it was converted. Choose it again.';
      await page.waitForFunction(() => document.querySelector('#results li .error')?.textContent);
      const beside = await page.$eval('#results li:nth-child(1)', (item) => {
        const error = item.querySelector('.error');
        const button = item.querySelector('button.download');
        return {
          text: error.textContent,
          described: (button.getAttribute('aria-describedby') ?? '').split(/\s+/).includes(error.id),
          visible: error.checkVisibility(),
          nextToButton: button.nextElementSibling === error,
        };
      });
      assert.deepEqual(beside, { text: message, described: true, visible: true, nextToButton: true });
      await page.click('#results li:nth-child(2) button.download');
      assert.deepEqual(await downloaded(session, 1), ['other.d88']);
      assert.equal(await status(page), '2 of 2 images converted.', 'the status is no longer the error');
      assert.equal(await textOf(page, '#results li:nth-child(1) .error'), message, 'the image\'s own error stays');
      assert.equal(await page.$('#results li:nth-child(2) .error:not(:empty)'), null);
      await session.close();
    });

    for (const width of [320, 900]) {
      test(`long names wrap at ${width} px: nothing wider than the window, no label cut`, async () => {
        const session = await open(browser, URL_, { width, height: 700 });
        const { page } = session;
        await choose(page, '#files', LONG.map(path));
        await waitForResults(page, LONG.length);
        const wide = await page.evaluate(() => {
          const limit = document.documentElement.clientWidth;
          const found = [];
          if (document.documentElement.scrollWidth > limit) found.push(`page ${document.documentElement.scrollWidth}`);
          for (const e of document.querySelectorAll('button, h1, h2, h3, p, pre, label')) {
            e.scrollIntoView();
            const box = e.getBoundingClientRect();
            if (box.right > limit + 0.5) found.push(`${e.tagName}.${e.className} ends at ${box.right}`);
            const inline = getComputedStyle(e).display === 'inline';
            if (!inline && e.scrollWidth > e.clientWidth + 1) found.push(`${e.tagName}.${e.className} cut`);
          }
          return found;
        });
        assert.deepEqual(wide, []);
        await session.close();
      });
    }

    test('a progress bar while converting and zipping; only the start, about every 10 % and the end announced', async () => {
      const session = await open(browser, URL_);
      const { page } = session;
      await page.evaluate(() => {
        window.said = [];
        window.bars = [];
        const status = document.getElementById('status');
        new MutationObserver(() => window.said.push(status.textContent))
          .observe(status, { childList: true, characterData: true, subtree: true });
        const bar = document.querySelector('progress');
        new MutationObserver(() => window.bars.push({ shown: bar.checkVisibility({ visibilityProperty: true, checkVisibilityCSS: true }), value: bar.value, max: bar.max }))
          .observe(bar.parentElement, { attributes: true, subtree: true });
      });
      const chosen = Array.from({ length: MANY }, (_, i) => join(work, 'many', `m${i}.d88`));
      await choose(page, '#files', chosen);
      await waitForResults(page, MANY);
      let said = await page.evaluate(() => window.said.splice(0));
      let bars = await page.evaluate(() => window.bars.splice(0));
      assert.ok(said.length >= 3 && said.length <= 12, `converting: ${said.length} announcements (${said.join(' | ')})`);
      assert.equal(said.at(-1), `${MANY} of ${MANY} images converted.`);
      assert.ok(bars.some((b) => b.shown && b.value > 0 && b.value < b.max && b.max === MANY), 'a bar while converting');
      assert.equal(bars.at(-1).shown, false, 'no bar once converted');
      await page.click('#download-all');
      await downloaded(session, 1, 60000);
      await page.waitForFunction(() => document.body.dataset.busy === 'false');
      said = await page.evaluate(() => window.said.splice(0));
      bars = await page.evaluate(() => window.bars.splice(0));
      assert.ok(said.length >= 3 && said.length <= 12, `zipping: ${said.length} announcements (${said.join(' | ')})`);
      assert.equal(said[0], `Making the .zip of ${MANY} images…`);
      assert.equal(said.at(-1), `The .zip of ${MANY} images is ready: sidefold-converted.zip.`);
      assert.ok(bars.some((b) => b.shown && b.value > 0 && b.value < b.max && b.max === MANY), 'a bar while zipping');
      assert.equal(bars.at(-1).shown, false, 'no bar once zipped');
      await session.close();
    });

    test('a disabled button looks unlike an enabled one, not only by its border', async () => {
      const session = await open(browser, URL_);
      const { page } = session;
      const look = () => page.$eval('#download-all', (b) => {
        const style = getComputedStyle(b);
        return { disabled: b.getAttribute('aria-disabled'), color: style.color, background: style.backgroundColor };
      });
      const off = await look();
      await choose(page, '#files', [path('clean.d88')]);
      await waitForResults(page, 1);
      const on = await look();
      assert.deepEqual([off.disabled, on.disabled], ['true', 'false']);
      assert.notEqual(off.color, on.color, 'its text');
      assert.notEqual(off.background, on.background, 'its fill');
      await session.close();
    });

    test('Force ticked once images are listed converts again those it changes, and unticked refuses them again', async () => {
      const session = await open(browser, URL_);
      const { page } = session;
      const names = ['clean.d88', 'type-10.d88', 'both-sides.d88', 'short.d88'];
      await choose(page, '#files', names.map(path));
      await waitForResults(page, names.length);
      const shown = async () => Promise.all((await page.$$('#results li')).map(async (i) => ({
        lines: await i.$eval('.lines', toolLines),
        button: await i.$('button.download') !== null,
      })));
      const expected = (force) => names.map((n) => {
        const run = cli(n, files(), { force });
        return { lines: run.lines, button: run.converted };
      });
      assert.deepEqual(await shown(), expected(false));
      await page.click('#force');
      await page.waitForFunction(() => document.body.dataset.busy === 'false');
      assert.deepEqual(await shown(), expected(true), 'forced');
      assert.equal(await status(page), '3 of 4 images converted.');
      await page.click('#results li:nth-child(2) button.download');
      assert.deepEqual(await downloaded(session, 1), ['type-10.d88']);
      assert.equal(sha256(downloadedBytes(session, 'type-10.d88')), sha256(cli('type-10.d88', files(), { force: true }).bytes));
      await page.click('#force');
      await page.waitForFunction(() => document.body.dataset.busy === 'false');
      assert.deepEqual(await shown(), expected(false), 'unforced again');
      assert.equal(await status(page), '1 of 4 images converted.');
      await session.close();
    });
  });
}
