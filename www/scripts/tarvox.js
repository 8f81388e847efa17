// ---- Tarvox page ------------------------------------------------------------------------------

const TARVOX_CACHE_KEY = 'quillmere.tarvox.launcherState.v1';
const TARVOX_PROGRESS_POLL_MS = 200;
const TARVOX_PROGRESS_HIDE_MS = 1500;
const TARVOX_MENU_WIDTH = 128;
const TARVOX_MENU_GAP = 8;
const TARVOX_ADD_FORCED_OPEN_HINT = '尚未安装系列，可下载系列已在下方列出。';

// The launcher record shown, whether "+" opened the downloadable list, the install progress shown,
// its poll and hide timers, and the series whose menu is open.
let tarvoxState = null;
let tarvoxAvailableOpen = false;
let tarvoxProgress = null;
let tarvoxProgressTimer = null;
let tarvoxProgressHideTimer = null;
let tarvoxMenuSeries = '';
// The poll of an install that this page did not start (see followRunningTarvoxInstall).
let tarvoxFollowTimer = null;

// Integer versions as the chip tool numbers them: 1000203 is "1.00.02.03", 1015 is "1.0.0.15".
function formatTarvoxVersion(version) {
  const number = Math.trunc(Number(version));
  if (!Number.isFinite(number) || number === 0) return '-';
  const digits = String(number);
  if (digits.length > 4) {
    const fourth = digits.slice(-2);
    const third = digits.slice(-4, -2);
    const second = digits.slice(-6, -4).padStart(2, '0');
    const first = digits.slice(0, -6) || '0';
    return `${first}.${second}.${third}.${fourth}`;
  }
  if (digits.length <= 2) return '0.0.0.' + digits;
  if (digits.length === 4 && digits[0] === '1') return '1.0.0.' + Number(digits.slice(1));
  return digits;
}

function tarvoxCatalog() {
  return listOf(tarvoxState && tarvoxState.catalog);
}

// The stored catalog: only a hint for the first drawing. Unreadable text is removed.
function loadCachedTarvoxState() {
  let text = null;
  try {
    text = window.localStorage.getItem(TARVOX_CACHE_KEY);
  } catch (err) {
    return null;
  }
  if (text === null) return null;
  let record;
  try {
    record = JSON.parse(text);
  } catch (err) {
    try {
      window.localStorage.removeItem(TARVOX_CACHE_KEY);
    } catch (ignored) {
      // Nothing else to do about storage that cannot be written.
    }
    return null;
  }
  return record && typeof record === 'object' && Array.isArray(record.catalog) ? record : null;
}

function saveCachedTarvoxState(record) {
  if (!record || !Array.isArray(record.catalog) || record.error) return;
  try {
    window.localStorage.setItem(TARVOX_CACHE_KEY, JSON.stringify(record));
  } catch (err) {
    // A full or unavailable storage only costs the hint.
  }
}

function showTarvoxRecord(record) {
  tarvoxState = record && typeof record === 'object' ? record : null;
  saveCachedTarvoxState(tarvoxState);
}

function tarvoxDisabledHTML(disabled) {
  return disabled ? ' disabled' : '';
}

function tarvoxMainButtonHTML(series, disabled) {
  if (series.installed) {
    return `<button type="button" class="small-button primary" data-tarvox-action="launch" data-tarvox-name="${escapeHtml(series.name)}"${tarvoxDisabledHTML(disabled)}>启动</button>`;
  }
  return `<button type="button" class="small-button primary" data-tarvox-action="install" data-tarvox-name="${escapeHtml(series.name)}"${tarvoxDisabledHTML(disabled)}>下载</button>`;
}

// Installed series only: the menu of update or reinstall, folder and delete.
function tarvoxMenuToggleHTML(series, disabled) {
  if (!series.installed) return '';
  return `<button type="button" class="icon-button tarvox-menu-toggle" title="更多操作" aria-label="更多操作" data-tarvox-menu-toggle="${escapeHtml(series.name)}" data-tarvox-name="${escapeHtml(series.name)}" data-tarvox-install-label="${series.needsUpdate ? '更新' : '重装'}"${tarvoxDisabledHTML(disabled)}>⋯</button>`;
}

function tarvoxBadgeHTML(series) {
  return series.aiEnabled ? '<span class="tarvox-ai-badge" title="支持 Quillmere AI 开发">AI</span>' : '';
}

function tarvoxCardHTML(series, disabled) {
  let status = '未安装';
  let tone = 'muted';
  if (series.installed) {
    status = series.needsUpdate ? '可更新' : '已安装';
    tone = series.needsUpdate ? 'warn' : 'ok';
  }
  return `<div class="tarvox-card${series.aiEnabled ? ' ai-enabled' : ''}" data-tarvox-card="${escapeHtml(series.name)}">
    ${tarvoxBadgeHTML(series)}
    <div class="tarvox-card-head">
      <strong class="tarvox-card-name" title="${escapeHtml(series.name)}">${escapeHtml(series.name)}</strong>
      <span class="tarvox-card-status tone-${escapeHtml(tone)}">${escapeHtml(status)}</span>
    </div>
    <div class="tarvox-card-version">本地版本 ${escapeHtml(formatTarvoxVersion(series.installedVersion))} / 最新版本 ${escapeHtml(formatTarvoxVersion(series.latestVersion))}</div>
    <div class="tarvox-card-actions">${tarvoxMainButtonHTML(series, disabled)}${tarvoxMenuToggleHTML(series, disabled)}</div>
  </div>`;
}

function tarvoxMenuEntryHTML(action, label, name, danger) {
  return `<button type="button" role="menuitem"${danger ? ' class="danger-text"' : ''} data-tarvox-action="${escapeHtml(action)}" data-tarvox-name="${escapeHtml(name)}">${escapeHtml(label)}</button>`;
}

function renderTarvoxManager() {
  closeTarvoxFloatingMenu();
  const catalog = tarvoxCatalog();
  const known = catalog.length > 0;
  const waiting = tarvoxLoading && !known;
  const disabled = tarvoxBusy || tarvoxLoading;
  const installed = catalog.filter((series) => series.installed);
  const available = catalog.filter((series) => !series.installed);

  const installedGrid = byId('tarvoxInstalledGrid');
  if (installedGrid) {
    if (waiting) installedGrid.innerHTML = '<div class="empty">读取已安装系列...</div>';
    else if (installed.length) installedGrid.innerHTML = installed.map((series) => tarvoxCardHTML(series, disabled)).join('');
    else installedGrid.innerHTML = '<div class="empty">还没有安装 Tarvox 系列。点击 “+” 从更新源选择下载。</div>';
  }
  const availableGrid = byId('tarvoxAvailableGrid');
  if (availableGrid) {
    if (waiting) availableGrid.innerHTML = '<div class="empty">读取可下载系列...</div>';
    else if (available.length) availableGrid.innerHTML = available.map((series) => tarvoxCardHTML(series, disabled)).join('');
    else availableGrid.innerHTML = `<div class="empty">${escapeHtml((tarvoxState && tarvoxState.error) || '暂无可下载系列。')}</div>`;
  }
  // With nothing installed (or nothing known yet) the downloadable list is always open: "+" would
  // change nothing, so it says why instead.
  const forcedOpen = waiting || installed.length === 0;
  setHidden(byId('tarvoxAvailableSection'), !(forcedOpen || tarvoxAvailableOpen));
  const add = byId('tarvoxAddButton');
  if (add) {
    add.disabled = forcedOpen;
    add.title = waiting ? '正在读取可下载系列。' : forcedOpen ? TARVOX_ADD_FORCED_OPEN_HINT : '添加系列';
    add.setAttribute('aria-label', add.title);
  }
  updateBusyButtons();
  renderTarvoxProgress(tarvoxProgress);
}

// Page entry: drawn at once (from the stored catalog when nothing is known yet), then refreshed;
// an install that is still running is shown.
function openTarvoxManager() {
  if (!tarvoxCatalog().length) {
    const cached = loadCachedTarvoxState();
    if (cached) tarvoxState = cached;
  }
  renderTarvoxManager();
  refreshTarvoxManager(true);
  followRunningTarvoxInstall();
}

// An install whose call belongs to an earlier load of the window (it was reloaded meanwhile) goes
// on in the back end, while the catalog still shows the series as not installed. Its progress is
// shown and polled, and the page's actions wait, until it ends; then the lists are read again.
async function followRunningTarvoxInstall() {
  if (tarvoxBusy) return;
  let record;
  try {
    record = await callBackend('GetLauncherProgress');
  } catch (err) {
    return;
  }
  if (!record || !record.running || tarvoxBusy) return;
  tarvoxBusy = true;
  clearTimeout(tarvoxProgressHideTimer);
  tarvoxProgressHideTimer = null;
  tarvoxProgress = record;
  renderTarvoxManager();
  clearInterval(tarvoxFollowTimer);
  tarvoxFollowTimer = setInterval(pollFollowedTarvoxInstall, TARVOX_PROGRESS_POLL_MS);
}

async function pollFollowedTarvoxInstall() {
  const timer = tarvoxFollowTimer;
  let record = null;
  let failure = null;
  try {
    record = (await callBackend('GetLauncherProgress')) || null;
  } catch (err) {
    failure = err;
  }
  // A tick that overlapped the one which saw the end has nothing more to do.
  if (timer === null || tarvoxFollowTimer !== timer) return;
  if (!failure) {
    tarvoxProgress = record;
    renderTarvoxProgress(tarvoxProgress);
    if (record && record.running) return;
  }
  clearInterval(tarvoxFollowTimer);
  tarvoxFollowTimer = null;
  const series = String((record && record.series) || '');
  try {
    if (failure) throw failure;
    const state = await callBackend('GetLauncherState');
    showTarvoxRecord(state);
    await reloadWizardState();
    renderWizardOptions();
    if (record && record.error) setFooter(record.error, 'error');
    else if (state && state.error) setFooter(state.error, 'error');
    else setFooter('Tarvox ' + series + ' 已安装。');
  } catch (err) {
    setFooter(errorText(err), 'error');
  } finally {
    tarvoxBusy = false;
    renderTarvoxManager();
  }
}

async function refreshTarvoxManager(showMessage) {
  if (tarvoxBusy || tarvoxLoading) return;
  tarvoxLoading = true;
  renderTarvoxManager();
  if (showMessage) setFooter('刷新 Tarvox...');
  try {
    const record = await callBackend('GetLauncherState');
    showTarvoxRecord(record);
    tarvoxLoading = false;
    renderTarvoxManager();
    if (record && record.error) setFooter(record.error, 'error');
    else if (showMessage) setFooter('Tarvox 已刷新。');
  } catch (err) {
    setFooter(errorText(err), 'error');
  } finally {
    tarvoxLoading = false;
    renderTarvoxManager();
  }
}

function toggleTarvoxAvailable() {
  tarvoxAvailableOpen = !tarvoxAvailableOpen;
  renderTarvoxManager();
}

function toggleTarvoxFloatingMenu(toggle) {
  const name = toggle.getAttribute('data-tarvox-name') || '';
  if (toggle.disabled || !name) return;
  if (tarvoxMenuSeries === name) {
    closeTarvoxFloatingMenu();
    return;
  }
  const menu = byId('tarvoxFloatingMenu');
  if (!menu) return;
  const installLabel = toggle.getAttribute('data-tarvox-install-label') === '更新' ? '更新' : '重装';
  menu.innerHTML = tarvoxMenuEntryHTML('install', installLabel, name, false)
    + tarvoxMenuEntryHTML('folder', '打开目录', name, false)
    + tarvoxMenuEntryHTML('delete', '删除系列', name, true);
  const box = toggle.getBoundingClientRect();
  const maxLeft = window.innerWidth - TARVOX_MENU_WIDTH - TARVOX_MENU_GAP;
  const left = Math.max(TARVOX_MENU_GAP, Math.min(box.right - TARVOX_MENU_WIDTH, maxLeft));
  menu.style.top = box.bottom + TARVOX_MENU_GAP + 'px';
  menu.style.left = left + 'px';
  setHidden(menu, false);
  tarvoxMenuSeries = name;
}

function closeTarvoxFloatingMenu() {
  setHidden(byId('tarvoxFloatingMenu'), true);
  tarvoxMenuSeries = '';
}

// ---- Install progress

function renderTarvoxProgress(record) {
  const panel = byId('tarvoxProgressPanel');
  if (!panel) return;
  const r = record && typeof record === 'object' ? record : null;
  const percent = r ? Math.min(100, Math.max(0, Number(r.progressPct) || 0)) : 0;
  if (!r || !(r.running || r.error || percent > 0)) {
    setHidden(panel, true);
    return;
  }
  setHidden(panel, false);
  panel.classList.toggle('running', !!r.running);
  panel.classList.toggle('failed', !!r.error);
  const series = String(r.series || '');
  const bar = byId('tarvoxProgressBar');
  if (bar) bar.style.width = percent + '%';
  setText('tarvoxProgressPercent', Math.round(percent) + '%');
  let title = 'Tarvox ' + series + ' 安装完成';
  if (r.error) title = 'Tarvox ' + series + ' 安装失败';
  else if (r.running) title = '正在安装 Tarvox ' + series;
  setText('tarvoxProgressTitle', title);
  setTextWithTooltip('tarvoxProgressFile', r.currentFile || '');
  let message = String(r.message || '准备中...');
  const total = Number(r.totalBytes) || 0;
  const speed = Number(r.speedBytesPerSecond) || 0;
  if (total > 0) message += ' · ' + formatByteSize(Number(r.downloadedBytes) || 0) + ' / ' + formatByteSize(total);
  if (speed > 0) message += ' · ' + formatByteSize(speed) + '/s';
  setText('tarvoxProgressMessage', r.error ? String(r.error) : message);
  if (!r.running && !r.error && Math.round(percent) === 100 && !tarvoxProgressHideTimer) {
    tarvoxProgressHideTimer = setTimeout(() => {
      tarvoxProgressHideTimer = null;
      tarvoxProgress = null;
      renderTarvoxProgress(null);
    }, TARVOX_PROGRESS_HIDE_MS);
  }
}

async function pollTarvoxProgress() {
  try {
    tarvoxProgress = (await callBackend('GetLauncherProgress')) || null;
    renderTarvoxProgress(tarvoxProgress);
  } catch (err) {
    // The install call reports what went wrong.
  }
}

function startTarvoxProgressPolling() {
  clearInterval(tarvoxProgressTimer);
  tarvoxProgressTimer = setInterval(pollTarvoxProgress, TARVOX_PROGRESS_POLL_MS);
}

function stopTarvoxProgressPolling() {
  clearInterval(tarvoxProgressTimer);
  tarvoxProgressTimer = null;
}

// ---- Actions, one at a time

async function installTarvoxSeries(name) {
  setFooter('下载 Tarvox ' + name + '...');
  clearTimeout(tarvoxProgressHideTimer);
  tarvoxProgressHideTimer = null;
  tarvoxProgress = { running: true, series: name, message: '读取更新信息...', progressPct: 1 };
  renderTarvoxProgress(tarvoxProgress);
  const pending = callBackend('InstallSeries', name);
  startTarvoxProgressPolling();
  const record = await pending;
  stopTarvoxProgressPolling();
  showTarvoxRecord(record);
  await pollTarvoxProgress();
  if (record && record.error) setFooter(record.error, 'error');
  else setFooter('Tarvox ' + name + ' 已安装。');
}

async function deleteTarvoxSeries(name) {
  const confirmed = await showAppDialog({
    title: '删除 Tarvox ' + name + '？',
    message: '将删除 Tarvox ' + name + ' 文件夹及本地配置。此操作不可撤销，请先关闭该系列的 Tarvox。',
    confirmText: '确认删除',
    cancelText: '取消',
    showCancel: true,
    danger: true,
  });
  if (!confirmed) {
    setFooter('已取消删除 ' + name + '。');
    return false;
  }
  setFooter('删除 Tarvox ' + name + '...');
  const record = await callBackend('DeleteSeries', name);
  showTarvoxRecord(record);
  if (record && record.error) setFooter(record.error, 'error');
  else setFooter('Tarvox ' + name + ' 已删除。');
  return true;
}

// Launch and folder answer a text: empty on success, else what to show.
async function runTarvoxTextAction(method, name, doneText) {
  const answer = await callBackend(method, name);
  const text = typeof answer === 'string' ? answer.trim() : '';
  if (text) setFooter(text, 'error');
  else setFooter(doneText);
}

// The control of the series' card as the grids are drawn now: its "⋯" (`kind` "toggle", which the
// menu's entries belong to) or its main button.
function tarvoxCardControl(name, kind) {
  const selector = kind === 'toggle' ? '.tarvox-card-actions [data-tarvox-menu-toggle]' : '.tarvox-card-actions [data-tarvox-action]';
  return Array.from(document.querySelectorAll('#tarvoxPage ' + selector))
    .find((button) => button.getAttribute('data-tarvox-name') === name) || null;
}

// `from` names the card control the action was chosen with ("toggle" for the menu's entries, else
// the main button). Every card button is disabled while the action runs and the cards are drawn
// anew when it ends, which drops the focus, a dialog's included: the control gets it back then,
// unless the user has put it somewhere else meanwhile (a control that is hidden, disabled or
// gone holds it no more than the page's body does).
async function handleTarvoxAction(action, name, from = 'main') {
  if (tarvoxBusy || !name) return;
  tarvoxBusy = true;
  renderTarvoxManager();
  let changedSeries = false;
  try {
    if (action === 'install') {
      changedSeries = true;
      await installTarvoxSeries(name);
    } else if (action === 'launch') {
      await runTarvoxTextAction('LaunchSeries', name, '已启动 Tarvox ' + name + '。');
    } else if (action === 'folder') {
      await runTarvoxTextAction('OpenInstallFolder', name, '已打开 Tarvox ' + name + ' 目录。');
    } else if (action === 'delete') {
      changedSeries = await deleteTarvoxSeries(name);
    }
  } catch (err) {
    setFooter(errorText(err), 'error');
  } finally {
    stopTarvoxProgressPolling();
  }
  // The wizard offers the installed series; an install or delete that went ahead changes them.
  if (changedSeries) {
    try {
      await reloadWizardState();
      renderWizardOptions();
    } catch (err) {
      setFooter(errorText(err), 'error');
    }
  }
  tarvoxBusy = false;
  renderTarvoxManager();
  const back = tarvoxCardControl(name, from);
  const now = document.activeElement;
  if ((!now || now === document.body || !isFocusable(now)) && back && isFocusable(back)) back.focus({ preventScroll: true });
}

function bindTarvoxPage() {
  on('tarvoxRefreshButton', 'click', () => refreshTarvoxManager(true));
  on('tarvoxAddButton', 'click', () => toggleTarvoxAvailable());
  // The menu is placed once beside its toggle: when the toggle moves away, the menu closes.
  window.addEventListener('resize', closeTarvoxFloatingMenu);
  const sections = document.querySelector('#tarvoxPage .tarvox-sections');
  if (sections) sections.addEventListener('scroll', closeTarvoxFloatingMenu);
}
