// The built page in a real headless Chromium: opened from disk and from a
// local server, given images through the file chooser and by dropping them,
// it must show, for every image, the lines that the command-line tool prints
// and offer the very bytes that the tool writes.
//   SIDEFOLD_PAGE=build-web/sidefold.html SIDEFOLD_CLI=build/sidefold node --test tests/web/
// CHROMIUM names the browser (default: chromium on PATH); SIDEFOLD_SCREENSHOT
// a PNG to save of the page with results.
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { basename, dirname, join, resolve } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { pathToFileURL } from 'node:url';
import { chromium } from 'playwright-core';

const PAGE = resolve(process.env.SIDEFOLD_PAGE ?? 'build-web/sidefold.html');
const CLI = resolve(process.env.SIDEFOLD_CLI ?? 'build/sidefold');
const HEADER = 688;
const CAPACITY = 1640688;

// Images made here, byte by byte: a pattern everywhere, the media code, and
// distinct side-0 entries; side-1 entries empty unless given.
function seqtrk(length, { media = 0x40, side1 = [] } = {}) {
  const image = new Uint8Array(length);
  for (let i = 0; i < length; i++) image[i] = (i * 7 + (i >> 8)) & 0xff;
  const set = (k, value) => {
    for (let i = 0; i < 4; i++) if (32 + 4 * k + i < length) image[32 + 4 * k + i] = (value >>> (8 * i)) & 0xff;
  };
  if (length > 27) image[27] = media;
  for (let k = 0; k < 82; k++) set(k, 0x10000 * k + HEADER + k);
  for (let k = 82; k < 164; k++) set(k, 0);
  for (const cylinder of side1) set(82 + cylinder, 0x1234 + cylinder);
  return image;
}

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
];

let work;
let server;
let serverUrl;
let browser;

// What the command-line tool prints and writes for one case.
function cli(testCase) {
  const input = join(work, 'files', testCase.name);
  const args = [...(testCase.force ? ['-f'] : []), testCase.name, 'out.d88'];
  rmSync(join(work, 'files', 'out.d88'), { force: true });
  const run = spawnSync(CLI, args, { cwd: dirname(input), encoding: 'utf8' });
  assert.equal(run.stderr, '');
  const converted = run.status === 0;
  return {
    lines: run.stdout,
    converted,
    bytes: converted ? readFileSync(join(work, 'files', 'out.d88')) : null,
  };
}

function chromiumPath() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  return execFileSync('sh', ['-c', 'command -v chromium || command -v chromium-browser'], { encoding: 'utf8' }).trim();
}

before(async () => {
  work = mkdtempSync(join(tmpdir(), 'sidefold-web-'));
  execFileSync('mkdir', ['-p', join(work, 'files')]);
  for (const c of CASES) writeFileSync(join(work, 'files', c.name), c.bytes);
  for (const c of CASES) c.expected = cli(c);
  server = createServer((request, response) => {
    if (request.url !== '/sidefold.html') {
      response.writeHead(404).end();
      return;
    }
    response.writeHead(200, { 'content-type': 'text/html; charset=utf-8' }).end(readFileSync(PAGE));
  });
  await new Promise((done) => server.listen(0, '127.0.0.1', done));
  serverUrl = `http://127.0.0.1:${server.address().port}/sidefold.html`;
  browser = await chromium.launch({
    executablePath: chromiumPath(),
    args: ['--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-first-run'],
  });
});

after(async () => {
  await browser?.close();
  server?.close();
  if (work) rmSync(work, { recursive: true, force: true });
});

// Opens the page and waits until the converter is ready; every request the
// page makes is recorded.
async function open(url, options = {}) {
  const context = await browser.newContext({ acceptDownloads: true, ...options });
  const page = await context.newPage();
  const requests = [];
  page.on('request', (request) => requests.push(request.url()));
  const errors = [];
  page.on('pageerror', (error) => errors.push(error.message));
  page.on('console', (message) => message.type() === 'error' && errors.push(message.text()));
  await page.goto(url);
  await page.waitForSelector('body[data-ready="true"]', { timeout: 10000 });
  return { context, page, requests, errors, loaded: requests.length };
}

async function waitForResults(page, count) {
  await page.waitForFunction(
    (n) => document.body.dataset.busy === 'false' && document.querySelectorAll('#results li').length === n,
    count,
    { timeout: 60000 },
  );
}

// Gives the page files by dropping them, as a drag from the file manager does.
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

// The page's result for each case, in order, checked against the tool's.
async function checkResults(page, cases) {
  const items = await page.$$('#results li');
  assert.equal(items.length, cases.length);
  for (const [i, c] of cases.entries()) {
    const item = items[i];
    assert.equal(await item.$eval('h3', (e) => e.textContent), c.name);
    assert.equal(await item.$eval('.lines', (e) => e.textContent), c.expected.lines, `${c.name}: lines`);
    const link = await item.$('a[download]');
    assert.equal(link !== null, c.expected.converted, `${c.name}: a download link exactly when converted`);
    assert.match(await item.getAttribute('class'), c.expected.converted ? /\bconverted\b/ : /\brefused\b/);
    if (!link) continue;
    assert.equal(await link.getAttribute('download'), c.name);
    const [download] = await Promise.all([page.waitForEvent('download'), link.click()]);
    assert.equal(download.suggestedFilename(), c.name);
    const bytes = readFileSync(await download.path());
    assert.ok(bytes.equals(c.expected.bytes), `${c.name}: downloaded bytes equal the tool's output`);
  }
}

function onlyLocal(session, url) {
  const outside = session.requests.filter((r) => r !== url && !r.startsWith('data:') && !r.startsWith('blob:'));
  assert.deepEqual(outside, [], 'no request leaves the page');
  assert.deepEqual(session.errors, [], 'no script error');
}

for (const origin of ['file', 'server']) {
  describe(`from ${origin === 'file' ? 'file://' : 'a local server'}`, () => {
    const url = () => (origin === 'file' ? pathToFileURL(PAGE).href : serverUrl);

    for (const c of CASES) {
      test(`${c.name}${c.force ? ' with force' : ''}, through the file chooser`, async () => {
        const session = await open(url());
        const { page } = session;
        if (c.force) await page.check('#force');
        await page.setInputFiles('#files', join(work, 'files', c.name));
        await waitForResults(page, 1);
        await checkResults(page, [c]);
        onlyLocal(session, url());
        await session.context.close();
      });
    }

    test('several images at once, dropped', async () => {
      const session = await open(url());
      const { page } = session;
      const unforced = CASES.filter((c) => !c.force);
      await drop(page, unforced);
      await waitForResults(page, unforced.length);
      await checkResults(page, unforced);
      const converted = unforced.filter((c) => c.expected.converted).length;
      assert.equal(await page.textContent('#status'), `${converted} of ${unforced.length} images converted.`);
      onlyLocal(session, url());
      await session.context.close();
    });
  });
}

// More images than a browser lets a page download one by one (Chromium
// stops at ten): "Download all" gives one zip, checked by Python's zipfile.
const MANY = Array.from({ length: 12 }, (_, i) => ({
  name: `many-${String(i + 1).padStart(2, '0')}.d88`,
  bytes: seqtrk(HEADER + 3000 + 100 * i),
  force: false,
}));

// The names in a zip file with the SHA-256 of each one's bytes, by Python's
// zipfile, which also checks every entry's CRC.
function unzip(path) {
  const script = [
    'import hashlib, json, sys, zipfile',
    'z = zipfile.ZipFile(sys.argv[1])',
    'bad = z.testzip()',
    'print(json.dumps({"bad": bad, "files": {i.filename: hashlib.sha256(z.read(i)).hexdigest() for i in z.infolist()}}))',
  ].join('\n');
  const listed = JSON.parse(execFileSync('python3', ['-c', script, path], { encoding: 'utf8' }));
  assert.equal(listed.bad, null, 'every entry passes its CRC check');
  return listed.files;
}

const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');

test('download all gives one zip of every converted image under its own name', async () => {
  for (const c of MANY) writeFileSync(join(work, 'files', c.name), c.bytes);
  for (const c of MANY) c.expected = cli(c);
  const session = await open(pathToFileURL(PAGE).href);
  const { page } = session;
  await page.evaluate(() => {
    window.revoked = [];
    const revoke = URL.revokeObjectURL.bind(URL);
    URL.revokeObjectURL = (u) => {
      window.revoked.push(u);
      revoke(u);
    };
  });
  const chosen = [...CASES.filter((c) => !c.force), ...MANY];
  await page.setInputFiles('#files', chosen.map((c) => join(work, 'files', c.name)));
  await waitForResults(page, chosen.length);
  const expected = chosen.filter((c) => c.expected.converted);
  assert.ok(expected.length > 10, 'more converted images than a browser downloads in a row');
  const downloads = [];
  page.on('download', (d) => downloads.push(d));
  await page.click('#download-all');
  for (let i = 0; i < 100 && downloads.length < 1; i++) await page.waitForTimeout(100);
  await page.waitForTimeout(300);
  assert.deepEqual(downloads.map((d) => d.suggestedFilename()), ['sidefold-converted.zip'], 'one download');
  const zipped = unzip(await downloads[0].path());
  assert.deepEqual(Object.keys(zipped).sort(), expected.map((c) => c.name).sort());
  for (const c of expected) assert.equal(zipped[c.name], sha256(c.expected.bytes), `${c.name}: bytes in the zip`);
  // Clearing the list releases the object URLs behind the links.
  const hrefs = await page.$$eval('#results a[download]', (links) => links.map((a) => a.href));
  await page.click('#clear');
  assert.equal(await page.$$eval('#results li', (items) => items.length), 0);
  const revoked = await page.evaluate(() => window.revoked);
  for (const href of hrefs) assert.ok(revoked.includes(href), `${href} released`);
  await session.context.close();
});

test('the track map shows which side-1 cylinders hold data', async () => {
  const session = await open(pathToFileURL(PAGE).href);
  const { page } = session;
  const refused = CASES.find((c) => c.name === 'both-sides.d88');
  await page.setInputFiles('#files', join(work, 'files', refused.name));
  await waitForResults(page, 1);
  const used = await page.$$eval('.map span:not(.side)', (cells) => cells.map((c) => c.classList.contains('used')));
  assert.equal(used.length, 164);
  assert.deepEqual(used.slice(0, 82), new Array(82).fill(true), 'side 0: every cylinder');
  assert.deepEqual(
    used.slice(82).flatMap((u, cylinder) => (u ? [cylinder] : [])),
    [5, 7],
    'side 1: cylinders 5 and 7',
  );
  assert.match(await page.getAttribute('.map', 'aria-label'), /side 1 has 2, at cylinders 5, 7/);
  await session.context.close();
});

test('Japanese for a Japanese browser, with a switch; the tool\'s lines stay as they are', async () => {
  const session = await open(pathToFileURL(PAGE).href, { locale: 'ja-JP' });
  const { page } = session;
  assert.equal(await page.getAttribute('html', 'lang'), 'ja');
  assert.equal(await page.textContent('#choose-heading'), 'イメージを選ぶ');
  await page.setInputFiles('#files', join(work, 'files', 'type-10.d88'));
  await waitForResults(page, 1);
  assert.equal(await page.textContent('.outcome'), '変換していません');
  assert.equal(await page.textContent('.lines'), 'not SEQTRK format: type is 0x10\n');
  await page.selectOption('#language', 'en');
  assert.equal(await page.getAttribute('html', 'lang'), 'en');
  assert.equal(await page.textContent('#choose-heading'), 'Choose images');
  assert.equal(await page.textContent('.outcome'), 'Not converted');
  await session.context.close();
});

test('usable with the keyboard alone, labelled, and at 320 px', async () => {
  const session = await open(pathToFileURL(PAGE).href, { viewport: { width: 320, height: 640 } });
  const { page } = session;
  // Every control has a label a screen reader reads.
  const unlabelled = await page.$$eval('input, select, button', (controls) =>
    controls.filter((c) => !(c.labels?.length || c.textContent.trim() || c.getAttribute('aria-label'))).map((c) => c.id));
  assert.deepEqual(unlabelled, []);
  // Tab reaches the language switch, the file chooser and the force box.
  const reached = [];
  for (let i = 0; i < 6; i++) {
    await page.keyboard.press('Tab');
    reached.push(await page.evaluate(() => document.activeElement?.id));
  }
  for (const id of ['language', 'files', 'force']) assert.ok(reached.includes(id), `Tab reaches #${id}: ${reached}`);
  await page.keyboard.press('Shift+Tab');
  await page.focus('#force');
  await page.keyboard.press('Space');
  assert.equal(await page.isChecked('#force'), true);
  await page.setInputFiles('#files', [join(work, 'files', 'clean.d88'), join(work, 'files', 'both-sides.d88')]);
  await waitForResults(page, 2);
  const width = await page.evaluate(() => document.documentElement.scrollWidth);
  assert.ok(width <= 320, `no sideways scrolling at 320 px (${width} px wide)`);
  await session.context.close();
});

test('screenshot of the page with results', async (t) => {
  const target = process.env.SIDEFOLD_SCREENSHOT;
  if (!target) return t.skip('SIDEFOLD_SCREENSHOT names no file');
  const session = await open(pathToFileURL(PAGE).href, { viewport: { width: 900, height: 700 }, locale: 'en-US' });
  const { page } = session;
  await page.setInputFiles('#files', ['clean.d88', 'both-sides.d88', 'short 687 ディスク.d88'].map((n) => join(work, 'files', n)));
  await waitForResults(page, 3);
  await page.screenshot({ path: target, fullPage: true });
  assert.ok(readFileSync(target).length > 1000);
  console.log(`screenshot: ${basename(target)}`);
  await session.context.close();
});
