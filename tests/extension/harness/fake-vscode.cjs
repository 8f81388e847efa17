// A fake of the `vscode` module for the editor extension's tests. It has the members the
// extension uses (engine 1.85), records every call a test may want to look at, answers calls
// from scripts the test sets up, and lets the test fire the events VS Code would fire.
//
//   const { vscode, control } = createFakeVscode({ settings, extensions, workspaceFolders });
//   control.script('window.showInformationMessage', 'OK');   // answers, oldest first
//   control.calls('window.showInformationMessage');          // [{ args }, …]
//   control.fireWorkspaceFoldersChanged();  control.watchers[0].fireCreate(uri);
//   control.endTask(execution, 0);  await control.runCommand('quillmere.build');
'use strict';

const path = require('node:path');

function createFakeVscode(options = {}) {
  /** @type {{ api: string, args: unknown[] }[]} */
  const log = [];
  /** @type {Map<string, unknown[]>} */
  const scripts = new Map();

  const record = (api, args) => log.push({ api, args });
  // The next scripted answer of the api (the last one stays): an Error is thrown, a function is
  // called with the call's arguments, anything else is the answer.
  const answer = (api, args, fallback) => {
    const queue = scripts.get(api);
    if (!queue || queue.length === 0) return typeof fallback === 'function' ? fallback(...args) : fallback;
    const value = queue.length > 1 ? queue.shift() : queue[0];
    if (value instanceof Error) throw value;
    return typeof value === 'function' ? value(...args) : value;
  };

  class Disposable {
    constructor(callOnDispose) {
      this._callOnDispose = callOnDispose;
    }
    static from(...disposables) {
      return new Disposable(() => disposables.forEach((d) => d && d.dispose()));
    }
    dispose() {
      const f = this._callOnDispose;
      this._callOnDispose = undefined;
      if (f) f();
    }
  }

  class EventEmitter {
    constructor() {
      this._listeners = new Set();
      this.event = (listener, thisArg, disposables) => {
        const bound = thisArg ? listener.bind(thisArg) : listener;
        this._listeners.add(bound);
        const d = new Disposable(() => this._listeners.delete(bound));
        if (Array.isArray(disposables)) disposables.push(d);
        return d;
      };
    }
    fire(data) {
      for (const listener of [...this._listeners]) listener(data);
    }
    get listenerCount() {
      return this._listeners.size;
    }
    dispose() {
      this._listeners.clear();
    }
  }

  class Uri {
    constructor(scheme, authority, p, query, fragment) {
      this.scheme = scheme;
      this.authority = authority || '';
      this.path = p || '';
      this.query = query || '';
      this.fragment = fragment || '';
    }
    static file(fsPath) {
      const p = fsPath.replace(/\\/g, '/');
      return new Uri('file', '', p.startsWith('/') ? p : `/${p}`);
    }
    static parse(text) {
      const m = /^([a-zA-Z][\w+.-]*):(?:\/\/([^/?#]*))?([^?#]*)(?:\?([^#]*))?(?:#(.*))?$/.exec(text);
      if (!m) throw new Error(`fake vscode: cannot parse URI ${text}`);
      const uri = new Uri(m[1], m[2], m[3], m[4], m[5]);
      uri._text = text;
      return uri;
    }
    static joinPath(base, ...segments) {
      return new Uri(base.scheme, base.authority, path.posix.join(base.path, ...segments), base.query, base.fragment);
    }
    get fsPath() {
      // On Linux the path is the file's own; a Windows drive path keeps its drive.
      return /^\/[A-Za-z]:/.test(this.path) ? this.path.slice(1).replace(/\//g, '\\') : this.path;
    }
    with(change) {
      return new Uri(
        change.scheme ?? this.scheme,
        change.authority ?? this.authority,
        change.path ?? this.path,
        change.query ?? this.query,
        change.fragment ?? this.fragment,
      );
    }
    toString() {
      if (this._text) return this._text;
      const auth = this.scheme === 'file' || this.authority ? `//${this.authority}` : '';
      return `${this.scheme}:${auth}${this.path}${this.query ? `?${this.query}` : ''}${this.fragment ? `#${this.fragment}` : ''}`;
    }
    toJSON() {
      return this.toString();
    }
  }

  class ThemeIcon {
    constructor(id, color) {
      this.id = id;
      this.color = color;
    }
  }
  class ThemeColor {
    constructor(id) {
      this.id = id;
    }
  }
  class MarkdownString {
    constructor(value = '', supportThemeIcons = false) {
      this.value = value;
      this.supportThemeIcons = supportThemeIcons;
      this.isTrusted = false;
      this.supportHtml = false;
    }
    appendMarkdown(text) {
      this.value += text;
      return this;
    }
    appendText(text) {
      this.value += text.replace(/[\\`*_{}[\]()#+\-.!<>]/g, '\\$&');
      return this;
    }
  }
  const TreeItemCollapsibleState = { None: 0, Collapsed: 1, Expanded: 2 };
  class TreeItem {
    constructor(label, collapsibleState = TreeItemCollapsibleState.None) {
      this.label = label;
      this.collapsibleState = collapsibleState;
    }
  }
  class RelativePattern {
    constructor(base, pattern) {
      this.base = base;
      this.pattern = pattern;
    }
  }
  class CancellationTokenSource {
    constructor() {
      const emitter = new EventEmitter();
      this._emitter = emitter;
      this.token = { isCancellationRequested: false, onCancellationRequested: emitter.event };
    }
    cancel() {
      if (this.token.isCancellationRequested) return;
      this.token.isCancellationRequested = true;
      this._emitter.fire(undefined);
    }
    dispose() {
      this._emitter.dispose();
    }
  }

  const StatusBarAlignment = { Left: 1, Right: 2 };
  const ProgressLocation = { SourceControl: 1, Window: 10, Notification: 15 };
  const ViewColumn = { Active: -1, Beside: -2, One: 1, Two: 2 };
  const ConfigurationTarget = { Global: 1, Workspace: 2, WorkspaceFolder: 3 };
  const TaskScope = { Global: 1, Workspace: 2 };
  const TaskRevealKind = { Always: 1, Silent: 2, Never: 3 };
  const TaskPanelKind = { Shared: 1, Dedicated: 2, New: 3 };

  class TaskGroup {
    constructor(id, label) {
      this.id = id;
      this.label = label;
    }
  }
  TaskGroup.Clean = new TaskGroup('clean', 'Clean');
  TaskGroup.Build = new TaskGroup('build', 'Build');
  TaskGroup.Rebuild = new TaskGroup('rebuild', 'Rebuild');
  TaskGroup.Test = new TaskGroup('test', 'Test');

  class ShellExecution {
    constructor(commandOrLine, argsOrOptions, maybeOptions) {
      if (Array.isArray(argsOrOptions)) {
        this.command = commandOrLine;
        this.args = argsOrOptions;
        this.options = maybeOptions;
      } else {
        this.commandLine = commandOrLine;
        this.options = argsOrOptions;
      }
    }
  }
  class ProcessExecution {
    constructor(processName, argsOrOptions, maybeOptions) {
      this.process = processName;
      this.args = Array.isArray(argsOrOptions) ? argsOrOptions : [];
      this.options = Array.isArray(argsOrOptions) ? maybeOptions : argsOrOptions;
    }
  }
  class Task {
    constructor(definition, scope, name, source, execution, problemMatchers) {
      this.definition = definition;
      this.scope = scope;
      this.name = name;
      this.source = source;
      this.execution = execution;
      this.problemMatchers = problemMatchers === undefined ? [] : [].concat(problemMatchers);
      this.presentationOptions = {};
      this.group = undefined;
    }
  }

  // ---- window ----

  const outputChannels = [];
  const statusBarItems = [];
  const treeProviders = new Map();
  const customEditors = new Map();
  const webviewPanels = [];
  const activeEditorChanged = new EventEmitter();

  function createOutputChannel(name) {
    record('window.createOutputChannel', [name]);
    const channel = {
      name,
      lines: [],
      text: '',
      shown: [],
      disposed: false,
      append(value) {
        this.text += value;
      },
      appendLine(value) {
        this.text += `${value}\n`;
        this.lines.push(value);
      },
      replace(value) {
        this.text = value;
      },
      clear() {
        this.text = '';
        this.lines = [];
      },
      show(preserveFocusOrColumn, preserveFocus) {
        this.shown.push(typeof preserveFocusOrColumn === 'boolean' ? preserveFocusOrColumn : preserveFocus);
      },
      hide() {},
      dispose() {
        this.disposed = true;
      },
    };
    outputChannels.push(channel);
    return channel;
  }

  function createStatusBarItem(idOrAlignment, alignmentOrPriority, maybePriority) {
    const withId = typeof idOrAlignment === 'string';
    const item = {
      id: withId ? idOrAlignment : undefined,
      alignment: (withId ? alignmentOrPriority : idOrAlignment) ?? StatusBarAlignment.Left,
      priority: withId ? maybePriority : alignmentOrPriority,
      text: '',
      tooltip: undefined,
      command: undefined,
      name: undefined,
      backgroundColor: undefined,
      color: undefined,
      visible: false,
      disposed: false,
      show() {
        this.visible = true;
      },
      hide() {
        this.visible = false;
      },
      dispose() {
        this.visible = false;
        this.disposed = true;
      },
    };
    record('window.createStatusBarItem', [idOrAlignment, alignmentOrPriority, maybePriority]);
    statusBarItems.push(item);
    return item;
  }

  function message(kind) {
    const api = `window.show${kind}Message`;
    return async (text, ...rest) => {
      const modalOptions = rest.length && rest[0] && typeof rest[0] === 'object' && !('title' in rest[0]) ? rest.shift() : undefined;
      record(api, [text, modalOptions, ...rest]);
      return answer(api, [text, ...rest], undefined);
    };
  }

  function createWebviewPanel(viewType, title, showOptions, panelOptions) {
    const disposed = new EventEmitter();
    const viewState = new EventEmitter();
    const received = new EventEmitter();
    const panel = {
      viewType,
      title,
      disposed: false,
      visible: true,
      active: true,
      options: panelOptions || {},
      webview: {
        html: '',
        options: {},
        cspSource: 'https://fake.vscode-cdn.net',
        posted: [],
        asWebviewUri: (uri) => uri.with({ scheme: 'https', authority: 'fake.vscode-cdn.net' }),
        postMessage: async (msg) => {
          panel.webview.posted.push(msg);
          return true;
        },
        onDidReceiveMessage: received.event,
      },
      onDidDispose: disposed.event,
      onDidChangeViewState: viewState.event,
      reveal() {},
      dispose() {
        if (panel.disposed) return;
        panel.disposed = true;
        disposed.fire(undefined);
      },
      /** Test side: a message from the page. */
      receive(msg) {
        received.fire(msg);
      },
    };
    webviewPanels.push(panel);
    return panel;
  }

  const window = {
    get activeTextEditor() {
      return control.activeTextEditor;
    },
    get visibleTextEditors() {
      return control.activeTextEditor ? [control.activeTextEditor] : [];
    },
    onDidChangeActiveTextEditor: activeEditorChanged.event,
    createOutputChannel,
    createStatusBarItem,
    showInformationMessage: message('Information'),
    showWarningMessage: message('Warning'),
    showErrorMessage: message('Error'),
    async showQuickPick(items, pickOptions) {
      const list = await items;
      record('window.showQuickPick', [list, pickOptions]);
      return answer('window.showQuickPick', [list, pickOptions], undefined);
    },
    async showInputBox(inputOptions) {
      record('window.showInputBox', [inputOptions]);
      return answer('window.showInputBox', [inputOptions], undefined);
    },
    setStatusBarMessage(text, timeoutOrThenable) {
      record('window.setStatusBarMessage', [text, timeoutOrThenable]);
      return new Disposable(() => {});
    },
    async withProgress(progressOptions, task) {
      const reports = [];
      record('window.withProgress', [progressOptions, reports]);
      const source = new CancellationTokenSource();
      control.progressTokens.push(source);
      return task({ report: (value) => reports.push(value) }, source.token);
    },
    registerTreeDataProvider(viewId, provider) {
      record('window.registerTreeDataProvider', [viewId, provider]);
      treeProviders.set(viewId, provider);
      return new Disposable(() => treeProviders.delete(viewId));
    },
    createTreeView(viewId, viewOptions) {
      record('window.createTreeView', [viewId, viewOptions]);
      treeProviders.set(viewId, viewOptions.treeDataProvider);
      return { visible: true, reveal: async () => {}, dispose: () => treeProviders.delete(viewId) };
    },
    registerCustomEditorProvider(viewType, provider, editorOptions) {
      record('window.registerCustomEditorProvider', [viewType, provider, editorOptions]);
      customEditors.set(viewType, provider);
      return new Disposable(() => customEditors.delete(viewType));
    },
    createWebviewPanel(viewType, title, showOptions, panelOptions) {
      record('window.createWebviewPanel', [viewType, title, showOptions, panelOptions]);
      return createWebviewPanel(viewType, title, showOptions, panelOptions);
    },
  };

  // ---- commands ----

  const commands = new Map();
  const commandsApi = {
    registerCommand(id, callback, thisArg) {
      if (commands.has(id)) throw new Error(`command '${id}' already exists`);
      record('commands.registerCommand', [id]);
      commands.set(id, thisArg ? callback.bind(thisArg) : callback);
      return new Disposable(() => commands.delete(id));
    },
    async executeCommand(id, ...args) {
      record('commands.executeCommand', [id, ...args]);
      if (id === 'setContext') {
        control.context[args[0]] = args[1];
        return undefined;
      }
      if (scripts.has(`command:${id}`)) return answer(`command:${id}`, args, undefined);
      const own = commands.get(id);
      if (own) return own(...args);
      if (control.knownCommands.includes(id)) return undefined;
      throw new Error(`command '${id}' not found`);
    },
    async getCommands(filterInternal) {
      record('commands.getCommands', [filterInternal]);
      return [...commands.keys(), ...control.knownCommands];
    },
  };

  // ---- workspace ----

  const foldersChanged = new EventEmitter();
  const configurationChanged = new EventEmitter();
  const watchers = [];

  function folderOf(entry, index) {
    if (entry && entry.uri) return entry;
    const uri = Uri.file(String(entry));
    return { uri, name: path.basename(uri.fsPath), index };
  }

  function configuration(section, scope) {
    const prefix = section ? `${section}.` : '';
    return {
      get(key, defaultValue) {
        const full = prefix + key;
        return Object.prototype.hasOwnProperty.call(control.settings, full) ? control.settings[full] : defaultValue;
      },
      has(key) {
        return Object.prototype.hasOwnProperty.call(control.settings, prefix + key);
      },
      inspect(key) {
        const full = prefix + key;
        return { key: full, globalValue: control.settings[full] };
      },
      async update(key, value, target) {
        record('workspace.configuration.update', [prefix + key, value, target, scope]);
        control.settings[prefix + key] = value;
      },
    };
  }

  const workspace = {
    get workspaceFolders() {
      return control.workspaceFolders.length ? control.workspaceFolders.map(folderOf) : undefined;
    },
    get name() {
      return control.workspaceFolders.length ? folderOf(control.workspaceFolders[0], 0).name : undefined;
    },
    getWorkspaceFolder(uri) {
      const folders = control.workspaceFolders.map(folderOf);
      return folders.find((f) => uri.fsPath === f.uri.fsPath || uri.fsPath.startsWith(f.uri.fsPath + path.sep));
    },
    onDidChangeWorkspaceFolders: foldersChanged.event,
    onDidChangeConfiguration: configurationChanged.event,
    getConfiguration(section, scope) {
      record('workspace.getConfiguration', [section, scope]);
      return configuration(section, scope);
    },
    createFileSystemWatcher(globPattern, ignoreCreate, ignoreChange, ignoreDelete) {
      record('workspace.createFileSystemWatcher', [globPattern]);
      const created = new EventEmitter();
      const changed = new EventEmitter();
      const deleted = new EventEmitter();
      const watcher = {
        globPattern: typeof globPattern === 'string' ? globPattern : globPattern.pattern,
        ignoreCreateEvents: !!ignoreCreate,
        ignoreChangeEvents: !!ignoreChange,
        ignoreDeleteEvents: !!ignoreDelete,
        onDidCreate: created.event,
        onDidChange: changed.event,
        onDidDelete: deleted.event,
        disposed: false,
        fireCreate: (uri) => created.fire(uri),
        fireChange: (uri) => changed.fire(uri),
        fireDelete: (uri) => deleted.fire(uri),
        dispose() {
          this.disposed = true;
        },
      };
      watchers.push(watcher);
      return watcher;
    },
    async openTextDocument(uriOrPath) {
      record('workspace.openTextDocument', [uriOrPath]);
      return answer('workspace.openTextDocument', [uriOrPath], undefined);
    },
  };

  // ---- tasks and debugging ----

  const taskEnded = new EventEmitter();
  const taskProcessEnded = new EventEmitter();
  const executions = [];
  const tasks = {
    async executeTask(task) {
      record('tasks.executeTask', [task]);
      answer('tasks.executeTask', [task], undefined);  // a scripted Error fails the start
      const execution = { task, terminated: false, terminate() { this.terminated = true; } };
      executions.push(execution);
      return execution;
    },
    get taskExecutions() {
      return executions.slice();
    },
    onDidEndTask: taskEnded.event,
    onDidEndTaskProcess: taskProcessEnded.event,
  };

  const debug = {
    async startDebugging(folder, nameOrConfiguration, parentOrOptions) {
      record('debug.startDebugging', [folder, nameOrConfiguration, parentOrOptions]);
      return answer('debug.startDebugging', [folder, nameOrConfiguration], true);
    },
  };

  const env = {
    language: options.language ?? 'zh-cn',
    appName: 'Visual Studio Code',
    machineId: 'fake-machine',
    async openExternal(target) {
      record('env.openExternal', [target]);
      return answer('env.openExternal', [target], true);
    },
    clipboard: {
      text: '',
      async writeText(value) {
        env.clipboard.text = value;
      },
      async readText() {
        return env.clipboard.text;
      },
    },
  };

  const extensions = {
    getExtension(id) {
      const known = control.extensions[id.toLowerCase()];
      return known ? { id, isActive: true, ...known } : undefined;
    },
    get all() {
      return Object.entries(control.extensions).map(([id, e]) => ({ id, isActive: true, ...e }));
    },
  };

  const vscode = {
    version: options.version ?? '1.85.0',
    Disposable,
    EventEmitter,
    Uri,
    ThemeIcon,
    ThemeColor,
    MarkdownString,
    TreeItem,
    TreeItemCollapsibleState,
    RelativePattern,
    CancellationTokenSource,
    StatusBarAlignment,
    ProgressLocation,
    ViewColumn,
    ConfigurationTarget,
    Task,
    TaskGroup,
    TaskScope,
    TaskRevealKind,
    TaskPanelKind,
    ShellExecution,
    ProcessExecution,
    window,
    commands: commandsApi,
    workspace,
    tasks,
    debug,
    env,
    extensions,
  };

  const control = {
    /** Settings by full key ("quillmere.enableTarvoxMcp", "launch.configurations"). */
    settings: { ...(options.settings || {}) },
    /** Paths (or folder records) of the workspace folders, in order. */
    workspaceFolders: [...(options.workspaceFolders || [])],
    /** Installed extensions by lower-case id: { packageJSON, extensionPath }. */
    extensions: { ...(options.extensions || {}) },
    /** Command ids VS Code itself knows (executing them records and answers undefined). */
    knownCommands: [...(options.knownCommands || ['workbench.action.openWalkthrough'])],
    /** Context keys set through setContext. */
    context: {},
    activeTextEditor: options.activeTextEditor,
    outputChannels,
    statusBarItems,
    treeProviders,
    customEditors,
    webviewPanels,
    watchers,
    executions,
    progressTokens: [],
    commands,
    /** Every recorded call of the api ("window.showErrorMessage"), or all of them. */
    calls(api) {
      return api ? log.filter((c) => c.api === api) : log.slice();
    },
    /**
     * Answers for the next calls of the api, oldest first; the last one stays for every later call.
     * An Error is thrown (rejected), a function is called with the call's arguments. Commands of
     * VS Code are scripted as "command:<id>".
     */
    script(api, ...values) {
      scripts.set(api, values.slice());
    },
    /** Runs a registered command as VS Code would. */
    async runCommand(id, ...args) {
      const command = commands.get(id);
      if (!command) throw new Error(`command '${id}' is not registered`);
      return command(...args);
    },
    fireWorkspaceFoldersChanged(change = { added: [], removed: [] }) {
      foldersChanged.fire(change);
    },
    fireConfigurationChanged(affects = () => true) {
      configurationChanged.fire({ affectsConfiguration: affects });
    },
    fireActiveEditorChanged(editor) {
      control.activeTextEditor = editor;
      activeEditorChanged.fire(editor);
    },
    /** Ends a task run: the process end with its exit code (undefined: unknown), then the task end. */
    endTask(execution, exitCode) {
      taskProcessEnded.fire({ execution, exitCode });
      taskEnded.fire({ execution });
    },
    /** The information, warning and error messages shown so far, as [kind, text]. */
    messages() {
      return log
        .filter((c) => /^window\.show(Information|Warning|Error)Message$/.test(c.api))
        .map((c) => [c.api.replace(/^window\.show|Message$/g, '').toLowerCase(), c.args[0]]);
    },
  };

  return { vscode, control };
}

/**
 * An extension context as VS Code hands it to activate(): subscriptions, in-memory mementos,
 * the extension's folder and its manifest.
 */
function makeExtensionContext({ extensionPath, packageJSON, globalStoragePath } = {}) {
  const memento = () => {
    const values = new Map();
    return {
      values,
      keys: () => [...values.keys()],
      get: (key, defaultValue) => (values.has(key) ? values.get(key) : defaultValue),
      update: async (key, value) => {
        if (value === undefined) values.delete(key);
        else values.set(key, value);
      },
      setKeysForSync() {},
    };
  };
  const manifest = packageJSON ?? (extensionPath ? require(path.join(extensionPath, 'package.json')) : {});
  return {
    subscriptions: [],
    workspaceState: memento(),
    globalState: memento(),
    extensionPath,
    extensionUri: extensionPath ? { fsPath: extensionPath, path: extensionPath, scheme: 'file' } : undefined,
    globalStoragePath,
    extension: { id: `${manifest.publisher}.${manifest.name}`, packageJSON: manifest, extensionPath },
    asAbsolutePath: (relative) => path.join(extensionPath || '', relative),
    /** Test side: disposes every subscription, as VS Code does at deactivation. */
    disposeAll() {
      for (const d of this.subscriptions.splice(0)) d && d.dispose && d.dispose();
    },
  };
}

module.exports = { createFakeVscode, makeExtensionContext };
