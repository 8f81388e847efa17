// Default answers of the fake bridge: a quiet, healthy machine with no projects, nobody signed in
// and no maintenance. Every call of a method gets fresh objects, so a test may change what it got.
// Empty lists are written as [] here; the server turns them into null (as the back end's nil
// lists arrive) unless a test asks it not to. The records of the environment job, the overview,
// the chip tool and the AI account come from the recorded answers of fixtures/ (see fixtures.mjs).
import { answer, keysOf, shaped } from './fixtures.mjs';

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

const WIZARD_KEYS = keysOf(['GetProjectWizardState', 'EnsureTarvoxSeries'], (value) => value.wizard || value);
const SERIES_OPTION_KEYS = keysOf('GetProjectWizardState', (state) => state.series);

/** One series of the wizard record: installed unless the overrides say otherwise. */
export function seriesOption(id, overrides = {}) {
  const installed = overrides.installed !== false;
  return shaped('a wizard series', SERIES_OPTION_KEYS, {
    id, name: id, core: '', installed, aiEnabled: true, message: installed ? '已安装' : '首次创建工程时下载',
  }, overrides);
}

export function wizardState(overrides = {}) {
  return shaped('the wizard record', WIZARD_KEYS, {
    defaultProjectRoot: DEFAULT_CONFIG.defaultProjectRoot,
    series: [seriesOption('R90x'), seriesOption('R70x', { installed: false })],
    chips: [],
    developmentEnvironments: [{ id: 'vscode_gcc', name: 'VSCode+GCC' }],
  }, overrides);
}

const ENSURE_KEYS = keysOf('EnsureTarvoxSeries');
const CREATE_KEYS = keysOf('CreateProject');
const UNINSTALL_KEYS = keysOf(['GetUninstallState', 'StartUninstall']);
const UNINSTALL_ITEM_KEYS = keysOf(['GetUninstallState', 'StartUninstall'], (state) => state.items);
const SETTINGS_KEYS = keysOf(['GetQuillmereSettings', 'SaveQuillmereSettings']);

/** The answer of a series install ahead of creation; situations: installed, unsupported. */
export function ensureSeriesResult(situation = 'installed', overrides = {}) {
  return shaped('the series install result', ENSURE_KEYS, answer('EnsureTarvoxSeries', situation), overrides);
}

/** The answer of a creation; situations: created, createdForThePlatform (its message adds what Codex does), folderExists. */
export function createResult(situation = 'created', overrides = {}) {
  return shaped('the creation result', CREATE_KEYS, answer('CreateProject', situation), overrides);
}

/**
 * The answer of an import. The import's record is not recorded from the back end yet, so it is
 * written here with the keys the page reads (ok, message) and the created project's.
 */
export function importResult(overrides = {}) {
  return { ok: true, message: '工程已导入。', project: answer('CreateProject', 'created').project, ...overrides };
}

/** The uninstaller's record; situations: fresh (GetUninstallState), nothingChosen, unavailable (StartUninstall). */
export function uninstallState(situation = 'fresh', overrides = {}) {
  const method = situation === 'fresh' ? 'GetUninstallState' : 'StartUninstall';
  return shaped('the uninstall record', UNINSTALL_KEYS, answer(method, situation), overrides);
}

// The item's warning is written only when set, and no item of this build sets one yet; the record
// type has it (uninstall::Item), so the dialog is tested with it.
const UNINSTALL_ITEM_FIELDS = new Set([...UNINSTALL_ITEM_KEYS, 'warning']);

/** One removable item: available, not chosen by default, unless the overrides say so. */
export function uninstallItem(id, overrides = {}) {
  return shaped('an uninstall item', UNINSTALL_ITEM_FIELDS, {
    id, title: id, description: id + ' 的说明', available: true, selectedByDefault: false,
  }, overrides);
}

const HEALTH_ITEM_KEYS = keysOf('GetQuillmereState', (state) => state.health);
const OVERVIEW_KEYS = keysOf('GetQuillmereState');

// One health item as the overview reports it; status "OK" unless given. Like the real record, an
// empty group or repair label is left out.
export function healthItem(id, overrides = {}) {
  const status = overrides.status || 'OK';
  const group = groupOf(id);
  return shaped('a health item', HEALTH_ITEM_KEYS, {
    id,
    name: id,
    ...(group ? { group } : {}),
    status,
    message: status === 'OK' ? '已就绪' : '未找到',
    ...(status === 'OK' || id === 'toolchain-path' ? {} : { fixLabel: '一键修复' }),
    required: true,
    ignored: false,
  }, overrides);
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
  return answer('GetQuillmereState', 'healthy').health;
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

/** The overview of a healthy machine ("healthy"), or of another recorded situation. */
export function quillmereState(overrides = {}, situation = 'healthy') {
  return shaped('the overview', OVERVIEW_KEYS, answer('GetQuillmereState', situation), overrides);
}

const ACCOUNT_KEYS = keysOf(['GetAIAccountState', 'RefreshAIAccount', 'SwitchClaudeCodeProviderWithModel']);
const OAUTH_KEYS = keysOf(['GetAIOAuthState', 'StartCodexOAuth', 'StopAIOAuth']);

/** The account record (merovant.AccountState): nobody signed in, unless the overrides say so. */
export function accountState(overrides = {}) {
  return shaped('the account record', ACCOUNT_KEYS, answer('GetAIAccountState', 'signedOut'), overrides);
}

/** The sign-in record (merovant.aiOAuthSession): none started, or a recorded situation. */
export function oauthSession(overrides = {}, situation = 'idle') {
  return shaped('the sign-in record', OAUTH_KEYS, answer('GetAIOAuthState', situation), overrides);
}

/** A sign-in that waits for its callback. */
export function waitingSession(overrides = {}) {
  return oauthSession(overrides, 'waiting');
}

const SETUP_METHODS = ['GetEnvSetupState', 'RepairHealthItems', 'RetryEnvSetup', 'StopEnvSetup', 'ConfigureUserToolchainPath'];
const SETUP_KEYS = keysOf(SETUP_METHODS);
const SETUP_STEP_KEYS = keysOf(SETUP_METHODS, (state) => state.steps);

/** The environment job's state: the record before any job ("idle") or another recorded one. */
export function setupState(overrides = {}, situation = 'idle') {
  return shaped('the environment job state', SETUP_KEYS, answer('GetEnvSetupState', situation), overrides);
}

export function setupStep(id, title, status = 'pending') {
  return shaped('a job step', SETUP_STEP_KEYS, { id, title, status });
}

const LAUNCHER_KEYS = keysOf('GetLauncherState');
const SERIES_KEYS = keysOf('GetLauncherState', (state) => state.catalog);
const PROGRESS_KEYS = keysOf('GetLauncherProgress');

/** The chip tool page's record; situations: nothingInstalled, updateAvailable, upToDate, catalogError, badName. */
export function launcherState(situation = 'nothingInstalled', overrides = {}) {
  return shaped('the chip tool record', LAUNCHER_KEYS, answer('GetLauncherState', situation), overrides);
}

/** One catalog entry, not installed unless the overrides say so. */
export function seriesInfo(name, overrides = {}) {
  return shaped('a series', SERIES_KEYS, {
    name,
    latestVersion: 1000203,
    installedVersion: 0,
    installed: false,
    needsUpdate: false,
    aiEnabled: false,
  }, overrides);
}

/** The install progress; situations: idle, started, downloading, completed, failed. */
export function progressState(situation = 'idle', overrides = {}) {
  return shaped('the install progress', PROGRESS_KEYS, answer('GetLauncherProgress', situation), overrides);
}

export function maintenanceState(overrides = {}) {
  return { running: false, message: '', notes: [], ...overrides };
}

export function settingsState(overrides = {}) {
  return shaped('the settings record', SETTINGS_KEYS, { config: config(), uiTheme: 'classic' }, overrides);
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
    StopEnvSetup: () => setupState(),
    RepairHealthItems: () => answer('RepairHealthItems', 'started'),
    ConfigureUserToolchainPath: () => answer('ConfigureUserToolchainPath', 'started'),
    GetVSCodeMaintenanceState: () => maintenanceState(),
    GetQuillmereState: () => quillmereState(),
    GenerateAgentContext: () => quillmereState(),
    OpenProjectInVSCode: () => '',
    OpenProjectFolder: () => '',
    SetHealthItemIgnored: () => quillmereState(),
    IsVSCodeRunningForEnvSetup: () => false,
    GetUninstallState: () => uninstallState('fresh'),
    StartUninstall: () => ({ items: [], started: true, message: '卸载程序已启动。' }),
    GetLauncherState: () => launcherState('nothingInstalled'),
    GetLauncherProgress: () => progressState('idle'),
    InstallSeries: () => launcherState('upToDate'),
    DeleteSeries: () => launcherState('nothingInstalled'),
    LaunchSeries: () => '',
    OpenInstallFolder: () => '',
    GetAIAccountState: () => accountState(),
    RefreshAIAccount: () => accountState(),
    LogoutMerovantAI: () => accountState(),
    GetMerovantModels: () => answer('GetMerovantModels', 'empty'),
    StartCodexOAuth: () => waitingSession(),
    GetAIOAuthState: () => oauthSession(),
    StopAIOAuth: () => oauthSession(),
    GetProjectWizardState: () => wizardState(),
    EnsureTarvoxSeries: () => ensureSeriesResult('installed'),
    CreateProject: () => createResult('created'),
    ImportProject: () => importResult(),
    ChooseProjectLocation: () => '',
    ChooseImportProjectFile: () => '',
    DeleteProject: () => '',
  };
}

function emptyConfig() {
  return Object.fromEntries(Object.keys(DEFAULT_CONFIG).map((key) => [key, '']));
}
