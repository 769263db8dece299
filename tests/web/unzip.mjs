// What a zip file holds, as its readers see it: the name of every entry
// with the SHA-256 of its bytes, read by Python's zipfile, which checks every
// entry's CRC, after Info-ZIP's unzip -t has found every entry sound.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';

export function unzipped(path) {
  execFileSync('unzip', ['-tq', path]);  // throws on any fault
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
