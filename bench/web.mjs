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
// many full-size images in one tab and prints, for converting and for
// zipping, the time taken and the longest the page was kept busy, and the
// browser's anonymous memory (that of all its processes, sampled every
// 100 ms) at its peak above what it was once the page was ready, once the
// zip was saved, and once the list was cleared and the tab closed.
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

// The resident and the anonymous memory of a process and all its
// descendants, in bytes.
function treeMemory(pid) {
  const children = new Map();
  const memory = new Map();
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      const parent = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (!children.has(parent)) children.set(parent, []);
      children.get(parent).push(Number(entry));
      const status = readFileSync(`/proc/${entry}/status`, 'utf8');
      const kib = (field) => Number(new RegExp(`${field}:\\s+(\\d+)`).exec(status)?.[1] ?? 0) * 1024;
      memory.set(Number(entry), { rss: kib('VmRSS'), anon: kib('RssAnon') });
    } catch {
      // The process ended meanwhile.
    }
  }
  const total = { rss: 0, anon: 0 };
  for (const stack = [pid]; stack.length > 0;) {
    const next = stack.pop();
    total.rss += memory.get(next)?.rss ?? 0;
    total.anon += memory.get(next)?.anon ?? 0;
    stack.push(...(children.get(next) ?? []));
  }
  return total;
}

// The longest gap between turns of a message loop run in the page since it
// was last asked, which is at least as long as the longest task that ran.
async function probe(tab) {
  await tab.evaluate(() => {
    window.longest = 0;
    if (window.probing) return;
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
}
const longestSince = (tab) => tab.evaluate(() => {
  const longest = window.longest;
  window.longest = 0;
  return longest;
});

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
// and the longest the page was kept busy meanwhile.
async function zipAll(session) {
  const { page: tab } = session;
  await probe(tab);
  const start = performance.now();
  await tab.click('#download-all');
  const names = await downloaded(session, 1, 30 * 60000);
  const took = performance.now() - start;
  const longest = await longestSince(tab);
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
    const session = await open(browser, page, { profile: true });
    const MiB = (bytes) => `${(bytes / 2 ** 20).toFixed(0)} MiB`;
    const base = treeMemory(pid);
    const peak = { ...base };
    const sampler = setInterval(() => {
      const now = treeMemory(pid);
      peak.rss = Math.max(peak.rss, now.rss);
      peak.anon = Math.max(peak.anon, now.anon);
    }, 100);
    // The browser's own work on the file input, before the page sees the
    // choice, is timed apart: the longest gap until the first result.
    await probe(session.page);
    await session.page.evaluate(() => {
      const results = document.getElementById('results');
      const seen = new MutationObserver(() => {
        seen.disconnect();
        window.choosing = window.longest;
        window.longest = 0;
      });
      seen.observe(results, { childList: true });
    });
    const converted = await convertAll(session.page);
    const convertLongest = await longestSince(session.page);
    const choosing = await session.page.evaluate(() => window.choosing);
    const count = await session.page.$$eval('#results button.download', (buttons) => buttons.length);
    const zip = await zipAll(session);
    const saved = treeMemory(pid);
    await session.page.click('#clear');
    await session.close();
    await new Promise((done) => setTimeout(done, 2000));
    clearInterval(sampler);
    const closed = treeMemory(pid);
    console.log(`${browserName}: ${IMAGES} full-size images (${(IMAGES * 1640688 / 1e9).toFixed(2)} GB): ` +
                `${count} converted in ${(converted / 1000).toFixed(1)} s (page kept busy at most ` +
                `${convertLongest.toFixed(0)} ms, and ${choosing.toFixed(0)} ms by the browser taking the choice), .zip of ${(zip.size / 1e9).toFixed(2)} GB in ` +
                `${(zip.took / 1000).toFixed(1)} s (page kept busy at most ${zip.longest.toFixed(0)} ms)`);
    console.log(`${browserName}: anonymous memory ${MiB(base.anon)} once ready; at its peak ${MiB(peak.anon - base.anon)} ` +
                `above that, ${MiB(saved.anon - base.anon)} once the zip was saved, ` +
                `${MiB(closed.anon - base.anon)} once the list was cleared and the tab closed ` +
                `(resident: ${MiB(base.rss)}, peak ${MiB(peak.rss - base.rss)} above)`);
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
