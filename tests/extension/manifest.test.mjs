// The extension manifest's contributions against what activation registers, and the two themes.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import test from 'node:test';
import harness from './harness/index.cjs';
import projects from './harness/projects.cjs';

const { EXTENSION_DIR, loadExtension } = harness;
const manifest = JSON.parse(fs.readFileSync(path.join(EXTENSION_DIR, 'package.json'), 'utf8'));
const c = manifest.contributes;
const readJSON = (rel) => JSON.parse(fs.readFileSync(path.join(EXTENSION_DIR, rel), 'utf8'));

/** The extension activated in a window without folders, in a profile of its own. */
function activated(t) {
  const profile = projects.makeProfile();
  t.after(() => profile.restore());
  const loaded = loadExtension('extension');
  loaded.module.activate(loaded.context);
  return loaded;
}

test('identity and activation of the extension', () => {
  assert.equal(`${manifest.publisher}.${manifest.name}`, 'quillmere.quillmere-vscode');
  assert.equal(manifest.engines.vscode, '^1.85.0');
  assert.deepEqual(manifest.activationEvents, ['onStartupFinished']);
  assert.deepEqual(manifest.extensionDependencies, []);
  assert.ok(fs.existsSync(path.join(EXTENSION_DIR, manifest.main)));
});

test('every command the manifest names is contributed and registered at activation', (t) => {
  const { control } = activated(t);
  const contributed = c.commands.map((x) => x.command);
  assert.equal(new Set(contributed).size, 11, 'eleven distinct commands');
  const named = [
    ...Object.values(c.menus).flat().map((m) => m.command).filter(Boolean),
    ...c.walkthroughs.flatMap((w) => w.steps.flatMap((s) => s.completionEvents ?? []))
      .map((e) => e.replace(/^onCommand:/, '')),
    ...c.walkthroughs.flatMap((w) => w.steps.flatMap((s) => [...s.description.matchAll(/\(command:([\w.]+)\)/g)].map((m) => m[1]))),
  ];
  const registered = [...control.commands.keys()];
  for (const id of [...contributed, ...named]) assert.ok(registered.includes(id), `${id} is registered`);
  for (const id of named.filter((id) => id !== 'quillmere.showStatusBarActions'))
    assert.ok(contributed.includes(id), `${id} is contributed`);
  assert.ok(!contributed.includes('quillmere.showStatusBarActions'), 'the walkthrough step command is not contributed');
  for (const cmd of c.commands) assert.match(cmd.title, /^Quillmere: /, cmd.command);
  for (const cmd of c.commands.filter((x) => x.icon)) assert.match(cmd.icon, /^\$\([a-z-]+\)$/, cmd.command);
});

test('the views, menus and custom editors reach what activation registers', (t) => {
  const { control } = activated(t);
  const [container] = c.viewsContainers.activitybar;
  assert.equal(container.id, 'quillmere-workspace');
  assert.deepEqual(c.views[container.id].map((v) => v.id), ['quillmere.actions']);
  assert.ok(control.treeProviders.has('quillmere.actions'));
  assert.deepEqual([...control.customEditors.keys()].sort(), c.customEditors.map((e) => e.viewType).sort());
  for (const e of c.customEditors) assert.equal(e.priority, 'default', e.viewType);

  assert.deepEqual(c.menus['editor/title'], [
    { submenu: 'quillmere.projectActions', when: 'quillmere.isProject', group: 'navigation@20' },
  ]);
  assert.deepEqual(c.submenus, [{ id: 'quillmere.projectActions', label: 'Vesk' }]);
  assert.deepEqual(
    c.menus['quillmere.projectActions'].map((m) => `${m.command} ${m.group}`),
    [
      'quillmere.build 1_build@1',
      'quillmere.clean 1_build@2',
      'quillmere.flash 1_build@3',
      'quillmere.debug 1_build@4',
      'quillmere.openTarvox 2_tarvox',
      'quillmere.reportIssue 3_feedback',
      'quillmere.showBuildOutput 4_output',
    ],
  );
});

test('the walkthrough steps point at pages that exist', () => {
  const [walkthrough] = c.walkthroughs;
  assert.equal(walkthrough.id, 'gettingStarted');
  assert.deepEqual(
    walkthrough.steps.map((s) => s.id),
    ['statusBarActions', 'openTarvox', 'generateCode', 'build', 'flashAndDebug', 'useClaude'],
  );
  for (const s of walkthrough.steps) assert.ok(fs.existsSync(path.join(EXTENSION_DIR, s.media.markdown)), s.id);
});

test('the colour theme: dark, 68 workbench colours in its palette', () => {
  const [entry] = c.themes;
  assert.deepEqual([entry.label, entry.uiTheme], ['Quillmere Amber', 'vs-dark']);
  const theme = readJSON(entry.path);
  assert.deepEqual([theme.name, theme.type, theme.tokenColors], ['Quillmere Amber', 'dark', []]);
  assert.equal(Object.keys(theme.colors).length, 68);
  for (const [key, value] of Object.entries(theme.colors)) assert.match(value, /^#[0-9a-f]{6}([0-9a-f]{2})?$/, key);
  const telling = {
    focusBorder: '#ff9a35',
    'editorCursor.foreground': '#ff9a35',
    'editorBracketMatch.border': '#ff9a35',
    'activityBar.foreground': '#ff9a35',
    'tab.activeBorderTop': '#ff9a35',
    'editor.background': '#211d1a',
    'tab.activeBackground': '#211d1a',
    'sideBar.background': '#2b2520',
    'activityBar.background': '#241d19',
    'titleBar.activeBackground': '#2b211c',
    'panel.background': '#251f1b',
    'terminal.background': '#251f1b',
    'statusBar.background': '#9a461e',
    'statusBar.foreground': '#ffffff',
    'button.background': '#b95520',
    'badge.background': '#b95520',
    'editor.selectionBackground': '#653b18',
    foreground: '#f3ede5',
    'editor.foreground': '#f3ede5',
  };
  for (const [key, value] of Object.entries(telling)) assert.equal(theme.colors[key], value, key);
});

test('the file icon theme maps the project files to their pictures', () => {
  const [entry] = c.iconThemes;
  assert.deepEqual([entry.id, entry.label], ['quillmere-icons', 'Quillmere Icons']);
  const theme = readJSON(entry.path);
  const file = (id) => path.join(EXTENSION_DIR, path.dirname(entry.path), theme.iconDefinitions[id].iconPath);
  assert.equal(file('_quillmere_project'), path.join(EXTENSION_DIR, 'media', 'quillmere-app-icon.png'));
  assert.equal(file('_tarvox_drom'), path.join(EXTENSION_DIR, 'media', 'tarvox-drom.png'));
  assert.deepEqual([theme.file, theme.folder, theme.folderExpanded], ['_quillmere_file', '_quillmere_folder', '_quillmere_folder_open']);
  assert.deepEqual(theme.fileExtensions, { drom: '_tarvox_drom', zkproj: '_quillmere_project' });
  assert.deepEqual(theme.fileNames, { 'quillmere.zkproject': '_quillmere_project' });
  for (const id of Object.keys(theme.iconDefinitions)) assert.ok(fs.existsSync(file(id)), id);
  for (const svg of ['quillmere-file', 'quillmere-folder', 'quillmere-folder-open']) {
    const text = fs.readFileSync(file(`_${svg.replace(/-/g, '_')}`), 'utf8');
    assert.match(text, /^<svg [^>]*width="16" height="16" viewBox="0 0 16 16"/, svg);
  }
});

test('the carried tool description has both marked blocks', () => {
  const text = fs.readFileSync(path.join(EXTENSION_DIR, 'mcu_data', 'R90x', 'mcp_desc.md'), 'utf8');
  const block = (marker) => {
    const open = text.indexOf(`<!-- ${marker} -->`);
    const close = text.indexOf(`<!-- /${marker} -->`, open);
    assert.ok(open >= 0 && close > open, marker);
    return text.slice(open + marker.length + 9, close).trim();
  };
  const tool = block('tarvox_command.description');
  for (const command of ['v', 'get-cfg-p', 'get-all-p', 'get-all-pin', 'get-af', 'add-p', 'rm-p', 'set-pin', 'get-p-info',
    'get-p-cfg', 'set-p-cfg', 'get-project-info', 'get-project-cfg', 'set-project-cfg', 'open-project', 'code-gen'])
    assert.ok(tool.includes(`| \`${command}`), command);
  assert.equal(block('tarvox_command.command.description').split('\n').length, 1, 'the command block is one sentence');
});
