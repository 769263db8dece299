// The browsers the page is tested in, driven by puppeteer-core: the system's
// Chromium (over the DevTools protocol) and Firefox ESR (over WebDriver
// BiDi). Nothing is downloaded: each browser is the one installed.
//   SIDEFOLD_BROWSERS  which to run, comma-separated (default: chromium,firefox)
//   CHROMIUM, FIREFOX  a browser's path (default: the one on PATH)
import { execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import puppeteer from 'puppeteer-core';

export const BROWSERS = (process.env.SIDEFOLD_BROWSERS ?? 'chromium,firefox').split(',').filter(Boolean);

function onPath(...names) {
  const script = names.map((n) => `command -v ${n}`).join(' || ');
  try {
    return execFileSync('sh', ['-c', script], { encoding: 'utf8' }).trim();
  } catch {
    return '';
  }
}

export function browserPath(name) {
  if (name === 'chromium') return process.env.CHROMIUM || onPath('chromium', 'chromium-browser');
  return process.env.FIREFOX || onPath('firefox-esr', 'firefox');
}

// Starts a browser whose user asked for `language` and the `dark` or light
// colour scheme, as the browser's own settings do.
export async function launch(name, { language = 'en-US', dark = false } = {}) {
  const executablePath = browserPath(name);
  if (!executablePath) throw new Error(`${name} is not installed`);
  if (name === 'chromium') {
    const args = ['--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-first-run',
                  `--lang=${language}`, `--accept-lang=${language}`,
                  `--blink-settings=preferredColorScheme=${dark ? 0 : 1}`];
    // Chromium refuses to start as root with its sandbox on.
    if (process.getuid?.() === 0) args.push('--no-sandbox');
    return puppeteer.launch({ browser: 'chrome', executablePath, headless: true, args });
  }
  return puppeteer.launch({
    browser: 'firefox',
    executablePath,
    headless: true,
    extraPrefsFirefox: {
      'intl.accept_languages': language,
      'intl.locale.requested': language,
      'layout.css.prefers-color-scheme.content-override': dark ? 0 : 1,
      'browser.download.manager.showWhenStarting': false,
      // Firefox's downloads panel takes the keyboard's focus from the page.
      'browser.download.alwaysOpenPanel': false,
    },
  });
}

// Opens `url` in a fresh context whose downloads land in a folder of their
// own, and waits until the converter is ready; every request the page makes
// and every script error are recorded. With `profile`, the page opens in
// the browser's own profile instead, as a user's does (a fresh Chromium
// context is off the record, and keeps every Blob in memory).
export async function open(browser, url, { width = 900, height = 700, profile = false } = {}) {
  const downloads = mkdtempSync(join(tmpdir(), 'sidefold-downloads-'));
  const downloadBehavior = { policy: 'allow', downloadPath: downloads };
  let context;
  let cdp = null;
  if (profile && browser.protocol === 'cdp') {
    context = browser.defaultBrowserContext();
    // The setting lasts as long as the session that made it.
    cdp = await browser.target().createCDPSession();
    await cdp.send('Browser.setDownloadBehavior', { behavior: 'allow', downloadPath: downloads });
  } else {
    context = await browser.createBrowserContext({ downloadBehavior });
  }
  const page = await context.newPage();
  await page.setViewport({ width, height });
  const requests = [];
  page.on('request', (request) => requests.push(request.url()));
  const errors = [];
  page.on('pageerror', (error) => errors.push(error.message));
  page.on('console', (message) => message.type() === 'error' && errors.push(message.text()));
  await page.goto(url);
  await page.waitForSelector('body[data-ready="true"]', { timeout: 10000 });
  return {
    context,
    page,
    requests,
    errors,
    downloads,
    async close() {
      if (cdp) {
        await page.close();
        await cdp.detach();
      } else {
        await context.close();
      }
      rmSync(downloads, { recursive: true, force: true });
    },
  };
}

export const pause = (ms) => new Promise((done) => setTimeout(done, ms));

// The files downloaded so far, with their sizes, once no download is still
// being written (Chromium writes NAME.crdownload, Firefox NAME.part, before
// the name; Firefox may first make a file of another name, gone a moment
// later).
function finished(folder) {
  const names = readdirSync(folder).sort();
  if (names.some((n) => n.endsWith('.crdownload') || n.endsWith('.part'))) return null;
  const sizes = [];
  for (const name of names) {
    const path = join(folder, name);
    sizes.push(statSync(path, { throwIfNoEntry: false })?.size ?? -1);
  }
  return sizes.includes(-1) ? null : { names, sizes: sizes.join() };
}

// Waits until `count` downloads have arrived and nothing has changed for a
// moment; returns their names.
export async function downloaded(session, count, timeout = 30000) {
  const start = Date.now();
  for (;;) {
    const seen = finished(session.downloads);
    const late = Date.now() - start >= timeout;
    if (seen && seen.names.length >= count) {
      await pause(300);
      const again = finished(session.downloads);
      const still = again && again.names.join('/') === seen.names.join('/') && again.sizes === seen.sizes;
      if (still || late) return (again ?? seen).names;
    } else if (late) {
      return seen?.names ?? [];
    } else {
      await pause(50);
    }
  }
}

export function downloadedBytes(session, name) {
  const path = join(session.downloads, name);
  return existsSync(path) && statSync(path).isFile() ? readFileSync(path) : null;
}

export async function choose(page, selector, paths) {
  const input = await page.$(selector);
  await input.uploadFile(...paths);
}

// The tool's lines as a result's .lines element shows them, each run of one
// line shown once with its count: written out again as often as the tool
// printed it. (Run in the page.)
export const toolLines = (shown) => [...shown.childNodes].map((node, i, all) => (node.nodeType === Node.TEXT_NODE
  ? node.data : `\n${all[i - 1].data}`.repeat(Number(node.dataset.count) - 1))).join('');

export const textOf = (page, selector) => page.$eval(selector, (e) => e.textContent);
export const attributeOf = (page, selector, name) => page.$eval(selector, (e, n) => e.getAttribute(n), name);

export async function waitForResults(page, count) {
  await page.waitForFunction(
    (n) => document.body.dataset.busy === 'false' && document.querySelectorAll('#results li').length === n,
    { timeout: 60000, polling: 50 },
    count,
  );
}
