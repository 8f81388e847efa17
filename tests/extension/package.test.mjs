// The editor extension's VSIX package as the packer writes it, read back by our own reader and by
// an independent one (unzip).
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import test from 'node:test';
import harness from './harness/index.cjs';
import { readZip, unpackExtension } from './harness/zip-reader.mjs';
import { packVSIX } from '../../scripts/extension/pack-vsix.mjs';

const { EXTENSION_DIR, loadExtension } = harness;
const ROOT = path.resolve(EXTENSION_DIR, '..');

// The package's entries in the order it lists them (byte order of the names).
const ENTRIES = [
  '[Content_Types].xml',
  'extension.vsixmanifest',
  'extension/README.md',
  'extension/agent-usage.js',
  'extension/drom-info-editor.html',
  'extension/drom-info-editor.js',
  'extension/drom-project.js',
  'extension/extension.js',
  'extension/issue-report.js',
  'extension/mcu_data/R90x/VeskR90x_Package.dat',
  'extension/mcu_data/R90x/mcp_desc.md',
  'extension/media/claude-code-example.md',
  'extension/media/claude-code-example.png',
  'extension/media/quillmere-app-icon.png',
  'extension/media/quillmere-line-logo.png',
  'extension/media/status-bar-actions.md',
  'extension/media/status-bar-actions.png',
  'extension/media/tarvox-drom.png',
  'extension/media/walkthrough.md',
  'extension/package.json',
  'extension/quillmere-host.js',
  'extension/tarvox-mcp-server.js',
  'extension/themes/icons/quillmere-file.svg',
  'extension/themes/icons/quillmere-folder-open.svg',
  'extension/themes/icons/quillmere-folder.svg',
  'extension/themes/quillmere-amber-color-theme.json',
  'extension/themes/quillmere-icon-theme.json',
  'extension/zkproj-info-editor.js',
];

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'quillmere-vsix-'));
test.after(() => fs.rmSync(tmp, { recursive: true, force: true }));
const vsixPath = path.join(tmp, 'quillmere-vscode.vsix');
packVSIX(EXTENSION_DIR, vsixPath);
const vsix = fs.readFileSync(vsixPath);
const { entries } = readZip(vsix);
const entry = (name) => {
  const e = entries.find((x) => x.name === name);
  assert.ok(e, `${name} is in the package`);
  return e;
};
const manifest = JSON.parse(entry('extension/package.json').data.toString('utf8'));

/** @param {string} xml */
const unescapeXml = (xml) =>
  xml.replace(/&(lt|gt|quot|apos|amp);/g, (_, e) => ({ lt: '<', gt: '>', quot: '"', apos: "'", amp: '&' })[e]);

test('the package holds exactly its entries, in order, deflated, with zero times and no folders', () => {
  assert.deepEqual(
    entries.map((e) => e.name),
    ENTRIES,
  );
  for (const e of entries) {
    assert.equal(e.method, 8, `${e.name} deflated`);
    assert.deepEqual([e.time, e.date, e.local.time, e.local.date], [0, 0, 0, 0], `${e.name} has zero times`);
    assert.equal(e.local.name, e.name);
    assert.deepEqual(
      [e.local.method, e.local.crc, e.local.size, e.local.compressedSize],
      [e.method, e.crc, e.size, e.compressedSize],
      `${e.name}: local header agrees with the directory`,
    );
    assert.equal(e.extraLength, 0);
    if (e.name.startsWith('extension/'))
      assert.deepEqual(e.data, fs.readFileSync(path.join(EXTENSION_DIR, e.name.slice('extension/'.length))), e.name);
  }
});

test('an independent reader accepts the package and lists the same entries', (t) => {
  const unzip = spawnSync('unzip', ['-tq', vsixPath], { encoding: 'utf8' });
  if (unzip.error) assert.fail('unzip is missing (scripts/test-deps.sh installs it)');
  assert.equal(unzip.status, 0, unzip.stdout + unzip.stderr);
  const listed = spawnSync('unzip', ['-Z1', vsixPath], { encoding: 'utf8' });
  assert.equal(listed.status, 0, listed.stderr);
  assert.deepEqual(listed.stdout.split('\n').filter(Boolean), ENTRIES);
  t.diagnostic(`package size: ${vsix.length} bytes`);
});

test('both manifests name the same version and description; the container files are one line each', () => {
  const xml = entry('extension.vsixmanifest').data.toString('utf8');
  const types = entry('[Content_Types].xml').data.toString('utf8');
  for (const text of [xml, types]) {
    assert.ok(!/[\r\n]/.test(text), 'one line');
    assert.ok(text.startsWith('<?xml version="1.0" encoding="utf-8"?><'), 'the declaration, then the root element');
  }
  const attr = (element, name) => new RegExp(`<${element}\\b[^>]*\\b${name}="([^"]*)"`).exec(xml)?.[1];
  const text = (element) => {
    const m = new RegExp(`<${element}\\b[^>]*>([^<]*)</${element}>`).exec(xml);
    return m ? unescapeXml(m[1]) : undefined;
  };
  assert.match(xml, /^<\?xml[^>]*\?><PackageManifest Version="2\.0\.0" xmlns="http:\/\/schemas\.microsoft\.com\/developer\/vsx-schema\/2011">/);
  assert.equal(attr('Identity', 'Version'), manifest.version);
  assert.match(manifest.version, /^\d+\.\d+\.\d+$/);
  assert.equal(attr('Identity', 'Id'), 'quillmere-vscode');
  assert.equal(attr('Identity', 'Publisher'), 'quillmere');
  assert.equal(attr('Identity', 'Language'), 'en-US');
  assert.equal(text('Description'), manifest.description);
  assert.equal(text('DisplayName'), 'Quillmere');
  assert.equal(text('Categories'), 'Programming Languages,Debuggers,AI');
  assert.equal(text('Tags'), 'Quillmere,MCU,Vesk,Tarvox,AI,Claude Code');
  assert.equal(text('Icon'), 'extension/media/quillmere-app-icon.png');
  const properties = [...xml.matchAll(/<Property Id="([^"]*)" Value="([^"]*)"\/>/g)].map((m) => [m[1], m[2]]);
  assert.deepEqual(properties, [
    ['Microsoft.VisualStudio.Code.Engine', '^1.85.0'],
    ['Microsoft.VisualStudio.Code.ExtensionDependencies', ''],
    ['Microsoft.VisualStudio.Code.ExtensionPack', ''],
    ['Microsoft.VisualStudio.Code.ExtensionKind', ''],
    ['Microsoft.VisualStudio.Code.LocalizedLanguages', ''],
    ['Microsoft.VisualStudio.Services.GitHubFlavoredMarkdown', 'true'],
  ]);
  assert.match(xml, /<Installation><InstallationTarget Id="Microsoft\.VisualStudio\.Code"\/><\/Installation><Dependencies\/>/);
  const assets = [...xml.matchAll(/<Asset Type="([^"]*)" Path="([^"]*)" Addressable="true"\/>/g)].map((m) => [m[1], m[2]]);
  assert.deepEqual(assets, [
    ['Microsoft.VisualStudio.Code.Manifest', 'extension/package.json'],
    ['Microsoft.VisualStudio.Services.Content.Details', 'extension/README.md'],
    ['Microsoft.VisualStudio.Services.Icons.Default', 'extension/media/quillmere-app-icon.png'],
  ]);
  for (const [, p] of assets) entry(p);
  const defaults = [...types.matchAll(/<Default Extension="([^"]*)" ContentType="([^"]*)"\/>/g)].map((m) => `${m[1]} ${m[2]}`);
  assert.deepEqual(defaults, [
    'json application/json',
    'js application/javascript',
    'md text/markdown',
    'png image/png',
    'svg image/svg+xml',
    'vsixmanifest text/xml',
    'xml text/xml',
  ]);
});

test('every file the manifests and themes name is in the package', () => {
  const c = manifest.contributes;
  const named = [
    manifest.icon,
    manifest.main,
    ...c.viewsContainers.activitybar.map((v) => v.icon),
    ...Object.values(c.views).flat().map((v) => v.icon),
    ...c.themes.map((t) => t.path),
    ...c.iconThemes.map((t) => t.path),
    ...c.walkthroughs.flatMap((w) => w.steps.map((s) => s.media.markdown ?? s.media.image)),
  ];
  const inPackage = (rel) => entry(path.posix.join('extension', path.posix.normalize(rel)));
  for (const rel of named) inPackage(rel);
  // The icon theme's pictures, relative to the theme file.
  for (const t of c.iconThemes) {
    const theme = JSON.parse(inPackage(t.path).data.toString('utf8'));
    for (const def of Object.values(theme.iconDefinitions)) inPackage(path.posix.join(path.posix.dirname(t.path), def.iconPath));
  }
  // The pictures the walkthrough pages show, relative to each page.
  for (const page of entries.filter((e) => /^extension\/media\/.*\.md$/.test(e.name))) {
    for (const m of page.data.toString('utf8').matchAll(/!\[[^\]]*\]\(([^)]+)\)/g))
      entry(path.posix.join(path.posix.dirname(page.name), m[1]));
  }
});

test('the pictures have their sizes; the icons keep an alpha channel', () => {
  const pictures = [
    ['quillmere-app-icon.png', 256, 256, true],
    ['quillmere-line-logo.png', 64, 64, true],
    ['tarvox-drom.png', 32, 32, true],
    ['status-bar-actions.png', 508, 78, false],
    ['claude-code-example.png', 568, 255, false],
  ];
  for (const [file, width, height, alpha] of pictures) {
    const png = entry(`extension/media/${file}`).data;
    assert.equal(png.subarray(12, 16).toString('latin1'), 'IHDR', file);
    assert.deepEqual([png.readUInt32BE(16), png.readUInt32BE(20)], [width, height], file);
    if (alpha) assert.deepEqual([png[24], png[25]], [8, 6], `${file} is 8-bit RGBA`);
  }
});

test('the build\'s addresses and mail domain go into the fixed values of the packed modules, and nothing else changes', () => {
  const settings = { updateServerUrl: 'https://update.example.com:8443/', aiPlatformUrl: "https://ai.example.com/o'k/", makerMailDomain: 'QA.Example.org' };
  const out = path.join(tmp, 'addresses.vsix');
  packVSIX(EXTENSION_DIR, out, settings);
  const bytes = fs.readFileSync(out);
  const packed = readZip(bytes).entries;
  assert.deepEqual(packed.map((e) => e.name), ENTRIES, 'the same entries');
  assert.deepEqual(packed.filter((e) => !e.data.equals(entry(e.name).data)).map((e) => e.name), ['extension/agent-usage.js', 'extension/issue-report.js', 'extension/quillmere-host.js']);
  for (const e of packed.filter((x) => x.name.endsWith('.js'))) assert.doesNotMatch(e.data.toString('utf8'), /127\.0\.0\.1:186[12]0/, e.name);

  const extensionDir = unpackExtension(bytes, path.join(tmp, 'installed'));
  const usage = loadExtension('agent-usage', { extensionDir }).module;
  assert.equal(usage.QUILLMERE_AI_BASE_URL, "https://ai.example.com/o'k");
  assert.equal(usage.hooks.baseURL(), "https://ai.example.com/o'k");
  const host = loadExtension('quillmere-host', { extensionDir }).module;
  assert.equal(host.QUILLMERE_DOWNLOAD_URL, "https://ai.example.com/o'k/");
  assert.equal(host.hooks.sourceManifestURL(), 'https://update.example.com:8443/download/software/software-sources.manifest.json');
  const report = loadExtension('issue-report', { extensionDir }).module;
  assert.equal(report.ISSUE_TICKET_ENDPOINT, "https://ai.example.com/o'k/issuecenter/api/v1/report-tickets");
  // The program's mail domain decides who is one of the maker's testers, in any letter case.
  assert.equal(report.MAKER_MAIL_DOMAIN, 'QA.Example.org');
  assert.deepEqual(
    [{ email: 'dev@qa.example.org' }, { username: 'x@LAB.QA.EXAMPLE.ORG' }, { email: 'dev@calverion.com' }].map((a) => report.isInternalAccount(a)),
    [true, true, false],
  );
  packVSIX(EXTENSION_DIR, out, { ...settings, makerMailDomain: '' });
  const none = loadExtension('issue-report', { extensionDir: unpackExtension(fs.readFileSync(out), path.join(tmp, 'installed-no-domain')) }).module;
  assert.deepEqual(['dev@calverion.com', 'x@', 'a.b'].map((email) => none.isInternalAccount({ email })), [false, false, false], 'an empty domain names nobody');

  // The build's default values pack the modules as they stand, as does packing without any.
  packVSIX(EXTENSION_DIR, out, { updateServerUrl: 'http://127.0.0.1:18610', aiPlatformUrl: 'http://127.0.0.1:18620', makerMailDomain: 'calverion.com' });
  assert.deepEqual(fs.readFileSync(out), vsix);

  // Values that are not web addresses or a domain, and a module whose constant is no longer one plain line.
  assert.throws(() => packVSIX(EXTENSION_DIR, out, { ...settings, aiPlatformUrl: 'ftp://ai.example.com' }), /the AI platform address must be an http or https address/);
  assert.throws(() => packVSIX(EXTENSION_DIR, out, { aiPlatformUrl: settings.aiPlatformUrl, makerMailDomain: 'x.org' }), /the update server address is not an address/);
  for (const makerMailDomain of [undefined, 'calverion.com\n', "o'k.com", 'a b.com', '例子.com', 7]) {
    assert.throws(() => packVSIX(EXTENSION_DIR, out, { ...settings, makerMailDomain }), /the maker's mail domain must be a domain name/, String(makerMailDomain));
  }
  const copy = path.join(tmp, 'tree-addresses');
  fs.cpSync(EXTENSION_DIR, copy, { recursive: true });
  const module = path.join(copy, 'agent-usage.js');
  fs.writeFileSync(module, fs.readFileSync(module, 'utf8').replace("const QUILLMERE_AI_BASE_URL = 'http://127.0.0.1:18620';", "const QUILLMERE_AI_BASE_URL = `http://127.0.0.1:${18620}`;"));
  assert.throws(() => packVSIX(copy, out, settings), /extension\/agent-usage\.js: QUILLMERE_AI_BASE_URL is not one line/);
});

test('the build\'s settings file holds the configured values as written, and the package gets them so', () => {
  const script = path.join(ROOT, 'cmake', 'page-settings.cmake');
  const file = path.join(tmp, 'settings', 'page-settings.json');
  fs.mkdirSync(path.dirname(file), { recursive: true });
  const write = (values) => {
    const run = spawnSync('cmake', [`-DOUT=${file}`, ...Object.entries(values).map(([k, v]) => `-D${k}=${v}`), '-P', script], { encoding: 'utf8' });
    if (run.error) assert.fail(`cmake is missing: ${run.error.message}`);
    assert.equal(run.status, 0, run.stdout + run.stderr);
    return JSON.parse(fs.readFileSync(file, 'utf8'));
  };
  // Texts that CMake would expand, were the file configured: a variable of the environment's name,
  // one that CMake itself sets, and @…@ forms of both.
  const values = {
    QUILLMERE_UPDATE_SERVER_URL: 'https://update.example.com/${ENV}/@VAR@',
    QUILLMERE_AI_PLATFORM_URL: 'https://ai.example.com/${CMAKE_COMMAND}/@OUT@',
    QUILLMERE_MAKER_MAIL_DOMAIN: 'QA.Example.org',
  };
  const settings = write(values);
  assert.deepEqual(settings, {
    updateServerUrl: values.QUILLMERE_UPDATE_SERVER_URL,
    aiPlatformUrl: values.QUILLMERE_AI_PLATFORM_URL,
    makerMailDomain: values.QUILLMERE_MAKER_MAIL_DOMAIN,
  });
  // The same values again leave the file as it was, so nothing made from it is made again.
  fs.utimesSync(file, new Date(1e12), new Date(1e12));
  write(values);
  assert.equal(fs.statSync(file).mtimeMs, 1e12);
  // A quotation mark and a backslash stay one JSON text (which the packer then refuses as an address).
  const quoted = write({ ...values, QUILLMERE_UPDATE_SERVER_URL: 'https://u.example/a"b\\c' });
  assert.equal(quoted.updateServerUrl, 'https://u.example/a"b\\c');
  assert.throws(() => packVSIX(EXTENSION_DIR, path.join(tmp, 'quoted.vsix'), quoted), /the update server address must be an http or https address/);

  // The build writes its settings file through that script, and never configures it.
  const lists = fs.readFileSync(path.join(ROOT, 'CMakeLists.txt'), 'utf8');
  assert.match(lists, /^include\(\$\{CMAKE_SOURCE_DIR\}\/cmake\/page-settings\.cmake\)$/m);
  assert.match(lists, /^quillmere_write_page_settings\(\$\{CMAKE_BINARY_DIR\}\/page-settings\.json "\$\{QUILLMERE_UPDATE_SERVER_URL\}"\s+"\$\{QUILLMERE_AI_PLATFORM_URL\}" "\$\{QUILLMERE_MAKER_MAIL_DOMAIN\}"\)$/m);
  assert.doesNotMatch(lists, /file\(CONFIGURE[^)]*page-settings/);

  // Packed from that file, the modules hold the texts as written.
  const out = path.join(tmp, 'literal.vsix');
  packVSIX(EXTENSION_DIR, out, settings);
  const extensionDir = unpackExtension(fs.readFileSync(out), path.join(tmp, 'installed-literal'));
  assert.equal(loadExtension('agent-usage', { extensionDir }).module.QUILLMERE_AI_BASE_URL, values.QUILLMERE_AI_PLATFORM_URL);
  assert.equal(loadExtension('quillmere-host', { extensionDir }).module.hooks.sourceManifestURL(), `${values.QUILLMERE_UPDATE_SERVER_URL}/download/software/software-sources.manifest.json`);
  assert.equal(loadExtension('issue-report', { extensionDir }).module.MAKER_MAIL_DOMAIN, 'QA.Example.org');
});

test('packing is reproducible: the same tree gives the same bytes', () => {
  const again = path.join(tmp, 'again.vsix');
  packVSIX(EXTENSION_DIR, again);
  assert.deepEqual(fs.readFileSync(again), vsix);
});

test('the packer refuses a tree that is not the package, and escapes the description for XML', () => {
  const copy = path.join(tmp, 'tree');
  fs.cpSync(EXTENSION_DIR, copy, { recursive: true });
  const pkgFile = path.join(copy, 'package.json');
  const pkg = JSON.parse(fs.readFileSync(pkgFile, 'utf8'));
  const out = path.join(tmp, 'tree.vsix');

  fs.writeFileSync(pkgFile, JSON.stringify({ ...pkg, description: 'Build & flash <Vesk> "MCUs"' }));
  packVSIX(copy, out);
  const xml = readZip(fs.readFileSync(out)).entries[1].data.toString('utf8');
  assert.equal(unescapeXml(/<Description[^>]*>([^<]*)</.exec(xml)[1]), 'Build & flash <Vesk> "MCUs"');

  const cases = [
    ['a stray file', () => fs.writeFileSync(path.join(copy, 'notes.txt'), 'x'), /not part of the package: notes\.txt/],
    ['a missing file', () => fs.rmSync(path.join(copy, 'media', 'walkthrough.md')), /missing media\/walkthrough\.md/],
    ['a version of two numbers', () => fs.writeFileSync(pkgFile, JSON.stringify({ ...pkg, version: '0.1' })), /three dotted decimal/],
    ['an empty description', () => fs.writeFileSync(pkgFile, JSON.stringify({ ...pkg, description: ' ' })), /description is empty/],
  ];
  for (const [name, spoil, message] of cases) {
    fs.rmSync(copy, { recursive: true, force: true });
    fs.cpSync(EXTENSION_DIR, copy, { recursive: true });
    spoil();
    assert.throws(() => packVSIX(copy, out), message, name);
  }
});
