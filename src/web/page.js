// The page around the compiled conversion: it hands the chosen images' headers
// one at a time to the module, shows what the module said of each, and
// offers the converted images for download.  No check or conversion happens
// here; the lines shown are the module's own.
'use strict';
(() => {
  const CYLINDERS = 82;
  const SIDES = 2;

  // The page's own text; the tool's messages are never translated.
  const TEXT = {
    en: {
      language: 'Language',
      intro: 'Converts D88 floppy-disk images laid out side by side (single-sided double-track, media code 0x40) into standard double-sided images (media code 0x10). Your images stay on this computer: nothing is uploaded.',
      chooseHeading: 'Choose images',
      dropHint: 'Drop images here, or choose them:',
      filesLabel: 'D88 images',
      folderLabel: 'A folder of D88 images',
      forceLabel: 'Force: convert even when a check fails (as sidefold -f)',
      resultsHeading: 'Results',
      loading: 'Loading…',
      ready: 'Ready. Choose or drop images.',
      unavailable: 'This browser cannot run the converter (it needs WebAssembly).',
      working: 'Converting {done} of {total}…',
      finished: {one: '{converted} of {total} image converted.', other: '{converted} of {total} images converted.'},
      noImages: 'No .d88 image found there.',
      downloadAll: 'Download all (one .zip)',
      zipping: {one: 'Making the .zip of {count} image…', other: 'Making the .zip of {count} images…'},
      zipFailed: 'No .zip was made: {name} has changed or cannot be read since it was converted. Choose it again.',
      changed: '{name} has changed or cannot be read since it was converted. Choose it again.',
      clear: 'Clear the list',
      helpHeading: 'Help',
      help1: 'Each image is checked as the sidefold command checks it: it must be at least 688 bytes (the header) and at most 1,640,688 bytes, its media code must be 0x40, and its side-1 track entries must be empty. The lines under each image are the ones the command prints, word for word.',
      help2: 'The track map shows the input\'s track table: one row per side, one cell per cylinder (0 to 81), filled where a track is recorded. A SEQTRK image has side 1 empty.',
      help3: 'A converted image is downloaded under its own name; "Download all" gives one .zip file that holds every converted image. Images are converted one at a time, on this computer.',
      help4: 'Choose a folder, or drop one, to take every .d88 image inside it and in its subfolders; the results and the .zip keep their paths.',
      legendSide0: 'side-0 track',
      legendSide1: 'side-1 track (data on both sides)',
      legendEmpty: 'no track',
      converted: 'Converted',
      notConverted: 'Not converted',
      download: 'Download {name}',
      side: 'Side {side}',
      map: {one: 'Track map: side 0 has {side0} track, side 1 has {side1}.', other: 'Track map: side 0 has {side0} tracks, side 1 has {side1}.'},
      mapSide1: {one: 'Track map: side 0 has {side0} track, side 1 has {side1}, at cylinders {cylinders}.', other: 'Track map: side 0 has {side0} tracks, side 1 has {side1}, at cylinders {cylinders}.'},
    },
    ja: {
      language: '言語',
      intro: '横並び（片面倍トラック、メディアコード 0x40）の D88 フロッピーディスクイメージを、標準の両面イメージ（メディアコード 0x10）に変換します。イメージはこのコンピューターの中だけで扱われ、どこにも送られません。',
      chooseHeading: 'イメージを選ぶ',
      dropHint: 'ここにイメージをドロップするか、選んでください:',
      filesLabel: 'D88 イメージ',
      folderLabel: 'D88 イメージのフォルダー',
      forceLabel: '強制: 検査に通らなくても変換する（sidefold -f と同じ）',
      resultsHeading: '結果',
      loading: '読み込み中…',
      ready: '準備ができました。イメージを選ぶか、ドロップしてください。',
      unavailable: 'このブラウザーでは変換できません（WebAssembly が必要です）。',
      working: '{total} 個中 {done} 個を変換中…',
      finished: '{total} 個中 {converted} 個を変換しました。',
      noImages: '.d88 イメージが見つかりませんでした。',
      downloadAll: 'すべてダウンロード（1 つの .zip）',
      zipping: '{count} 個のイメージの .zip を作っています…',
      zipFailed: '.zip は作っていません。{name} は変換の後に変わったか、読めなくなりました。もう一度選んでください。',
      changed: '{name} は変換の後に変わったか、読めなくなりました。もう一度選んでください。',
      clear: '一覧を消す',
      helpHeading: 'ヘルプ',
      help1: '各イメージは sidefold コマンドと同じ検査を受けます。688 バイト（ヘッダー）以上 1,640,688 バイト以下であること、メディアコードが 0x40 であること、面 1 のトラック項目が空であること。各イメージの下の行は、コマンドが表示するものと一字一句同じです。',
      help2: 'トラックマップは入力のトラックテーブルを表します。面ごとに 1 行、シリンダー（0〜81）ごとに 1 マスで、トラックのあるところが塗られています。SEQTRK イメージでは面 1 は空です。',
      help3: '変換したイメージは元と同じ名前でダウンロードされます。「すべてダウンロード」では、変換したすべてのイメージを 1 つの .zip ファイルにまとめてダウンロードします。イメージは 1 つずつ、このコンピューターの中で変換されます。',
      help4: 'フォルダーを選ぶかドロップすると、その中とサブフォルダーのすべての .d88 イメージを扱います。結果と .zip ではフォルダーの中の場所がそのまま残ります。',
      legendSide0: '面 0 のトラック',
      legendSide1: '面 1 のトラック（両面にデータ）',
      legendEmpty: 'トラックなし',
      converted: '変換しました',
      notConverted: '変換していません',
      download: '{name} をダウンロード',
      side: '面 {side}',
      map: 'トラックマップ: 面 0 に {side0} トラック、面 1 に {side1} トラック。',
      mapSide1: 'トラックマップ: 面 0 に {side0} トラック、面 1 に {side1} トラック（シリンダー {cylinders}）。',
    },
  };

  const $ = (id) => document.getElementById(id);
  const results = $('results');
  let language = 'en';
  let converter = null;
  // The module's memory, which never grows.
  const heap = () => new Uint8Array(converter.memory.buffer);
  let inputBuffer = 0;
  let capacity = 0;
  let headerSize = 0;
  const queue = [];
  let busy = false;
  let total = 0;
  let done = 0;
  let convertedCount = 0;
  let state = 'loading';
  let nothingFound = false;
  const urls = new Set();

  // A text of the page; one that depends on a number has a form for each of
  // the language's plural categories, chosen by `count`.
  function text(key, values = {}, count = 0) {
    let chosen = TEXT[language][key];
    if (typeof chosen === 'object') chosen = chosen[new Intl.PluralRules(language).select(count)] ?? chosen.other;
    return chosen.replace(/\{(\w+)\}/g, (_, name) => String(values[name]));
  }

  function showStatus() {
    const status = $('status');
    if (state === 'loading' || state === 'unavailable') {
      status.textContent = text(state);
    } else if (state === 'memory') {
      status.textContent = 'cannot allocate memory';
    } else if (busy) {
      status.textContent = text('working', {done: done + 1, total});
    } else if (total === 0) {
      status.textContent = text(nothingFound ? 'noImages' : 'ready');
    } else {
      status.textContent = text('finished', {converted: convertedCount, total}, total);
    }
  }

  function describeMap(result) {
    const side0 = result.used.slice(0, CYLINDERS).filter(Boolean).length;
    const cylinders = [];
    result.used.slice(CYLINDERS).forEach((used, cylinder) => used && cylinders.push(cylinder));
    return text(cylinders.length ? 'mapSide1' : 'map', {side0, side1: cylinders.length, cylinders: cylinders.join(', ')}, side0);
  }

  // The words of one result that depend on the language.
  function label(item) {
    const result = item.result;
    item.querySelector('.outcome').textContent = text(result.converted ? 'converted' : 'notConverted');
    const button = item.querySelector('button.download');
    if (button) button.textContent = text('download', {name: result.name});
    const map = item.querySelector('.map');
    if (!map) return;
    map.setAttribute('aria-label', describeMap(result));
    map.querySelectorAll('.side').forEach((cell, side) => (cell.textContent = text('side', {side})));
  }

  function setLanguage(chosen) {
    language = TEXT[chosen] ? chosen : 'en';
    document.documentElement.lang = language;
    $('language').value = language;
    for (const element of document.querySelectorAll('[data-text]')) element.textContent = text(element.dataset.text);
    for (const item of results.children) label(item);
    showStatus();
  }

  function trackMap(used) {
    const map = document.createElement('div');
    map.className = 'map';
    map.setAttribute('role', 'img');
    for (let side = 0; side < SIDES; side++) {
      const head = document.createElement('span');
      head.className = 'side';
      head.setAttribute('aria-hidden', 'true');
      map.append(head);
      for (let cylinder = 0; cylinder < CYLINDERS; cylinder++) {
        const cell = document.createElement('span');
        cell.className = `side${side}${used[side * CYLINDERS + cylinder] ? ' used' : ''}`;
        map.append(cell);
      }
    }
    return map;
  }

  function show(result) {
    const item = document.createElement('li');
    item.className = `result ${result.converted ? 'converted' : 'refused'}`;
    item.result = result;
    const name = document.createElement('h3');
    name.textContent = result.name;
    const outcome = document.createElement('p');
    outcome.className = 'outcome';
    const lines = document.createElement('pre');
    lines.className = 'lines';
    lines.textContent = result.lines;
    item.append(name, outcome, lines);
    if (result.image) {
      const button = document.createElement('button');
      button.type = 'button';
      button.className = 'download';
      button.addEventListener('click', () => downloadOne(result));
      item.append(button);
    }
    // An input too short for the whole track table gets no map.
    if (result.used.length > 0) {
      item.append(trackMap(result.used));
      $('legend').hidden = false;
    }
    label(item);
    results.append(item);
  }

  // A conversion's checks and its output depend only on an image's header
  // and length, so only the header is read here; the rest is read when the
  // image is saved. Headers are read a few ahead of the conversion, since
  // waiting for the browser to read is what takes longest.
  const READ_AHEAD = 16;
  const reading = [];

  function read(job) {
    if (job.unreadable) return Promise.resolve({job, bytes: null});
    const size = job.file.size;
    return job.file.slice(0, Math.min(size, headerSize)).arrayBuffer().then(
      (buffer) => ({job, size, bytes: new Uint8Array(buffer)}),
      () => ({job, bytes: null}));
  }

  function readAhead() {
    while (reading.length < READ_AHEAD && queue.length > 0) reading.push(read(queue.shift()));
  }

  // One image through the module: its header into the input buffer, with
  // its length (at most the capacity: the module is told whether the file
  // goes on), the checks and the conversion there, the lines and the
  // converted header back. A file that gave less than its size said is
  // taken as what it gave.
  function convert({job, size, bytes}) {
    const {file, name, force} = job;
    if (bytes === null) {
      return {name, converted: false, lines: `cannot read ${name}\n`, used: [], image: null};
    }
    heap().set(bytes, inputBuffer);
    const whole = bytes.length === Math.min(size, headerSize);
    const length = whole ? Math.min(size, capacity) : bytes.length;
    const more = whole && size > capacity ? 1 : 0;
    const encoded = new TextEncoder().encode(`${name}\0`);
    const at = converter.malloc(encoded.length);
    heap().set(encoded, at);
    const converted = converter.sidefold_convert(length, more, force ? 1 : 0, at) === 1;
    converter.free(at);
    const messages = heap().subarray(converter.sidefold_messages());
    const lines = new TextDecoder().decode(messages.subarray(0, messages.indexOf(0)));
    const used = [];
    for (let side = 0; side < SIDES && converter.sidefold_table_complete() === 1; side++) {
      for (let cylinder = 0; cylinder < CYLINDERS; cylinder++) {
        used.push(converter.sidefold_track_in_use(cylinder, side) === 1);
      }
    }
    // A converted image differs from its input only in the header, so it is
    // held as the module's header and the chosen file, whose rest is read
    // when the image is saved: a copy of every image would outgrow what a
    // browser keeps for a page (Chromium breaks such Blobs beyond about a
    // gigabyte). The input's header and length are kept to check the file
    // against then.
    let image = null;
    if (converted) {
      const start = converter.sidefold_output();
      const header = heap().slice(start, start + converter.sidefold_output_length());
      image = {file, size, input: bytes, header};
    }
    return {name, converted, lines, used, image};
  }

  async function work() {
    busy = true;
    document.body.dataset.busy = 'true';
    readAhead();
    while (reading.length > 0) {
      showStatus();
      const next = await reading.shift();
      readAhead();
      const result = convert(next);
      show(result);
      done += 1;
      if (result.converted) convertedCount += 1;
    }
    busy = false;
    document.body.dataset.busy = 'false';
    $('download-all').disabled = convertedCount === 0;
    $('clear').disabled = total === 0;
    showStatus();
  }

  // A converted image, whole: its file read again, which must still have
  // the header and length that were converted, with the converted header
  // put in their place. The file may have changed or gone since (Chromium
  // then refuses to read it; Firefox reads what is there now): a change to
  // the header or the length would make what was shown untrue, so it is
  // refused. A change past the header alone is converted as the file is
  // now: the bytes saved are the conversion of one state of the file, with
  // the lines shown for it. For that, a file saved alone must read the same
  // twice, as one still being written would not; the zip reads each file
  // once more as it is saved, and its checksums show any difference.
  class Changed extends Error {}

  const readWhole = (file) => file.arrayBuffer().then((buffer) => new Uint8Array(buffer));

  // Whether two byte arrays hold the same bytes, four at a time where both
  // start on a word.
  function same(a, b) {
    if (a.length !== b.length) return false;
    const aligned = ((a.byteOffset | b.byteOffset) & 3) === 0;
    const words = aligned ? a.length >>> 2 : 0;
    const wa = new Uint32Array(a.buffer, a.byteOffset, words);
    const wb = new Uint32Array(b.buffer, b.byteOffset, words);
    for (let i = 0; i < words; i++) if (wa[i] !== wb[i]) return false;
    for (let i = words * 4; i < a.length; i++) if (a[i] !== b[i]) return false;
    return true;
  }

  async function wholeImage(result, twice) {
    const {file, size, input, header} = result.image;
    let bytes;
    let again;
    try {
      bytes = await readWhole(file);
      again = twice ? await readWhole(file) : bytes;
    } catch {
      throw new Changed(result.name);
    }
    if (bytes.length !== size || !same(bytes.subarray(0, input.length), input) || !same(bytes, again)) {
      throw new Changed(result.name);
    }
    bytes.set(header);
    return bytes;
  }

  // The CRC-32 of a converted image, for the zip: the module's input buffer
  // holds it only for that, within one task, as a conversion does.
  function checksum(bytes) {
    heap().set(bytes, inputBuffer);
    return converter.sidefold_crc32(inputBuffer, bytes.length) >>> 0;
  }

  // Hands a Blob to the browser to save; its URL is let go a minute later,
  // or when the list is cleared.
  function save(blob, name) {
    const url = URL.createObjectURL(blob);
    urls.add(url);
    const link = document.createElement('a');
    link.href = url;
    link.download = name;
    link.hidden = true;
    document.body.append(link);
    link.click();
    link.remove();
    setTimeout(() => urls.delete(url) && URL.revokeObjectURL(url), 60000);
  }

  // One image, as checked bytes; a browser saves it under its last name.
  async function downloadOne(result) {
    try {
      const bytes = await wholeImage(result, true);
      save(new Blob([bytes], {type: 'application/octet-stream'}), result.name.slice(result.name.lastIndexOf('/') + 1));
    } catch (error) {
      if (!(error instanceof Changed)) throw error;
      $('status').textContent = text('changed', {name: result.name});
    }
  }

  const ZIP_AHEAD = 4;

  // Every converted image in one .zip, under its path, built of the images'
  // own Blobs; a browser lets a page start only a few downloads in a row.
  // Each image is read again and checked first, which also gives the page a
  // turn between images, so that it stays responsive however many there are;
  // should a file change after that, the zip's own checksum shows it.
  async function downloadAll() {
    const button = $('download-all');
    const images = [...results.querySelectorAll('li')].map((item) => item.result).filter((r) => r.image);
    if (busy || images.length === 0) return;
    busy = true;
    button.disabled = true;
    $('clear').disabled = true;
    $('status').textContent = text('zipping', {count: images.length}, images.length);
    let changed = null;
    try {
      // A few images are read ahead, as when converting; each entry's Blob
      // is the converted header and the rest of its file, read once more
      // as the zip is saved.
      const ahead = images.map(() => null);
      const readAt = (i) => {
        if (i < images.length && ahead[i] === null) {
          ahead[i] = wholeImage(images[i], false).then((bytes) => ({bytes}), (error) => ({error}));
        }
      };
      const checked = async (entry) => {
        for (let i = entry.index; i < entry.index + ZIP_AHEAD; i++) readAt(i);
        const {bytes, error} = await ahead[entry.index];
        ahead[entry.index] = undefined;
        if (error) throw error;
        const {file, size, header} = entry.result.image;
        entry.blob = new Blob([header, file.slice(header.length, size)]);
        return checksum(bytes);
      };
      const entries = images.map((result, index) => ({name: result.name, result, index}));
      save(await sidefoldZip.makeZip(entries, checked), 'sidefold-converted.zip');
    } catch (error) {
      if (!(error instanceof Changed)) throw error;
      changed = error.message;
    } finally {
      busy = false;
      button.disabled = false;
      $('clear').disabled = false;
      showStatus();
      if (changed !== null) $('status').textContent = text('zipFailed', {name: changed});
      if (queue.length > 0) work();
    }
  }

  // Takes the chosen images: each as {file, name}, where the name is the
  // image's path below what was chosen or dropped.
  function take(images) {
    if (state !== 'ready') return;
    nothingFound = images.length === 0;
    if (nothingFound) {
      showStatus();
      return;
    }
    const force = $('force').checked;
    for (const {file, name} of images) queue.push({file, name, force});
    total += images.length;
    $('download-all').disabled = true;
    if (!busy) work();
  }

  // Inside a folder only .d88 files count, in any letter case; a file chosen
  // or dropped by itself is taken whatever its name.
  const isImage = (name) => /\.d88$/i.test(name);
  // Images in a folder come in the order a person reads: disk2 before disk10.
  const collator = new Intl.Collator(undefined, {numeric: true});
  const byName = (a, b) => collator.compare(a.name, b.name);

  // Every image in a folder chosen through the folder input.
  function folderImages(files) {
    return files.map((file) => ({file, name: file.webkitRelativePath || file.name}))
      .filter((image) => isImage(image.name)).sort(byName);
  }

  // A file or folder reached through a dropped item: a file system handle
  // where the browser gives one, an entry otherwise.  A file that cannot be
  // opened is still listed, so that it is reported.
  const unreadable = (name) => ({file: new File([], name), name, unreadable: true});

  async function fromHandle(handle, path, top) {
    const name = path + handle.name;
    if (handle.kind === 'file') {
      if (!top && !isImage(handle.name)) return [];
      try {
        return [{file: await handle.getFile(), name}];
      } catch {
        return [unreadable(name)];
      }
    }
    const found = [];
    for await (const child of handle.values()) found.push(...await fromHandle(child, `${name}/`, false));
    return found.sort(byName);
  }

  function readEntries(reader) {
    return new Promise((resolve, reject) => reader.readEntries(resolve, reject));
  }

  async function fromEntry(entry, path, top) {
    const name = path + entry.name;
    if (entry.isFile) {
      if (!top && !isImage(entry.name)) return [];
      try {
        return [{file: await new Promise((resolve, reject) => entry.file(resolve, reject)), name}];
      } catch {
        return [unreadable(name)];
      }
    }
    const reader = entry.createReader();
    const found = [];
    // A directory reader gives its entries in batches, until an empty one.
    for (let batch = await readEntries(reader); batch.length > 0; batch = await readEntries(reader)) {
      for (const child of batch) found.push(...await fromEntry(child, `${name}/`, false));
    }
    return found.sort(byName);
  }

  // The items of a drop must be asked for before the handler returns; the
  // walk through folders happens afterwards.
  function dropped(transfer) {
    const items = [...(transfer.items || [])].filter((item) => item.kind === 'file');
    if (items.length === 0) return Promise.resolve([...transfer.files].map((file) => ({file, name: file.name})));
    const walks = items.map((item) => {
      // A dropped file as the browser gives it: the answer where no handle
      // or entry comes, as for files that a page made itself.
      const file = item.getAsFile();
      const itself = () => (file ? [{file, name: file.name}] : []);
      if (typeof item.getAsFileSystemHandle === 'function') {
        return item.getAsFileSystemHandle().then((handle) => (handle ? fromHandle(handle, '', true) : itself()), itself);
      }
      const entry = typeof item.webkitGetAsEntry === 'function' ? item.webkitGetAsEntry() : null;
      return entry ? fromEntry(entry, '', true).catch(itself) : Promise.resolve(itself());
    });
    return Promise.all(walks).then((lists) => lists.flat());
  }

  function clear() {
    if (busy) return;
    for (const url of urls) URL.revokeObjectURL(url);
    urls.clear();
    results.replaceChildren();
    $('legend').hidden = true;
    total = done = convertedCount = 0;
    $('download-all').disabled = true;
    $('clear').disabled = true;
    showStatus();
  }

  function wire() {
    $('language').addEventListener('change', (event) => setLanguage(event.target.value));
    $('files').addEventListener('change', (event) => {
      take([...event.target.files].map((file) => ({file, name: file.name})));
      event.target.value = '';
    });
    $('folder').addEventListener('change', (event) => {
      take(folderImages([...event.target.files]));
      event.target.value = '';
    });
    const zone = $('drop-zone');
    document.addEventListener('dragover', (event) => {
      event.preventDefault();
      zone.classList.add('over');
    });
    document.addEventListener('dragleave', () => zone.classList.remove('over'));
    document.addEventListener('drop', (event) => {
      event.preventDefault();
      zone.classList.remove('over');
      dropped(event.dataTransfer).then(take);
    });
    $('download-all').addEventListener('click', downloadAll);
    $('clear').addEventListener('click', clear);
    window.addEventListener('pagehide', () => urls.forEach((url) => URL.revokeObjectURL(url)));
  }

  const preferred = (navigator.languages || [navigator.language]).find((tag) => /^(en|ja)\b/i.test(tag || ''));
  setLanguage(preferred ? preferred.slice(0, 2).toLowerCase() : 'en');
  wire();

  if (typeof WebAssembly !== 'object') {
    state = 'unavailable';
    showStatus();
    return;
  }
  // The module, from its base64: it asks only for proc_exit, which abort
  // calls.
  const module = Uint8Array.from(atob(sidefoldModule), (c) => c.charCodeAt(0));
  const exit = () => {
    throw new Error('the converter stopped');
  };
  WebAssembly.instantiate(module, {wasi_snapshot_preview1: {proc_exit: exit}}).then(({instance}) => {
    converter = instance.exports;
    converter._initialize();
    inputBuffer = converter.sidefold_input_buffer();
    capacity = converter.sidefold_capacity();
    headerSize = converter.sidefold_header_size();
    state = inputBuffer ? 'ready' : 'memory';
    $('files').disabled = $('folder').disabled = !inputBuffer;
    document.body.dataset.ready = String(Boolean(inputBuffer));
    performance.mark('sidefold-ready');
    showStatus();
  }, () => {
    state = 'unavailable';
    showStatus();
  });
})();
