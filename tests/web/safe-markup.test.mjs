// Every text from the back end or a server reaches the markup only through escapeHtml (or as
// text content). This checks the page script statically; the hostile-name test in
// shell.test.mjs checks the same in the browser.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { findUnsafeMarkup, inlineScriptOf } from './markup-check.mjs';
import { assembleIndex } from '../../scripts/assemble-index.mjs';
import { DEVELOPMENT_ADDRESSES } from '../fakes/bridge/server.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const wwwRoot = path.join(here, '..', '..', 'www');
// The document as the build assembles it: the checks see every page's script in its place.
const indexHtml = assembleIndex({ wwwRoot, ...DEVELOPMENT_ADDRESSES });

// The partials are our own files: the one place where fetched text becomes markup unescaped.
const ALLOWED = ['placeholder.outerHTML = text'];

test('the checker flags markup built from anything but escapeHtml', () => {
  const unsafe = [
    'el.innerHTML = `<b>${name}</b>`;',
    'el.innerHTML = name;',
    'el.innerHTML = `<b>${escapeHtml(a)}${b}</b>`;',
    'el.innerHTML = list.map((x) => `<li>${x.name}</li>`).join(\'\');',
    'el.innerHTML = list.map((x) => x).join(\'\');',
    'el.innerHTML = list.map(render).join(\'\');',
    'el.innerHTML = cond ? `<b>${escapeHtml(a)}</b>` : raw;',
    'el.innerHTML += \'<br>\';',
    'el.innerHTML = \'<p>\' + text + \'</p>\';',
    'el.outerHTML = String(x);',
    'el.insertAdjacentHTML(\'beforeend\', `<i>${x}</i>`);',
    'function rowHTML(x) { return x.name; }',
    'const html = `<a href="${url}">link</a>`;',
    'const t = `<span>${escapeHtml(a) + b}</span>`;',
    'el.innerHTML = `<ul>${items.map((i) => `<li>${i}</li>`).join(\'\')}</ul>`;',
  ];
  for (const source of unsafe) {
    assert.notDeepEqual(findUnsafeMarkup(source).findings, [], source);
  }
});

test('the checker accepts the safe forms', () => {
  const safe = [
    'el.innerHTML = `<b>${escapeHtml(name)}</b>`;',
    'el.innerHTML = \'<div class="empty">暂无</div>\';',
    'el.innerHTML = rows.length ? rows.map(rowHTML).join(\'\') : \'<p>-</p>\';',
    'el.innerHTML = rows.map((r, i) => `<li data-i="${escapeHtml(i)}">${escapeHtml(r.name)}</li>`).join(\'\');',
    'el.innerHTML = `<p>${on ? \' class="on"\' : \'\'}${cardHTML(x)}</p>`;',
    'el.innerHTML = `<p>${cond ? `<b>${escapeHtml(a)}</b>` : \'\'}</p>`;',
    'function rowHTML(x) { if (!x) return \'\'; return `<li>${escapeHtml(x.name)}</li>` + `<li>${escapeHtml(x.path)}</li>`; }',
    'el.textContent = name;',
    'const selector = `[data-id="${id}"]`;',
    'el.insertAdjacentHTML(\'beforeend\', itemHTML(x));',
  ];
  for (const source of safe) {
    assert.deepEqual(findUnsafeMarkup(source).findings, [], source);
  }
});

test('the page script builds markup only from escaped values', () => {
  const script = inlineScriptOf(indexHtml);
  const { findings, sinks } = findUnsafeMarkup(script, { allow: ALLOWED });
  assert.deepEqual(findings, []);
  // The check looked at the real sinks: the failed-partial section, the project list, the health list.
  assert.ok(sinks.some((s) => s.startsWith('list.innerHTML = projects.length')), 'project list');
  assert.ok(sinks.some((s) => s.includes('healthGroupHTML')), 'health list');
  assert.ok(sinks.some((s) => s.includes('页面加载失败')), 'failed partial');
  assert.ok(sinks.some((s) => s.includes('uninstallOptionHTML')), 'uninstall choices');
});

test('the partials are static markup without scripts or inline handlers', () => {
  const dir = path.join(wwwRoot, 'pages');
  for (const name of fs.readdirSync(dir)) {
    const html = fs.readFileSync(path.join(dir, name), 'utf8');
    assert.doesNotMatch(html, /<script/i, name);
    assert.doesNotMatch(html, /\son[a-z]+\s*=/i, name);
    assert.match(html.trim(), /^<section class="page[^"]*" id="[A-Za-z]+Page">[\s\S]*<\/section>$/, `${name} is one page section`);
  }
  const markup = indexHtml.replace(/<script>[\s\S]*<\/script>/, '');
  assert.doesNotMatch(markup, /\son[a-z]+\s*=/i, 'index.html has no inline handlers');
});
