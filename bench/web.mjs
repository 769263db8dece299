// Browser benchmark: sidefold.html in headless Chromium and Firefox.
//
// Speed (the default): from choosing 100 full-size images to the last
// download button ready, against the command-line tool converting the same
// files in a shell loop, alternating, in the same run; then "Download all"
// timed on its own, from the click to the whole .zip saved, with the longest
// the page was kept from answering while the .zip was made; and how soon the
// page is ready after it is opened from disk.
//   node bench/web.mjs [build-web/sidefold.html] [build] [rounds]
//
// Scale: SIDEFOLD_IMAGES=1000 node bench/web.mjs ... 1 converts and zips that
// many full-size images in one tab and prints the browser's peak memory (the
// resident memory of all its processes, sampled every 100 ms).
//
// SIDEFOLD_BROWSERS picks the browsers, as for the tests. Needs the browser
// tests' packages: (cd tests/web && npm ci).
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readdirSync, readFileSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { pathToFileURL } from 'node:url';
import { BROWSERS, choose, downloaded, launch, open } from '../tests/web/browsers.mjs';

const page = pathToFileURL(resolve(process.argv[2] ?? 'build-web/sidefold.html')).href;
const build = resolve(process.argv[3] ?? 'build');
const rounds = Number(process.argv[4] ?? 5);
const IMAGES = Number(process.env.SIDEFOLD_IMAGES ?? 100);

const work = mkdtempSync(join(tmpdir(), 'sidefold-web-bench-'));
const files = [];
for (let i = 0; i < IMAGES; i++) {
  const name = join(work, `image-${String(i).padStart(4, '0')}.d88`);
  execFileSync(join(build, 'make_sample'), [name, '1640688']);
  files.push(name);
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor((values.length - 1) / 2)];

// The resident memory of a process and all its descendants, in bytes.
function treeMemory(pid) {
  const children = new Map();
  const rss = new Map();
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      const parent = Number(fields[1]);
      if (!children.has(parent)) children.set(parent, []);
      children.get(parent).push(Number(entry));
      rss.set(Number(entry), Number(fields[21]) * 4096);
    } catch {
      // The process ended meanwhile.
    }
  }
  let total = 0;
  for (const stack = [pid]; stack.length > 0;) {
    const next = stack.pop();
    total += rss.get(next) ?? 0;
    stack.push(...(children.get(next) ?? []));
  }
  return total;
}

// Chooses every file and waits for the last result; returns the time taken.
async function convertAll(tab) {
  const start = performance.now();
  await choose(tab, '#files', files);
  await tab.waitForFunction(
    (n) => document.querySelectorAll('#results li').length === n && document.body.dataset.busy === 'false',
    { timeout: 30 * 60000, polling: 10 },
    IMAGES,
  );
  return performance.now() - start;
}

// Clicks "Download all" and waits for the whole .zip; returns the time taken
// and the longest gap between turns of a message loop in the page meanwhile,
// which is at least as long as the longest task that ran.
async function zipAll(session) {
  const { page: tab } = session;
  await tab.evaluate(() => {
    window.longest = 0;
    window.probing = true;
    const channel = new MessageChannel();
    let last = performance.now();
    channel.port1.onmessage = () => {
      const now = performance.now();
      window.longest = Math.max(window.longest, now - last);
      last = now;
      if (window.probing) channel.port2.postMessage(0);
    };
    channel.port2.postMessage(0);
  });
  const start = performance.now();
  await tab.click('#download-all');
  const names = await downloaded(session, 1, 30 * 60000);
  const took = performance.now() - start;
  const longest = await tab.evaluate(() => {
    window.probing = false;
    return window.longest;
  });
  const size = statSync(join(session.downloads, names[0])).size;
  return { took, longest, size };
}

function cliRun() {
  const start = performance.now();
  execFileSync('bash', ['-c', `for f in "$@"; do "${join(build, 'sidefold')}" "$f" "$f.out" >/dev/null || exit 1; done`,
                        'loop', ...files]);
  return performance.now() - start;
}

for (const browserName of BROWSERS) {
  const browser = await launch(browserName);
  const pid = browser.process().pid;
  if (IMAGES !== 100) {
    let peak = 0;
    const sampler = setInterval(() => (peak = Math.max(peak, treeMemory(pid))), 100);
    const session = await open(browser, page, { profile: true });
    const converted = await convertAll(session.page);
    const count = await session.page.$$eval('#results button.download', (buttons) => buttons.length);
    const zip = await zipAll(session);
    clearInterval(sampler);
    peak = Math.max(peak, treeMemory(pid));
    console.log(`${browserName}: ${IMAGES} full-size images (${(IMAGES * 1640688 / 1e9).toFixed(2)} GB): ` +
                `${count} converted in ${(converted / 1000).toFixed(1)} s, .zip of ${(zip.size / 1e9).toFixed(2)} GB ` +
                `in ${(zip.took / 1000).toFixed(1)} s (page kept busy at most ${zip.longest.toFixed(0)} ms); ` +
                `browser's peak memory ${(peak / 2 ** 20).toFixed(0)} MiB`);
    await session.close();
    await browser.close();
    continue;
  }
  const pageTimes = [];
  const cliTimes = [];
  const zipTimes = [];
  const longest = [];
  const ready = [];
  for (let round = -1; round < rounds; round++) {
    const opened = performance.now();
    const session = await open(browser, page);
    const readyAfter = performance.now() - opened;
    const converted = await convertAll(session.page);
    const zip = await zipAll(session);
    await session.close();
    const cli = cliRun();
    if (round < 0) continue;  // warm-up
    pageTimes.push(converted);
    cliTimes.push(cli);
    zipTimes.push(zip.took);
    longest.push(zip.longest);
    ready.push(readyAfter);
  }
  await browser.close();
  const p = median(pageTimes);
  const c = median(cliTimes);
  console.log(`${browserName}: ${IMAGES} full-size images: page ${p.toFixed(0)} ms, command-line loop ${c.toFixed(0)} ms, ` +
              `ratio ${(p / c).toFixed(2)}`);
  console.log(`${browserName}: download all as one .zip: ${median(zipTimes).toFixed(0)} ms; longest the page was kept ` +
              `busy meanwhile: ${median(longest).toFixed(0)} ms (worst round ${Math.max(...longest).toFixed(0)} ms)`);
  console.log(`${browserName}: page opened from disk and ready in ${median(ready).toFixed(0)} ms`);
  console.log(`(medians of ${rounds} rounds, alternating with the command-line loop, after one warm-up round)`);
}
rmSync(work, { recursive: true, force: true });
