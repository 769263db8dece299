// "Save into a folder", where the browser offers showDirectoryPicker
// (Chromium): every converted image written into the folder under its safe
// name, byte for byte what the tool writes, and a file already there
// replaced only with the user's yes, asked once for all. The page is served
// from 127.0.0.1, and given a folder of its origin-private file system in
// place of the picker (which a page from file:// may not have), and what it
// wrote is read back from there.
//   SIDEFOLD_PAGE=build-web/sidefold.html SIDEFOLD_CLI=build/sidefold node --test tests/web/
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { pathToFileURL } from 'node:url';
import { BROWSERS, choose, launch, open, textOf, waitForResults } from './browsers.mjs';
import { HEADER, PAGE, cli, seqtrk, serve, sha256 } from './fixtures.mjs';

// A folder of images, some in subfolders, some with names that change, one
// refused (so not saved) and one too short.
const FILES = {
  'clean.d88': seqtrk(HEADER + 20000),
  'CON.d88': seqtrk(HEADER + 5000, { seed: 1 }),
  'a:b.d88': seqtrk(HEADER + 5000, { seed: 2 }),
  'sub/Disk.d88': seqtrk(HEADER + 6000, { seed: 3 }),
  'sub/DISK.D88': seqtrk(HEADER + 6000, { seed: 4 }),
  'sub/deeper/full.d88': seqtrk(1640688, { seed: 5 }),
  'refused.d88': seqtrk(HEADER + 4096, { side1: [3] }),
  'short.d88': seqtrk(100),
};
const TOP = 'collection';

let work;
let server;
before(async () => {
  work = mkdtempSync(join(tmpdir(), 'sidefold-folder-'));
  for (const [name, bytes] of Object.entries(FILES)) {
    mkdirSync(dirname(join(work, TOP, name)), { recursive: true });
    writeFileSync(join(work, TOP, name), bytes);
  }
  server = await serve();
});
after(() => {
  server?.close();
  if (work) rmSync(work, { recursive: true, force: true });
});

// The picker replaced by the folder "out" of the origin-private file system.
async function pickerGivesOut(page) {
  await page.evaluate(() => {
    window.picked = 0;
    window.showDirectoryPicker = async () => {
      window.picked += 1;
      return (await navigator.storage.getDirectory()).getDirectoryHandle('out', { create: true });
    };
  });
}

// Every file in "out", by path, with the SHA-256 of its bytes.
function written(page) {
  return page.evaluate(async () => {
    const found = {};
    const walk = async (folder, path) => {
      for await (const handle of folder.values()) {
        if (handle.kind === 'directory') {
          await walk(handle, `${path}${handle.name}/`);
          continue;
        }
        const digest = await crypto.subtle.digest('SHA-256', await (await handle.getFile()).arrayBuffer());
        found[path + handle.name] = [...new Uint8Array(digest)].map((b) => b.toString(16).padStart(2, '0')).join('');
      }
    };
    await walk(await (await navigator.storage.getDirectory()).getDirectoryHandle('out', { create: true }), '');
    return found;
  });
}

// What the folder must hold: each converted image under the name the list
// shows for it.
async function expected(page) {
  const list = await page.$$eval('#results li.converted', (items) => items.map((item) => ({
    name: item.querySelector('h3').textContent,
    savedAs: item.querySelector('.saved-as')?.textContent.replace(/^Saved as /, '') ?? null,
  })));
  return Object.fromEntries(list.map(({ name, savedAs }) => {
    const file = name.slice(TOP.length + 1);
    return [savedAs ?? name, sha256(cli(file, join(work, TOP)).bytes)];
  }));
}

const done = (page) => page.waitForFunction(() => document.body.dataset.busy === 'false', { timeout: 60000 });

for (const browserName of BROWSERS) {
  describe(browserName, () => {
    let browser;
    before(async () => {
      browser = await launch(browserName);
    });
    after(async () => {
      await browser?.close();
    });

    test('the button is shown exactly where the browser offers showDirectoryPicker, from file:// too', async () => {
      const session = await open(browser, pathToFileURL(PAGE).href);
      const offered = await session.page.evaluate(() => typeof window.showDirectoryPicker === 'function');
      assert.equal(offered, browserName === 'chromium');
      assert.equal(await session.page.$eval('#save-folder', (b) => b.hidden), !offered);
      await session.close();
    });

    const noPicker = browserName === 'chromium' ? '' : 'this browser has no showDirectoryPicker';

    test('every converted image is written into the folder, under its safe name', async (t) => {
      if (noPicker) return t.skip(noPicker);
      const session = await open(browser, server.url);
      const { page } = session;
      await pickerGivesOut(page);
      await choose(page, '#folder', [join(work, TOP)]);
      await waitForResults(page, Object.keys(FILES).length);
      await page.click('#save-folder');
      await page.waitForFunction(() => document.getElementById('status').textContent.endsWith('saved into the folder.'),
                                 { timeout: 60000 });
      const want = await expected(page);
      assert.equal(Object.keys(want).length, 6);
      assert.ok(`${TOP}/_CON.d88` in want && `${TOP}/a_b.d88` in want && `${TOP}/sub/DISK (2).D88` in want);
      assert.deepEqual(await written(page), want);
      assert.equal(await textOf(page, '#status'), '6 images saved into the folder.');
      await session.close();
    });

    test('files already in the folder are replaced only with the user\'s yes, asked once for all', async (t) => {
      if (noPicker) return t.skip(noPicker);
      const session = await open(browser, server.url);
      const { page } = session;
      await pickerGivesOut(page);
      // Two files of the same names there already, and one of another.
      await page.evaluate(async () => {
        const out = await (await navigator.storage.getDirectory()).getDirectoryHandle('out', { create: true });
        const put = async (folder, name, text) => {
          const writable = await (await folder.getFileHandle(name, { create: true })).createWritable();
          await writable.write(text);
          await writable.close();
        };
        const top = await out.getDirectoryHandle('collection', { create: true });
        await put(top, 'clean.d88', 'mine');
        await put(await top.getDirectoryHandle('sub', { create: true }), 'Disk.d88', 'mine too');
        await put(top, 'kept.txt', 'other');
      });
      const before = await written(page);
      await choose(page, '#folder', [join(work, TOP)]);
      await waitForResults(page, Object.keys(FILES).length);
      const asked = [];
      let answer = false;
      page.on('dialog', (dialog) => {
        asked.push(dialog.message());
        return answer ? dialog.accept() : dialog.dismiss();
      });
      await page.click('#save-folder');
      await page.waitForFunction(() => document.getElementById('status').textContent.startsWith('Nothing was saved'));
      await done(page);
      assert.deepEqual(asked, ['2 files of these names are already in that folder ' +
                               '(collection/clean.d88, collection/sub/Disk.d88). Replace them?']);
      assert.deepEqual(await written(page), before, 'the folder as it was');
      assert.equal(await textOf(page, '#status'), 'Nothing was saved: the files in the folder are as they were.');
      answer = true;
      await page.click('#save-folder');
      await page.waitForFunction(() => document.getElementById('status').textContent.endsWith('saved into the folder.'),
                                 { timeout: 60000 });
      assert.equal(asked.length, 2, 'asked once more, for all');
      assert.deepEqual(await written(page), { ...await expected(page), 'collection/kept.txt': sha256('other') });
      await session.close();
    });

    test('an image gone since it was converted is left out, the rest saved, and says so beside it', async (t) => {
      if (noPicker) return t.skip(noPicker);
      const gone = join(work, 'gone');
      mkdirSync(gone, { recursive: true });
      writeFileSync(join(gone, 'a.d88'), FILES['clean.d88']);
      writeFileSync(join(gone, 'b.d88'), FILES['CON.d88']);
      const session = await open(browser, server.url);
      const { page } = session;
      await pickerGivesOut(page);
      await choose(page, '#files', [join(gone, 'a.d88'), join(gone, 'b.d88')]);
      await waitForResults(page, 2);
      rmSync(join(gone, 'a.d88'));
      await page.click('#save-folder');
      await page.waitForFunction(() => document.getElementById('status').textContent.includes('saved into the folder'));
      const message = 'a.d88 has changed or cannot be read since it was converted. Choose it again.';
      assert.equal(await textOf(page, '#status'),
                   '1 image saved into the folder. Left out, as changed or unreadable since converted: a.d88.');
      assert.equal(await textOf(page, '#results li:nth-child(1) .error'), message);
      assert.deepEqual(Object.keys(await written(page)), ['b.d88']);
      await session.close();
    });
  });
}
