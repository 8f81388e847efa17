// @ts-check
// The extension's main module: activation registers the commands the manifest contributes, the
// two project file views and the side bar's tree view. The project actions themselves are not
// built yet; until they are, each command says so instead of failing.
'use strict';

const vscode = require('vscode');
const { DromInfoEditor } = require('./drom-info-editor');
const { ZKProjectInfoEditor } = require('./zkproj-info-editor');

const OUTPUT_CHANNEL = 'Quillmere';
const WALKTHROUGH = 'quillmere.quillmere-vscode#gettingStarted';

/** @type {vscode.OutputChannel | undefined} */
let output;

/**
 * Commands answered here for now: every contributed one that has no handler yet.
 * @type {ReadonlyArray<{ id: string, title: string }>}
 */
const PENDING_COMMANDS = [
  { id: 'quillmere.openTarvox', title: 'Open Tarvox' },
  { id: 'quillmere.installQuillmere', title: '安装 Quillmere 开发环境工具' },
  { id: 'quillmere.launchQuillmere', title: '启动 Quillmere' },
  { id: 'quillmere.build', title: 'Build Project' },
  { id: 'quillmere.clean', title: 'Clean Project' },
  { id: 'quillmere.flash', title: 'Flash Project' },
  { id: 'quillmere.debug', title: 'Start Debugging' },
  { id: 'quillmere.reportIssue', title: 'Report Issue' },
  { id: 'quillmere.refreshAgentUsage', title: 'Refresh Agent Usage' },
];

/**
 * The text a command that is not built yet answers with.
 * @param {string} title
 */
function notReadyMessage(title) {
  return `Quillmere: ${title} 尚未就绪。`;
}

/**
 * Runs a command body so that nothing reaches VS Code's own error handler: a failure is written to
 * the output channel instead.
 * @param {string} id
 * @param {() => unknown} body
 */
function guarded(id, body) {
  return async () => {
    try {
      await body();
    } catch (err) {
      output?.appendLine(`${id} failed: ${err instanceof Error ? err.message : String(err)}`);
    }
  };
}

/** The side bar's entries; none until the project detection is built. */
class QuillmereActionsProvider {
  constructor() {
    /** @type {vscode.EventEmitter<void>} */
    this.changed = new vscode.EventEmitter();
    this.onDidChangeTreeData = this.changed.event;
  }

  /** @param {vscode.TreeItem} item */
  getTreeItem(item) {
    return item;
  }

  /** @returns {vscode.TreeItem[]} */
  getChildren() {
    return [];
  }

  refresh() {
    this.changed.fire();
  }
}

/** @param {vscode.ExtensionContext} context */
function activate(context) {
  output = vscode.window.createOutputChannel(OUTPUT_CHANNEL);
  context.subscriptions.push(output);
  output.appendLine('Quillmere VS Code extension activated.');

  for (const { id, title } of PENDING_COMMANDS) {
    context.subscriptions.push(
      vscode.commands.registerCommand(id, guarded(id, () => vscode.window.showInformationMessage(notReadyMessage(title)))),
    );
  }
  const channel = output;
  context.subscriptions.push(
    vscode.commands.registerCommand('quillmere.showBuildOutput', guarded('quillmere.showBuildOutput', () => channel.show(true))),
    vscode.commands.registerCommand(
      'quillmere.openWalkthrough',
      guarded('quillmere.openWalkthrough', () => vscode.commands.executeCommand('workbench.action.openWalkthrough', WALKTHROUGH, false)),
    ),
    vscode.commands.registerCommand(
      'quillmere.showStatusBarActions',
      guarded('quillmere.showStatusBarActions', () =>
        vscode.window.showInformationMessage('底部工具栏已就绪：Tarvox、编译、清理、烧录、调试和反馈。'),
      ),
    ),
  );

  context.subscriptions.push(
    vscode.window.registerCustomEditorProvider(DromInfoEditor.viewType, new DromInfoEditor(context)),
    vscode.window.registerCustomEditorProvider(ZKProjectInfoEditor.viewType, new ZKProjectInfoEditor(context)),
    vscode.window.registerTreeDataProvider('quillmere.actions', new QuillmereActionsProvider()),
  );
}

function deactivate() {
  output = undefined;
}

/**
 * The chip tool's executable of a series; "" while the managed installation is not looked up.
 * @param {string} series
 * @returns {string}
 */
function findTarvoxExecutable(series) {
  void series;
  return '';
}

module.exports = { activate, deactivate, findTarvoxExecutable, notReadyMessage };
