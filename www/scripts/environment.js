// ---- Development environment page -------------------------------------------------------------

const VSCODE_MAINTENANCE_ITEM_IDS = ['vscode-profile', 'vscode-quillmere-quillmere-vscode'];
const HEALTH_GROUPS = ['编译与构建', '调试与烧录', '开发入口', 'VS Code 插件', 'VS Code Profile', '工程文件关联', 'AI', '开发环境', '其他'];
const SETUP_POLL_INTERVAL_MS = 1000;
const SETUP_HIDE_DELAY_MS = 1500;
const SETUP_LOG_LINES = 120;
const HIGHLIGHT_MS = 2400;
const ONE_CLICK_FIX_LABEL = '一键修复';

let setupPollTimer = null;
let lastSetupDoneCount = -1;
let healthHighlight = { element: null, timer: null };
// The setup panel: the task whose progress it shows (its start time) and the percentage shown
// for it, the completion key of the state drawn last, the pending hide and the finished job that
// the user closed or that hid itself (none at first, so a failure without times still shows).
let setupProgressTaskKey = '';
let setupDisplayedPercent = 0;
let setupLastCompletionKey = '';
let setupHideTimer = null;
let setupHiddenCompletion = null;
// What the running job is doing (its step and progress text) and since when the page has seen it
// do that: a step that takes longer than a moment shows its seconds, so the panel is seen to be
// alive while the back end has nothing new to report (an installer's wizard, a registry write).
let setupActivity = { key: null, since: 0 };
const SETUP_ELAPSED_SHOWN_AFTER_S = 2;

function isVSCodeMaintenanceHealthItem(id) {
  return VSCODE_MAINTENANCE_ITEM_IDS.includes(id);
}

function overviewHealthItems() {
  return listOf(quillmereState && quillmereState.health);
}

function decorateHealthForVSCodeMaintenance(items) {
  if (!vscodeMaintenanceRunning) return items;
  return items.map((item) => {
    if (item.id === 'vscode-profile') {
      return { ...item, status: 'UPDATING', message: '正在同步 Quillmere Profile，完成后自动刷新。' };
    }
    if (item.id === 'vscode-quillmere-quillmere-vscode') {
      return { ...item, status: 'UPDATING', message: '正在自动更新 Quillmere VS Code 插件，完成后自动刷新。' };
    }
    return item;
  });
}

function displayedHealthItems() {
  return decorateHealthForVSCodeMaintenance(overviewHealthItems().filter((item) => item.id !== 'toolchain-path'));
}

function groupHealthItems(items) {
  const groups = new Map(HEALTH_GROUPS.map((name) => [name, []]));
  for (const item of items) {
    const group = groups.get(item.group ? String(item.group) : '其他');
    if (group) group.push(item);
  }
  return HEALTH_GROUPS.map((name) => ({ name, items: groups.get(name) })).filter((group) => group.items.length);
}

function healthNoteMessages(id) {
  return vscodeMaintenanceNotes.filter((note) => note.itemId === id).map((note) => String(note.message || ''));
}

function healthActionLabel(item) {
  if (item.status === 'UPDATING') return '更新中';
  if (item.fixLabel) return String(item.fixLabel);
  if (String(item.id || '').startsWith('vscode-')) return '配置插件';
  return '修复';
}

function healthPillTone(item) {
  if (item.ignored) return 'warn';
  if (item.status === 'OK') return 'ok';
  if (item.status === 'WARNING' || item.status === 'UPDATING') return 'warn';
  return 'error';
}

function healthButtonsHTML(item) {
  if (item.status === 'OK') return '';
  const disabled = setupBusy || checkingEnvironment || (vscodeMaintenanceRunning && isVSCodeMaintenanceHealthItem(item.id));
  if (item.ignored) {
    return `<button type="button" class="small-button" data-health-action="restore" data-health-id="${escapeHtml(item.id)}"${disabled ? ' disabled' : ''}>恢复检查</button>`;
  }
  return `<button type="button" class="small-button primary" data-health-action="repair" data-health-id="${escapeHtml(item.id)}"${disabled ? ' disabled' : ''}>${escapeHtml(healthActionLabel(item))}</button>`
    + `<button type="button" class="small-button" data-health-action="ignore" data-health-id="${escapeHtml(item.id)}"${disabled ? ' disabled' : ''}>忽略</button>`;
}

function healthItemHTML(item) {
  const notes = healthNoteMessages(item.id);
  let line = String(item.message || '');
  if (item.ignored) line += '（已忽略）';
  if (item.path) line += ' · ' + String(item.path);
  return `<div class="health-item${notes.length ? ' auto-fixed' : ''}" data-health-id="${escapeHtml(item.id)}">
    <div class="health-main">
      <div class="health-name">${escapeHtml(item.name)}</div>
      <div class="health-line">${escapeHtml(line)}${notes.length ? `<span class="health-notes"> （${escapeHtml(notes.join('；'))}）</span>` : ''}</div>
    </div>
    <span class="pill pill-${escapeHtml(healthPillTone(item))}">${escapeHtml(item.ignored ? 'IGNORED' : item.status)}</span>
    <div class="health-actions">${healthButtonsHTML(item)}</div>
  </div>`;
}

function healthGroupHTML(group) {
  return `<section class="health-group">
    <h3 class="health-group-title">${escapeHtml(group.name)}</h3>
    ${group.items.map(healthItemHTML).join('')}
  </section>`;
}

function renderHealth() {
  const items = displayedHealthItems();
  const summary = byId('envSummary');
  if (summary) {
    const pending = items.filter((item) => !item.ignored && item.status !== 'OK').length;
    summary.innerHTML = pending > 0
      ? `发现 <strong class="summary-count">${escapeHtml(pending)}</strong> 项待修复`
      : '开发工具已就绪。';
  }
  const list = document.querySelector('[data-health-list]');
  if (list) {
    const groups = groupHealthItems(items);
    list.innerHTML = groups.length ? groups.map(healthGroupHTML).join('') : '<div class="empty">暂无检测结果。</div>';
  }
  updateBusyButtons();
}

function shouldAutoOpenEnvironmentOnStartup() {
  return overviewHealthItems().some((item) => item.id !== 'toolchain-path'
    && item.status !== 'OK'
    && !item.ignored
    && !(vscodeMaintenanceRunning && isVSCodeMaintenanceHealthItem(item.id)));
}

function firstEnvironmentIssue() {
  for (const group of groupHealthItems(displayedHealthItems())) {
    const issue = group.items.find((item) => item.status !== 'OK' && !item.ignored);
    if (issue) return issue;
  }
  return null;
}

function scrollToFirstEnvironmentIssue() {
  const issue = firstEnvironmentIssue();
  if (issue) scrollToHealthItem(issue.id, true);
}

function scrollToHealthItem(id, highlight) {
  requestAnimationFrame(() => {
    const list = document.querySelector('[data-health-list]');
    if (!list) return;
    const item = Array.from(list.querySelectorAll('.health-item')).find((node) => node.getAttribute('data-health-id') === id);
    if (!item) return;
    const listBox = list.getBoundingClientRect();
    const itemBox = item.getBoundingClientRect();
    const offset = itemBox.top - listBox.top - (list.clientHeight - itemBox.height) / 2;
    list.scrollTo({ top: list.scrollTop + offset, behavior: 'smooth' });
    if (!highlight) return;
    if (healthHighlight.element) healthHighlight.element.classList.remove('highlight');
    clearTimeout(healthHighlight.timer);
    void item.offsetWidth;  // restarts the highlight animation
    item.classList.add('highlight');
    healthHighlight = {
      element: item,
      timer: setTimeout(() => item.classList.remove('highlight'), HIGHLIGHT_MS),
    };
  });
}

function handleHealthAction(action, id) {
  if (action === 'repair') repairHealthItem(id);
  else if (action === 'ignore') setHealthItemIgnored(id, true);
  else if (action === 'restore') setHealthItemIgnored(id, false);
}

// ---- Check, repair, ignore, PATH

async function checkEnvironment() {
  if (checkingEnvironment || setupBusy) return;
  checkingEnvironment = true;
  renderHealth();
  setFooterWaiting('检测环境...');
  try {
    quillmereState = (await callBackend('GetQuillmereState')) || null;
    renderHealth();
    renderAIStatus();
    renderProjects();
    showHome(false);
    setFooter('检测完成。');
  } catch (err) {
    setFooter(errorText(err), 'error');
  } finally {
    checkingEnvironment = false;
    renderHealth();
  }
}

// The one-click list: every item still to fix that the one-click repair covers, in the overview's
// order, and always the file association, which is registered again even when it reads OK.
function repairableHealthIDs() {
  const ids = overviewHealthItems()
    .filter((item) => item.status !== 'OK' && !item.ignored && item.fixLabel === ONE_CLICK_FIX_LABEL && item.id !== 'toolchain-path')
    .map((item) => String(item.id));
  if (!ids.includes('file-association')) ids.push('file-association');
  return ids;
}

function repairTouchesVSCode(ids) {
  return ids.some((id) => id === 'vscode' || String(id).startsWith('vscode-'));
}

// Resolves true when the repair may go ahead: no VS Code id in the list, or VS Code not running
// (after the user closed it, asked once more).
async function confirmVSCodeClosedForRepair(ids) {
  if (!repairTouchesVSCode(ids)) return true;
  if (!(await callBackend('IsVSCodeRunningForEnvSetup', ids))) return true;
  const closed = await showAppDialog({
    title: '请先关闭 VS Code',
    message: '检测到 VS Code 正在运行。安装或更新 VS Code 插件及 Quillmere Profile 时可能占用文件并导致失败。请关闭全部 VS Code 窗口后，点击“已关闭，继续”。',
    confirmText: '已关闭，继续',
    cancelText: '取消',
    showCancel: true,
  });
  if (!closed) return false;
  if (!(await callBackend('IsVSCodeRunningForEnvSetup', ids))) return true;
  await showAppDialog({
    title: 'VS Code 仍在运行',
    message: '仍检测到 Code.exe。请确认已关闭全部 VS Code 窗口，等待几秒后再重新执行安装/修复。',
    confirmText: '知道了',
  });
  return false;
}

// Starts a job through `start` (a bound call answering the job state) and follows it.
async function startSetupJob(busyText, start, startedText) {
  setupBusy = true;
  updateBusyButtons();
  if (busyText) setFooterWaiting(busyText);
  try {
    renderSetupState(await start());
    startSetupPolling();
    setFooter(startedText);
  } catch (err) {
    setupBusy = false;
    renderHealth();
    setFooter(errorText(err), 'error');
  }
}

function repairFromHome() {
  renderHealth();
  return repairAll();
}

async function repairAll() {
  if (setupBusy || checkingEnvironment) return;
  const ids = repairableHealthIDs();
  const confirmed = await showAppDialog({
    title: '安装/修复开发环境？',
    message: '将下载并安装缺失工具。期间如出现 Windows 或安全软件提示，请选择允许。如需配置环境变量，请手动点击“配置环境变量”。',
    confirmText: '继续',
    cancelText: '取消',
    showCancel: true,
  });
  if (!confirmed) {
    setFooter('已取消安装。');
    return;
  }
  try {
    if (!(await confirmVSCodeClosedForRepair(ids))) {
      setFooter('请关闭 VS Code 后再安装/修复。');
      return;
    }
  } catch (err) {
    setFooter(errorText(err), 'error');
    return;
  }
  await startSetupJob('启动修复...', () => callBackend('RepairHealthItems', ids), '修复已启动。');
}

async function repairHealthItem(id) {
  if (setupBusy || checkingEnvironment || !id) return;
  try {
    if (!(await confirmVSCodeClosedForRepair([id]))) {
      setFooter('请关闭 VS Code 后再修复。');
      return;
    }
  } catch (err) {
    setFooter(errorText(err), 'error');
    return;
  }
  await startSetupJob('处理中...', () => callBackend('RepairHealthItems', [id]), '修复已启动。');
}

async function setHealthItemIgnored(id, ignored) {
  if (setupBusy || checkingEnvironment || !id) return;
  try {
    quillmereState = (await callBackend('SetHealthItemIgnored', id, !!ignored)) || null;
    renderHealth();
    renderProjects();
    setFooter(ignored ? '已忽略该检测项。' : '已恢复检测。');
  } catch (err) {
    setFooter(errorText(err), 'error');
  }
}

async function configureUserPath() {
  if (setupBusy || checkingEnvironment) return;
  const confirmed = await showAppDialog({
    title: '配置环境变量？',
    message: '将把 Arm GCC、Make、OpenOCD 和 J-Link 路径写入当前 Windows 用户 PATH。360 或其他安全软件可能拦截该操作，请先关闭拦截或将 Quillmere 加入信任后再继续。',
    confirmText: '继续配置',
    cancelText: '取消',
    showCancel: true,
  });
  if (!confirmed) {
    setFooter('已取消配置环境变量。');
    return;
  }
  await startSetupJob('配置环境变量...', () => callBackend('ConfigureUserToolchainPath'), '环境变量配置已启动。');
}

// ---- The setup panel

function formatByteSize(bytes) {
  const value = Number(bytes) || 0;
  if (value < 1024) return value + ' B';
  if (value < 1024 * 1024) return (value / 1024).toFixed(1) + ' KB';
  return (value / (1024 * 1024)).toFixed(1) + ' MB';
}

function setupCompletionKey(state) {
  return String((state && (state.finishedAt || state.startedAt)) || '');
}

function setupDoneCount(state) {
  return listOf(state && state.steps).filter((step) => step.status === 'done').length;
}

function clampPercent(value) {
  return Math.min(100, Math.max(0, value));
}

// The bar's percentage; within one running task it never goes back.
function setupPercent(state) {
  const running = !!state.running;
  const done = setupDoneCount(state);
  const total = listOf(state.steps).length || 1;
  let stepPercent = Math.round((done / total) * 100);
  if (running) stepPercent = Math.max(stepPercent, 4);
  const taskKey = String(state.startedAt || '');
  if (taskKey !== setupProgressTaskKey || !running) {
    setupProgressTaskKey = taskKey;
    setupDisplayedPercent = running ? 0 : stepPercent;
  }
  const progressPct = Number(state.progressPct) || 0;
  const raw = running && state.progressText && progressPct > 0
    ? Math.round(((done + clampPercent(progressPct) / 100) / total) * 100)
    : stepPercent;
  const shown = running ? Math.max(setupDisplayedPercent, clampPercent(raw)) : clampPercent(raw);
  setupDisplayedPercent = shown;
  return shown;
}

// Whole seconds since the running job's step and progress text last changed; 0 when not running.
function setupActivitySeconds(record) {
  if (!record.running) {
    setupActivity = { key: null, since: 0 };
    return 0;
  }
  const key = [record.startedAt, record.currentStep, record.progressText, record.progressPct].map((v) => String(v ?? '')).join('\n');
  if (key !== setupActivity.key) setupActivity = { key, since: Date.now() };
  return Math.floor((Date.now() - setupActivity.since) / 1000);
}

function setupStepsHTML(steps) {
  return steps.map((step) => `<span class="step-chip step-${escapeHtml(step.status || 'pending')}">${escapeHtml(step.title)}</span>`).join('');
}

function hideSetupPanel() {
  const panel = byId('setupPanel');
  setHidden(panel, true);
  if (panel) panel.classList.remove('floating', 'failed');
}

function renderSetupState(state) {
  const record = state && typeof state === 'object' ? state : {};
  const running = !!record.running;
  setupBusy = running;
  const completionKey = setupCompletionKey(record);
  setupLastCompletionKey = completionKey;
  const panel = byId('setupPanel');
  if (!running && (!(record.error || record.startedAt) || completionKey === setupHiddenCompletion)) {
    hideSetupPanel();
    updateBusyButtons();
    return;
  }
  if (running && setupHideTimer) {
    clearTimeout(setupHideTimer);
    setupHideTimer = null;
  }
  const failed = !!record.error || Number(record.exitCode) > 0;
  if (panel) {
    setHidden(panel, false);
    panel.classList.add('floating');
    panel.classList.toggle('failed', failed);
  }

  const percent = setupPercent(record);
  setTextWithTooltip('setupTitle', record.currentStep || (running ? '修复中' : '环境修复'));
  const bar = byId('setupProgressBar');
  if (bar) {
    bar.style.width = percent + '%';
    bar.classList.toggle('running', running);
  }
  let progress = String(record.progressText || (running ? '执行中...' : ''));
  const speed = Number(record.speedBytesPerSecond) || 0;
  if (speed > 0 && !progress.includes('/s')) progress += ' · ' + formatByteSize(speed) + '/s';
  const seconds = setupActivitySeconds(record);
  if (seconds >= SETUP_ELAPSED_SHOWN_AFTER_S) progress = waitingText(progress, seconds);
  setTextWithTooltip('setupProgressText', progress);

  const steps = byId('setupSteps');
  if (steps) steps.innerHTML = setupStepsHTML(listOf(record.steps));
  const log = byId('setupLog');
  if (log) {
    const lines = Array.isArray(record.logs) ? record.logs.map((line) => String(line ?? '')) : [];
    log.textContent = lines.slice(-SETUP_LOG_LINES).join('\n');
    log.scrollTop = log.scrollHeight;
  }

  const stop = byId('setupStopButton');
  if (stop) stop.disabled = !running;
  const retry = byId('setupRetryButton');
  const canRetry = !running && !!record.canRetry;
  setHidden(retry, !canRetry);
  if (retry) retry.disabled = !canRetry;
  const close = byId('setupCloseButton');
  setHidden(close, running);
  if (close) close.disabled = running;

  if (!running && Number(record.exitCode) === 0 && !record.error && !setupHideTimer) {
    setupHideTimer = setTimeout(() => {
      setupHideTimer = null;
      setupHiddenCompletion = completionKey;
      hideSetupPanel();
    }, SETUP_HIDE_DELAY_MS);
  }
  updateBusyButtons();
}

function startSetupPolling() {
  clearInterval(setupPollTimer);
  lastSetupDoneCount = -1;
  setupPollTimer = setInterval(pollSetupState, SETUP_POLL_INTERVAL_MS);
}

function stopSetupPolling() {
  clearInterval(setupPollTimer);
  setupPollTimer = null;
}

async function pollSetupState() {
  try {
    const state = await callBackend('GetEnvSetupState');
    renderSetupState(state);
    if (state && state.running) {
      const done = setupDoneCount(state);
      if (done !== lastSetupDoneCount) {
        lastSetupDoneCount = done;
        quillmereState = (await callBackend('GetQuillmereState')) || null;
        renderHealth();
      }
      return;
    }
    stopSetupPolling();
    setupBusy = false;
    // The job has ended; the check of the environment that follows it takes a few seconds more.
    setFooterWaiting('正在重新检测环境...');
    quillmereState = (await callBackend('GetQuillmereState')) || null;
    renderHealth();
    renderAIStatus();
    renderProjects();
    updateBusyButtons();
    if (state && state.exitCode === 0) setFooter('修复完成，已重新检测。');
    else setFooter((state && state.error) || '修复已结束。', state && state.error ? 'error' : 'info');
  } catch (err) {
    stopSetupPolling();
    setupBusy = false;
    updateBusyButtons();
    setFooter(errorText(err), 'error');
  }
}

async function stopSetup() {
  try {
    renderSetupState(await callBackend('StopEnvSetup'));
    setFooter('停止修复...');
  } catch (err) {
    setFooter(errorText(err), 'error');
  }
}

async function retrySetup() {
  if (setupBusy || checkingEnvironment) return;
  await startSetupJob('', () => callBackend('RetryEnvSetup'), '已重试上次修复。');
}

function closeSetupPanel() {
  if (setupBusy) return;
  clearTimeout(setupHideTimer);
  setupHideTimer = null;
  setupHiddenCompletion = setupLastCompletionKey;
  hideSetupPanel();
}

function bindHomePage() {
  on('checkEnvironmentButton', 'click', () => checkEnvironment());
  on('repairAllButton', 'click', () => repairFromHome());
  on('configurePathButton', 'click', () => configureUserPath());
  on('setupStopButton', 'click', () => stopSetup());
  on('setupRetryButton', 'click', () => retrySetup());
  on('setupCloseButton', 'click', () => closeSetupPanel());
}
