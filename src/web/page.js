// The page around the compiled conversion: it hands the chosen images' headers
// one at a time to the module, shows what the module said of each, and
// offers the converted images for download, in one .zip or into a folder,
// under names that every system can take.  No check or conversion happens
// here; the lines shown are the module's own.
'use strict';
(() => {
  const CYLINDERS = 82;
  const SIDES = 2;
  // The module's lines that the page asks for by number (sidefold_line).
  const LINE_CANNOT_READ = 0;
  const LINE_CANNOT_ALLOCATE = 1;

  // The page's own text; the tool's messages are never translated.
  const TEXT = {
    en: {
      language: 'Language',
      intro: 'Converts D88 floppy-disk images with the sides one after the other (SEQTRK: single-sided double-track, media code 0x40) into standard double-sided images (media code 0x10). Your images stay on this computer: nothing is uploaded.',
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
      saveFolder: 'Save into a folder',
      zipStep: 'Making the .zip: {done} of {total} images…',
      zipReady: {one: 'The .zip of {count} image is ready: {name}.', other: 'The .zip of {count} images is ready: {name}.'},
      foldering: {one: 'Saving {count} image into the folder…', other: 'Saving {count} images into the folder…'},
      folderStep: 'Saving into the folder: {done} of {total} images…',
      folderDone: {one: '{count} image saved into the folder.', other: '{count} images saved into the folder.'},
      replace: {one: '{count} file of these names is already in that folder ({names}). Replace it?', other: '{count} files of these names are already in that folder ({names}). Replace them?'},
      folderKept: 'Nothing was saved: the files in the folder are as they were.',
      folderFailed: 'Saving into the folder stopped: {name} has changed or cannot be read since it was converted. Choose it again.',
      writeFailed: 'Saving into the folder stopped: {name} could not be written there.',
      savedAs: 'Saved as {name}',
      duplicates: {one: '{count} image was already in the list and was not added again.', other: '{count} images were already in the list and were not added again.'},
      hidden: 'A folder dropped here can lose files whose names this browser refuses (such as CON.d88 or a:b.d88), and the page cannot count them.',
      unread: {one: '{count} entry of the dropped folders could not be read.', other: '{count} entries of the dropped folders could not be read.'},
      chooser: 'To be sure of every image, choose the folder with "A folder of D88 images".',
      whyEmpty: 'Nothing to save or clear yet: choose or drop images first.',
      whyNone: 'No image was converted, so there is nothing to save.',
      whyConverting: 'Saving is possible once every image is converted.',
      whySaving: 'The converted images are being saved.',
      forceWhy: '(can be changed once saving is done)',
      helpHeading: 'Help',
      help1: 'Each image is checked as the sidefold command checks it: it must be at least 688 bytes (the header) and at most 1,640,688 bytes, its media code must be 0x40, and its side-1 track entries must be empty. The lines under each image are the ones the command prints, word for word. “not SEQTRK format: type is 0x10” usually means that the image is double-sided already, probably converted before; any other code means that it is neither kind of image at all (a text file of 688 bytes or more gives the code of its 28th character, such as 0x6f for an “o”).',
      help2: 'The track map shows the input\'s track table: one row per side, one cell per cylinder (0 to 81), filled where a track is recorded. A SEQTRK image has side 1 empty.',
      help3: 'A converted image is downloaded under its own name; "Download all" gives one .zip file that holds every converted image, and "Save into a folder", where the browser offers it, writes them into a folder you choose. A name that Windows or another system could not take is changed, and the list shows the new name. Images are converted one at a time, on this computer.',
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
      intro: '面 0 のあとに面 1 が並ぶ（SEQTRK、片面倍トラック、メディアコード 0x40）D88 フロッピーディスクイメージを、標準の両面イメージ（メディアコード 0x10）に変換します。イメージはこのコンピューターの中だけで扱われ、どこにも送られません。',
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
      saveFolder: 'フォルダーに保存',
      zipStep: '.zip を作っています: {total} 個中 {done} 個…',
      zipReady: '{count} 個のイメージの .zip ができました: {name}。',
      foldering: '{count} 個のイメージをフォルダーに保存しています…',
      folderStep: 'フォルダーに保存しています: {total} 個中 {done} 個…',
      folderDone: '{count} 個のイメージをフォルダーに保存しました。',
      replace: 'そのフォルダーには同じ名前のファイルが {count} 個あります（{names}）。置き換えますか？',
      folderKept: '何も保存していません。フォルダーの中のファイルはそのままです。',
      folderFailed: 'フォルダーへの保存を止めました。{name} は変換の後に変わったか、読めなくなりました。もう一度選んでください。',
      writeFailed: 'フォルダーへの保存を止めました。{name} をそこに書けませんでした。',
      savedAs: '{name} として保存します',
      duplicates: '{count} 個のイメージはすでに一覧にあるので、加えていません。',
      hidden: 'ここにドロップしたフォルダーからは、このブラウザーが受け付けない名前のファイル（CON.d88 や a:b.d88 など）が抜け落ちることがあり、その数はわかりません。',
      unread: 'ドロップしたフォルダーの {count} 個の項目を読めませんでした。',
      chooser: 'すべてのイメージを確実に扱うには、「D88 イメージのフォルダー」でフォルダーを選んでください。',
      whyEmpty: '保存するものも消すものもまだありません。まずイメージを選ぶか、ドロップしてください。',
      whyNone: '変換できたイメージがないので、保存するものはありません。',
      whyConverting: 'すべてのイメージの変換が終わると保存できます。',
      whySaving: '変換したイメージを保存しています。',
      forceWhy: '（保存が終わると変えられます）',
      helpHeading: 'ヘルプ',
      help1: '各イメージは sidefold コマンドと同じ検査を受けます。688 バイト（ヘッダー）以上 1,640,688 バイト以下であること、メディアコードが 0x40 であること、面 1 のトラック項目が空であること。各イメージの下の行は、コマンドが表示するものと一字一句同じです。「not SEQTRK format: type is 0x10」は、たいていイメージがすでに両面で、以前に変換したものであることを示します。ほかのコードのときは、どちらの種類のイメージでもありません（688 バイト以上のテキストファイルなら 28 文字目のコード、たとえば「o」なら 0x6f になります）。',
      help2: 'トラックマップは入力のトラックテーブルを表します。面ごとに 1 行、シリンダー（0〜81）ごとに 1 マスで、トラックのあるところが塗られています。SEQTRK イメージでは面 1 は空です。',
      help3: '変換したイメージは元と同じ名前でダウンロードされます。「すべてダウンロード」では、変換したすべてのイメージを 1 つの .zip ファイルにまとめてダウンロードし、「フォルダーに保存」（ブラウザーが対応している場合）では、選んだフォルダーに書き込みます。Windows などで使えない名前は変えて保存し、一覧に新しい名前を示します。イメージは 1 つずつ、このコンピューターの中で変換されます。',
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
  const ZIP_NAME = 'sidefold-converted.zip';
  let language = 'en';
  let converter = null;
  // The module's memory, which never grows.
  const heap = () => new Uint8Array(converter.memory.buffer);
  let inputBuffer = 0;
  let capacity = 0;
  let headerSize = 0;
  const queue = [];
  // What the page is doing: loading, unavailable, memory (the module could
  // not have its buffers), idle, converting or saving (the zip, or into a
  // folder). Clearing the list starts a new generation, which whatever was
  // under way sees and gives up.
  let mode = 'loading';
  let generation = 0;
  let total = 0;
  let done = 0;
  let convertedCount = 0;
  // Where the running conversion began, and the tenth of it last announced.
  let runStart = 0;
  let tenth = 0;
  // The status and the note as [key, values, count], shown again in another
  // language.
  let said = ['loading'];
  let noted = [];
  let errorIds = 0;
  const urls = new Set();
  // Every image listed, by path, size and time, so that none is listed twice.
  const listed = new Set();

  // A text of the page; one that depends on a number has a form for each of
  // the language's plural categories, chosen by `count`.
  function text(key, values = {}, count = 0) {
    let chosen = TEXT[language][key];
    if (typeof chosen === 'object') chosen = chosen[new Intl.PluralRules(language).select(count)] ?? chosen.other;
    return chosen.replace(/\{(\w+)\}/g, (_, name) => String(values[name]));
  }

  // The status line, a live region: only what is worth announcing goes there.
  function say(...what) {
    said = what;
    $('status').textContent = what[0] === 'memory' ? toolLine(LINE_CANNOT_ALLOCATE).trim() : text(...what);
  }

  function note(notes) {
    noted = notes;
    $('note').textContent = notes.map((n) => text(...n)).join(' ');
  }

  function summary() {
    if (total === 0) say('ready');
    else say('finished', {converted: convertedCount, total}, total);
  }

  // The progress bar, shown while converting or saving, with the status
  // announced at about every tenth; the callers announce the start and the
  // end, and nothing else, so that a screen reader is not kept talking.
  function progress(key, value, max, shown = value < max) {
    const bar = $('progress');
    bar.hidden = !shown;
    bar.max = Math.max(max, 1);
    bar.value = value;
    const now = Math.floor((10 * value) / Math.max(max, 1));
    if (shown && value > 0 && now > tenth) say(key, {done: key === 'working' ? value + 1 : value, total: max});
    tenth = value === 0 ? 0 : Math.max(tenth, now);
  }

  // Each control works, or is disabled and says why: buttons stay focusable
  // (aria-disabled), so that a keyboard user's focus stays where it was.
  function update() {
    const has = results.children.length > 0 || queue.length > 0;
    const saving = mode === 'saving';
    const ready = mode === 'idle' || mode === 'converting' || saving;
    let why = '';
    if (saving) why = 'whySaving';
    else if (mode === 'converting') why = 'whyConverting';
    else if (!has) why = 'whyEmpty';
    else if (convertedCount === 0) why = 'whyNone';
    const off = (id, disabled, reason = 'why') => {
      const control = $(id);
      if (control.type === 'button') control.setAttribute('aria-disabled', String(disabled));
      else control.disabled = disabled;
      if (disabled) control.setAttribute('aria-describedby', ready ? reason : 'status');
      else control.removeAttribute('aria-describedby');
    };
    off('download-all', !ready || why !== '');
    off('save-folder', !ready || why !== '');
    off('clear', !ready || !has);
    off('files', !ready, 'status');
    off('folder', !ready, 'status');
    off('force', saving, 'force-why');
    $('why').textContent = ready && why ? text(why) : '';
    $('force-why').hidden = !saving;
    document.body.dataset.busy = String(mode === 'converting' || saving);
  }

  const isOff = (control) => control.getAttribute('aria-disabled') === 'true';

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
    const savedAs = item.querySelector('.saved-as');
    if (savedAs) savedAs.textContent = text('savedAs', {name: result.zip});
    const error = item.querySelector('.error');
    if (error) error.textContent = text(...item.error);
    const map = item.querySelector('.map');
    if (!map) return;
    map.setAttribute('aria-label', describeMap(result));
    map.querySelectorAll('.side').forEach((cell, side) => (cell.textContent = text('side', {side})));
  }

  function setLanguage(chosen) {
    language = TEXT[chosen] ? chosen : 'en';
    document.documentElement.lang = language;
    $('language').value = language;
    for (const node of document.querySelectorAll('[data-text]')) node.textContent = text(node.dataset.text);
    for (const item of results.children) label(item);
    say(...said);
    note(noted);
    update();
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

  const element = (tag, className, content = '') => {
    const made = document.createElement(tag);
    made.className = className;
    made.textContent = content;
    return made;
  };

  // One result in the list.
  function build(result) {
    const item = element('li', `result ${result.converted ? 'converted' : 'refused'}`);
    item.result = result;
    item.append(element('h3', '', result.name), element('p', 'outcome'), element('pre', 'lines', result.lines));
    if (result.image) {
      const button = element('button', 'download');
      button.type = 'button';
      button.addEventListener('click', () => downloadOne(item));
      item.append(button);
    }
    // An input too short for the whole track table gets no map.
    if (result.used.length > 0) {
      item.append(trackMap(result.used));
      $('legend').hidden = false;
    }
    return item;
  }

  // An image's own error, beside its button, until it is saved.
  function setError(item, ...error) {
    const button = item.querySelector('button.download');
    item.querySelector('.error')?.remove();
    button?.removeAttribute('aria-describedby');
    if (error.length === 0 || !button) return;
    item.error = error;
    const shown = element('p', 'error');
    shown.id = `error-${++errorIds}`;
    button.after(shown);
    button.setAttribute('aria-describedby', shown.id);
    label(item);
  }

  // Names in the zip or a folder: each component made safe for every system
  // (Windows refuses the most), then every path made unique as a
  // case-insensitive, normalizing file system sees it, "name (2).d88" for
  // a clash. Only converted images take a name, in list order.
  const RESERVED = /^(con|prn|aux|nul|com[0-9¹²³]|lpt[0-9¹²³]|conin\$|conout\$) *(\.|$)/i;
  const runOf = (m) => '_'.repeat(m.length);

  function safeComponent(part) {
    const made = part.replace(/[\x00-\x1f\x7f<>:"|?*\\]/g, '_').replace(/^ +|[. ]+$/g, runOf);
    return RESERVED.test(made) ? `_${made}` : made;
  }

  const fold = (name) => name.normalize('NFC').toUpperCase().toLowerCase();

  function numbered(name, n) {
    const dot = name.lastIndexOf('.');
    return dot > 0 ? `${name.slice(0, dot)} (${n})${name.slice(dot)}` : `${name} (${n})`;
  }

  // Folded paths taken: 'file', or 'folder' for one that a path goes through.
  const taken = new Map();

  function zipName(name) {
    const parts = name.split('/').filter(Boolean).map(safeComponent);
    if (parts.length === 0) parts.push('_');
    let path = '';
    parts.forEach((part, i) => {
      const last = i === parts.length - 1;
      let candidate = path + part;
      for (let n = 2; last ? taken.has(fold(candidate)) : taken.get(fold(candidate)) === 'file'; n++) {
        candidate = path + numbered(part, n);
      }
      taken.set(fold(candidate), last ? 'file' : 'folder');
      path = last ? candidate : `${candidate}/`;
    });
    return path;
  }

  // Gives a converted image its name, and shows it where it is not the
  // image's own.
  function nameItem(item) {
    const result = item.result;
    if (result.image) {
      result.zip = zipName(result.name);
      if (result.zip !== result.name) item.querySelector('h3').after(element('p', 'saved-as'));
    }
    label(item);
  }

  function show(result) {
    const item = build(result);
    results.append(item);
    nameItem(item);
  }

  // A conversion's checks and its output depend only on an image's header
  // and length, so only the header is read here; the rest is read when the
  // image is saved. Headers are read a few ahead of the conversion, since
  // waiting for the browser to read is what takes longest. A file shorter
  // than a header is read whole, as Chromium reads a file that has gone
  // since it was chosen only then (it takes its size for 0).
  const READ_AHEAD = 16;
  const reading = [];

  function readHeader(file) {
    const size = file.size;
    const part = size < headerSize ? file : file.slice(0, headerSize);
    return part.arrayBuffer().then((buffer) => ({size, bytes: new Uint8Array(buffer)}));
  }

  function read(job) {
    if (job.unreadable) return Promise.resolve({job, bytes: null});
    return readHeader(job.file).then(({size, bytes}) => ({job, size, bytes}), () => ({job, bytes: null}));
  }

  function readAhead() {
    while (reading.length < READ_AHEAD && queue.length > 0) reading.push(read(queue.shift()));
  }

  // One image through the module: its header into the input buffer, with
  // its length (at most the capacity: the module is told whether the file
  // goes on), the checks and the conversion there, the lines and the
  // converted header back. A file that gave less than its size said is
  // taken as what it gave. Force is as it is ticked now.
  // The module's text at `at`, up to its terminating zero.
  function moduleText(at) {
    const bytes = heap().subarray(at);
    return new TextDecoder().decode(bytes.subarray(0, bytes.indexOf(0)));
  }

  // Calls `call` with the address of `name` in the module's memory.
  function withName(name, call) {
    const encoded = new TextEncoder().encode(`${name}\0`);
    const at = converter.malloc(encoded.length);
    heap().set(encoded, at);
    try {
      return call(at);
    } finally {
      converter.free(at);
    }
  }

  // One of the tool's own lines, as the module writes it; one without a
  // name needs no memory of the module's (it may be short of it).
  function toolLine(which, name = null) {
    if (name === null) return moduleText(converter.sidefold_line(which, 0));
    return withName(name, (at) => moduleText(converter.sidefold_line(which, at)));
  }

  function convert({job, size, bytes}) {
    const {file, name} = job;
    if (bytes === null) {
      return {file, name, converted: false, lines: toolLine(LINE_CANNOT_READ, name), used: [], image: null, read: null};
    }
    heap().set(bytes, inputBuffer);
    const whole = bytes.length === Math.min(size, headerSize);
    const length = whole ? Math.min(size, capacity) : bytes.length;
    const more = whole && size > capacity ? 1 : 0;
    const converted = withName(name, (at) => converter.sidefold_convert(length, more, $('force').checked ? 1 : 0, at)) === 1;
    const lines = moduleText(converter.sidefold_messages());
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
    // against then, and to convert it again should Force change.
    let image = null;
    if (converted) {
      const start = converter.sidefold_output();
      const header = heap().slice(start, start + converter.sidefold_output_length());
      image = {file, size, input: bytes, header};
    }
    return {file, name, converted, lines, used, image, read: {size, bytes}};
  }

  async function work() {
    const current = generation;
    mode = 'converting';
    runStart = done;
    say('working', {done: 1, total: total - runStart});
    progress('working', 0, total - runStart);
    update();
    readAhead();
    while (reading.length > 0) {
      const next = await reading.shift();
      if (current !== generation) return;
      readAhead();
      if (listedAlready(next)) {
        total -= 1;
        progress('working', done - runStart, total - runStart);
        continue;
      }
      const result = convert(next);
      show(result);
      done += 1;
      if (result.converted) convertedCount += 1;
      progress('working', done - runStart, total - runStart);
    }
    mode = 'idle';
    summary();
    update();
  }

  // Force changed: every listed image whose header was read is converted
  // again from it, and those whose result differs are shown anew; names are
  // given again in list order.
  function reconvert() {
    convertedCount = 0;
    taken.clear();
    for (const item of [...results.children]) {
      let shown = item;
      const old = item.result;
      const result = old.read ? convert({job: old, ...old.read}) : old;
      if (result.lines !== old.lines || result.converted !== old.converted) {
        shown = build(result);
        item.replaceWith(shown);
      } else {
        item.querySelector('.saved-as')?.remove();
      }
      if (result.converted) convertedCount += 1;
      nameItem(shown);
    }
    if (mode === 'idle') summary();
    update();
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
  // once (streamed, below) and once more as it is saved, and its checksums
  // show any difference; a folder gets each file as it is read once.
  class Changed extends Error {
    constructor(result) {
      super(result.name);
      this.result = result;
    }
  }
  // The list was cleared while its images were being saved.
  class GaveUp extends Error {}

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

  async function wholeImage(result) {
    const {file, size, input, header} = result.image;
    let bytes;
    let again;
    try {
      bytes = await readWhole(file);
      again = await readWhole(file);
    } catch {
      throw new Changed(result);
    }
    if (bytes.length !== size || !same(bytes.subarray(0, input.length), input) || !same(bytes, again)) {
      throw new Changed(result);
    }
    bytes.set(header);
    return bytes;
  }

  // A converted image read whole for the zip's checksum, checked as above,
  // into `buffer` through the stream's own reader, so that reading a
  // thousand images takes no new memory for each (Chromium keeps hundreds
  // of megabytes of images read with arrayBuffer() until it collects
  // them). Resolves to the bytes and the buffer, to be used again.
  async function streamed(result, buffer) {
    const {file, size, input, header} = result.image;
    let at = 0;
    try {
      const reader = file.stream().getReader({mode: 'byob'});
      for (;;) {
        // Longer than any image can be: it has changed.
        if (at === buffer.byteLength) throw await reader.cancel();
        const {done, value} = await reader.read(new Uint8Array(buffer, at));
        if (value) buffer = value.buffer;
        if (done) break;
        at += value.byteLength;
      }
    } catch {
      throw new Changed(result);
    }
    const bytes = new Uint8Array(buffer, 0, at);
    if (at !== size || !same(bytes.subarray(0, input.length), input)) throw new Changed(result);
    bytes.set(header);
    return {bytes, buffer};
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

  const lastPart = (path) => path.slice(path.lastIndexOf('/') + 1);

  // One image, as checked bytes, under the last part of its safe name. A
  // success clears the image's error, and the status of an earlier one.
  async function downloadOne(item) {
    const result = item.result;
    try {
      const bytes = await wholeImage(result);
      save(new Blob([bytes], {type: 'application/octet-stream'}), lastPart(result.zip));
      setError(item);
      if (mode === 'idle') summary();
    } catch (error) {
      if (!(error instanceof Changed)) throw error;
      setError(item, 'changed', {name: result.name});
      say('changed', {name: result.name});
    }
  }

  const SAVE_AHEAD = 4;

  // Every converted image, saved one way or another by `run(images, check,
  // step)`: check(index, how) gives how(image) for that image, begun a few
  // ahead as when converting, which also gives the page a turn between
  // images, so that it stays responsive however many there are; step(index)
  // moves the progress on. Clearing the list gives the saving up.
  async function saveAll(start, stepKey, run) {
    const items = [...results.children].filter((item) => item.result.image);
    const images = items.map((item) => item.result);
    const count = images.length;
    const current = generation;
    mode = 'saving';
    say(start, {count}, count);
    progress(stepKey, 0, count);
    update();
    // Checks begun, by index, each let go as soon as it is taken.
    const checks = new Map();
    let begun = 0;
    const check = (index, how) => {
      for (; begun < Math.min(index + SAVE_AHEAD, count); begun++) {
        checks.set(begun, how(images[begun]).then((value) => ({value}), (error) => ({error})));
      }
      const checking = checks.get(index);
      checks.delete(index);
      return checking.then(({value, error}) => {
        if (current !== generation) throw new GaveUp();
        if (error) throw error;
        return value;
      });
    };
    const step = (index) => progress(stepKey, index + 1, count, index + 1 < count);
    try {
      if (await run(images, check, step) !== false) for (const item of items) setError(item);
    } catch (error) {
      if (error instanceof GaveUp) return;
      const item = items[images.indexOf(error.result)];
      if (error instanceof Changed) {
        say(start === 'zipping' ? 'zipFailed' : 'folderFailed', {name: error.result.name});
        setError(item, 'changed', {name: error.result.name});
      } else if (item) {
        say('writeFailed', {name: error.result.zip});
        setError(item, 'writeFailed', {name: error.result.zip});
      } else {
        throw error;
      }
    } finally {
      if (current === generation) {
        mode = 'idle';
        $('progress').hidden = true;
        update();
        if (queue.length > 0) work();
      }
    }
  }

  // Every converted image in one .zip, under its safe name, built of the
  // images' own Blobs; a browser lets a page start only a few downloads in
  // a row. Each image is read whole and checked for its checksum, and its
  // entry's Blob is the converted header and the rest of its file, read once
  // more as the zip is saved; should the file change after it was checked,
  // the zip's own checksum shows it.
  function downloadAll() {
    if (isOff($('download-all'))) return;
    saveAll('zipping', 'zipStep', async (images, check, step) => {
      const entries = images.map((result, index) => ({name: result.zip, result, index}));
      // One buffer for each image read ahead, used again and again.
      const buffers = [];
      const zip = await sidefoldZip.makeZip(entries, async (entry) => {
        const take = (result) => streamed(result, buffers.pop() ?? new ArrayBuffer(capacity + 1));
        const {bytes, buffer} = await check(entry.index, take);
        const crc = checksum(bytes);
        buffers.push(buffer);
        const {file, size, header} = entry.result.image;
        entry.blob = new Blob([header, file.slice(header.length, size)]);
        step(entry.index);
        return crc;
      });
      save(zip, ZIP_NAME);
      say('zipReady', {count: images.length, name: ZIP_NAME}, images.length);
    });
  }

  // Every converted image written into a folder that the user chooses,
  // under its safe name, each file streamed from the converted header and
  // the rest of its file: nothing is copied into memory. Files already
  // there are replaced only if the user says yes, once for all; one that
  // comes there meanwhile is kept.
  async function saveToFolder() {
    if (isOff($('save-folder'))) return;
    let folder;
    try {
      folder = await window.showDirectoryPicker({id: 'sidefold', mode: 'readwrite'});
    } catch {
      return;
    }
    if (mode !== 'idle') return;
    // The folder that a path's file goes into, made where `make`; null where
    // it is not there.
    const folderOf = async (path, make) => {
      let at = folder;
      for (const part of path.split('/').slice(0, -1)) {
        try {
          at = await at.getDirectoryHandle(part, {create: make});
        } catch (error) {
          if (make) throw error;
          return null;
        }
      }
      return at;
    };
    // Whether something of that name is there, file or folder.
    const exists = async (path) => {
      const at = await folderOf(path, false);
      try {
        return Boolean(at && await at.getFileHandle(lastPart(path)));
      } catch (error) {
        return error.name === 'TypeMismatchError';
      }
    };
    saveAll('foldering', 'folderStep', async (images, check, step) => {
      const there = [];
      for (const result of images) if (await exists(result.zip)) there.push(result.zip);
      if (there.length > 0) {
        const names = there.slice(0, 3).join(', ') + (there.length > 3 ? ', …' : '');
        if (!window.confirm(text('replace', {count: there.length, names}, there.length))) {
          say('folderKept');
          return false;
        }
      }
      const agreed = new Set(there);
      const headerOf = (result) => readHeader(result.image.file).then(({size, bytes}) => {
        if (size !== result.image.size || !same(bytes, result.image.input)) throw new Changed(result);
      }, () => {
        throw new Changed(result);
      });
      for (const [index, result] of images.entries()) {
        await check(index, headerOf);
        const {file, size, header} = result.image;
        let writable = null;
        try {
          if (!agreed.has(result.zip) && await exists(result.zip)) throw new Error('there since');
          const at = await folderOf(result.zip, true);
          writable = await (await at.getFileHandle(lastPart(result.zip), {create: true})).createWritable();
          await writable.write(new Blob([header, file.slice(header.length, size)]));
          await writable.close();
        } catch (error) {
          await writable?.abort().catch(() => {});
          throw Object.assign(error, {result});
        }
        step(index);
      }
      say('folderDone', {count: images.length}, images.length);
    });
  }

  // Takes the chosen images: each as {file, name}, where the name is the
  // image's path below what was chosen or dropped, with the notes of the
  // choice.
  let choiceNotes = [];
  let repeated = 0;

  function take(images, notes = []) {
    if (!['idle', 'converting', 'saving'].includes(mode)) return;
    choiceNotes = notes;
    repeated = 0;
    note(notes);
    if (images.length === 0 && mode === 'idle') say('noImages');
    if (images.length === 0) return;
    queue.push(...images);
    total += images.length;
    if (mode === 'idle') work();
    else update();
  }

  // Whether an image just read is one listed already: the same path, size
  // and time. It is passed over, and the note says so. (Its size is known
  // only once read: Chromium asks the system for each file's, one at a
  // time, and a thousand at once would keep the page from answering.)
  function listedAlready({job, size, bytes}) {
    if (bytes === null) return false;
    const key = `${job.name}\n${size}\n${job.file.lastModified}`;
    if (!listed.has(key)) {
      listed.add(key);
      return false;
    }
    repeated += 1;
    note([...choiceNotes, ['duplicates', {count: repeated}, repeated]]);
    return true;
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

  // A file or folder reached through a dropped item: an entry where the
  // browser gives one that it reads, a file system handle otherwise. A file
  // that cannot be opened is still listed, so that it is reported; a folder
  // that cannot be read is counted in `tally`. What is dropped itself and
  // cannot be read at all is tried the other way.
  const unreadable = (name) => ({file: new File([], name), name, unreadable: true});

  async function fromEntry(entry, path, top, tally) {
    const name = path + entry.name;
    if (entry.isFile) {
      if (!top && !isImage(entry.name)) return [];
      try {
        return [{file: await new Promise((resolve, reject) => entry.file(resolve, reject)), name}];
      } catch (error) {
        if (top) throw error;
        return [unreadable(name)];
      }
    }
    const reader = entry.createReader();
    const batches = () => new Promise((resolve, reject) => reader.readEntries(resolve, reject));
    const found = [];
    // A directory reader gives its entries in batches, until an empty one.
    let batch;
    try {
      batch = await batches();
    } catch (error) {
      if (top) throw error;
      tally.unread += 1;
      return [];
    }
    for (; batch.length > 0; batch = await batches().catch(() => [])) {
      for (const child of batch) found.push(...await fromEntry(child, `${name}/`, false, tally));
    }
    return found.sort(byName);
  }

  // Chromium's handles leave out, silently, every file or folder whose name
  // it finds unsafe: the page says so, as it cannot count them.
  async function fromHandle(handle, path, top, tally) {
    const name = path + handle.name;
    if (handle.kind === 'file') {
      if (!top && !isImage(handle.name)) return [];
      try {
        return [{file: await handle.getFile(), name}];
      } catch {
        return [unreadable(name)];
      }
    }
    tally.hidden = true;
    const found = [];
    try {
      for await (const child of handle.values()) found.push(...await fromHandle(child, `${name}/`, false, tally));
    } catch {
      tally.unread += 1;
    }
    return found.sort(byName);
  }

  // The items of a drop must be asked for before the handler returns; the
  // walk through folders happens afterwards.
  function dropped(transfer) {
    const tally = {hidden: false, unread: 0};
    const items = [...(transfer.items || [])].filter((item) => item.kind === 'file');
    const walks = items.map((item) => {
      // A dropped file as the browser gives it: the answer where no handle
      // or entry comes, as for files that a page made itself.
      const file = item.getAsFile();
      const itself = () => (file ? [{file, name: file.name}] : []);
      const handle = item.getAsFileSystemHandle?.().catch(() => null);
      const entry = item.webkitGetAsEntry?.();
      const byHandle = () => (handle ?? Promise.resolve(null)).then((h) => (h ? fromHandle(h, '', true, tally) : itself()));
      return (entry ? fromEntry(entry, '', true, tally) : Promise.reject(new Error())).catch(byHandle).catch(itself);
    });
    if (items.length === 0) walks.push([...transfer.files].map((file) => ({file, name: file.name})));
    return Promise.all(walks).then((lists) => {
      const notes = [];
      if (tally.hidden) notes.push(['hidden']);
      if (tally.unread > 0) notes.push(['unread', {count: tally.unread}, tally.unread]);
      if (notes.length > 0) notes.push(['chooser']);
      take(lists.flat(), notes);
    });
  }

  function clear() {
    if (isOff($('clear'))) return;
    generation += 1;
    queue.length = 0;
    reading.length = 0;
    for (const url of urls) URL.revokeObjectURL(url);
    urls.clear();
    listed.clear();
    taken.clear();
    results.replaceChildren();
    $('legend').hidden = true;
    $('progress').hidden = true;
    total = done = convertedCount = 0;
    mode = 'idle';
    note([]);
    summary();
    update();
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
    $('force').addEventListener('change', reconvert);
    const zone = $('drop-zone');
    document.addEventListener('dragover', (event) => {
      event.preventDefault();
      zone.classList.add('over');
    });
    document.addEventListener('dragleave', () => zone.classList.remove('over'));
    document.addEventListener('drop', (event) => {
      event.preventDefault();
      zone.classList.remove('over');
      dropped(event.dataTransfer);
    });
    $('download-all').addEventListener('click', downloadAll);
    $('clear').addEventListener('click', clear);
    // Saving into a folder is offered where the browser can: Chromium's
    // own, from file:// too.
    $('save-folder').hidden = typeof window.showDirectoryPicker !== 'function';
    $('save-folder').addEventListener('click', saveToFolder);
    window.addEventListener('pagehide', () => urls.forEach((url) => URL.revokeObjectURL(url)));
  }

  const preferred = (navigator.languages || [navigator.language]).find((tag) => /^(en|ja)\b/i.test(tag || ''));
  setLanguage(preferred ? preferred.slice(0, 2).toLowerCase() : 'en');
  wire();

  const unavailable = () => {
    mode = 'unavailable';
    say('unavailable');
  };
  if (typeof WebAssembly !== 'object') {
    unavailable();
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
    mode = inputBuffer ? 'idle' : 'memory';
    document.body.dataset.ready = String(Boolean(inputBuffer));
    performance.mark('sidefold-ready');
    if (inputBuffer) summary();
    else say('memory');
    update();
  }, unavailable);
})();
