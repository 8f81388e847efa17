// The build step that writes the served index.html: page scripts in their include order, the
// build's addresses in the document, and clear failures for a template or address it cannot use.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { assembleIndex } from '../../scripts/assemble-index.mjs';
import { inlineScriptOf } from './markup-check.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const repoRoot = path.join(here, '..', '..');
const wwwRoot = path.join(repoRoot, 'www');

function metaOf(html, name) {
  const match = html.match(new RegExp(`<meta name="${name}" content="([^"]*)">`));
  return match ? match[1] : null;
}

test('a build with other addresses carries them in the document; the page scripts stand in order', () => {
  const out = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'quillmere-index-')), 'index.html');
  const settings = path.join(path.dirname(out), 'settings.json');
  fs.writeFileSync(settings, JSON.stringify({ updateServerUrl: 'https://updates.example.com/quillmere//', aiPlatformUrl: 'https://ai.example.com/' }));
  execFileSync(process.execPath, [path.join(repoRoot, 'scripts', 'assemble-index.mjs'), '--www', wwwRoot, '--settings', settings, '--out', out]);
  const html = fs.readFileSync(out, 'utf8');
  assert.equal(metaOf(html, 'quillmere-update-server-url'), 'https://updates.example.com/quillmere/');
  assert.equal(metaOf(html, 'quillmere-ai-platform-url'), 'https://ai.example.com');
  assert.equal(metaOf(html, 'theme-color'), '#e87c50');
  assert.doesNotMatch(html, /127\.0\.0\.1|@[A-Z_]+@|\/\/ @include/);

  const script = inlineScriptOf(html);
  const order = [...script.matchAll(/^\/\/ ==== (scripts\/\S+) ====$/gm)].map((m) => m[1]);
  assert.deepEqual(order, ['scripts/shell.js', 'scripts/projects.js', 'scripts/environment.js', 'scripts/agents.js',
    'scripts/tarvox.js', 'scripts/settings.js', 'scripts/update-guide.js']);
  assert.deepEqual(fs.readdirSync(path.join(wwwRoot, 'scripts')).sort(), order.map((f) => f.slice(8)).sort());
  for (const file of order) assert.ok(script.includes(fs.readFileSync(path.join(wwwRoot, file), 'utf8').trimEnd()), file);
  // Strict mode holds for the whole script only when its directive comes first.
  assert.match(script, /^(\s*\/\/[^\n]*\n)*\s*'use strict';/);
  assert.match(script.trimEnd(), /startShell\(\);$/);
});

test('the build step refuses what it cannot assemble', () => {
  const addresses = { updateServerUrl: 'http://127.0.0.1:18610', aiPlatformUrl: 'http://127.0.0.1:18620' };
  const cases = [
    { name: 'a script that is not included', files: { 'scripts/a.js': '1;', 'scripts/b.js': '2;' }, error: /does not include scripts\/b\.js/ },
    { name: 'an include outside scripts/', template: '// @include pages/x.js', files: { 'pages/x.js': '' }, error: /not a page script/ },
    { name: 'an include twice', template: '// @include scripts/a.js\n// @include scripts/a.js', error: /included twice/ },
    { name: 'a missing script', template: '// @include scripts/none.js', error: /ENOENT/ },
    { name: 'an unknown marker', template: '<meta content="@RELEASE_NAME@">\n// @include scripts/a.js', error: /unknown marker @RELEASE_NAME@/ },
    { name: 'a script that would end the element', files: { 'scripts/a.js': 'x = "</script>";' }, error: /must not contain/ },
    { name: 'an address that is not http', addresses: { updateServerUrl: 'file:///C:/x' }, error: /update server address must be an http/ },
    { name: 'a blank address', addresses: { aiPlatformUrl: ' ' }, error: /AI platform address is not an address/ },
  ];
  for (const c of cases) {
    const root = fs.mkdtempSync(path.join(os.tmpdir(), 'quillmere-www-'));
    const files = { 'scripts/a.js': '1;', ...(c.files || {}) };
    for (const [name, text] of Object.entries(files)) {
      fs.mkdirSync(path.dirname(path.join(root, name)), { recursive: true });
      fs.writeFileSync(path.join(root, name), text);
    }
    fs.mkdirSync(path.join(root, 'scripts'), { recursive: true });
    fs.writeFileSync(path.join(root, 'index.html'), `<script>\n${c.template || '// @include scripts/a.js'}\n</script>\n`);
    assert.throws(() => assembleIndex({ wwwRoot: root, ...addresses, ...(c.addresses || {}) }), c.error, c.name);
  }
});
