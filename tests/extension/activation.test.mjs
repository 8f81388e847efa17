// Activation of the extension: every command answers (those not built yet say so) and none
// throws into VS Code.
import assert from 'node:assert/strict';
import { after } from 'node:test';
import test from 'node:test';
import harness from './harness/index.cjs';
import projects from './harness/projects.cjs';

const { loadExtension } = harness;
const profile = projects.makeProfile();  // the log file goes to a folder of the test's own
after(() => profile.restore());
console.log = () => {};

function activated(options) {
  const loaded = loadExtension('extension', options);
  loaded.module.activate(loaded.context);
  return loaded;
}

test('activation creates the output channel and registers everything with the context', () => {
  const { control, context } = activated();
  const [channel] = control.outputChannels;
  assert.equal(channel.name, 'Quillmere');
  assert.match(channel.lines[0], /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[Quillmere VS Code\] Quillmere VS Code extension activated\.$/);
  assert.equal(control.commands.size, 12, 'eleven contributed commands and the walkthrough step');
  assert.deepEqual(
    control.statusBarItems.map((i) => [i.text, i.tooltip, i.command, i.priority, i.alignment]),
    [
      ['$(chip) Tarvox', '打开当前 Quillmere 工程的 Tarvox 配置。', 'quillmere.openTarvox', 100, 1],
      ['$(cloud-download) Quillmere', '安装 Quillmere 开发环境工具。', 'quillmere.installQuillmere', 100, 1],
      ['$(play-circle) Quillmere', '打开 Quillmere。', 'quillmere.launchQuillmere', 100.5, 1],
      ['', undefined, 'quillmere.refreshAgentUsage', 10000, 2],
      ['$(tools) 编译', '编译当前 Quillmere 工程', 'quillmere.build', 99, 1],
      ['$(clear-all) 清理', '清理当前 Quillmere 工程编译产物', 'quillmere.clean', 98.5, 1],
      ['$(zap) 烧录', '烧录当前 Quillmere 工程', 'quillmere.flash', 98, 1],
      ['$(debug-alt) 调试', '启动当前 Quillmere 工程调试', 'quillmere.debug', 97, 1],
      ['$(comment-discussion) 反馈', '反馈当前 Quillmere 工程问题', 'quillmere.reportIssue', 92, 1],
    ],
  );
  // The usage module registers its own command before the handlers of the main module.
  assert.deepEqual(
    control.calls('commands.registerCommand').map((c) => c.args[0]).slice(0, 4),
    ['quillmere.refreshAgentUsage', 'quillmere.openTarvox', 'quillmere.installQuillmere', 'quillmere.launchQuillmere'],
  );
  // Everything goes with the context: after disposal nothing stays registered.
  context.disposeAll();
  assert.equal(control.commands.size, 0);
  assert.equal(control.customEditors.size, 0);
  assert.equal(control.treeProviders.size, 0);
  assert.ok(channel.disposed);
  assert.ok(control.statusBarItems.every((i) => i.disposed));
  assert.ok(control.watchers.every((w) => w.disposed));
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
  control.script('window.showWarningMessage', new Error('host is gone'));
  for (const id of control.commands.keys()) await control.runCommand(id);
  const lines = control.outputChannels[0].lines;
  assert.ok(lines.some((l) => l.endsWith('] quillmere.showStatusBarActions failed: host is gone')), lines.join('\n'));
  assert.ok(lines.some((l) => l.includes('] quillmere.openWalkthrough failed: ')), 'VS Code without the walkthrough command');
});

test('the project file views render their page', async () => {
  const { control, vscode } = activated();
  const uri = vscode.Uri.file('/work/demo/demo.drom');
  const drom = control.customEditors.get('quillmere.dromInfo');
  const panel = vscode.window.createWebviewPanel('quillmere.dromInfo', 'demo.drom', 1, {});
  await drom.resolveCustomEditor(drom.openCustomDocument(uri, {}, undefined), panel, undefined);
  panel.dispose();
  // A file that is not there has no entries: the table shows dashes.
  assert.match(panel.webview.html, /<!DOCTYPE html>[\s\S]*工程信息[\s\S]*工程名称<\/th><td>—<\/td>[\s\S]*<\/html>/);
  assert.doesNotMatch(panel.webview.html, /quillmere:content|\{\{nonce\}\}/);

  const manifestPanel = vscode.window.createWebviewPanel('quillmere.zkprojInfo', 'demo.zkproj', 1, {});
  control.customEditors.get('quillmere.zkprojInfo').resolveCustomTextEditor({ uri, getText: () => '{}' }, manifestPanel, undefined);
  assert.match(manifestPanel.webview.html, /工程名称<\/th><td>—<\/td>/);
  assert.equal(manifestPanel.webview.options.enableScripts, false);
});

test('the page template takes content with "$" patterns as it is', () => {
  const { module } = loadExtension('drom-info-editor');
  assert.equal(module.fillTemplate(`<p>${module.PLACEHOLDER}</p>`, "$& $' $`"), "<p>$& $' $`</p>");
});
