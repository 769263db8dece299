// Stored (uncompressed) zip files built of Blobs. Each image's own Blob goes
// into the zip by reference, so that a zip of a whole collection takes the
// page no memory beyond its headers, however large it is; a zip copied from
// a stream would need as much again as all the images. (How the page hands
// the zip to Firefox, which would copy such a Blob whole into its main
// process, is in page.js.) Zip64 records are added where the offsets or the
// number of entries outgrow the classic format (4 GiB, 65,535 entries).
'use strict';
// eslint-disable-next-line no-unused-vars
var sidefoldZip = (() => {
  const encoder = new TextEncoder();
  const FLAGS = 0x0800;  // names are UTF-8
  const MAX16 = 0xffff;
  const MAX32 = 0xffffffff;

  // The date and time in MS-DOS form, as zip headers hold them.
  function dosDateTime(when) {
    const year = Math.min(Math.max(when.getFullYear(), 1980), 2107);
    const date = ((year - 1980) << 9) | ((when.getMonth() + 1) << 5) | when.getDate();
    const time = (when.getHours() << 11) | (when.getMinutes() << 5) | (when.getSeconds() >> 1);
    return {date, time};
  }

  // The zip's parts, gathered into a Blob every few hundred: a Blob of
  // thousands of parts takes a browser long enough to make that the page
  // would stop answering meanwhile.
  const GATHER = 256;

  function gathered() {
    const blobs = [];
    let parts = [];
    return {
      push(...more) {
        parts.push(...more);
        if (parts.length >= GATHER) {
          blobs.push(new Blob(parts));
          parts = [];
        }
      },
      blob: (type) => new Blob([...blobs, ...parts], {type}),
    };
  }

  function record(size, fill) {
    const view = new DataView(new ArrayBuffer(size));
    fill(view);
    return view;
  }

  // files: [{name, blob}]; checksum(file) resolves to the CRC-32 of the
  // file's blob, and may give the file its blob first, so that the blobs
  // are made one at a time as the zip is built; or to null, which leaves
  // the file out. `limit` is where an offset
  // or count needs zip64 (the format's own limits unless a test lowers
  // them).
  async function makeZip(files, checksum, {when = new Date(), limit = MAX32, countLimit = MAX16} = {}) {
    const {date, time} = dosDateTime(when);
    const parts = gathered();
    const entries = [];
    let offset = 0;
    for (const file of files) {
      const crc = await checksum(file);
      if (crc === null) continue;
      const {name, blob} = file;
      const nameBytes = encoder.encode(name);
      parts.push(record(30, (v) => {
        v.setUint32(0, 0x04034b50, true);
        v.setUint16(4, 20, true);
        v.setUint16(6, FLAGS, true);
        v.setUint16(8, 0, true);  // stored
        v.setUint16(10, time, true);
        v.setUint16(12, date, true);
        v.setUint32(14, crc, true);
        v.setUint32(18, blob.size, true);
        v.setUint32(22, blob.size, true);
        v.setUint16(26, nameBytes.length, true);
        v.setUint16(28, 0, true);
      }), nameBytes, blob);
      entries.push({nameBytes, crc, size: blob.size, offset});
      offset += 30 + nameBytes.length + blob.size;
    }
    const directoryStart = offset;
    for (const entry of entries) {
      const far = entry.offset >= limit;
      parts.push(record(46, (v) => {
        v.setUint32(0, 0x02014b50, true);
        // Made by Unix (so that no reader takes the names for a DOS code
        // page), each a plain file, rw-r--r--.
        v.setUint16(4, 0x0300 | (far ? 45 : 20), true);
        v.setUint16(6, far ? 45 : 20, true);  // needed
        v.setUint16(8, FLAGS, true);
        v.setUint16(10, 0, true);
        v.setUint16(12, time, true);
        v.setUint16(14, date, true);
        v.setUint32(16, entry.crc, true);
        v.setUint32(20, entry.size, true);
        v.setUint32(24, entry.size, true);
        v.setUint16(28, entry.nameBytes.length, true);
        v.setUint16(30, far ? 12 : 0, true);
        // no comment, disk 0, no internal attributes
        v.setUint32(38, 0o100644 << 16 >>> 0, true);
        v.setUint32(42, far ? MAX32 : entry.offset, true);
      }), entry.nameBytes);
      if (far) {
        parts.push(record(12, (v) => {
          v.setUint16(0, 0x0001, true);
          v.setUint16(2, 8, true);
          v.setBigUint64(4, BigInt(entry.offset), true);
        }));
      }
      offset += 46 + entry.nameBytes.length + (far ? 12 : 0);
    }
    const directorySize = offset - directoryStart;
    const large = entries.length >= countLimit || directoryStart >= limit || directorySize >= limit;
    if (large) {
      const zip64End = offset;
      parts.push(record(56, (v) => {
        v.setUint32(0, 0x06064b50, true);
        v.setBigUint64(4, 44n, true);
        v.setUint16(12, 45, true);
        v.setUint16(14, 45, true);
        v.setBigUint64(24, BigInt(entries.length), true);
        v.setBigUint64(32, BigInt(entries.length), true);
        v.setBigUint64(40, BigInt(directorySize), true);
        v.setBigUint64(48, BigInt(directoryStart), true);
      }), record(20, (v) => {
        v.setUint32(0, 0x07064b50, true);
        v.setBigUint64(8, BigInt(zip64End), true);
        v.setUint32(16, 1, true);
      }));
    }
    parts.push(record(22, (v) => {
      v.setUint32(0, 0x06054b50, true);
      v.setUint16(8, large ? MAX16 : entries.length, true);
      v.setUint16(10, large ? MAX16 : entries.length, true);
      v.setUint32(12, large ? MAX32 : directorySize, true);
      v.setUint32(16, large ? MAX32 : directoryStart, true);
    }));
    return parts.blob('application/zip');
  }

  return {makeZip};
})();
