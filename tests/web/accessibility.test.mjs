// axe-core on the built page, in every browser, language and colour scheme,
// at a desktop and a phone width, with no image, with one converted, with
// one converted, one refused and one too short, while converting and while
// zipping (each with its progress bar), with an error beside an image's
// button, and with a long name saved under another, and a note: no
// violation at all.
//   SIDEFOLD_PAGE=build-web/sidefold.html node --test tests/web/
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { pathToFileURL } from 'node:url';
import { BROWSERS, choose, launch, open, waitForResults } from './browsers.mjs';

const LONG = `${'a-long-name-without-a-break-'.repeat(8)}.d88`;

const PAGE = pathToFileURL(resolve(process.env.SIDEFOLD_PAGE ?? 'build-web/sidefold.html')).href;
const AXE = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');
const HEADER = 688;

// A SEQTRK image of `length` bytes, side 1 empty unless `side1` is set.
function image(length, side1 = false) {
  const bytes = new Uint8Array(Math.max(length, HEADER));
  const table = new DataView(bytes.buffer);
  bytes[27] = 0x40;
  for (let k = 0; k < 82; k++) table.setUint32(32 + 4 * k, HEADER + k, true);
  if (side1) table.setUint32(32 + 4 * 90, HEADER, true);
  return bytes.subarray(0, length);
}

let work;
before(() => {
  work = mkdtempSync(join(tmpdir(), 'sidefold-axe-'));
  writeFileSync(join(work, 'converted.d88'), image(HEADER + 4096));
  writeFileSync(join(work, 'refused.d88'), image(HEADER + 4096, true));
  writeFileSync(join(work, 'short.d88'), image(100));
  writeFileSync(join(work, LONG), image(HEADER + 100));
  writeFileSync(join(work, 'CON.d88'), image(HEADER + 200));
});
after(() => rmSync(work, { recursive: true, force: true }));

// Makes the page's reads of the named file, or of whole images, wait for
// good, so that what it is doing stays on the screen.
async function hold(page, { name = null, whole = false }) {
  await page.evaluate((held, wholeOnly) => {
    const read = Blob.prototype.arrayBuffer;
    const readFile = File.prototype.arrayBuffer;
    const wait = () => new Promise(() => {});
    Blob.prototype.arrayBuffer = function () {
      return wholeOnly && this.size > 688 ? wait() : read.call(this);
    };
    File.prototype.arrayBuffer = function () {
      return this.name === held || (wholeOnly && this.size > 688) ? wait() : readFile.call(this);
    };
    const stream = Blob.prototype.stream;
    Blob.prototype.stream = function () {
      return wholeOnly && this.size > 688 ? new ReadableStream({ type: 'bytes', pull: wait }) : stream.call(this);
    };
    const slice = Blob.prototype.slice;
    File.prototype.slice = function (...args) {
      const part = slice.apply(this, args);
      if (this.name === held) part.arrayBuffer = wait;
      return part;
    };
  }, name, whole);
}

const chosen = async (page, files) => {
  await choose(page, '#files', files.map((name) => join(work, name)));
  await waitForResults(page, files.length);
};

// Each state: how the page is brought into it.
const STATES = {
  'no image': async () => {},
  'one converted': (page) => chosen(page, ['converted.d88']),
  'converted, refused and too short': (page) => chosen(page, ['converted.d88', 'refused.d88', 'short.d88']),
  'converting, with its progress bar': async (page) => {
    await hold(page, { name: 'refused.d88' });
    await choose(page, '#files', ['converted.d88', 'refused.d88', 'short.d88'].map((name) => join(work, name)));
    await page.waitForFunction(() => document.querySelectorAll('#results li').length === 1);
  },
  'zipping, with its progress bar': async (page) => {
    await chosen(page, ['converted.d88', 'CON.d88', 'refused.d88']);
    await hold(page, { whole: true });
    await page.click('#download-all');
    await page.waitForFunction(() => !document.getElementById('progress').hidden);
  },
  'an error beside an image\'s button': async (page) => {
    const gone = join(work, 'gone.d88');
    writeFileSync(gone, image(HEADER + 300));
    await choose(page, '#files', [gone, join(work, 'refused.d88')]);
    await waitForResults(page, 2);
    rmSync(gone);
    await page.click('#results button.download');
    await page.waitForSelector('#results .error');
  },
  'a long name, one saved under another name, and a note': async (page) => {
    await chosen(page, [LONG, 'CON.d88']);
    await choose(page, '#files', [join(work, 'CON.d88')]);
    await page.waitForFunction(() => document.getElementById('note').textContent !== '');
  },
};

// Every violation axe finds, as "rule: target" lines, so that a failure
// says where.
async function violations(page) {
  await page.evaluate(AXE);
  const found = await page.evaluate(async () => {
    const result = await window.axe.run(document, { resultTypes: ['violations'] });
    return result.violations.flatMap((v) => v.nodes.map((n) => `${v.id} (${v.impact}): ${n.target.join(' ')}`));
  });
  return found;
}

for (const browserName of BROWSERS) {
  for (const language of ['en-US', 'ja-JP']) {
    for (const dark of [false, true]) {
      describe(`${browserName}, ${language}, ${dark ? 'dark' : 'light'} scheme`, () => {
        let browser;
        before(async () => {
          browser = await launch(browserName, { language, dark });
        });
        after(async () => {
          await browser?.close();
        });

        test('the browser shows the page in that language and scheme', async () => {
          const session = await open(browser, PAGE);
          const seen = await session.page.evaluate(() => ({
            lang: document.documentElement.lang,
            dark: matchMedia('(prefers-color-scheme: dark)').matches,
            background: getComputedStyle(document.documentElement).backgroundColor,
          }));
          assert.equal(seen.lang, language.slice(0, 2));
          assert.equal(seen.dark, dark);
          // The page's own background: the scheme's, never transparent.
          const [r, g, b] = seen.background.match(/\d+/g).map(Number);
          assert.ok(dark ? r + g + b < 3 * 80 : r + g + b > 3 * 200, `background ${seen.background}`);
          await session.close();
        });

        for (const width of [900, 320]) {
          for (const [state, bring] of Object.entries(STATES)) {
            test(`${width} px, ${state}: no violation`, async () => {
              const session = await open(browser, PAGE, { width, height: 800 });
              await bring(session.page);
              assert.deepEqual(await violations(session.page), []);
              await session.close();
            });
          }
        }
      });
    }
  }
}
