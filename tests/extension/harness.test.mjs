// The test harness itself: what later tests rely on from the fake vscode module and the fake bin.
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import test from 'node:test';
import harness from './harness/index.cjs';

const { createFakeVscode, makeFakeBin, loadExtension, TEST_HOME } = harness;

test('scripted answers come in order, the last one stays; errors reject', async () => {
  const { vscode, control } = createFakeVscode();
  control.script('window.showWarningMessage', 'first', 'then always');
  assert.equal(await vscode.window.showWarningMessage('a', { modal: true }, '是', '否'), 'first');
  assert.equal(await vscode.window.showWarningMessage('b'), 'then always');
  assert.equal(await vscode.window.showWarningMessage('c'), 'then always');
  assert.deepEqual(control.calls('window.showWarningMessage')[0].args, ['a', { modal: true }, '是', '否']);
  control.script('command:claude-vscode.sidebar.open', new Error('not yet'), undefined);
  await assert.rejects(vscode.commands.executeCommand('claude-vscode.sidebar.open'), /not yet/);
  assert.equal(await vscode.commands.executeCommand('claude-vscode.sidebar.open'), undefined);
  await vscode.commands.executeCommand('setContext', 'quillmere.isProject', true);
  assert.equal(control.context['quillmere.isProject'], true);
});

test('events reach their listeners until disposed; a command registers once', () => {
  const { vscode, control } = createFakeVscode({ workspaceFolders: ['/work/a'] });
  const seen = [];
  const d = vscode.workspace.onDidChangeWorkspaceFolders((e) => seen.push(e));
  control.fireWorkspaceFoldersChanged({ added: [1], removed: [] });
  d.dispose();
  control.fireWorkspaceFoldersChanged();
  assert.deepEqual(seen, [{ added: [1], removed: [] }]);
  assert.equal(vscode.workspace.workspaceFolders[0].uri.fsPath, '/work/a');
  const watcher = vscode.workspace.createFileSystemWatcher('**/{Makefile,makefile}');
  const created = [];
  watcher.onDidCreate((uri) => created.push(uri.fsPath));
  control.watchers[0].fireCreate(vscode.Uri.file('/work/a/Makefile'));
  assert.deepEqual(created, ['/work/a/Makefile']);
  vscode.commands.registerCommand('x.y', () => 1);
  assert.throws(() => vscode.commands.registerCommand('x.y', () => 2), /already exists/);
});

test('a task ends with the exit code the test gives', async () => {
  const { vscode, control } = createFakeVscode();
  const task = new vscode.Task({ type: 'shell' }, vscode.TaskScope.Workspace, 'build', 'quillmere', new vscode.ShellExecution('make'));
  const execution = await vscode.tasks.executeTask(task);
  const ended = new Promise((resolve) => vscode.tasks.onDidEndTaskProcess((e) => e.execution === execution && resolve(e.exitCode)));
  control.endTask(execution, 2);
  assert.equal(await ended, 2);
});

test('an activation without LOCALAPPDATA keeps to the test\'s own home, never the user\'s', async (t) => {
  const userHome = os.userInfo().homedir;
  assert.equal(os.homedir(), TEST_HOME);
  assert.notEqual(path.resolve(TEST_HOME), path.resolve(userHome));
  const saved = process.env.LOCALAPPDATA;
  delete process.env.LOCALAPPDATA;
  t.after(() => (process.env.LOCALAPPDATA = saved));
  const { module, context } = loadExtension('extension');
  module.activate(context);
  const log = path.join(TEST_HOME, 'AppData', 'Local', 'Quillmere', 'logs', 'quillmere-vscode.log');
  for (let waited = 0; !fs.existsSync(log) || !fs.readFileSync(log, 'utf8').includes('Quillmere project not detected'); waited += 20) {
    if (waited > 60000) assert.fail('the activation wrote no log');
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
  assert.match(fs.readFileSync(log, 'utf8'), /\[Quillmere VS Code\] Quillmere VS Code extension activated\./);
});

test('each load runs the extension\'s modules anew against a fresh fake', () => {
  const first = loadExtension('extension');
  const second = loadExtension('extension');
  assert.notEqual(first.module, second.module);
  assert.notEqual(first.vscode, second.vscode);
});

test('fake programs log their calls and act as told, first on PATH', () => {
  const bin = makeFakeBin({ 'reg.exe': { stdout: 'HKEY_CURRENT_USER\n', env: ['QUILLMERE_MARK'] } });
  try {
    const out = execFileSync('reg.exe', ['query', 'HKCU\\Software'], { env: bin.env({ QUILLMERE_MARK: '1' }), encoding: 'utf8' });
    assert.equal(out, 'HKEY_CURRENT_USER\n');
    bin.set('reg.exe', { stderr: 'denied', exitCode: 5 });
    const failed = spawnSync('reg.exe', ['add'], { env: bin.env(), encoding: 'utf8' });
    assert.deepEqual([failed.status, failed.stderr], [5, 'denied']);
    bin.set('tar.exe', { script: "require('node:fs').writeFileSync(args[0], 'made'); process.stdout.write('ok');" });
    const made = `${bin.dir}/made.txt`;
    assert.equal(execFileSync('tar.exe', [made], { env: bin.env(), encoding: 'utf8' }), 'ok');
    const calls = bin.calls();
    assert.deepEqual(calls.map((c) => [c.program, c.args]), [
      ['reg.exe', ['query', 'HKCU\\Software']],
      ['reg.exe', ['add']],
      ['tar.exe', [made]],
    ]);
    assert.deepEqual(calls[0].env, { QUILLMERE_MARK: '1' });
  } finally {
    bin.remove();
  }
});
