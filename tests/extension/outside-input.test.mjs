// Property tests of the extension's handling of text from outside (a project file's contents):
// fast-check draws the inputs, so replacement patterns and odd characters come up without being
// listed by hand.
import assert from 'node:assert/strict';
import test from 'node:test';
import fc from 'fast-check';
import harness from './harness/index.cjs';

const { fillTemplate, PLACEHOLDER } = harness.loadExtension('drom-info-editor').module;

// Texts rich in what String.prototype.replace would read as patterns.
const patterned = fc.string({ unit: fc.constantFrom('$', '&', '`', "'", '1', '<', '>', 'a', '中', '\n', '$$', '$&', "$'", '$`', '$1', '$<x>') });

test('the page template takes any content as it stands', () => {
  fc.assert(
    fc.property(fc.oneof(patterned, fc.string({ unit: 'binary' })), patterned, patterned, (content, before, after) => {
      const template = `${before.replaceAll(PLACEHOLDER, '')}${PLACEHOLDER}${after}`;
      const head = template.slice(0, template.indexOf(PLACEHOLDER));
      const tail = template.slice(template.indexOf(PLACEHOLDER) + PLACEHOLDER.length);
      assert.equal(fillTemplate(template, content), head + content + tail);
    }),
    { numRuns: 500 },
  );
});

// The chip tool project file is a ZIP archive from anywhere a user double-clicks: the reader must
// answer every byte string with an entry, nothing, or one of its own errors — never a crash of
// the view (a RangeError from a read past the end, a TypeError) and never more than its limit or
// than what is left of a reading's budget.
const { openArchive, findZipEntry, readZipEntry, readBudget } = harness.loadExtension('drom-project').module;
const { writeZip } = await import('../../scripts/extension/zip-writer.mjs');
const ZIP_OPTIONS = { unsupportedMethod: (m) => `unsupported method ${m}`, checkLocalHeader: true };

/** Archives worth mutating: a real one of a few entries, then bytes flipped, cut or spliced. */
const archive = fc
  .record({
    names: fc.array(fc.constantFrom('LastLoadProject.dat', 'sub/LastLoadProject.dat', 'pins.json', 'a', '中.txt'), { minLength: 1, maxLength: 4 }),
    data: fc.uint8Array({ maxLength: 300 }),
    method: fc.constantFrom(0, 8),
  })
  .map(({ names, data, method }) => writeZip(names.map((name) => ({ name, data: Buffer.from(data), method }))));
const mutated = fc
  .tuple(archive, fc.array(fc.tuple(fc.nat(), fc.integer({ min: 0, max: 255 })), { maxLength: 8 }), fc.nat(), fc.boolean())
  .map(([zip, flips, cut, doCut]) => {
    const bytes = Buffer.from(zip);
    for (const [at, value] of flips) bytes[at % bytes.length] = value;
    return doCut ? bytes.subarray(cut % (bytes.length + 1)) : bytes;
  });

const limits = fc.option(fc.record({ bytes: fc.nat({ max: 600 }), entries: fc.nat({ max: 2 }) }), { nil: undefined });

test('the project archive reader answers any bytes with an entry, nothing or its own error', () => {
  fc.assert(
    fc.property(fc.oneof(mutated, fc.uint8Array({ maxLength: 400 }).map((b) => Buffer.from(b))), fc.constantFrom('LastLoadProject.dat', 'lastloadproject.DAT', 'pins.json', 'x'), limits, (zip, wanted, limit) => {
      const budget = limit && readBudget(limit);
      const archive = openArchive(zip, budget);
      const entry = findZipEntry(archive, wanted);
      if (entry) assert.equal(entry.name.split(/[\\/]/).pop().toLowerCase(), wanted.toLowerCase());
      try {
        const content = readZipEntry(archive, wanted, ZIP_OPTIONS);
        if (content !== undefined) assert.ok(Buffer.isBuffer(content) && content.length <= 1048576);
        if (content !== undefined && budget) assert.ok(content.length <= limit.bytes - budget.bytes && budget.entries === limit.entries - 1, 'within the budget');
        if (budget) assert.ok(budget.bytes >= 0 && budget.entries >= 0);
      } catch (err) {
        // Its own texts, or the inflater refusing data (zlib's errors carry a code).
        assert.ok(/^unsupported method \d+$|^Drom ZIP local header is invalid\.$|^Drom ZIP entry is larger than 1048576 bytes: /.test(err.message) || typeof err.code === 'string', `${err.name}: ${err.message}`);
        assert.ok(!(err instanceof TypeError), err.message);
        if (err instanceof RangeError) assert.equal(err.code, 'ERR_BUFFER_TOO_LARGE', err.message);
      }
    }),
    { numRuns: 2000 },
  );
});

// The release manifest comes from the network: whatever JSON it holds, the installer either takes
// an entry that meets every rule or refuses it with one of its own messages.
const host = harness.loadExtension('quillmere-host').module;
const entryValue = fc.record(
  {
    id: fc.oneof(fc.constant('quillmere'), fc.constant('QUILLMERE'), fc.anything()),
    version: fc.oneof(fc.constantFrom('1.2.3', 'v2.0', '3', '1.0a', ''), fc.anything()),
    archive: fc.oneof(fc.constantFrom('zip', 'ZIP', '', 'tar'), fc.anything()),
    file: fc.oneof(fc.constantFrom('Quillmere.zip', 'a/b.ZIP', '..', 'x.zip\\', 'Q.exe'), fc.anything()),
    sha256: fc.oneof(fc.constant('a'.repeat(64)), fc.string({ unit: fc.constantFrom(...'0123456789abcdefABCDEFg'), minLength: 63, maxLength: 65 }), fc.anything()),
    size: fc.oneof(fc.constantFrom(1, 0, -1, 2 ** 53, 1.5, 1024), fc.anything()),
  },
  { requiredKeys: [] },
);

test('the release manifest is taken only when its entry meets every rule', () => {
  fc.assert(
    fc.property(fc.oneof(fc.record({ applications: fc.array(entryValue, { maxLength: 3 }) }), fc.anything()), (manifest) => {
      let app;
      try {
        app = host.validateQuillmereApplication(host.findQuillmereApplication(manifest));
        host.safeFileName(app.file);
      } catch (err) {
        assert.ok(!(err instanceof TypeError) && !(err instanceof RangeError), `${err.name}: ${err.message}`);
        assert.match(err.message, /Quillmere|清单/);
        return;
      }
      assert.match(app.version.replace(/^[vV]/, ''), /^\d+(\.\d+)+$/);
      assert.match(app.sha256, /^[0-9a-fA-F]{64}$/);
      assert.ok(Number.isSafeInteger(app.size) && app.size > 0);
      assert.ok(app.file.toLowerCase().endsWith('.zip'));
    }),
    { numRuns: 2000 },
  );
});
