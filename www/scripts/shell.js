'use strict';

// ---- Shell: start-up, the bridge, navigation, status line, shared dialog, busy flags, themes,
// the two back-end events and the click delegation. The pages' files follow this one.

// The classic theme shows until the settings record has arrived.
document.documentElement.removeAttribute('data-theme');
// Every page control must exist before any handler is bound, so the partials come first.
loadPagePartialsSync();

function loadPagePartialsSync() {
  for (const placeholder of Array.from(document.querySelectorAll('[data-page-include]'))) {
    const path = placeholder.getAttribute('data-page-include') || '';
    let status = -1;
    let text = '';
    try {
      const request = new XMLHttpRequest();
      request.open('GET', path, false);
      request.send();
      status = request.status;
      text = request.responseText;
    } catch (err) {
      status = -1;
    }
    if (status === 0 || (status >= 200 && status <= 299)) {
      placeholder.outerHTML = text;
    } else {
      // The failure takes the page's own id, so the page shows it in its place when navigated to.
      placeholder.innerHTML = `<section class="page active" id="${escapeHtml(pageSectionIdOfPartial(path))}"><h1>页面加载失败</h1><p class="page-subtitle">${escapeHtml(path)}</p></section>`;
    }
  }
}

// "pages/ai-provider.html" holds the section "aiProviderPage". (Runs before the constants exist.)
function pageSectionIdOfPartial(path) {
  const name = String(path).replace(/^.*\//, '').replace(/\.html$/, '');
  return name.replace(/-([a-z])/g, (whole, letter) => letter.toUpperCase()) + 'Page';
}

// ---------------------------------------------------------------------------------------------
// Constants

const WINDOW_LAYER_NAME = 'WebBridge';
const DEFAULT_VERSION_TEXT = 'v1.0.0.0';
const UPDATE_SERVER_URL = metaContent('quillmere-update-server-url');
const AI_PLATFORM_URL = metaContent('quillmere-ai-platform-url');

const PAGE_SECTION_IDS = {
  projects: 'projectsPage',
  home: 'homePage',
  'ai-provider': 'aiProviderPage',
  tarvox: 'tarvoxPage',
  settings: 'settingsPage',
  wizard: 'wizardPage',
};

const THEME_LABELS = { classic: '经典暖色', dark: '深色', light: '浅色' };

const MAINTENANCE_START_EVENT = 'quillmere:vscode-maintenance-start';
const MAINTENANCE_COMPLETE_EVENT = 'quillmere:vscode-maintenance-complete';

const FIRST_REFRESH_DELAY_MS = 1000;
// A wait in the status line shows its seconds from this many on.
const FOOTER_WAIT_SHOWN_AFTER_S = 2;

// ---------------------------------------------------------------------------------------------
// Page state: everything lives in memory for the life of the window. The records and busy flags
// that several pages share are kept here; each page keeps its own state in its own file.

let currentPage = 'projects';
let quillmereState = null;
let wizardState = null;
let aiAccountState = null;
let appUpdateState = null;
let vscodeMaintenanceNotes = [];
let startupCheckDone = false;
let startupFinished = false;

let setupBusy = false;
let checkingEnvironment = false;
let vscodeMaintenanceRunning = false;
let refreshingProjects = false;
let refreshingHomeState = false;
let importingProject = false;
let tarvoxBusy = false;
let tarvoxLoading = false;

let appDialogPending = null;
// The wait the status line shows (setFooterWaiting), or null.
let footerWait = null;
// The modal dialogs that are open, the last opened on top, each with the element that had the
// focus before it opened.
const openModals = [];

// ---------------------------------------------------------------------------------------------
// Shared helpers

function metaContent(name) {
  const meta = document.querySelector('meta[name="' + name + '"]');
  return meta ? String(meta.getAttribute('content') || '').trim() : '';
}

function byId(id) {
  return document.getElementById(id);
}

function setText(id, text) {
  const element = byId(id);
  if (element) element.textContent = text === undefined || text === null ? '' : String(text);
}

// For a line that is cut with an ellipsis when it is too long: the tooltip shows it whole.
function setTextWithTooltip(id, text) {
  setText(id, text);
  const element = byId(id);
  if (element) element.title = element.textContent;
}

function setHidden(element, hidden) {
  if (element) element.classList.toggle('hidden', !!hidden);
}

function on(id, type, handler) {
  const element = byId(id);
  if (element) element.addEventListener(type, handler);
}

function listOf(value) {
  return Array.isArray(value) ? value.filter((item) => item && typeof item === 'object') : [];
}

// The one way to reach the back end. Arguments pass through unchanged; the answer is the bound
// method's promise.
function callBackend(name, ...args) {
  const app = boundApplication();
  if (!app) return Promise.reject(new Error(WINDOW_LAYER_NAME + ' runtime 尚未加载。'));
  // The runtime is there but this build binds no such method: say which one, not that the
  // runtime is missing.
  if (typeof app[name] !== 'function') return Promise.reject(new Error(WINDOW_LAYER_NAME + ' 未提供方法 ' + name + '。'));
  try {
    return Promise.resolve(app[name](...args));
  } catch (err) {
    return Promise.reject(err);
  }
}

function boundApplication() {
  const bridge = window.webbridge;
  if (bridge && bridge.App) return bridge.App;
  // Where earlier builds published the object.
  return window.App || null;
}

function errorText(error, fallback = '操作失败。') {
  if (typeof error === 'string') {
    const text = error.trim();
    return text || fallback;
  }
  if (error && typeof error === 'object' && typeof error.message === 'string' && error.message !== '') {
    return error.message;
  }
  return fallback;
}

function escapeHtml(value) {
  if (value === undefined || value === null) return '';
  return String(value)
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;')
    .replace(/'/g, '&#039;');
}

function setFooter(message, tone = 'info') {
  const footer = byId('footerMessage');
  if (!footer) return;
  endFooterWait();
  const text = message === undefined || message === null ? '' : String(message);
  writeFooter(footer, text);
  footer.classList.toggle('error', text !== '' && tone === 'error');
}

function writeFooter(footer, text) {
  footer.textContent = text;
  footer.title = text;
}

// A progress message of a call the user waits for: it turns while the call is open and, once two
// seconds have passed, counts them, so a long wait is seen to be alive. The next message ends it.
function setFooterWaiting(message) {
  setFooter(message);
  const footer = byId('footerMessage');
  if (!footer) return null;
  const wait = { message: String(message), started: Date.now(), timer: null };
  wait.timer = setInterval(() => {
    const seconds = Math.floor((Date.now() - wait.started) / 1000);
    if (seconds >= FOOTER_WAIT_SHOWN_AFTER_S) writeFooter(footer, waitingText(wait.message, seconds));
  }, 1000);
  footerWait = wait;
  footer.classList.add('waiting');
  return wait;
}

// "创建工程..." after five seconds: "创建工程...（5 秒）".
function waitingText(message, seconds) {
  return message + '（' + seconds + ' 秒）';
}

// Ends the wait that setFooterWaiting answered, when it is still shown, with `message`; any
// message written meanwhile (a failure, another wait) stays.
function finishFooterWait(wait, message, tone = 'info') {
  if (wait && footerWait === wait) setFooter(message, tone);
}

function endFooterWait() {
  if (!footerWait) return;
  clearInterval(footerWait.timer);
  footerWait = null;
  const footer = byId('footerMessage');
  if (footer) footer.classList.remove('waiting');
}

// The shared modal dialog. It holds one pending answer: a new request answers the earlier one
// as refused (an alert, which has no refusal, as acknowledged) before it takes the dialog over.
// `opener` gets the focus back when it closes (see openModalDialog).
function showAppDialog({ title = '', message = '', confirmText = '', cancelText = '', showCancel = false, danger = false, opener = null } = {}) {
  if (appDialogPending) {
    const earlier = appDialogPending;
    appDialogPending = null;
    earlier.resolve(!earlier.showCancel);
  }
  const confirm = byId('appDialogConfirm');
  const cancel = byId('appDialogCancel');
  setTextWithTooltip('appDialogTitle', title);
  setText('appDialogMessage', message);
  confirm.textContent = confirmText || '确定';
  cancel.textContent = cancelText || '取消';
  setHidden(cancel, !showCancel);
  confirm.classList.toggle('danger', !!danger);
  confirm.classList.toggle('primary', !danger);
  // Enter answers with the focused button: a dangerous question starts on its refusal.
  openModalDialog(byId('appDialog'), danger && showCancel ? cancel : confirm, opener);
  return new Promise((resolve) => {
    appDialogPending = { resolve, showCancel: !!showCancel, refusable: !!danger && !!showCancel };
  });
}

function closeAppDialog(confirmed) {
  closeModalDialog(byId('appDialog'));
  const pending = appDialogPending;
  appDialogPending = null;
  if (pending) pending.resolve(!!confirmed);
}

// Modal dialogs (the shared dialog, the update reminder, the uninstall choices): while one is open
// it holds the focus and everything else in the window is inert; closing it gives the focus back
// to where it was. `focusTarget` is the control that takes the focus (else the first one).
// `opener` is the control that gets the focus back, or a function that finds it when the dialog
// closes (a list may be drawn anew meanwhile); without one it is the control focused now. A
// control that opens a dialog after a call (disabled meanwhile) or from a menu (closed meanwhile)
// has lost the focus by then, so it names itself.
function openModalDialog(dialog, focusTarget, opener = null) {
  if (!dialog) return;
  const at = openModals.findIndex((entry) => entry.dialog === dialog);
  const entry = at >= 0 ? openModals.splice(at, 1)[0] : { dialog, returnFocus: opener || document.activeElement };
  openModals.push(entry);
  setHidden(dialog, false);
  updateModalState();
  const target = focusTarget && isFocusable(focusTarget) ? focusTarget : focusableIn(dialog)[0];
  if (target) target.focus({ preventScroll: true });
}

function closeModalDialog(dialog) {
  if (!dialog) return;
  setHidden(dialog, true);
  const at = openModals.findIndex((entry) => entry.dialog === dialog);
  if (at < 0) return;
  const [entry] = openModals.splice(at, 1);
  updateModalState();
  const top = topModalDialog();
  const back = typeof entry.returnFocus === 'function' ? entry.returnFocus() : entry.returnFocus;
  if (top) {
    if (!top.contains(document.activeElement)) (focusableIn(top)[0] || top).focus({ preventScroll: true });
  } else {
    if (back && back !== document.body && isFocusable(back)) back.focus({ preventScroll: true });
    // A guide that waited for the dialogs of the start-up opens now.
    showWaitingOnboarding();
  }
}

function topModalDialog() {
  return openModals.length ? openModals[openModals.length - 1].dialog : null;
}

// The dialog last opened lies over the others; the rest of the window takes no pointer or key.
function updateModalState() {
  openModals.forEach((entry, index) => { entry.dialog.style.zIndex = String(1000 + index); });
  const top = topModalDialog();
  const frame = byId('appWindow');
  if (!frame) return;
  for (const child of Array.from(frame.children)) child.inert = !!top && child !== top;
}

function isFocusable(element) {
  return !!element && element.isConnected && !element.disabled && !element.closest('[inert]')
    && element.getClientRects().length > 0 && getComputedStyle(element).visibility !== 'hidden';
}

function focusableIn(root) {
  return Array.from(root.querySelectorAll('button, input, select, textarea, a[href], [tabindex]:not([tabindex="-1"])'))
    .filter(isFocusable);
}

// Tab and Shift+Tab go round the controls of the open dialog and never leave it.
function keepFocusInModal(event) {
  const dialog = topModalDialog();
  if (!dialog) return;
  const controls = focusableIn(dialog);
  event.preventDefault();
  if (!controls.length) return;
  const at = controls.indexOf(document.activeElement);
  const next = at < 0 ? (event.shiftKey ? controls.length - 1 : 0) : (at + (event.shiftKey ? -1 : 1) + controls.length) % controls.length;
  controls[next].focus();
}

// Escape closes what the user may close without an answer: the update reminder ("稍后"), the
// uninstall choices ("取消", while no start is on its way), the floating menus and the account
// menu, the focus going back to the button that opened it. The shared dialog waits for its answer,
// except a dangerous question, which Escape refuses as its "取消" does: there the refusal is the
// answer that changes nothing (elsewhere "取消" may itself be a choice, such as "不再提示").
function handleShellKeydown(event) {
  if (event.key === 'Tab') {
    keepFocusInModal(event);
    return;
  }
  if (event.key !== 'Escape' || event.defaultPrevented) return;
  const dialog = topModalDialog();
  if (dialog) {
    if (dialog.id === 'appUpdateDialog') {
      event.preventDefault();
      closeAppUpdateReminder('later');
    } else if (dialog.id === 'uninstallDialog' && !startingUninstall) {
      event.preventDefault();
      closeUninstallOptions();
    } else if (dialog.id === 'appDialog' && appDialogPending && appDialogPending.refusable) {
      event.preventDefault();
      closeAppDialog(false);
    }
    return;
  }
  const tarvoxMenu = byId('tarvoxFloatingMenu');
  if (tarvoxMenu && !tarvoxMenu.classList.contains('hidden')) {
    event.preventDefault();
    const toggle = Array.from(document.querySelectorAll('[data-tarvox-menu-toggle]'))
      .find((button) => button.getAttribute('data-tarvox-menu-toggle') === tarvoxMenuSeries);
    const hadFocus = tarvoxMenu.contains(document.activeElement) || document.activeElement === toggle;
    closeTarvoxFloatingMenu();
    if (hadFocus && toggle) toggle.focus();
    return;
  }
  const projectMenu = document.querySelector('.project-menu:not(.hidden)');
  if (projectMenu) {
    event.preventDefault();
    const actions = projectMenu.closest('.project-actions');
    const toggle = actions && actions.querySelector('[data-project-menu-toggle]');
    const hadFocus = !!actions && actions.contains(document.activeElement);
    closeAllProjectMenus();
    if (hadFocus && toggle) toggle.focus();
    return;
  }
  if (aiAccountMenuIsOpen()) {
    event.preventDefault();
    const menu = byId('aiAccountMenu');
    const hadFocus = !!menu && menu.contains(document.activeElement);
    setAIAccountMenuOpen(false);
    if (hadFocus) byId('aiAccountButton').focus();
  }
}

// ---------------------------------------------------------------------------------------------
// Navigation

function activatePage(name) {
  currentPage = name;
  const sectionId = PAGE_SECTION_IDS[name];
  for (const section of document.querySelectorAll('#pageRoot section.page')) {
    section.classList.toggle('active', section.id === sectionId);
  }
  updateNavigation();
  updateFooterButtons();
}

function updateNavigation(button) {
  const lit = button ? button.getAttribute('data-nav-page') : currentPage === 'wizard' ? 'projects' : currentPage;
  for (const navButton of document.querySelectorAll('[data-nav-page]')) {
    const active = navButton.getAttribute('data-nav-page') === lit;
    navButton.classList.toggle('active', active);
    if (active) navButton.setAttribute('aria-current', 'page');
    else navButton.removeAttribute('aria-current');
  }
}

function showProjects(refresh = true) {
  activatePage('projects');
  if (refresh) refreshHomeState();
}

function showHome(refresh = true) {
  activatePage('home');
  if (refresh) refreshHomeState();
}

function showAIProvider() {
  activatePage('ai-provider');
  reloadClaudeModelsOnEntry();
}

function showTarvoxManager() {
  activatePage('tarvox');
  openTarvoxManager();
}

async function showSettings() {
  activatePage('settings');
  try {
    renderQuillmereSettings(await callBackend('GetQuillmereSettings'));
  } catch (err) {
    setFooter(errorText(err), 'error');
  }
}

const NAVIGATION_ACTIONS = {
  projects: () => showProjects(),
  home: () => showHome(),
  'ai-provider': () => showAIProvider(),
  tarvox: () => showTarvoxManager(),
  settings: () => showSettings(),
};

async function handleNavigationClick(button) {
  const action = NAVIGATION_ACTIONS[button.getAttribute('data-nav-page')];
  if (!action) return;
  await action();
  updateNavigation(button);
}

// The common refresh of the projects and environment pages.
async function refreshHomeState() {
  if (refreshingHomeState || checkingEnvironment) return;
  refreshingHomeState = true;
  updateBusyButtons();
  try {
    const job = await callBackend('GetEnvSetupState');
    if (job && job.running) {
      renderSetupState(job);
      startSetupPolling();
      setFooter('修复进行中，完成后自动刷新。');
      return;
    }
    quillmereState = (await callBackend('GetQuillmereState')) || null;
    renderHealth();
    renderAIStatus();
    renderProjects();
    renderQuillmereSettings();
    setFooter('状态已刷新。');
  } catch (err) {
    setFooter(errorText(err));
  } finally {
    refreshingHomeState = false;
    updateBusyButtons();
  }
}

// ---------------------------------------------------------------------------------------------
// Busy flags applied to the shared controls; runs after every change of a flag.

function setBusyButton(id, disabled, text) {
  const button = byId(id);
  if (!button) return;
  button.disabled = !!disabled;
  if (text !== undefined) button.textContent = text;
}

function updateBusyButtons() {
  const environmentBusy = setupBusy || checkingEnvironment;
  setBusyButton('checkEnvironmentButton', environmentBusy, checkingEnvironment ? '检测中' : '检测环境');
  setBusyButton('repairAllButton', environmentBusy || vscodeMaintenanceRunning,
    setupBusy ? '修复中' : vscodeMaintenanceRunning ? '自动更新中' : '一键安装/修复');
  setBusyButton('configurePathButton', environmentBusy, setupBusy ? '处理中' : '配置环境变量');

  const refreshProjectsButton = byId('refreshProjectsButton');
  if (refreshProjectsButton) {
    const spinning = refreshingProjects || refreshingHomeState;
    const label = spinning ? '正在刷新工程' : '刷新工程';
    refreshProjectsButton.disabled = spinning || checkingEnvironment;
    refreshProjectsButton.classList.toggle('spinning', spinning);
    refreshProjectsButton.title = label;
    refreshProjectsButton.setAttribute('aria-label', label);
  }
  setBusyButton('importProjectButton', importingProject || refreshingProjects || refreshingHomeState || environmentBusy,
    importingProject ? '导入中' : '导入工程');
  setBusyButton('newProjectButton', importingProject || environmentBusy);

  const tarvoxRefresh = byId('tarvoxRefreshButton');
  if (tarvoxRefresh) {
    tarvoxRefresh.disabled = tarvoxBusy || tarvoxLoading;
    tarvoxRefresh.classList.toggle('spinning', tarvoxBusy || tarvoxLoading);
  }

  for (const button of document.querySelectorAll('[data-health-list] [data-health-action]')) {
    const id = button.getAttribute('data-health-id') || '';
    button.disabled = environmentBusy || (vscodeMaintenanceRunning && isVSCodeMaintenanceHealthItem(id));
  }
}

// ---------------------------------------------------------------------------------------------
// Themes

function normalizeTheme(name) {
  return name === 'dark' || name === 'light' ? name : 'classic';
}

function applyTheme(name) {
  const theme = normalizeTheme(name);
  if (theme === 'classic') document.documentElement.removeAttribute('data-theme');
  else document.documentElement.setAttribute('data-theme', theme);
  for (const button of document.querySelectorAll('[data-theme-option]')) {
    const active = button.getAttribute('data-theme-option') === theme;
    button.classList.toggle('active', active);
    button.setAttribute('aria-pressed', active ? 'true' : 'false');
  }
}

async function saveUITheme(theme) {
  try {
    const answer = await callBackend('SaveUITheme', theme);
    if (answer && answer.error) setFooter(answer.error, 'error');
  } catch (err) {
    setFooter('保存主题失败：' + errorText(err), 'error');
  }
}

function handleThemeOptionClick(button) {
  const theme = normalizeTheme(button.getAttribute('data-theme-option'));
  applyTheme(theme);
  saveUITheme(theme);
  setFooter('主题已切换：' + THEME_LABELS[theme]);
}

// ---------------------------------------------------------------------------------------------
// VS Code maintenance events

function maintenanceNotesOf(state) {
  return listOf(state && state.notes);
}

function maintenanceNotesMessage() {
  const messages = vscodeMaintenanceNotes.map((note) => String(note.message || '').trim()).filter(Boolean);
  return '已自动更新 VS Code 集成：' + messages.join('；');
}

function applyVSCodeMaintenanceState(state, showMessage = true) {
  const record = state || {};
  vscodeMaintenanceRunning = !!record.running;
  if (vscodeMaintenanceRunning) {
    vscodeMaintenanceNotes = [];
  } else {
    const notes = maintenanceNotesOf(record);
    if (notes.length) vscodeMaintenanceNotes = notes;
  }
  renderHealth();
  if (showMessage && vscodeMaintenanceRunning) {
    setFooter(record.message || '正在自动更新 VS Code 插件和 Profile。');
  }
}

async function refreshEnvironmentAfterBackgroundMaintenance(state) {
  vscodeMaintenanceRunning = false;
  vscodeMaintenanceNotes = maintenanceNotesOf(state);
  updateBusyButtons();
  // A running check or job redraws the health list itself when it ends.
  if (checkingEnvironment || setupBusy) return;
  checkingEnvironment = true;
  updateBusyButtons();
  try {
    quillmereState = (await callBackend('GetQuillmereState')) || null;
    renderHealth();
    if (vscodeMaintenanceNotes.length) {
      showHome(false);
      scrollToHealthItem(vscodeMaintenanceNotes[0].itemId, false);
      setFooter(maintenanceNotesMessage());
    } else if (startupCheckDone && shouldAutoOpenEnvironmentOnStartup()) {
      showHome(false);
      scrollToFirstEnvironmentIssue();
    }
  } catch (err) {
    setFooter(errorText(err));
  } finally {
    checkingEnvironment = false;
    updateBusyButtons();
  }
}

function registerRuntimeEvents() {
  const bridge = window.webbridge;
  if (!bridge || typeof bridge.EventsOn !== 'function') return;
  bridge.EventsOn(MAINTENANCE_START_EVENT, (state) => applyVSCodeMaintenanceState(state, true));
  bridge.EventsOn(MAINTENANCE_COMPLETE_EVENT, (state) => refreshEnvironmentAfterBackgroundMaintenance(state));
}

// ---------------------------------------------------------------------------------------------
// Sidebar bottom block

async function openHelp() {
  try {
    await callBackend('OpenURL', UPDATE_SERVER_URL);
    setFooter('文档已打开。');
  } catch (err) {
    setFooter(errorText(err));
  }
}

async function openIssueReport() {
  try {
    await callBackend('OpenIssueReport');
    setFooter('问题反馈页面已在浏览器中打开。');
  } catch (err) {
    setFooter(errorText(err, '打开问题反馈失败。'), 'error');
  }
}

// ---------------------------------------------------------------------------------------------
// Click delegation for the generated controls, in this order.

function handleBodyClick(event) {
  const target = event.target instanceof Element ? event.target : null;
  if (!target) return;

  if (event !== aiAccountMenuOpenedBy && !target.closest('#aiAccountMenu')) setAIAccountMenuOpen(false);

  const billingSwitch = target.closest('[data-billing-switch]');
  if (billingSwitch) {
    switchAPIKeyBillingGroup(billingSwitch.getAttribute('data-billing-switch') || '');
    return;
  }

  const projectOpen = target.closest('[data-project-open]');
  if (projectOpen) openProject(projectOpen.getAttribute('data-project-path') || '');

  const projectToggle = target.closest('[data-project-menu-toggle]');
  if (projectToggle) {
    toggleProjectMenu(projectToggle.getAttribute('data-project-menu-toggle') || '');
    return;
  }

  const projectEntry = target.closest('[data-project-menu-action]');
  if (projectEntry) {
    closeAllProjectMenus();
    const path = projectEntry.getAttribute('data-project-path') || '';
    if (projectEntry.getAttribute('data-project-menu-action') === 'folder') openProjectFolder(path);
    else deleteProject(path, projectEntry.getAttribute('data-project-name') || '');
    return;
  }

  const healthAction = target.closest('[data-health-action]');
  if (healthAction && !healthAction.disabled) {
    handleHealthAction(healthAction.getAttribute('data-health-action') || '', healthAction.getAttribute('data-health-id') || '');
  }

  const tarvoxToggle = target.closest('[data-tarvox-menu-toggle]');
  if (tarvoxToggle) {
    toggleTarvoxFloatingMenu(tarvoxToggle);
    return;
  }

  const tarvoxAction = target.closest('[data-tarvox-action]');
  if (tarvoxAction) {
    closeTarvoxFloatingMenu();
    handleTarvoxAction(tarvoxAction.getAttribute('data-tarvox-action') || '', tarvoxAction.getAttribute('data-tarvox-name') || '',
      tarvoxAction.closest('#tarvoxFloatingMenu') ? 'toggle' : 'main');
  }

  if (!target.closest('.project-actions')) closeAllProjectMenus();
  if (!target.closest('#tarvoxFloatingMenu') && !target.closest('[data-tarvox-menu-toggle]')) closeTarvoxFloatingMenu();
}

// ---------------------------------------------------------------------------------------------
// Start-up

function moveAccountMenuToTopBar() {
  const menu = byId('aiAccountMenu');
  const slot = byId('appAccountSlot');
  if (menu && slot) slot.appendChild(menu);
}

// The setup panel floats over every page (a job goes on whichever page is shown), so it leaves the
// environment page's section for the window, under the dialogs.
function moveSetupPanelOverPages() {
  const panel = byId('setupPanel');
  const frame = byId('appWindow');
  if (panel && frame) frame.insertBefore(panel, byId('appDialog'));
}

function setVersionText(text) {
  setText('appVersionText', text);
}

function clientTimezone() {
  try {
    const zone = Intl.DateTimeFormat().resolvedOptions().timeZone;
    return zone ? String(zone) : 'UTC';
  } catch (err) {
    return 'UTC';
  }
}

async function syncClientTimezone() {
  try {
    await callBackend('SetClientTimezone', clientTimezone());
  } catch (err) {
    // The back end keeps the zone it had; nothing on the page depends on this answer.
  }
}

async function init() {
  try {
    moveAccountMenuToTopBar();
    moveSetupPanelOverPages();
    callBackend('GetBuildVersion').then((version) => {
      if (version) setVersionText(version);
    }, () => {});
    showProjects(false);
    updateBusyButtons();
    setFooter('读取工程列表...');
    await syncClientTimezone();

    aiAccountState = (await callBackend('GetAIAccountState')) || null;
    renderAIStatus();

    // The account is drawn from the stored record first; its network refresh and the update
    // check wait until the web view's cold start is over.
    setTimeout(() => {
      refreshAIAccountSilent();
      startupUpdateCheck();
    }, FIRST_REFRESH_DELAY_MS);
    startAIAccountAutoRefresh();

    quillmereState = (await callBackend('GetQuillmereState')) || null;

    let maintenance;
    try {
      maintenance = await callBackend('GetVSCodeMaintenanceState');
    } catch (err) {
      vscodeMaintenanceRunning = false;
      throw err;
    }
    applyVSCodeMaintenanceState(maintenance, false);

    const settingsRecord = await callBackend('GetQuillmereSettings');
    applyTheme(settingsRecord && settingsRecord.uiTheme);

    wizardState = quillmereState && quillmereState.wizard ? quillmereState.wizard : (await callBackend('GetProjectWizardState')) || null;
    renderWizardOptions();
    renderHealth();
    renderAIStatus();
    renderProjects();
    renderQuillmereSettings(settingsRecord);

    let maintenanceMessage = '';
    if (vscodeMaintenanceNotes.length) {
      showHome(false);
      scrollToHealthItem(vscodeMaintenanceNotes[0].itemId, false);
      maintenanceMessage = maintenanceNotesMessage();
      setFooter(maintenanceMessage);
    } else if (shouldAutoOpenEnvironmentOnStartup()) {
      showHome(false);
      scrollToFirstEnvironmentIssue();
    }
    startupCheckDone = true;

    updateReview();
    updateLocationHint();
    if (!maintenanceMessage) setFooter('环境检测完成。');

    const onboarding = await callBackend('GetOnboardingState');
    onboardingHidden = !!(onboarding && onboarding.hidden);
    if (onboarding && onboarding.show) showOnboardingAfterStartup();
  } catch (err) {
    setFooter(errorText(err));
  } finally {
    updateBusyButtons();
    startupFinished = true;
  }
}

function bindShellHandlers() {
  for (const button of document.querySelectorAll('[data-nav-page]')) {
    button.addEventListener('click', () => handleNavigationClick(button));
  }
  on('helpButton', 'click', openHelp);
  on('issueReportButton', 'click', openIssueReport);
  on('appVersionButton', 'click', () => handleAppVersionClick());
  on('appDialogConfirm', 'click', () => closeAppDialog(true));
  on('appDialogCancel', 'click', () => closeAppDialog(false));
  for (const button of document.querySelectorAll('[data-theme-option]')) {
    button.addEventListener('click', () => handleThemeOptionClick(button));
  }
  on('aiAccountButton', 'click', (event) => {
    // Kept from the body, whose first step would close the menu again.
    event.stopPropagation();
    toggleAIAccountMenu();
  });
  document.body.addEventListener('click', handleBodyClick);
  document.addEventListener('keydown', handleShellKeydown);
}

// The start-up sequence, run once every file of the script has been read: the handlers of every
// page, the classic theme once more, the two events, then init.
function startShell() {
  bindShellHandlers();
  bindProjectsPage();
  bindWizardPage();
  bindHomePage();
  bindAIProviderPage();
  bindTarvoxPage();
  bindSettingsPage();
  bindUpdateAndGuide();
  applyTheme('classic');
  registerRuntimeEvents();
  init();
}
