#!/usr/bin/env node
// Writes the served index.html from its template www/index.html: every "// @include scripts/X.js"
// line of the inline script is replaced by that file, and the build's remote addresses take the
// place of their @NAME@ markers. The build (CMakeLists.txt) runs this for the embedded pages; the
// fake bridge of the page tests imports assembleIndex and serves the same document.
//
//   node scripts/assemble-index.mjs --www DIR --settings FILE.json --out FILE
// FILE.json: {"updateServerUrl": "...", "aiPlatformUrl": "..."}
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const INCLUDE = /^[ \t]*\/\/ @include (\S+)[ \t]*$/gm;
const MARKER = /@([A-Z][A-Z_]*)@/g;

function escapeAttribute(text) {
  return text.replace(/&/g, '&amp;').replace(/"/g, '&quot;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
}

/** An absolute http: or https: address with a host, without trailing slashes. */
export function baseAddress(name, value) {
  const text = String(value ?? '').trim();
  let url;
  try {
    url = new URL(text);
  } catch {
    throw new Error(`${name} is not an address: ${JSON.stringify(text)}`);
  }
  if ((url.protocol !== 'http:' && url.protocol !== 'https:') || !url.hostname || /[\s"<>\\]/.test(text)) {
    throw new Error(`${name} must be an http or https address: ${JSON.stringify(text)}`);
  }
  return text.replace(/\/+$/, '');
}

/**
 * The assembled document. `updateServerUrl` and `aiPlatformUrl` are the build's base addresses;
 * the help button opens the update server's root, so that one ends in exactly one slash.
 */
export function assembleIndex({ wwwRoot, updateServerUrl, aiPlatformUrl }) {
  const values = {
    UPDATE_SERVER_ROOT: baseAddress('the update server address', updateServerUrl) + '/',
    AI_PLATFORM_URL: baseAddress('the AI platform address', aiPlatformUrl),
  };
  const template = fs.readFileSync(path.join(wwwRoot, 'index.html'), 'utf8');
  const scriptsDir = path.join(wwwRoot, 'scripts');
  const included = new Set();

  // Markers are replaced in the template only: the page scripts are copied as they are.
  const markup = template.replace(MARKER, (whole, name) => {
    if (!Object.hasOwn(values, name)) throw new Error(`index.html: unknown marker ${whole}`);
    return escapeAttribute(values[name]);
  });
  const document = markup.replace(INCLUDE, (whole, relative) => {
    const file = path.resolve(wwwRoot, relative);
    if (path.dirname(file) !== scriptsDir || path.extname(file) !== '.js') {
      throw new Error(`index.html: ${relative} is not a page script under scripts/`);
    }
    if (included.has(file)) throw new Error(`index.html: ${relative} is included twice`);
    included.add(file);
    const code = fs.readFileSync(file, 'utf8');
    if (/<\/script/i.test(code)) throw new Error(`${relative}: a page script must not contain "</script"`);
    return `// ==== ${relative} ====\n${code.replace(/\n+$/, '')}\n`;
  });
  // A page script nobody includes would silently be missing from the window.
  for (const name of fs.readdirSync(scriptsDir)) {
    if (name.endsWith('.js') && !included.has(path.join(scriptsDir, name))) {
      throw new Error(`index.html does not include scripts/${name}`);
    }
  }
  return document;
}

function parseArgs(argv) {
  const out = {};
  for (let i = 0; i < argv.length; i += 2) {
    const key = argv[i];
    if (!['--www', '--settings', '--out'].includes(key) || i + 1 >= argv.length) throw new Error(`unexpected argument ${key}`);
    out[key.slice(2)] = argv[i + 1];
  }
  for (const key of ['www', 'settings', 'out']) if (!out[key]) throw new Error(`--${key} is missing`);
  return out;
}

function main() {
  const args = parseArgs(process.argv.slice(2));
  const settings = JSON.parse(fs.readFileSync(args.settings, 'utf8'));
  const text = assembleIndex({ wwwRoot: path.resolve(args.www), ...settings });
  fs.mkdirSync(path.dirname(args.out), { recursive: true });
  const temporary = args.out + '.tmp';
  fs.writeFileSync(temporary, text);
  fs.renameSync(temporary, args.out);
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  try {
    main();
  } catch (err) {
    process.stderr.write(`assemble-index: ${err.message}\n`);
    process.exit(1);
  }
}
