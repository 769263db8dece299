// The images that a choice or a drop gives: the files of a folder chosen
// through the folder input, or every file and folder dropped, walked down
// through its subfolders. Each image is {file, name}, where the name is its
// path below what was chosen or dropped; a file that cannot be opened is
// still given (marked unreadable), so that the page reports it.
'use strict';
// eslint-disable-next-line no-unused-vars
var sidefoldFolders = (() => {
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

  // Every image of a drop, as {images, hidden, unread}: whether a folder
  // was read through handles, which may have left names out, and how many
  // folders could not be read. The items of a drop must be asked for before
  // the handler returns; the walk through folders happens afterwards.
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
    return Promise.all(walks).then((lists) => ({images: lists.flat(), ...tally}));
  }

  return {folderImages, dropped};

})();
