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
// Scale: SIDEFOLD_IMAGES=1000 node bench/web.mjs ... [rounds] converts and
// zips that many full-size images in one tab of a freshly started browser,
// `rounds` times (1 unless given), and prints, for converting and for
// zipping, the time taken and the longest the page was kept busy, whether
// the zip passes `unzip -t` with sampled entries equal to the command
// line's output, and the browser's anonymous memory (that of all its
// processes, sampled every 100 ms) at its peak above what it was once the
// page was ready, once the zip was saved, and after the list was cleared
// and after the tab was closed: each of those two waits, up to 90 s, until
// the memory is back within 64 MiB of the baseline, and says how long that
// took. SIDEFOLD_BASELINE=other.html measures that page too, by turns with
// the first, in the same run, and prints the medians of each.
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
// Asking stops the loop (its messages would add to the memory measured
// afterwards); probing again starts it anew.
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
  window.probing = false;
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
  return { took, longest, size, name: names[0] };
}

function cliRun() {
  const start = performance.now();
  execFileSync('bash', ['-c', `for f in "$@"; do "${join(build, 'sidefold')}" "$f" "$f.out" >/dev/null || exit 1; done`,
                        'loop', ...files]);
  return performance.now() - start;
}

const MiB = (bytes) => `${(bytes / 2 ** 20).toFixed(0)} MiB`;
const pause = (ms) => new Promise((done) => setTimeout(done, ms));

// Waits, up to 90 s, until the browser's memory is back within 64 MiB of
// `base`; gives the memory then, above `base`, and the seconds it took.
async function settled(pid, base) {
  const start = performance.now();
  let now = treeMemory(pid);
  while (now.anon - base.anon > 64 * 2 ** 20 && performance.now() - start < 90000) {
    await pause(1000);
    now = treeMemory(pid);
  }
  return { anon: now.anon - base.anon, after: (performance.now() - start) / 1000 };
}

// Whether the zip passes unzip's own test, and its first, middle and last
// entries are the command line's output for their images.
function zipExact(zip) {
  try {
    execFileSync('unzip', ['-tq', zip], { stdio: 'ignore' });
  } catch {
    return false;
  }
  const out = join(work, 'out.d88');
  return [0, Math.floor(IMAGES / 2), IMAGES - 1].every((i) => {
    const name = files[i].slice(work.length + 1);
    execFileSync(join(build, 'sidefold'), [files[i], out], { stdio: 'ignore' });
    return execFileSync('unzip', ['-p', zip, name], { maxBuffer: 4 * 2 ** 20 }).equals(readFileSync(out));
  });
}

// One page at scale in a browser of its own; gives its figures.
async function atScale(browserName, url) {
  const browser = await launch(browserName);
  const pid = browser.process().pid;
  const session = await open(browser, url, { profile: true });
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
  const exact = zipExact(join(session.downloads, zip.name));
  await session.page.click('#clear');
  const cleared = await settled(pid, base);
  await session.close();
  const closed = await settled(pid, base);
  clearInterval(sampler);
  await browser.close();
  return { base, peak: peak.anon - base.anon, peakRss: peak.rss - base.rss, saved: saved.anon - base.anon,
           cleared, closed, converted, convertLongest, choosing, count, zip, exact };
}

function report(browserName, label, r) {
  console.log(`${browserName} ${label}: ${IMAGES} full-size images (${(IMAGES * 1640688 / 1e9).toFixed(2)} GB): ` +
              `${r.count} converted in ${(r.converted / 1000).toFixed(1)} s (page kept busy at most ` +
              `${r.convertLongest.toFixed(0)} ms, and ${r.choosing.toFixed(0)} ms by the browser taking the choice), ` +
              `.zip of ${(r.zip.size / 1e9).toFixed(2)} GB in ${(r.zip.took / 1000).toFixed(1)} s (page kept busy at ` +
              `most ${r.zip.longest.toFixed(0)} ms), ${r.exact ? 'exact' : 'NOT EXACT'}`);
  console.log(`${browserName} ${label}: anonymous memory ${MiB(r.base.anon)} once ready; at its peak ${MiB(r.peak)} ` +
              `above that, ${MiB(r.saved)} once the zip was saved, ${MiB(r.cleared.anon)} ` +
              `${r.cleared.after.toFixed(0)} s after the list was cleared, ${MiB(r.closed.anon)} ` +
              `${r.closed.after.toFixed(0)} s after the tab was closed (resident: ${MiB(r.base.rss)}, peak ` +
              `${MiB(r.peakRss)} above)`);
}

const baseline = process.env.SIDEFOLD_BASELINE ? pathToFileURL(resolve(process.env.SIDEFOLD_BASELINE)).href : null;
for (const browserName of BROWSERS) {
  if (IMAGES !== 100) {
    const pages = baseline ? [['baseline', baseline], ['page', page]] : [['page', page]];
    const figures = new Map(pages.map(([label]) => [label, []]));
    for (let round = 0; round < Number(process.argv[4] ?? 1); round++) {
      // By turns, the first page first in one round and second in the next.
      for (const [label, url] of round % 2 ? [...pages].reverse() : pages) {
        const r = await atScale(browserName, url);
        report(browserName, label, r);
        figures.get(label).push(r);
      }
    }
    for (const [label, runs] of figures) {
      const of = (pick) => MiB(median(runs.map(pick)));
      console.log(`${browserName} ${label}, medians of ${runs.length}: peak ${of((r) => r.peak)}, saved ` +
                  `${of((r) => r.saved)}, cleared ${of((r) => r.cleared.anon)}, closed ${of((r) => r.closed.anon)}; ` +
                  `zip ${(median(runs.map((r) => r.zip.took)) / 1000).toFixed(1)} s; ` +
                  `${runs.filter((r) => r.exact).length} of ${runs.length} zips exact`);
    }
    continue;
  }
  const browser = await launch(browserName);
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
