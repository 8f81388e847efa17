// Activation of the extension's shells: every command answers (most that they are not ready yet)
// and none throws into VS Code.
import assert from 'node:assert/strict';
import test from 'node:test';
import harness from './harness/index.cjs';

const { loadExtension } = harness;

function activated(options) {
  const loaded = loadExtension('extension', options);
  loaded.module.activate(loaded.context);
  return loaded;
}

test('activation creates the output channel and registers everything with the context', () => {
  const { control, context } = activated();
  const [channel] = control.outputChannels;
  assert.equal(channel.name, 'Quillmere');
  assert.deepEqual(channel.lines, ['Quillmere VS Code extension activated.']);
  assert.equal(control.commands.size, 12, 'eleven contributed commands and the walkthrough step');
  // Everything goes with the context: after disposal nothing stays registered.
  context.disposeAll();
  assert.equal(control.commands.size, 0);
  assert.equal(control.customEditors.size, 0);
  assert.equal(control.treeProviders.size, 0);
  assert.ok(channel.disposed);
});

test('commands that are not built yet say so', async () => {
  const { control } = activated();
  const pending = [
    ['quillmere.openTarvox', 'Quillmere: Open Tarvox 尚未就绪。'],
    ['quillmere.build', 'Quillmere: Build Project 尚未就绪。'],
    ['quillmere.reportIssue', 'Quillmere: Report Issue 尚未就绪。'],
    ['quillmere.refreshAgentUsage', 'Quillmere: Refresh Agent Usage 尚未就绪。'],
  ];
  for (const [id, text] of pending) {
    await control.runCommand(id);
    assert.deepEqual(control.messages().at(-1), ['information', text], id);
  }
});

test('the three plain commands do their work', async () => {
  const { control } = activated();
  await control.runCommand('quillmere.showBuildOutput');
  assert.deepEqual(control.outputChannels[0].shown, [true], 'shown without taking the focus');
  await control.runCommand('quillmere.openWalkthrough');
  assert.deepEqual(control.calls('commands.executeCommand').at(-1).args, [
    'workbench.action.openWalkthrough',
    'quillmere.quillmere-vscode#gettingStarted',
    false,
  ]);
  await control.runCommand('quillmere.showStatusBarActions');
  assert.deepEqual(control.messages().at(-1), ['information', '底部工具栏已就绪：Tarvox、编译、清理、烧录、调试和反馈。']);
});

test('a failing command is logged, never thrown into VS Code', async () => {
  const { control } = activated({ knownCommands: [] });
  control.script('window.showInformationMessage', new Error('host is gone'));
  for (const id of control.commands.keys()) await control.runCommand(id);
  const lines = control.outputChannels[0].lines;
  assert.ok(lines.includes('quillmere.build failed: host is gone'), lines.join('\n'));
  assert.ok(lines.some((l) => l.startsWith('quillmere.openWalkthrough failed: ')), 'VS Code without the walkthrough command');
});

test('the project file views render their page', () => {
  const { control, vscode } = activated();
  const uri = vscode.Uri.file('/work/demo/demo.drom');
  const drom = control.customEditors.get('quillmere.dromInfo');
  const panel = vscode.window.createWebviewPanel('quillmere.dromInfo', 'demo.drom', 1, {});
  drom.resolveCustomEditor(drom.openCustomDocument(uri, {}, undefined), panel, undefined);
  assert.match(panel.webview.html, /<!DOCTYPE html>[\s\S]*Tarvox 工程信息视图尚未就绪。[\s\S]*<\/html>/);
  assert.doesNotMatch(panel.webview.html, /quillmere:content/);

  const manifestPanel = vscode.window.createWebviewPanel('quillmere.zkprojInfo', 'demo.zkproj', 1, {});
  control.customEditors.get('quillmere.zkprojInfo').resolveCustomTextEditor({ uri, getText: () => '{}' }, manifestPanel, undefined);
  assert.match(manifestPanel.webview.html, /Quillmere 工程信息视图尚未就绪。/);
  assert.equal(manifestPanel.webview.options.enableScripts, false);
});

test('the page template takes content with "$" patterns as it is', () => {
  const { module } = loadExtension('drom-info-editor');
  assert.equal(module.fillTemplate(`<p>${module.PLACEHOLDER}</p>`, "$& $' $`"), "<p>$& $' $`</p>");
});
