// ---- Update reminder and quick-start guide ----------------------------------------------------

let checkingAppUpdate = false;
let installingAppUpdate = false;
let appUpdateDialogActionPending = false;
let onboardingHidden = false;
let onboardingPage = 0;
let onboardingShown = false;
// At start the guide waits for the update check that follows the start-up, whose reminder comes
// first (for a few seconds at most, see startupUpdateCheck), and then for every dialog to close:
// one overlay at a time.
let onboardingWaitingForStart = false;
let startupUpdateCheckDone = false;
const STARTUP_GUIDE_WAIT_MS = 3000;

// The guide's pages. In the points, "ⓘ" marks a tip; everything else is plain text.
const ONBOARDING_PAGES = [
  {
    title: '欢迎使用 Quillmere',
    description: 'Quillmere 为 Vesk 微控制器准备好完整的开发环境，管理你的工程，并在 VS Code 中连接 Tarvox。',
    points: [
      '自动检测并安装编译、调试与烧录所需的工具和 VS Code 插件。',
      '集中管理 Vesk 工程：新建、导入、打开和删除。',
      '推荐顺序：先检查开发环境，再登录 AI 服务，最后新建或打开工程。',
      'ⓘ 勾选“不再自动显示”后，可随时在“设置中心”中点击“打开引导”重新查看。',
    ],
    action: '',
  },
  {
    title: '1. 准备开发环境',
    description: '“开发环境”页面检查 VS Code、Arm GCC、Make、OpenOCD、J-Link 和所需的 VS Code 插件。',
    points: [
      '缺少或异常的项目可以一键安装或修复。',
      '状态为 OK 的项目已经可以正常使用。',
      'ⓘ 如需在命令行中使用工具链，请点击“配置环境变量”手动写入用户 PATH。',
    ],
    action: 'environment',
  },
  {
    title: '2. 登录并配置 AI 服务',
    description: '登录 Merovant AI 账户，并为 Claude Code 选择服务来源和模型。',
    points: [
      '右上角的账户菜单用于登录，并显示余额和用量。',
      '“Agent 配置”页面可以切换服务来源和模型。',
      'ⓘ 登录后即可使用平台提供的模型。',
    ],
    action: 'ai',
  },
  {
    title: '3. 新建 Vesk 工程',
    description: '新建工程时选择芯片系列，芯片、时钟和外设由 Tarvox 配置并生成代码。',
    points: [
      '工程目录中的“<项目名>.zkproj”文件用于识别工程，并连接 Tarvox MCP。',
      'ⓘ 请不要删除 .zkproj 文件，否则工程无法被识别。',
    ],
    action: 'project',
  },
  {
    title: '4. 在 VS Code 中开始开发',
    description: '在 Tarvox 中配置芯片和外设，然后生成代码、编译、烧录和调试。',
    points: [
      '点击 VS Code 状态栏中的入口即可打开 Tarvox。',
      '编译、烧录和调试都已配置为 VS Code 任务。',
      'ⓘ Claude Code 可以直接修改工程配置并生成代码。',
    ],
    action: '',
  },
];

// The controls each guide page points at, on whichever page they are drawn. The card is placed so
// that it covers none of them that is in sight (and as few of the page's other controls as it
// can).
const ENVIRONMENT_TARGETS = '#checkEnvironmentButton, #repairAllButton, #configurePathButton, [data-health-list] button';
const ONBOARDING_TARGETS = [
  ENVIRONMENT_TARGETS + ', #aiAccountButton, #newProjectButton, #importProjectButton',
  ENVIRONMENT_TARGETS,
  '#aiAccountButton, #aiAccountDropdown, [data-claude-mode], #claudeModelPicker select, #claudeModelPicker button',
  '#newProjectButton, #importProjectButton, #wizardFooterButtons button',
  '',
];
// The other controls the card should rather leave free, and what else floats over the pages.
const ONBOARDING_OBSTACLES = '#pageRoot section.page.active :is(button, input, select, textarea, a[href]), .topbar button,'
  + ' #wizardFooterButtons button, #setupPanel, #aiAccountDropdown, #tarvoxFloatingMenu, .project-menu';
const ONBOARDING_MARGIN = 24;
const ONBOARDING_MAX_WIDTH = 430;
// Narrower cards, tried in turn when the widest covers a control: they fit between the page's
// left edge and its right-hand buttons.
const ONBOARDING_NARROWER_WIDTHS = [380, 340, 300];

const ONBOARDING_ACTION_LABELS = {
  environment: '前往开发环境',
  ai: '前往 Agent 配置',
  project: '新建工程',
};

// ---------------------------------------------------------------------------------------------
// Version button and update check

function renderAppUpdateState(record) {
  if (record) appUpdateState = record;
  if (!appUpdateState) return;
  const versionText = byId('appVersionText');
  if (versionText) {
    versionText.textContent = appUpdateState.currentVersion || versionText.textContent || DEFAULT_VERSION_TEXT;
    versionText.classList.toggle('has-update', !!appUpdateState.available);
  }
  const button = byId('appVersionButton');
  if (button) {
    button.classList.toggle('update-available', !!appUpdateState.available);
    let tooltip = '检查 Quillmere 更新';
    if (appUpdateState.available && appUpdateState.latestVersion) {
      tooltip = appUpdateState.reminderSuppressed
        ? 'Quillmere ' + appUpdateState.latestVersion + ' 有更新（已不再提醒），点击更新'
        : '发现 Quillmere ' + appUpdateState.latestVersion + '，点击更新';
    }
    button.title = tooltip;
  }
}

async function checkAppUpdate(showMessage = true, notifyWhenAvailable = false) {
  if (checkingAppUpdate || installingAppUpdate) return appUpdateState;
  checkingAppUpdate = true;
  try {
    if (showMessage) setFooterWaiting('检查更新...');
    const record = await callBackend('CheckAppUpdate');
    renderAppUpdateState(record);
    if (notifyWhenAvailable) showAppUpdateReminder(record, false);
    if (showMessage) {
      if (record && record.error) setFooter(record.error, 'error');
      else setFooter((record && record.message) || '更新检查完成。');
    }
    return record;
  } catch (err) {
    if (showMessage) setFooter(errorText(err), 'error');
    return undefined;
  } finally {
    checkingAppUpdate = false;
  }
}

async function handleAppVersionClick() {
  if (installingAppUpdate) return;
  if (appUpdateState && appUpdateState.available) {
    showAppUpdateReminder(appUpdateState, true);
    return;
  }
  const record = await checkAppUpdate(true, false);
  if (!record) return;
  if (!record.available) {
    // A failed check has put its error in the status line; "up to date" would hide it.
    if (!record.error) setFooter(record.message || '当前已是最新版本。');
    return;
  }
  showAppUpdateReminder(record, true);
}

// ---------------------------------------------------------------------------------------------
// Reminder dialog

function appUpdateDialogOpen() {
  const dialog = byId('appUpdateDialog');
  return !!dialog && !dialog.classList.contains('hidden');
}

function setAppUpdateError(text) {
  const line = byId('appUpdateError');
  if (!line) return;
  const message = text === undefined || text === null ? '' : String(text);
  line.textContent = message;
  setHidden(line, message === '');
}

function setAppUpdateInstallBusy(busy) {
  setBusyButton('appUpdateInstallButton', busy, busy ? '更新中...' : '更新');
}

function showAppUpdateReminder(record, force) {
  if (!record || !record.available) return;
  if (record.reminderSuppressed && !force) return;
  // Never over itself: a check while the dialog is open leaves it as it is.
  if (appUpdateDialogOpen()) return;
  setTextWithTooltip('appUpdateTitle', record.latestVersion ? '发现新版本 ' + record.latestVersion : '发现新版本');
  const notes = String(record.releaseNotes || '').trim();
  setText('appUpdateNotes', notes);
  setHidden(byId('appUpdateNotesSection'), notes === '');
  setAppUpdateError(record.error);
  // It may open by itself at start: the focus goes to "稍后", so that a key meant for the page
  // does not start an install.
  openModalDialog(byId('appUpdateDialog'), byId('appUpdateLaterButton'));
}

function hideAppUpdateReminder() {
  closeModalDialog(byId('appUpdateDialog'));
}

async function closeAppUpdateReminder(action) {
  if (appUpdateDialogActionPending) return;
  if (!appUpdateState) return;
  appUpdateDialogActionPending = true;
  try {
    if (action === 'suppress') await suppressAppUpdateReminder();
    else if (action === 'install') await installAppUpdate();
    else hideAppUpdateReminder();
  } finally {
    appUpdateDialogActionPending = false;
  }
}

async function suppressAppUpdateReminder() {
  hideAppUpdateReminder();
  try {
    const answer = await callBackend('SuppressAppUpdateReminder', appUpdateState.latestVersion || '');
    // The update stays reachable from the version button, so the badge stays.
    renderAppUpdateState({ ...appUpdateState, ...(answer || {}), available: true });
    if (answer && answer.error) setFooter(answer.error, 'error');
    else setFooter((answer && answer.message) || '已关闭此版本的更新提醒。');
  } catch (err) {
    setFooter(errorText(err, '保存更新提醒偏好失败。'), 'error');
  }
}

// The download and the hand-over to the updater run inside the one call; after a successful
// hand-over the back end ends the program.
async function installAppUpdate() {
  if (!appUpdateState || !appUpdateState.available || installingAppUpdate) return;
  installingAppUpdate = true;
  setAppUpdateInstallBusy(true);
  setAppUpdateError('');
  setFooterWaiting('下载 Quillmere ' + (appUpdateState.latestVersion || '') + '...');
  try {
    const answer = await callBackend('InstallAppUpdate');
    renderAppUpdateState(answer);
    setAppUpdateError(answer && answer.error);
    if (answer && answer.error) setFooter(answer.error, 'error');
    else setFooter((answer && answer.message) || '更新已启动。');
  } catch (err) {
    const message = errorText(err, '启动更新失败，请重试。');
    setAppUpdateError(message);
    setFooter(message, 'error');
  } finally {
    installingAppUpdate = false;
    setAppUpdateInstallBusy(false);
  }
}

// ---------------------------------------------------------------------------------------------
// Quick-start guide

function onboardingTipHTML() {
  return '<span class="onboarding-tip" title="鼠标悬浮可查看关键说明">i</span>';
}

function onboardingPointHTML(text) {
  const parts = String(text).split('ⓘ');
  return `<li>${parts.map((part, index) => `${index ? onboardingTipHTML() : ''}${escapeHtml(part)}`).join('')}</li>`;
}

function onboardingMarkHTML(index) {
  return `<span class="onboarding-mark${index === onboardingPage ? ' active' : ''}" aria-hidden="true"></span>`;
}

function renderOnboarding() {
  const last = ONBOARDING_PAGES.length - 1;
  onboardingPage = Math.min(Math.max(onboardingPage, 0), last);
  const guidePage = ONBOARDING_PAGES[onboardingPage];
  setText('onboardingTitle', guidePage.title);
  setText('onboardingDescription', guidePage.description);
  const points = byId('onboardingPoints');
  if (points) points.innerHTML = guidePage.points.map(onboardingPointHTML).join('');
  const marks = byId('onboardingMarks');
  if (marks) marks.innerHTML = ONBOARDING_PAGES.map((item, index) => onboardingMarkHTML(index)).join('');
  setHidden(byId('onboardingPrevButton'), onboardingPage === 0);
  const checkbox = byId('onboardingHiddenCheckbox');
  if (checkbox) checkbox.checked = onboardingHidden;
  const action = byId('onboardingActionButton');
  if (action) {
    const label = onboardingPage === last ? '' : ONBOARDING_ACTION_LABELS[guidePage.action] || '';
    action.textContent = label;
    setHidden(action, label === '');
  }
  setText('onboardingNextButton', onboardingPage === last ? '完成引导' : '下一步');
  placeOnboardingCard();
}

function showOnboarding() {
  onboardingWaitingForStart = false;
  onboardingPage = 0;
  onboardingShown = true;
  setHidden(byId('onboarding'), false);
  setOnboardingCollapsed(false);
  renderOnboarding();
  focusOnboarding();
}

// Start-up asks for the guide; it opens once the start-up update check has ended and no dialog
// is open (the reminder that check may open comes first).
function showOnboardingAfterStartup() {
  onboardingWaitingForStart = true;
  showWaitingOnboarding();
}

// The update check that follows the start-up. The guide waits for it, but not longer than
// STARTUP_GUIDE_WAIT_MS: on a network that takes the request and never answers, the newcomer's
// first help must not wait for the check's own time limit (its reminder, when it comes later,
// opens over the guide).
function startupUpdateCheck() {
  const bound = setTimeout(startupUpdateCheckEnded, STARTUP_GUIDE_WAIT_MS);
  return checkAppUpdate(false, true).finally(() => {
    clearTimeout(bound);
    startupUpdateCheckEnded();
  });
}

function startupUpdateCheckEnded() {
  startupUpdateCheckDone = true;
  showWaitingOnboarding();
}

// Also run whenever the last open dialog closes.
function showWaitingOnboarding() {
  if (!onboardingWaitingForStart || !startupUpdateCheckDone || topModalDialog()) return;
  showOnboarding();
}

function setOnboardingCollapsed(collapsed) {
  const guide = byId('onboarding');
  if (guide) guide.classList.toggle('collapsed', !!collapsed);
  placeOnboardingCard();
}

function visibleRects(selector) {
  if (!selector) return [];
  return Array.from(document.querySelectorAll(selector))
    .filter((element) => element.getClientRects().length > 0 && getComputedStyle(element).visibility !== 'hidden')
    .map((element) => element.getBoundingClientRect())
    .filter((rect) => rect.width > 0 && rect.height > 0);
}

// The status line's text as drawn (not its whole row): what is happening should stay in sight.
function statusTextRects() {
  const line = byId('footerMessage');
  if (!line || !line.textContent) return [];
  const range = document.createRange();
  range.selectNodeContents(line);
  const rect = range.getBoundingClientRect();
  return rect.width > 0 && rect.height > 0 ? [rect] : [];
}

function rectsOverlap(a, b) {
  return a.left < b.right - 1 && b.left < a.right - 1 && a.top < b.bottom - 1 && b.top < a.bottom - 1;
}

// Where the open card goes: a corner of the content column (the lower right first, its usual
// place) and a width at which it covers none of the controls its page points at, else the fewest;
// among those, the place that covers the fewest other controls. Folded or hidden, the style sheet
// places it.
function placeOnboardingCard() {
  const guide = byId('onboarding');
  const card = byId('onboardingCard');
  if (!guide || !card) return;
  for (const side of ['left', 'top', 'right', 'bottom', 'width']) guide.style.removeProperty(side);
  if (!onboardingShown || guide.classList.contains('hidden') || guide.classList.contains('collapsed')) return;
  const content = document.querySelector('.content');
  const topbar = document.querySelector('.topbar');
  if (!content) return;
  const area = content.getBoundingClientRect();
  const highest = topbar ? topbar.getBoundingClientRect().bottom + 8 : area.top + ONBOARDING_MARGIN;
  const widest = Math.max(0, Math.min(ONBOARDING_MAX_WIDTH, area.width - 2 * ONBOARDING_MARGIN));
  const widths = [widest, ...ONBOARDING_NARROWER_WIDTHS.filter((width) => width < widest)];
  const footer = document.querySelector('.footer');
  const aboveFooter = footer ? footer.getBoundingClientRect().top - 8 : window.innerHeight - ONBOARDING_MARGIN;
  const targets = visibleRects(ONBOARDING_TARGETS[onboardingPage]);
  const others = [...visibleRects(ONBOARDING_OBSTACLES), ...statusTextRects()];
  const covered = (box, rects) => rects.filter((rect) => rectsOverlap(box, rect)).length;
  const better = (a, b) => !b || a[0] < b[0] || (a[0] === b[0] && a[1] < b[1]);
  let best = null;
  for (const width of widths) {
    guide.style.width = width + 'px';
    const height = card.getBoundingClientRect().height;
    const right = area.right - ONBOARDING_MARGIN - width;
    const left = area.left + ONBOARDING_MARGIN;
    // 24 px above the window's edge, above the status line, or under the top bar.
    const tops = [window.innerHeight - ONBOARDING_MARGIN - height, aboveFooter - height, highest]
      .map((top) => Math.max(highest, top))
      .filter((top, index, all) => all.indexOf(top) === index);
    for (const top of tops) {
      for (const x of [right, left]) {
        const box = { left: x, top, right: x + width, bottom: top + height };
        const score = [covered(box, targets), covered(box, others)];
        if (better(score, best && best.score)) best = { score, width, left: x, top };
      }
    }
    if (best.score[0] === 0 && best.score[1] === 0) break;
  }
  guide.style.width = best.width + 'px';
  guide.style.left = best.left + 'px';
  guide.style.top = best.top + 'px';
  guide.style.right = 'auto';
  guide.style.bottom = 'auto';
}

// The launcher unfolds the guide and hands the focus to its first control: left where it was
// (on the launcher, which is no longer drawn), the next Tab would land outside and fold it again.
function expandOnboarding() {
  setOnboardingCollapsed(false);
  focusOnboarding();
}

// An open dialog keeps the focus; the guide waits behind it.
function focusOnboarding() {
  if (topModalDialog()) return;
  const card = byId('onboardingCard');
  const first = card ? focusableIn(card)[0] : null;
  if (first) first.focus({ preventScroll: true });
}

// Closing hides the card for this run only; the stored preference decides the next start.
function dismissOnboarding() {
  onboardingShown = false;
  setOnboardingCollapsed(false);
  setHidden(byId('onboarding'), true);
}

function moveOnboarding(step) {
  if (step > 0 && onboardingPage >= ONBOARDING_PAGES.length - 1) {
    dismissOnboarding();
    return;
  }
  onboardingPage = Math.max(0, onboardingPage + step);
  renderOnboarding();
}

// The guide stays open, so that the user can do the step and go on with the next page.
function runOnboardingAction() {
  const action = ONBOARDING_PAGES[onboardingPage].action;
  if (action === 'environment') {
    showHome(true);
  } else if (action === 'ai') {
    showAIProvider();
    setAIAccountMenuOpen(true);
  } else if (action === 'project') {
    startWizard();
  }
}

async function setOnboardingHidden(hidden) {
  const checkbox = byId('onboardingHiddenCheckbox');
  try {
    const answer = await callBackend('SetOnboardingHidden', !!hidden);
    if (answer && answer.error) throw new Error(answer.error);
    onboardingHidden = !!(answer && answer.hidden);
    if (checkbox) checkbox.checked = onboardingHidden;
    if (hidden) dismissOnboarding();
  } catch (err) {
    if (checkbox) checkbox.checked = onboardingHidden;
    setFooter(errorText(err, '保存引导状态失败。'), 'error');
  }
}

// A pointer press or focus outside the shown card folds it into the launcher. The dialogs lie over
// the guide and take the focus when they open; what happens in them is not a turn to the page.
function collapseOnboardingFromOutside(event) {
  if (!onboardingShown) return;
  const target = event.target instanceof Element ? event.target : null;
  if (!target || target.closest('#onboardingCard') || target.closest('#onboardingLauncher') || target.closest('.overlay')) return;
  setOnboardingCollapsed(true);
}

function bindUpdateAndGuide() {
  on('appUpdateSuppressButton', 'click', () => closeAppUpdateReminder('suppress'));
  on('appUpdateLaterButton', 'click', () => closeAppUpdateReminder('later'));
  on('appUpdateInstallButton', 'click', () => closeAppUpdateReminder('install'));

  on('onboardingPrevButton', 'click', () => moveOnboarding(-1));
  on('onboardingNextButton', 'click', () => moveOnboarding(1));
  on('onboardingCloseButton', 'click', () => dismissOnboarding());
  on('onboardingActionButton', 'click', () => runOnboardingAction());
  on('onboardingLauncher', 'click', () => expandOnboarding());
  on('onboardingHiddenCheckbox', 'change', (event) => setOnboardingHidden(event.target.checked));
  // The settings page's "打开引导" reopens the guide at its first page.
  on('openOnboardingButton', 'click', () => showOnboarding());
  // The pages under the card change size and content: it looks for its place again.
  window.addEventListener('resize', () => placeOnboardingCard());
  const placement = new MutationObserver(() => placeOnboardingCard());
  for (const element of [byId('pageRoot'), document.querySelector('.topbar'), byId('setupPanel'), byId('wizardFooterButtons')]) {
    if (element) placement.observe(element, { childList: true, subtree: true, attributes: true, attributeFilter: ['class'] });
  }
  document.addEventListener('pointerdown', collapseOnboardingFromOutside, true);
  document.addEventListener('focusin', collapseOnboardingFromOutside, true);
}
