// axe-core on the built page, in every browser, language and colour scheme,
// at a desktop and a phone width, with no image, with one converted, and
// with one converted, one refused and one too short: no violation at all.
//   SIDEFOLD_PAGE=build-web/sidefold.html node --test tests/web/
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { pathToFileURL } from 'node:url';
import { BROWSERS, choose, launch, open, waitForResults } from './browsers.mjs';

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
});
after(() => rmSync(work, { recursive: true, force: true }));

const STATES = {
  'no image': [],
  'one converted': ['converted.d88'],
  'converted, refused and too short': ['converted.d88', 'refused.d88', 'short.d88'],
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
          for (const [state, files] of Object.entries(STATES)) {
            test(`${width} px, ${state}: no violation`, async () => {
              const session = await open(browser, PAGE, { width, height: 800 });
              if (files.length > 0) {
                await choose(session.page, '#files', files.map((name) => join(work, name)));
                await waitForResults(session.page, files.length);
              }
              assert.deepEqual(await violations(session.page), []);
              await session.close();
            });
          }
        }
      });
    }
  }
}
