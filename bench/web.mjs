// Browser benchmark: sidefold.html in headless Chromium, from choosing 100
// full-size images to the last download link ready, against the command-line
// tool converting the same 100 files in a shell loop, alternating, on the
// same machine in the same run; and how soon the page is ready after it is
// opened from disk.
//   node bench/web.mjs [build-web/sidefold.html] [build] [rounds]
// Needs the browser tests' packages: (cd tests/web && npm ci).
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { pathToFileURL } from 'node:url';
import { chromium } from '../tests/web/node_modules/playwright-core/index.mjs';

const page = resolve(process.argv[2] ?? 'build-web/sidefold.html');
const build = resolve(process.argv[3] ?? 'build');
const rounds = Number(process.argv[4] ?? 5);
const IMAGES = 100;

const work = mkdtempSync(join(tmpdir(), 'sidefold-web-bench-'));
const files = [];
for (let i = 0; i < IMAGES; i++) {
  const name = join(work, `image-${String(i).padStart(3, '0')}.d88`);
  execFileSync(join(build, 'make_sample'), [name, '1640688']);
  files.push(name);
}
const chromiumPath = process.env.CHROMIUM ??
  execFileSync('sh', ['-c', 'command -v chromium || command -v chromium-browser'], { encoding: 'utf8' }).trim();
const browser = await chromium.launch({
  executablePath: chromiumPath,
  args: ['--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-first-run'],
});

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor((values.length - 1) / 2)];

async function pageRun() {
  const context = await browser.newContext();
  const tab = await context.newPage();
  const opened = performance.now();
  await tab.goto(pathToFileURL(page).href);
  await tab.waitForSelector('body[data-ready="true"]');
  const ready = performance.now() - opened;
  const sinceNavigation = await tab.evaluate(() => performance.getEntriesByName('sidefold-ready')[0].startTime);
  const start = performance.now();
  await tab.setInputFiles('#files', files);
  await tab.waitForFunction((n) => document.querySelectorAll('#results a[download]').length === n &&
                                   document.body.dataset.busy === 'false', IMAGES, { timeout: 120000, polling: 10 });
  const converted = performance.now() - start;
  await context.close();
  return { ready, sinceNavigation, converted };
}

function cliRun() {
  const start = performance.now();
  execFileSync('bash', ['-c', `for f in "$@"; do "${join(build, 'sidefold')}" "$f" "$f.out" >/dev/null || exit 1; done`,
                        'loop', ...files]);
  return performance.now() - start;
}

await pageRun();  // warm-up
cliRun();
const pageTimes = [];
const readyTimes = [];
const navigationTimes = [];
const cliTimes = [];
for (let round = 0; round < rounds; round++) {
  const run = await pageRun();
  pageTimes.push(run.converted);
  readyTimes.push(run.ready);
  navigationTimes.push(run.sinceNavigation);
  cliTimes.push(cliRun());
}
await browser.close();
rmSync(work, { recursive: true, force: true });

const p = median(pageTimes);
const c = median(cliTimes);
console.log(`100 full-size images: page ${p.toFixed(0)} ms, command-line loop ${c.toFixed(0)} ms, ratio ${(p / c).toFixed(2)}`);
console.log(`page ready after opening from disk: ${median(navigationTimes).toFixed(1)} ms after navigation start ` +
            `(${median(readyTimes).toFixed(1)} ms from the open request)`);
console.log(`(medians of ${rounds} rounds, alternating, after one warm-up round)`);
