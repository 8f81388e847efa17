// ---- Development environment page -------------------------------------------------------------

const VSCODE_MAINTENANCE_ITEM_IDS = ['vscode-profile', 'vscode-quillmere-quillmere-vscode'];
const HEALTH_GROUPS = ['编译与构建', '调试与烧录', '开发入口', 'VS Code 插件', 'VS Code Profile', '工程文件关联', 'AI', '开发环境', '其他'];
const SETUP_POLL_INTERVAL_MS = 1000;
const HIGHLIGHT_MS = 2400;

let setupPollTimer = null;
let lastSetupDoneCount = -1;
let healthHighlight = { element: null, timer: null };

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

function handleHealthAction(action, id) {}

function setupDoneCount(state) {
  return listOf(state && state.steps).filter((step) => step.status === 'done').length;
}

function renderSetupState(state) {
  setupBusy = !!(state && state.running);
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
    quillmereState = (await callBackend('GetQuillmereState')) || null;
    renderHealth();
    renderAIStatus();
    renderProjects();
    updateBusyButtons();
    if (state && state.exitCode === 0) setFooter('修复完成，已重新检测。');
    else setFooter((state && state.error) || '修复已结束。');
  } catch (err) {
    stopSetupPolling();
    setupBusy = false;
    updateBusyButtons();
    setFooter(errorText(err));
  }
}

function bindHomePage() {}
