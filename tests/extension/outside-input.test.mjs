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
