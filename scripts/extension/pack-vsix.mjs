// Packs the editor extension (the folder extension/) into its VSIX package: exactly the files the
// package carries, under "extension/", with the two container files VS Code's package format
// asks for, every entry deflated, with zero modification times, in byte order of the names and
// without folder entries. The package manifest and the content types are written here from the
// extension manifest, so their version and description always agree with it. The build's remote
// addresses and the maker's mail domain are written into the fixed values of the packed script
// modules, so the program and the extension of one build talk to the same servers and agree on
// who is one of the maker's own testers.
//
//   node scripts/extension/pack-vsix.mjs --extension <folder> --settings <file.json> --out <file.vsix>
// <file.json>: {"updateServerUrl": "...", "aiPlatformUrl": "...", "makerMailDomain": "..."}, the
// settings the pages get too (they read the addresses).
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { baseAddress } from '../assemble-index.mjs';
import { writeZip } from './zip-writer.mjs';

/** The files of extension/ that the package carries; nothing else may lie in that folder. */
export const PACKAGE_FILES = [
  'README.md',
  'agent-usage.js',
  'drom-info-editor.html',
  'drom-info-editor.js',
  'drom-project.js',
  'extension.js',
  'issue-report.js',
  'mcu_data/R90x/VeskR90x_Package.dat',
  'mcu_data/R90x/mcp_desc.md',
  'media/claude-code-example.md',
  'media/claude-code-example.png',
  'media/quillmere-app-icon.png',
  'media/quillmere-line-logo.png',
  'media/status-bar-actions.md',
  'media/status-bar-actions.png',
  'media/tarvox-drom.png',
  'media/walkthrough.md',
  'package.json',
  'quillmere-host.js',
  'tarvox-mcp-server.js',
  'themes/icons/quillmere-file.svg',
  'themes/icons/quillmere-folder-open.svg',
  'themes/icons/quillmere-folder.svg',
  'themes/quillmere-amber-color-theme.json',
  'themes/quillmere-icon-theme.json',
  'zkproj-info-editor.js',
];

const CONTENT_TYPES = [
  ['json', 'application/json'],
  ['js', 'application/javascript'],
  ['md', 'text/markdown'],
  ['png', 'image/png'],
  ['svg', 'image/svg+xml'],
  ['vsixmanifest', 'text/xml'],
  ['xml', 'text/xml'],
];

/**
 * @typedef {{ updateServerUrl: string, aiPlatformUrl: string, makerMailDomain: string }} BuildValues
 */

/**
 * The fixed values of the script modules that a build configures, by module and constant, each
 * made from the build's values. The sources hold the default (test) values, which is what a
 * module loaded from the source folder uses.
 * @type {{ file: string, name: string, value: (a: BuildValues) => string }[]}
 */
export const BUILD_CONSTANTS = [
  // The issue report's ticket endpoint is made from this one.
  { file: 'agent-usage.js', name: 'QUILLMERE_AI_BASE_URL', value: (a) => a.aiPlatformUrl },
  { file: 'quillmere-host.js', name: 'QUILLMERE_DOWNLOAD_URL', value: (a) => `${a.aiPlatformUrl}/` },
  {
    file: 'quillmere-host.js',
    name: 'QUILLMERE_SOURCE_MANIFEST_URL',
    value: (a) => `${a.updateServerUrl}/download/software/software-sources.manifest.json`,
  },
  { file: 'issue-report.js', name: 'MAKER_MAIL_DOMAIN', value: (a) => a.makerMailDomain },
];

/** A single-quoted JavaScript string literal of a value (which holds no line break). @param {string} text */
function jsString(text) {
  return `'${text.replace(/[\\']/g, '\\$&')}'`;
}

/**
 * A script module with the build's values in its fixed values. Each constant must stand on a
 * line of its own as a plain text literal, exactly once, so a change of the module cannot leave
 * a default value in a package without the packer noticing.
 * @param {string} file
 * @param {Buffer} source
 * @param {BuildValues} values
 */
function withBuildValues(file, source, values) {
  const constants = BUILD_CONSTANTS.filter((c) => c.file === file);
  if (!constants.length) return source;
  let text = source.toString('utf8');
  for (const constant of constants) {
    const line = new RegExp(`^const ${constant.name} = '[^'\\\\\\n]*';$`, 'gm');
    const found = text.match(line) ?? [];
    if (found.length !== 1) throw new Error(`extension/${file}: ${constant.name} is not one line "const ${constant.name} = '...';"`);
    text = text.replace(line, () => `const ${constant.name} = ${jsString(constant.value(values))};`);
  }
  return Buffer.from(text, 'utf8');
}

/**
 * The maker's mail domain as the build names it, taken as written (the program compares it
 * without letter case, as the extension does); empty names no domain. Only the characters of a
 * domain name, so it stands in the module as it stands in the program.
 * @param {unknown} value
 */
function mailDomain(value) {
  if (typeof value !== 'string' || !/^[A-Za-z0-9.-]*$/.test(value)) {
    throw new Error(`the maker's mail domain must be a domain name (letters, digits, "." and "-"): ${JSON.stringify(value)}`);
  }
  return value;
}

/**
 * The build's values from its settings: the base addresses, checked as the pages' are, and the
 * maker's mail domain.
 * @param {{ updateServerUrl?: unknown, aiPlatformUrl?: unknown, makerMailDomain?: unknown }} settings
 * @returns {BuildValues}
 */
export function buildValues(settings) {
  return {
    updateServerUrl: baseAddress('the update server address', settings.updateServerUrl),
    aiPlatformUrl: baseAddress('the AI platform address', settings.aiPlatformUrl),
    makerMailDomain: mailDomain(settings.makerMailDomain),
  };
}

const XML_DECLARATION = '<?xml version="1.0" encoding="utf-8"?>';

/** @param {string} text */
function xmlEscape(text) {
  return text.replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&apos;' })[c]);
}

/** @param {string} folder */
function listFiles(folder, prefix = '') {
  /** @type {string[]} */
  const out = [];
  for (const entry of fs.readdirSync(path.join(folder, prefix), { withFileTypes: true })) {
    const rel = prefix ? `${prefix}/${entry.name}` : entry.name;
    if (entry.isDirectory()) out.push(...listFiles(folder, rel));
    else out.push(rel);
  }
  return out;
}

/** Byte order of UTF-8 names, as the package lists its entries. */
function byteOrder(a, b) {
  return Buffer.compare(Buffer.from(a, 'utf8'), Buffer.from(b, 'utf8'));
}

/** The content types of the Open Packaging Conventions, one per file extension. */
export function contentTypesXml() {
  const defaults = CONTENT_TYPES.map(([ext, type]) => `<Default Extension="${ext}" ContentType="${type}"/>`).join('');
  return `${XML_DECLARATION}<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">${defaults}</Types>`;
}

/** @param {Record<string, any>} manifest the extension manifest */
export function vsixManifestXml(manifest) {
  const property = (id, value) => `<Property Id="${id}" Value="${xmlEscape(value)}"/>`;
  const asset = (type, file) => `<Asset Type="${type}" Path="${file}" Addressable="true"/>`;
  const icon = `extension/${manifest.icon}`;
  return (
    XML_DECLARATION +
    '<PackageManifest Version="2.0.0" xmlns="http://schemas.microsoft.com/developer/vsx-schema/2011">' +
    '<Metadata>' +
    `<Identity Language="en-US" Id="${xmlEscape(manifest.name)}" Version="${xmlEscape(manifest.version)}" Publisher="${xmlEscape(manifest.publisher)}"/>` +
    `<DisplayName>${xmlEscape(manifest.displayName)}</DisplayName>` +
    `<Description xml:space="preserve">${xmlEscape(manifest.description)}</Description>` +
    `<Categories>${xmlEscape(manifest.categories.join(','))}</Categories>` +
    '<Tags>Quillmere,MCU,Vesk,Tarvox,AI,Claude Code</Tags>' +
    '<GalleryFlags>Public</GalleryFlags>' +
    '<Properties>' +
    property('Microsoft.VisualStudio.Code.Engine', manifest.engines.vscode) +
    property('Microsoft.VisualStudio.Code.ExtensionDependencies', '') +
    property('Microsoft.VisualStudio.Code.ExtensionPack', '') +
    property('Microsoft.VisualStudio.Code.ExtensionKind', '') +
    property('Microsoft.VisualStudio.Code.LocalizedLanguages', '') +
    property('Microsoft.VisualStudio.Services.GitHubFlavoredMarkdown', 'true') +
    '</Properties>' +
    `<Icon>${icon}</Icon>` +
    '</Metadata>' +
    '<Installation><InstallationTarget Id="Microsoft.VisualStudio.Code"/></Installation>' +
    '<Dependencies/>' +
    '<Assets>' +
    asset('Microsoft.VisualStudio.Code.Manifest', 'extension/package.json') +
    asset('Microsoft.VisualStudio.Services.Content.Details', 'extension/README.md') +
    asset('Microsoft.VisualStudio.Services.Icons.Default', icon) +
    '</Assets>' +
    '</PackageManifest>'
  );
}

/** @param {Record<string, any>} manifest */
function checkManifest(manifest) {
  const problems = [];
  if (manifest.publisher !== 'quillmere' || manifest.name !== 'quillmere-vscode')
    problems.push(`the extension id must be quillmere.quillmere-vscode, not ${manifest.publisher}.${manifest.name}`);
  if (typeof manifest.version !== 'string' || !/^\d+\.\d+\.\d+$/.test(manifest.version))
    problems.push(`version must be three dotted decimal numbers, not ${JSON.stringify(manifest.version)}`);
  if (typeof manifest.description !== 'string' || !manifest.description.trim()) problems.push('description is empty');
  if (typeof manifest.icon !== 'string' || !PACKAGE_FILES.includes(manifest.icon)) problems.push('icon is not a packed file');
  if (!manifest.engines || typeof manifest.engines.vscode !== 'string') problems.push('engines.vscode is missing');
  if (!Array.isArray(manifest.categories)) problems.push('categories is not a list');
  if (problems.length) throw new Error(`extension/package.json: ${problems.join('; ')}`);
}

/**
 * The package's entries, in the order they are written. With `settings` (the build's values)
 * the script modules hold those values; without, they are packed as they stand.
 * @param {string} extensionDir
 * @param {{ updateServerUrl?: unknown, aiPlatformUrl?: unknown, makerMailDomain?: unknown }} [settings]
 * @returns {{ name: string, data: Buffer }[]}
 */
export function packageEntries(extensionDir, settings) {
  const present = listFiles(extensionDir).sort(byteOrder);
  const missing = PACKAGE_FILES.filter((f) => !present.includes(f));
  const extra = present.filter((f) => !PACKAGE_FILES.includes(f));
  if (missing.length) throw new Error(`${extensionDir}: missing ${missing.join(', ')}`);
  if (extra.length)
    throw new Error(`${extensionDir}: not part of the package: ${extra.join(', ')} (the package carries a fixed list of files)`);
  const manifestBytes = fs.readFileSync(path.join(extensionDir, 'package.json'));
  const manifest = JSON.parse(manifestBytes.toString('utf8'));
  checkManifest(manifest);
  const values = settings && buildValues(settings);
  /** @param {string} f */
  const content = (f) => {
    const data = fs.readFileSync(path.join(extensionDir, f));
    return values ? withBuildValues(f, data, values) : data;
  };
  const entries = [
    { name: '[Content_Types].xml', data: Buffer.from(contentTypesXml(), 'utf8') },
    { name: 'extension.vsixmanifest', data: Buffer.from(vsixManifestXml(manifest), 'utf8') },
    ...PACKAGE_FILES.map((f) => ({ name: `extension/${f}`, data: content(f) })),
  ];
  return entries.sort((a, b) => byteOrder(a.name, b.name));
}

/**
 * Writes the package (through a temporary file beside it) and gives its size.
 * @param {string} extensionDir
 * @param {string} out
 * @param {{ updateServerUrl?: unknown, aiPlatformUrl?: unknown, makerMailDomain?: unknown }} [settings] the build's values
 */
export function packVSIX(extensionDir, out, settings) {
  const bytes = writeZip(packageEntries(extensionDir, settings));
  fs.mkdirSync(path.dirname(out), { recursive: true });
  const tmp = `${out}.tmp`;
  fs.writeFileSync(tmp, bytes);
  fs.renameSync(tmp, out);
  return bytes.length;
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const args = process.argv.slice(2);
  const value = (flag) => {
    const i = args.indexOf(flag);
    return i >= 0 ? args[i + 1] : undefined;
  };
  const extensionDir = value('--extension');
  const settingsFile = value('--settings');
  const out = value('--out');
  if (!extensionDir || !settingsFile || !out) {
    console.error('usage: pack-vsix.mjs --extension <folder> --settings <file.json> --out <file.vsix>');
    process.exit(2);
  }
  try {
    const size = packVSIX(extensionDir, out, JSON.parse(fs.readFileSync(settingsFile, 'utf8')));
    console.log(`${out}: ${size} bytes`);
  } catch (err) {
    console.error(`pack-vsix: ${err instanceof Error ? err.message : err}`);
    process.exit(1);
  }
}
