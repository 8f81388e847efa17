// Default answers of the fake bridge: a quiet, healthy machine with no projects, nobody signed in
// and no maintenance. Every call of a method gets fresh objects, so a test may change what it got.
// Empty lists are written as [] here; the server turns them into null (as the back end's nil
// lists arrive) unless a test asks it not to.

export const DEFAULT_CONFIG = Object.freeze({
  installRoot: 'C:\\Users\\dev\\AppData\\Local\\Quillmere',
  toolchainRoot: 'C:\\Users\\dev\\AppData\\Local\\Quillmere\\Toolchain',
  tarvoxRoot: 'C:\\Users\\dev\\AppData\\Local\\Quillmere\\Tarvox',
  defaultProjectRoot: 'C:\\Users\\dev\\VeskProjects',
  vscodeProfile: 'Quillmere',
  defaultAiProvider: 'codex',
  contextDir: 'C:\\Users\\dev\\AppData\\Local\\Quillmere\\context',
});

export function config(overrides = {}) {
  return { ...DEFAULT_CONFIG, ...overrides };
}

export function wizardState(overrides = {}) {
  return {
    defaultProjectRoot: DEFAULT_CONFIG.defaultProjectRoot,
    series: [
      { id: 'R90x', name: 'R90x', installed: true, message: '已安装' },
      { id: 'R70x', name: 'R70x', installed: false, message: '首次创建工程时下载' },
    ],
    chips: [],
    developmentEnvironments: [{ id: 'vscode_gcc', name: 'VSCode+GCC' }],
    ...overrides,
  };
}

// One health item as the overview reports it; status "OK" unless given.
export function healthItem(id, overrides = {}) {
  const status = overrides.status || 'OK';
  return {
    id,
    name: id,
    status,
    version: '',
    path: '',
    message: status === 'OK' ? '已就绪' : '未找到',
    required: true,
    group: groupOf(id),
    fixLabel: status === 'OK' || id === 'toolchain-path' ? '' : '一键修复',
    ignored: false,
    ...overrides,
  };
}

function groupOf(id) {
  if (id === 'vscode') return '开发入口';
  if (id === 'file-association') return '工程文件关联';
  if (id === 'vscode-profile') return 'VS Code Profile';
  if (id === 'arm-gcc' || id === 'make') return '编译与构建';
  if (id === 'toolchain-path') return '开发环境';
  if (id === 'jlink' || id === 'jlink-merovant' || id === 'openocd') return '调试与烧录';
  if (id.startsWith('vscode-')) return 'VS Code 插件';
  return '';
}

export function healthyItems() {
  return [
    healthItem('arm-gcc', { name: 'Arm GCC', path: 'C:\\Toolchain\\arm-gcc\\bin', version: '13.2' }),
    healthItem('make', { name: 'Make' }),
    healthItem('openocd', { name: 'OpenOCD' }),
    healthItem('jlink', { name: 'J-Link' }),
    healthItem('toolchain-path', { name: '用户 PATH', status: 'WARNING', message: '未写入用户 PATH' }),
    healthItem('vscode', { name: 'VS Code' }),
    healthItem('vscode-quillmere-quillmere-vscode', { name: 'Quillmere VS Code 插件' }),
    healthItem('vscode-profile', { name: 'Quillmere Profile' }),
    healthItem('file-association', { name: '工程文件关联' }),
  ];
}

export function project(name, overrides = {}) {
  return {
    id: name,
    name,
    path: `${DEFAULT_CONFIG.defaultProjectRoot}\\${name}`,
    chip: 'VK3201',
    board: '',
    developmentEnvironment: 'vscode_gcc',
    aiProvider: 'codex',
    lastOpenedAt: '',
    lastModifiedAt: '2025-03-01T09:30:00+08:00',
    ...overrides,
  };
}

export function quillmereState(overrides = {}) {
  return {
    config: config(),
    health: healthyItems(),
    tools: [],
    projects: [],
    ai: { defaultProvider: 'codex' },
    context: { message: '', generated: false },
    quickStart: {},
    wizard: wizardState(),
    ...overrides,
  };
}

export function accountState(overrides = {}) {
  return {
    loggedIn: false,
    status: 'login-required',
    message: '',
    username: '',
    email: '',
    avatarUrl: '',
    balance: 0,
    concurrency: 0,
    apiKeyCount: 0,
    usage: [],
    claudeMode: 'official',
    claudeMessage: '',
    claudeModel: '',
    claudeOtherAvailable: false,
    ...overrides,
  };
}

// A sign-in record (merovant.aiOAuthSession) with its keys in the back end's order; the optional
// ones only when given.
export function oauthSession(overrides = {}) {
  return {
    running: false,
    provider: 'codex',
    port: 0,
    callbackUrl: '',
    authUrl: '',
    status: 'idle',
    message: '尚未启动 AI 授权。',
    ...overrides,
  };
}

export function waitingSession(overrides = {}) {
  return oauthSession({
    running: true,
    state: '0f1e2d3c4b5a69788796a5b4c3d2e1f0',
    port: 1456,
    callbackUrl: 'http://127.0.0.1:1456/oauth/openai/callback',
    authUrl: 'http://127.0.0.1:18620/fake/login?redirect_uri=x',
    status: 'waiting',
    message: '已打开浏览器，等待 Calverion AI 授权回调。',
    startedAt: '2025-03-03T09:00:05+08:00',
    ...overrides,
  });
}

export function setupState(overrides = {}) {
  return {
    running: false,
    currentStep: '',
    progressText: '',
    progressPct: 0,
    speedBytesPerSecond: 0,
    canRetry: false,
    logs: [],
    steps: [],
    exitCode: 0,
    error: '',
    startedAt: '',
    finishedAt: '',
    ...overrides,
  };
}

export function maintenanceState(overrides = {}) {
  return { running: false, message: '', notes: [], ...overrides };
}

export function settingsState(overrides = {}) {
  return { config: config(), uiTheme: 'classic', ...overrides };
}

export function onboardingState(overrides = {}) {
  return { show: false, hidden: false, version: 1, ...overrides };
}

export function appUpdateState(overrides = {}) {
  return {
    currentVersion: 'v1.4.2.0',
    latestVersion: '',
    releaseNotes: '',
    available: false,
    reminderSuppressed: false,
    message: '当前已是最新版本。',
    ...overrides,
  };
}

// The script used for every method that a test does not script itself. Methods missing here
// answer null ("no result").
export function defaultScript() {
  return {
    GetBuildVersion: () => 'v1.4.2.0',
    GetQuillmereSettings: () => settingsState(),
    SaveQuillmereSettings: ([root]) => settingsState({ config: config({ defaultProjectRoot: root }) }),
    SaveUITheme: ([theme]) => ({ ...settingsState({ uiTheme: theme }), config: emptyConfig() }),
    GetOnboardingState: () => onboardingState(),
    SetOnboardingHidden: ([hidden]) => onboardingState({ hidden: !!hidden }),
    CompleteOnboarding: () => onboardingState({ hidden: true }),
    IsAIProviderWarningSuppressed: () => false,
    SetAIProviderWarningSuppressed: () => '',
    GetAppUpdateState: () => appUpdateState({ message: '当前已是本地版本。' }),
    CheckAppUpdate: () => appUpdateState(),
    SuppressAppUpdateReminder: () => appUpdateState({ reminderSuppressed: true }),
    InstallAppUpdate: () => appUpdateState(),
    GetEnvSetupState: () => setupState(),
    GetVSCodeMaintenanceState: () => maintenanceState(),
    GetQuillmereState: () => quillmereState(),
    GenerateAgentContext: () => quillmereState(),
    OpenProjectInVSCode: () => '',
    OpenProjectFolder: () => '',
    SetHealthItemIgnored: () => quillmereState(),
    IsVSCodeRunningForEnvSetup: () => false,
    GetUninstallState: () => ({ items: [] }),
    GetLauncherState: () => ({ catalog: [] }),
    GetLauncherProgress: () => ({ running: false, progressPct: 0 }),
    GetAIAccountState: () => accountState(),
    RefreshAIAccount: () => accountState(),
    LogoutMerovantAI: () => accountState(),
    GetMerovantModels: () => ({ models: [] }),
    StartCodexOAuth: () => waitingSession(),
    GetAIOAuthState: () => oauthSession(),
    StopAIOAuth: () => oauthSession(),
    GetProjectWizardState: () => wizardState(),
    ChooseProjectLocation: () => '',
    ChooseImportProjectFile: () => '',
    DeleteProject: () => '',
  };
}

function emptyConfig() {
  return Object.fromEntries(Object.keys(DEFAULT_CONFIG).map((key) => [key, '']));
}
