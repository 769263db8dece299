// The page around the compiled conversion: it hands the chosen images' headers
// one at a time to the module, shows what the module said of each, and
// offers the converted images for download, in one .zip or into a folder,
// under names that every system can take.  No check or conversion happens
// here; the lines shown are the module's own.
'use strict';
(() => {
  // The module's lines that the page asks for by number (sidefold_line).
  const LINE_CANNOT_READ = 0;
  const LINE_CANNOT_ALLOCATE = 1;
  const TEXT = sidefoldText;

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
  let diskSizeAt = 0;
  // The track table's shape, and the layout as the texts quote it, once
  // the module has given them.
  let cylinders = 0;
  let sides = 0;
  let layout = null;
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
  // The entries listed, by path. An image of a later choice takes the place
  // of an entry of its path (see earlier()).
  const listed = new Map();
  let choices = 0;
  let itemIds = 0;

  // A text of the page; one that depends on a number has a form for each of
  // the language's plural categories, chosen by `count`.
  function text(key, values = {}, count = 0) {
    let chosen = TEXT[language][key];
    if (typeof chosen === 'object') chosen = chosen[new Intl.PluralRules(language).select(count)] ?? chosen.other;
    return chosen.replace(/\{(\w+)\}/g, (_, name) => String(values[name] ?? layout[name]));
  }

  // The layout's numbers as the texts give them, whatever the language:
  // sizes with thousands separators, media codes in hexadecimal, and the
  // place of the media code (counted from 1) as an English ordinal too.
  function quoted(typeAt) {
    const count = (n) => n.toLocaleString('en');
    const code = (n) => `0x${n.toString(16).padStart(2, '0')}`;
    const suffix = {one: 'st', two: 'nd', few: 'rd', other: 'th'}[new Intl.PluralRules('en', {type: 'ordinal'}).select(typeAt)];
    return {
      header: count(headerSize),
      capacity: count(capacity),
      inputCode: code(converter.sidefold_input_media_code()),
      outputCode: code(converter.sidefold_output_media_code()),
      lastCylinder: cylinders - 1,
      typeAt,
      typeOrdinal: `${typeAt}${suffix}`,
      codes: mediaCodes(code),
    };
  }

  // Every media code that the module names, with its name: "0x00 2D, ...".
  function mediaCodes(code) {
    const named = [];
    for (let n = 0; n < 256; n++) {
      const name = moduleText(converter.sidefold_media_name(n));
      if (name) named.push(`${code(n)} ${name}`);
    }
    return named.join(', ');
  }

  // The page's fixed texts. Those that quote the layout wait for the
  // module: until it answers, or where it cannot run, page.html's own
  // words stand.
  function showTexts() {
    for (const node of document.querySelectorAll('[data-text]')) {
      if (layout || !TEXT[language][node.dataset.text].includes('{')) node.textContent = text(node.dataset.text);
    }
  }

  // The status line, a live region: only what is worth announcing goes there.
  // A fourth value is a second text, [key, values, count], said after it.
  function say(...what) {
    said = what;
    const more = what[3] ? ` ${text(...what[3])}` : '';
    $('status').textContent = what[0] === 'memory' ? toolLine(LINE_CANNOT_ALLOCATE).trim() : text(...what) + more;
  }

  function note(notes) {
    noted = notes;
    $('note').textContent = notes.map((n) => text(...n)).join(' ');
  }

  function summary() {
    if (total === 0) say('ready');
    else say('finished', {converted: convertedCount, total}, total);
    listRefused();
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
      const control = typeof id === 'string' ? $(id) : id;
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
    for (const button of results.querySelectorAll('button.remove')) off(button, mode !== 'idle', 'status');
    $('why').textContent = ready && why ? text(why) : '';
    $('force-why').hidden = !saving;
    document.body.dataset.busy = String(mode === 'converting' || saving);
  }

  const isOff = (control) => control.getAttribute('aria-disabled') === 'true';

  function describeMap(result) {
    const side0 = result.used.slice(0, cylinders).filter(Boolean).length;
    const side1 = [];
    result.used.slice(cylinders).forEach((used, cylinder) => used && side1.push(cylinder));
    return text(side1.length ? 'mapSide1' : 'map', {side0, side1: side1.length, cylinders: side1.join(', ')}, side0);
  }

  // The words of one result that depend on the language.
  function label(item) {
    const result = item.result;
    item.querySelector('.outcome').textContent = text(result.converted ? 'converted' : 'notConverted');
    const disks = item.querySelector('.disks');
    if (disks) disks.textContent = text('disks', {count: result.disks}, result.disks);
    const button = item.querySelector('button.download');
    if (button) button.textContent = text('download', {name: result.name});
    item.querySelector('button.remove').textContent = text('remove', {name: result.name});
    for (const times of item.querySelectorAll('.times')) times.textContent = text('times', {count: times.dataset.count}, times.dataset.count);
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
    showTexts();
    for (const item of results.children) label(item);
    listRefused();
    say(...said);
    note(noted);
    update();
  }

  function trackMap(used) {
    const map = document.createElement('div');
    map.className = 'map';
    map.setAttribute('role', 'img');
    for (let side = 0; side < sides; side++) {
      const head = document.createElement('span');
      head.className = 'side';
      head.setAttribute('aria-hidden', 'true');
      map.append(head);
      for (let cylinder = 0; cylinder < cylinders; cylinder++) {
        const cell = document.createElement('span');
        cell.className = `side${side}${used[side * cylinders + cylinder] ? ' used' : ''}`;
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

  // The tool's lines, each run of one line repeated shown once with its
  // count (the text of a file that is no image repeats a line for every
  // cylinder).
  function collapsed(lines) {
    const shown = element('pre', 'lines');
    const each = lines.split('\n');
    for (let i = 0; i < each.length;) {
      let n = 1;
      while (i + n < each.length - 1 && each[i + n] === each[i]) n++;
      shown.append(each[i]);
      if (n > 1) {
        const times = element('span', 'times');
        times.dataset.count = n;
        shown.append(times);
      }
      i += n;
      if (i < each.length) shown.append('\n');
    }
    return shown;
  }

  // One result in the list.
  function build(result) {
    const item = element('li', `result ${result.converted ? 'converted' : 'refused'}`);
    item.result = result;
    item.id = `result-${++itemIds}`;
    item.append(element('h3', '', result.name), element('p', 'outcome'), collapsed(result.lines));
    if (result.converted && result.disks > 1) item.append(element('p', 'disks'));
    const button = (className, act) => {
      const made = element('button', className);
      made.type = 'button';
      made.addEventListener('click', act);
      item.append(made);
      return made;
    };
    if (result.image) button('download', () => downloadOne(item));
    button('remove', () => removeItem(item)).setAttribute('aria-disabled', String(mode !== 'idle'));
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

  // Puts `fresh` in the place of `old`, in the list and among the listed.
  function swap(old, fresh) {
    old.replaceWith(fresh);
    const same = listed.get(old.result.name);
    same[same.indexOf(old)] = fresh;
  }

  // Lists a result of the choice `choice`, in the place of the entry
  // `replaced` if one is given, under that one's name where it had one.
  function show(result, choice, replaced) {
    const item = build(result);
    item.choice = item.taken = choice;
    if (replaced) {
      swap(replaced, item);
      taken.delete(fold(replaced.result.zip ?? ''));
    } else {
      results.append(item);
      listed.set(result.name, [...(listed.get(result.name) ?? []), item]);
    }
    nameItem(item);
  }

  // Takes an entry off the list, and the focus to the next one's.
  function removeItem(item) {
    if (isOff(item.querySelector('button.remove'))) return;
    const result = item.result;
    const same = listed.get(result.name);
    same.splice(same.indexOf(item), 1);
    taken.delete(fold(result.zip ?? ''));
    const next = item.nextElementSibling ?? item.previousElementSibling;
    item.remove();
    total -= 1;
    done -= 1;
    if (result.converted) convertedCount -= 1;
    $('legend').hidden = !results.querySelector('.map');
    summary();
    update();
    (next?.querySelector('button.remove') ?? $('clear')).focus();
  }

  // The entries not converted, beside the status, each linked to its
  // entry: the first ten, and an ellipsis for more.
  function listRefused() {
    const refused = [...results.querySelectorAll('.result.refused')];
    const line = $('refused');
    line.replaceChildren();
    if (refused.length === 0 || mode !== 'idle') return;
    line.append(`${text('notConverted')}: `);
    refused.slice(0, 10).forEach((item, i) => {
      const link = element('a', '', item.result.name);
      link.href = `#${item.id}`;
      line.append(i > 0 ? ', ' : '', link);
    });
    if (refused.length > 10) line.append(', …');
  }

  // A conversion's checks and its output depend only on an image's header
  // and length, so only the header is read here; the rest is read when the
  // image is saved. Headers are read a few ahead of the conversion, since
  // waiting for the browser to read is what takes longest. A file shorter
  // than a header is read whole, as Chromium reads a file that has gone
  // since it was chosen only then (it takes its size for 0). So is one
  // whose first size field is shorter than the file: it may hold a set of
  // disks, each with a header of its own, which the module finds.
  const READ_AHEAD = 16;
  const reading = [];

  function readHeader(file) {
    const size = file.size;
    const part = size < headerSize ? file : file.slice(0, headerSize);
    return part.arrayBuffer().then((buffer) => {
      const bytes = new Uint8Array(buffer);
      const first = bytes.length === headerSize ? new DataView(buffer).getUint32(diskSizeAt, true) : 0;
      if (first < headerSize || first >= size || size > capacity) return {size, bytes};
      return file.arrayBuffer().then((whole) => ({size, bytes: new Uint8Array(whole)}));
    });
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
    const whole = bytes.length === Math.min(size, headerSize) || bytes.length === size;
    const length = whole ? Math.min(size, capacity) : bytes.length;
    const more = whole && size > capacity ? 1 : 0;
    const force = $('force').checked ? 1 : 0;
    const converted = withName(name, (at) => converter.sidefold_convert(length, bytes.length, more, force, at)) === 1;
    const disks = converter.sidefold_disk_count();
    const lines = moduleText(converter.sidefold_messages());
    const used = [];
    for (let side = 0; side < sides && converter.sidefold_has_track_map() === 1; side++) {
      for (let cylinder = 0; cylinder < cylinders; cylinder++) {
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
    return {file, name, converted, lines, used, image, disks, read: {size, bytes}};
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
      const replaced = await earlier(next);
      if (current !== generation) return;
      if (replaced) total -= 1;
      if (replaced?.result?.converted) convertedCount -= 1;
      if (replaced !== true) {
        const result = convert(next);
        show(result, next.job.choice, replaced);
        if (!replaced) done += 1;
        if (result.converted) convertedCount += 1;
      }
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
        shown.choice = item.choice;
        shown.taken = item.taken;
        swap(item, shown);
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

  const some = (names) => names.slice(0, 3).join(', ') + (names.length > 3 ? ', …' : '');

  // Every converted image, saved one way or another by `run(images, check,
  // step)`: check(index, how) gives how(image) for that image, begun a few
  // ahead as when converting, which also gives the page a turn between
  // images, so that it stays responsive however many there are; step(index)
  // moves the progress on. An image that has changed since it was converted
  // is left out (check gives null), with its error beside it, and the rest
  // are saved; the status names those left out. `run` gives the status of
  // its success as [key, values], or false where nothing was saved.
  // Clearing the list gives the saving up.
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
    const left = [];
    let begun = 0;
    const check = (index, how) => {
      for (; begun < Math.min(index + SAVE_AHEAD, count); begun++) {
        checks.set(begun, how(images[begun]).then((value) => ({value}), (error) => ({error})));
      }
      const checking = checks.get(index);
      checks.delete(index);
      return checking.then(({value, error}) => {
        if (current !== generation) throw new GaveUp();
        if (!(error instanceof Changed)) {
          if (error) throw error;
          return value;
        }
        left.push(items[index]);
        setError(items[index], 'changed', {name: error.result.name});
        return null;
      });
    };
    const step = (index) => progress(stepKey, index + 1, count, index + 1 < count);
    try {
      const [key, values] = (await run(images, check, step)) || [];
      if (current !== generation || !key) return;
      for (const item of items) if (!left.includes(item)) setError(item);
      const names = some(left.map((item) => item.result.name));
      const kept = count - left.length;
      if (kept === 0) say(start === 'zipping' ? 'zipFailed' : 'folderFailed', {name: names});
      else say(key, {...values, count: kept}, kept, left.length > 0 && ['leftOut', {names}, left.length]);
    } catch (error) {
      if (error instanceof GaveUp) return;
      const item = items[images.indexOf(error.result)];
      if (!item) throw error;
      say('writeFailed', {name: error.result.zip});
      setError(item, 'writeFailed', {name: error.result.zip});
    } finally {
      if (current === generation) {
        mode = 'idle';
        $('progress').hidden = true;
        update();
        if (queue.length > 0) work();
      }
    }
  }

  // The zip as it is handed to the browser to save. Firefox sends a Blob of
  // many parts to its main process as one stream, which that process copies
  // whole into its memory; a Blob read back from the zip's own stream it
  // keeps in a temporary file instead, handed over as one reference. Not so
  // in a private window, which keeps every Blob in memory (and refuses the
  // origin-private file system, which tells it), nor in Chromium, where the
  // copy only adds to the peak. Should the copy fail, the zip goes as it is.
  const firefox = /\bFirefox\//.test(navigator.userAgent);

  async function handOver(zip) {
    if (!firefox) return zip;
    try {
      await navigator.storage.getDirectory();
    } catch {
      return zip;
    }
    return new Response(zip.stream(), {headers: {'content-type': zip.type}}).blob().catch(() => zip);
  }

  // Every converted image in one .zip, under its safe name, built of the
  // images' own Blobs; a browser lets a page start only a few downloads in
  // a row. Each image is read whole and checked for its checksum, and its
  // entry's Blob is the converted header and the rest of its file, read once
  // more as the zip is saved; should the file change after it was checked,
  // the zip's own checksum shows it.
  function downloadAll() {
    if (isOff($('download-all'))) return;
    const current = generation;
    saveAll('zipping', 'zipStep', async (images, check, step) => {
      const entries = images.map((result, index) => ({name: result.zip, result, index}));
      // One buffer for each image read ahead, used again and again.
      const buffers = [];
      let kept = 0;
      const zip = await sidefoldZip.makeZip(entries, async (entry) => {
        const take = (result) => streamed(result, buffers.pop() ?? new ArrayBuffer(capacity + 1));
        const checked = await check(entry.index, take);
        if (checked === null) {
          step(entry.index);
          return null;
        }
        const {bytes, buffer} = checked;
        const crc = checksum(bytes);
        buffers.push(buffer);
        const {file, size, header} = entry.result.image;
        entry.blob = new Blob([header, file.slice(header.length, size)]);
        step(entry.index);
        kept += 1;
        return crc;
      });
      // Every image left out: no zip, and the status says why.
      if (kept === 0) return ['zipFailed', {}];
      const handed = await handOver(zip);
      if (current !== generation) return false;
      save(handed, ZIP_NAME);
      return ['zipReady', {name: ZIP_NAME}];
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
        const names = some(there);
        if (!window.confirm(text('replace', {count: there.length, names}, there.length))) {
          say('folderKept');
          return false;
        }
      }
      const agreed = new Set(there);
      const headerOf = (result) => readHeader(result.image.file).then(({size, bytes}) => {
        if (size !== result.image.size || !same(bytes, result.image.input)) throw new Changed(result);
        return true;
      }, () => {
        throw new Changed(result);
      });
      for (const [index, result] of images.entries()) {
        if (await check(index, headerOf) === null) {
          step(index);
          continue;
        }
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
      return ['folderDone', {}];
    });
  }

  // Takes the chosen images: each as {file, name}, where the name is the
  // image's path below what was chosen or dropped, with the notes of the
  // choice.
  let choiceNotes = [];
  let repeated = 0;
  let replacing = 0;

  function take(images, notes = []) {
    if (!['idle', 'converting', 'saving'].includes(mode)) return;
    choiceNotes = notes;
    repeated = replacing = 0;
    choices += 1;
    for (const image of images) image.choice = choices;
    note(notes);
    if (images.length === 0 && mode === 'idle') say('noImages');
    if (images.length === 0) return;
    queue.push(...images);
    total += images.length;
    if (mode === 'idle') work();
    else update();
  }

  // The entry that an image just read takes the place of: the first of its
  // path that an earlier choice listed and this one has not taken yet whose
  // file no longer reads as it did when listed (changed since, as an
  // emulator writes to it, or unreadable then). One whose file holds the
  // same bytes as the image is listed already, and the image is passed over
  // (true). Otherwise it is another disk of the same name, listed beside
  // them (null). The note says how many were passed over and how many
  // replaced their entries. An entry is looked up again after each read,
  // as Force may have put another in its place meanwhile.
  async function earlier({job, bytes}) {
    const all = listed.get(job.name) ?? [];
    let fresh;
    for (let i = 0; i < all.length; i++) {
      if (all[i].choice >= job.choice || all[i].taken === job.choice) continue;
      const {file, read} = all[i].result;
      const now = await readWhole(file).catch(() => null);
      const changed = !read || !now || now.length !== read.size || !same(now.subarray(0, read.bytes.length), read.bytes);
      fresh ??= !changed && bytes && (await readWhole(job.file).catch(() => null));
      if (!changed && !(fresh && same(now, fresh))) continue;
      const item = all[i];
      item.taken = job.choice;
      if (changed) replacing += 1;
      else repeated += 1;
      const notes = [...choiceNotes];
      if (repeated > 0) notes.push(['duplicates', {count: repeated}, repeated]);
      if (replacing > 0) notes.push(['replaced', {count: replacing}, replacing]);
      note(notes);
      return changed ? item : true;
    }
    return null;
  }

  // A drop, with a note of the folders it could not read; where a folder was
  // read through handles, which may leave names out uncounted, a one-line
  // hint in the drop zone.
  function dropped(transfer) {
    sidefoldFolders.dropped(transfer).then(({images, hidden, unread}) => {
      $('drop-note').hidden = !hidden;
      take(images, unread > 0 ? [['unread', {count: unread}, unread], ['chooser']] : []);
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
    $('drop-note').hidden = true;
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
      take(sidefoldFolders.folderImages([...event.target.files]));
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
  const imports = {wasi_snapshot_preview1: {proc_exit: exit}};
  // Compiled at once where the browser allows it (the module is small), so
  // that the texts that quote the layout are there from the first frame;
  // otherwise when the browser has compiled it.
  let compiled;
  try {
    compiled = Promise.resolve({instance: new WebAssembly.Instance(new WebAssembly.Module(module), imports)});
  } catch {
    compiled = WebAssembly.instantiate(module, imports);
  }
  compiled.then(({instance}) => {
    converter = instance.exports;
    converter._initialize();
    inputBuffer = converter.sidefold_input_buffer();
    capacity = converter.sidefold_capacity();
    headerSize = converter.sidefold_header_size();
    diskSizeAt = converter.sidefold_disk_size_offset();
    cylinders = converter.sidefold_cylinder_count();
    sides = converter.sidefold_side_count();
    layout = quoted(converter.sidefold_media_type_offset() + 1);
    showTexts();
    mode = inputBuffer ? 'idle' : 'memory';
    document.body.dataset.ready = String(Boolean(inputBuffer));
    performance.mark('sidefold-ready');
    if (inputBuffer) summary();
    else say('memory');
    update();
  }, unavailable);
})();
