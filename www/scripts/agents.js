// ---- Agent configuration page and account menu ------------------------------------------------
//
// The account menu in the top bar (sign-in, balance or subscription, usage, billing group switch,
// sign-out, platform links) and the agent page's Claude Code switch with its model picker. Every
// text from the platform or the sign-in callback reaches the page as text content or through
// escapeHtml.

const ACCOUNT_REFRESH_INTERVAL_MS = 60000;
const AI_OAUTH_POLL_INTERVAL_MS = 1000;
const MAX_ACCOUNT_TILES = 8;
const CLAUDE_OTHER_MISSING_HINT = '尚无已保存的其他服务配置：Claude Code 使用其他服务时会自动保存，之后可在此切换回来。';
const AI_OAUTH_STEPS = ['准备登录', '打开浏览器', '等待授权', '保存登录状态', '同步账户用量'];
const AI_OAUTH_STATUS_TEXT = {
  preparing: '准备中',
  waiting: '等待授权',
  authorized: '已完成',
  'callback-received': '已回调',
  error: '失败',
  stopped: '已停止',
};

let refreshingAIAccount = false;
let aiAccountRefreshTimer = null;
let aiAccountMenuOpenedBy = null;

// The model list: null while not loaded, else the loaded (possibly empty) list of {id, name}.
let claudeModels = null;
let loadingClaudeModels = false;
let pendingClaudeModelSelection = '';
// null, or the model (possibly empty) of a switch to the platform that waits for a sign-in.
let pendingClaudeMerovantModel = null;
let switchingClaudeMode = false;
let aiOAuthState = null;
let aiOAuthPollTimer = null;

function aiSignedIn() {
  return !!(aiAccountState && aiAccountState.loggedIn);
}

function aiAccountIdentity() {
  const record = aiAccountState || {};
  return record.username || record.email || 'Calverion AI';
}

function claudeMode() {
  return (aiAccountState && aiAccountState.claudeMode) || '';
}

function finiteNumber(value) {
  const number = typeof value === 'number' ? value : Number(value);
  return Number.isFinite(number) ? number : NaN;
}

function formatMoney(value) {
  const number = finiteNumber(value);
  return Number.isFinite(number) ? number.toFixed(2) : '-';
}

function formatMetricNumber(value) {
  const number = finiteNumber(value);
  return Number.isFinite(number) ? number.toLocaleString('zh-CN', { maximumFractionDigits: 4 }) : '-';
}

// Only a Base64 data URL of a common picture type, or a secure address on the platform's own
// host, may become the avatar's source; anything else shows the default avatar.
function safeMerovantAvatarURL(value) {
  const text = typeof value === 'string' ? value.trim() : '';
  if (!text) return '';
  if (/^data:image\/(png|jpeg|webp|gif);base64,[A-Za-z0-9+/]+={0,2}$/.test(text)) return text;
  try {
    const address = new URL(text);
    const platform = new URL(AI_PLATFORM_URL);
    if (address.protocol === 'https:' && address.hostname !== '' && address.hostname === platform.hostname) return address.href;
  } catch (err) {
    // Not an address: the default avatar.
  }
  return '';
}

// ---- Drawing ----------------------------------------------------------------------------------

function renderAIStatus() {
  const picker = byId('claudeModelPicker');
  const showPicker = claudeMode() === 'merovant' && aiSignedIn();
  setHidden(picker, !showPicker);
  if (showPicker) renderClaudeModelPicker();
  renderAIAccount();
}

function renderAIAccount() {
  const record = aiAccountState || {};
  const signedIn = aiSignedIn();
  const name = signedIn ? aiAccountIdentity() : '未登录';
  setText('aiAccountName', name);
  setText('aiAccountSummaryName', name);
  // A long address is cut with an ellipsis; the tooltip keeps it whole.
  for (const id of ['aiAccountName', 'aiAccountSummaryName']) {
    const element = byId(id);
    if (element) element.title = name;
  }
  renderAIAvatar(signedIn ? safeMerovantAvatarURL(record.avatarUrl) : '');

  const badge = byId('aiAccountBadge');
  if (badge) {
    const failed = !signedIn && record.status === 'error';
    badge.textContent = signedIn ? '已登录' : failed ? '异常' : '未登录';
    badge.className = 'status-badge' + (signedIn ? ' badge-ok' : failed ? ' badge-error' : '');
  }

  const detail = byId('aiAccountSummaryDetail');
  if (detail) {
    detail.replaceChildren();
    const lines = [];
    if (signedIn) {
      const parts = [];
      if (record.email && record.email !== aiAccountIdentity()) parts.push(record.email);
      // A zero or a missing count is left out (NaN and 0 are both false).
      if (finiteNumber(record.concurrency)) parts.push('并发 ' + record.concurrency);
      if (finiteNumber(record.apiKeyCount)) parts.push('密钥 ' + record.apiKeyCount);
      if (parts.length) lines.push({ text: parts.join(' · ') });
      if (record.error) lines.push({ text: record.error, error: true });
    } else {
      lines.push({ text: '登录后查看余额和用量。' });
    }
    for (const line of lines) {
      const element = document.createElement('div');
      element.textContent = line.text;
      element.title = line.text;
      if (line.error) element.className = 'account-detail-error';
      detail.appendChild(element);
    }
  }

  const card = byId('aiAccountCard');
  if (card) {
    card.innerHTML = signedIn ? accountCardHTML(record) : '';
    setHidden(card, card.innerHTML === '');
  }
  const metrics = byId('aiAccountMetrics');
  if (metrics) metrics.innerHTML = signedIn ? accountMetricsHTML(record) : '';

  setHidden(byId('aiAccountLoginRow'), signedIn);
  setBusyButton('aiAccountLogoutButton', !signedIn);
  const refresh = byId('aiAccountRefreshButton');
  if (refresh) {
    refresh.disabled = !signedIn;
    refresh.classList.toggle('spinning', refreshingAIAccount);
  }
  renderAIOAuthState(aiOAuthState);
  renderClaudeModeSwitch();
}

function renderAIAvatar(url) {
  const avatar = byId('aiAccountAvatar');
  if (!avatar) return;
  const current = avatar.querySelector('img');
  if (current && current.getAttribute('src') === url) return;
  avatar.replaceChildren();
  avatar.classList.toggle('default-avatar', !url);
  if (url) {
    const image = document.createElement('img');
    image.alt = '';
    image.src = url;
    avatar.appendChild(image);
  }
}

// The balance card for standard billing, the subscription card with its bar, or nothing.
function accountCardHTML(record) {
  if (record.apiKeyBillingType === 'standard') return standardCardHTML(record) + billingSwitchLinkHTML(record);
  if (finiteNumber(record.subscriptionLimit) > 0) return subscriptionCardHTML(record) + billingSwitchLinkHTML(record);
  return '';
}

function standardCardHTML(record) {
  const group = record.apiKeyGroupName || record.subscriptionGroupName || record.balanceGroupName || '';
  return `<div class="account-card-head">${escapeHtml('计费组别' + (group ? ' · ' + group : ''))}</div>
    <div class="account-card-amount">${escapeHtml('$' + formatMoney(record.balance))}</div>
    <div class="account-card-foot"><span>标准组</span><span>账户可用余额</span></div>`;
}

function subscriptionCardHTML(record) {
  const limit = finiteNumber(record.subscriptionLimit);
  const used = Math.max(0, finiteNumber(record.subscriptionUsed) || 0);
  const remaining = Math.max(0, finiteNumber(record.subscriptionRemaining) || 0);
  const percent = Math.min(100, Math.max(0, (used / limit) * 100)).toFixed(1);
  const head = record.subscriptionGroupName ? '订阅·' + record.subscriptionGroupName + ' 本周剩余' : '订阅本周剩余';
  const expires = record.subscriptionExpiresAt ? '到期 ' + String(record.subscriptionExpiresAt).slice(0, 10) : '';
  return `<div class="account-card-head">${escapeHtml(head)}</div>
    <div class="account-card-amount">${escapeHtml('$' + formatMoney(remaining))}</div>
    <div class="usage-bar" role="progressbar" aria-label="${escapeHtml('订阅用量 ' + percent + '%')}" aria-valuenow="${escapeHtml(percent)}" aria-valuemin="0" aria-valuemax="100"><span style="width:${escapeHtml(percent)}%"></span></div>
    <div class="account-card-foot"><span>${escapeHtml('已用 $' + formatMoney(used) + ' / $' + formatMoney(limit))}</span><span>${escapeHtml(expires)}</span></div>`;
}

function billingSwitchLinkHTML(record) {
  const target = record.switchApiKeyBillingTarget || '';
  if (!record.canSwitchAPIKeyBillingGroup || !target) return '';
  const name = record.switchApiKeyBillingTargetName || '';
  const label = target === 'subscription' && name ? name + '订阅' : name || (target === 'standard' ? '标准组' : '订阅组');
  return `<button type="button" class="link-button account-switch-link" data-billing-switch="${escapeHtml(target)}">${escapeHtml('切换到' + label)}</button>`;
}

function accountMetricsHTML(record) {
  const tiles = listOf(record.usage).filter((tile) => tile.id !== 'api_keys').slice(0, MAX_ACCOUNT_TILES);
  if (!tiles.length) return accountTileHTML('余额', '$' + formatMetricNumber(record.balance), '可用');
  return tiles.map((tile) => accountTileHTML(tile.label, tile.valueText || formatMetricNumber(tile.value), tile.detail)).join('');
}

function accountTileHTML(label, value, detail) {
  return `<div class="account-tile">${accountTileLineHTML('label', label)}${accountTileLineHTML('value', value)}${detail ? accountTileLineHTML('detail', detail) : ''}</div>`;
}

// The platform names the tiles: each line is cut to its tile, the tooltip keeps it whole.
function accountTileLineHTML(kind, text) {
  return `<div class="account-tile-${escapeHtml(kind)}" title="${escapeHtml(text)}">${escapeHtml(text)}</div>`;
}

function renderClaudeModeSwitch() {
  const signedIn = aiSignedIn();
  const waiting = pendingClaudeMerovantModel !== null;
  const lit = waiting ? 'merovant' : !signedIn ? 'official' : claudeMode() || 'official';
  for (const button of document.querySelectorAll('[data-claude-mode]')) {
    const mode = button.getAttribute('data-claude-mode');
    button.classList.toggle('active', mode === lit);
    button.setAttribute('aria-pressed', mode === lit ? 'true' : 'false');
    const otherMissing = mode === 'other' && !(aiAccountState && aiAccountState.claudeOtherAvailable);
    button.disabled = switchingClaudeMode || otherMissing;
    if (mode === 'merovant') {
      if (signedIn) button.removeAttribute('title');
      else button.title = '登录后可切换';
    } else if (mode === 'other') {
      // Disabled for a reason the user cannot see otherwise: the tooltip gives it.
      if (otherMissing) button.title = CLAUDE_OTHER_MISSING_HINT;
      else button.removeAttribute('title');
    }
  }
  let hint;
  if (waiting) hint = '等待登录；成功后写入 Claude Code 配置。';
  else if (!signedIn && claudeMode() === 'merovant') hint = 'Claude Code 已指向Merovant AI，登录后可选择模型。';
  else if (!signedIn) hint = '选择“Merovant”后先登录，再确认是否切换 Claude Code。';
  else hint = (aiAccountState && aiAccountState.claudeMessage) || 'Claude Code 当前使用官方登录或现有配置。';
  setText('claudeModeHint', hint);
}

function renderClaudeModelPicker() {
  const select = byId('claudeModelSelect');
  const apply = byId('claudeModelApplyButton');
  if (!select || !apply) return;
  const only = (text) => {
    select.replaceChildren(new Option(text, ''));
    select.disabled = true;
    apply.disabled = true;
  };
  if (switchingClaudeMode && claudeModels === null) return only('正在配置 Claude Code...');
  if (claudeModels === null) {
    only('正在读取模型列表...');
    loadClaudeModels();
    return;
  }
  if (claudeModels.length === 0) return only('未找到可用模型');

  const configured = (aiAccountState && aiAccountState.claudeModel) || '';
  const selected = pendingClaudeModelSelection || configured || select.value || '';
  const options = [];
  if (claudeModels.length !== 1) options.push(new Option('请选择模型', ''));
  if (selected && !claudeModels.some((model) => model.id === selected)) options.push(new Option('当前配置：' + selected, selected));
  for (const model of claudeModels) options.push(new Option(model.name || model.id, model.id));
  select.replaceChildren(...options);
  select.value = selected;
  if (select.value !== selected) select.selectedIndex = 0;
  select.disabled = switchingClaudeMode;
  apply.disabled = switchingClaudeMode || !select.value || select.value === configured;
}

// ---- The model list ---------------------------------------------------------------------------

async function loadClaudeModels() {
  if (!aiSignedIn()) {
    claudeModels = null;
    return;
  }
  if (loadingClaudeModels) return;
  loadingClaudeModels = true;
  try {
    const result = (await callBackend('GetMerovantModels')) || {};
    claudeModels = listOf(result.models).map((model) => ({ id: String(model.id || ''), name: String(model.name || '') }));
    pendingClaudeModelSelection = '';
    if (result.message) setFooter(result.message);
  } catch (err) {
    claudeModels = [];
    setFooter(errorText(err));
  } finally {
    loadingClaudeModels = false;
  }
  if (claudeMode() === 'merovant') renderAIStatus();
}

function reloadClaudeModelsOnEntry() {
  if (claudeMode() === 'merovant' && aiSignedIn()) {
    claudeModels = null;
    renderAIStatus();
  }
}

async function preferredMerovantClaudeModel() {
  let models = claudeModels && claudeModels.length ? claudeModels : null;
  if (!models) {
    const result = (await callBackend('GetMerovantModels')) || {};
    models = listOf(result.models);
    if (!models.length) throw new Error(result.message || '未找到可用模型。');
  }
  if (models.length === 1) return models[0].id;
  const deepseek = models.find((model) => String(model.id || '').toLowerCase().startsWith('deepseek'));
  return (deepseek || models[0]).id;
}

function modelIdSet(models) {
  return (models || []).map((model) => String(model.id || '').trim()).filter((id) => id !== '').sort().join('\n');
}

// ---- Account actions --------------------------------------------------------------------------

function setAIAccountMenuOpen(open, sourceEvent) {
  const dropdown = byId('aiAccountDropdown');
  if (!dropdown) return;
  setHidden(dropdown, !open);
  const button = byId('aiAccountButton');
  if (button) button.setAttribute('aria-expanded', open ? 'true' : 'false');
  // A click whose own action opened the menu must not close it again on its way to the body.
  aiAccountMenuOpenedBy = open ? sourceEvent || window.event || null : null;
}

function aiAccountMenuIsOpen() {
  const dropdown = byId('aiAccountDropdown');
  return !!dropdown && !dropdown.classList.contains('hidden');
}

function toggleAIAccountMenu() {
  const dropdown = byId('aiAccountDropdown');
  const open = !!dropdown && dropdown.classList.contains('hidden');
  setAIAccountMenuOpen(open);
  if (open) refreshAIAccountSilent();
}

async function refreshAIAccountSilent(force = false) {
  if (refreshingAIAccount) return;
  if (!force && !aiSignedIn()) return;
  refreshingAIAccount = true;
  renderAIAccount();
  try {
    await syncClientTimezone();
    const record = await callBackend('RefreshAIAccount');
    if (record) aiAccountState = record;
    renderAIStatus();
  } catch (err) {
    if (force) throw err;
  } finally {
    refreshingAIAccount = false;
    renderAIAccount();
  }
}

async function refreshAIAccountFromMenu() {
  if (refreshingAIAccount) return;
  setFooterWaiting('刷新 AI 账户...');
  try {
    await refreshAIAccountSilent(true);
    setFooter((aiAccountState && aiAccountState.message) || '账户数据已刷新。');
  } catch (err) {
    setFooter(errorText(err));
  }
}

function startAIAccountAutoRefresh() {
  clearInterval(aiAccountRefreshTimer);
  aiAccountRefreshTimer = setInterval(() => refreshAIAccountSilent(), ACCOUNT_REFRESH_INTERVAL_MS);
}

async function logoutAIAccount() {
  setFooterWaiting('退出 Calverion AI...');
  try {
    const record = await callBackend('LogoutMerovantAI');
    if (record) aiAccountState = record;
    pendingClaudeMerovantModel = null;
    claudeModels = null;
    renderAIStatus();
    setFooter((record && record.message) || '已退出 Calverion AI。');
  } catch (err) {
    setFooter(errorText(err));
  }
}

async function openAIPlatformPage(path, done) {
  try {
    await callBackend('OpenURL', AI_PLATFORM_URL + path);
    setFooter(done);
  } catch (err) {
    setFooter(errorText(err));
  }
}

async function switchAPIKeyBillingGroup(target) {
  setFooterWaiting('切换到' + (target === 'standard' ? '标准组' : '订阅组') + '...');
  let record;
  try {
    record = await callBackend('SwitchMerovantAPIKeyBillingGroup', target);
  } catch (err) {
    setFooter(errorText(err));
    return;
  }
  if (record) aiAccountState = record;
  renderAIStatus();
  const failed = !!(record && record.error);
  setFooter((record && (record.error || record.message)) || '计费组已切换。', failed ? 'error' : 'info');
  if (!failed) await refreshClaudeModelsAfterBillingSwitch();
}

// After a billing change the models may differ: the list is read again, and a configured model
// that is no longer offered gives way to the preferred one.
async function refreshClaudeModelsAfterBillingSwitch() {
  if (!aiSignedIn()) return;
  const before = modelIdSet(claudeModels);
  claudeModels = null;
  await loadClaudeModels();
  renderAIStatus();
  if (modelIdSet(claudeModels) === before) return;
  if (claudeMode() !== 'merovant') {
    setFooter('计费组已切换，模型列表已更新。');
    return;
  }
  const configured = (aiAccountState && aiAccountState.claudeModel) || '';
  if (configured && (claudeModels || []).some((model) => model.id === configured)) {
    setFooter('计费组已切换，当前模型仍可用。');
    return;
  }
  let model;
  try {
    model = await preferredMerovantClaudeModel();
  } catch (err) {
    setFooter(errorText(err));
    return;
  }
  const wait = setFooterWaiting('当前模型不可用，切换到 ' + model + '...');
  await switchClaudeMode('merovant', model);
  finishFooterWait(wait, '');  // a switch that did not run (another one was running) wrote nothing
}

// ---- Claude Code switch -----------------------------------------------------------------------

async function switchClaudeMode(mode, model) {
  // 1.
  if (switchingClaudeMode) return;
  if (mode === claudeMode() && mode !== 'merovant') return;
  // 2. Signed out: the switch waits for a sign-in; nothing is written before it succeeds.
  if (mode === 'merovant' && !aiSignedIn()) {
    pendingClaudeMerovantModel = model || '';
    showAIProvider();
    setAIAccountMenuOpen(true);
    renderAIStatus();
    setFooter('请先登录Merovant AI。');
    configureAIVisual();
    return;
  }
  // 3.
  let chosen = model || '';
  if (mode === 'merovant' && !chosen) chosen = claudeMode() === 'merovant' ? (aiAccountState && aiAccountState.claudeModel) || '' : '';
  // 4.
  switchingClaudeMode = true;
  const before = aiAccountState;
  renderAIStatus();
  try {
    // 5.
    const record = await callBackend('SwitchClaudeCodeProviderWithModel', mode, chosen);
    if (record) aiAccountState = record;
    pendingClaudeModelSelection = '';
    if (mode === 'merovant' && record && record.status === 'login-required') {
      // 6. The sign-in expired: a new one, then the same switch.
      pendingClaudeMerovantModel = chosen;
      setAIAccountMenuOpen(true);
      setFooter('登录已失效，请重新登录。');
      configureAIVisual();
    } else {
      // 7.
      const applied = mode === 'merovant' ? (record && record.claudeModel) || chosen : '';
      if (record && record.error) setFooter(record.error, 'error');
      else if (applied) setFooter('Claude Code 已切换到 ' + applied + ' 模型。');
      else setFooter((record && record.message) || 'Claude Code 服务来源已切换。');
      if (mode === 'merovant') claudeModels = null;
    }
  } catch (err) {
    // 8.
    aiAccountState = before;
    setFooter(errorText(err));
  } finally {
    switchingClaudeMode = false;
    renderAIStatus();
  }
}

function applyClaudeModel() {
  const select = byId('claudeModelSelect');
  if (select && select.value) switchClaudeMode('merovant', select.value);
}

// ---- Sign-in ----------------------------------------------------------------------------------

async function configureAIVisual() {
  renderAIOAuthState({ running: true, status: 'preparing', message: '启动本地回调，获取授权地址。' });
  setFooterWaiting('启动 AI 授权...');
  try {
    const record = await callBackend('StartCodexOAuth');
    renderAIOAuthState(record);
    if (record && record.running) startAIOAuthPolling();
    setFooter((record && record.error) || '已打开授权页面。', record && record.error ? 'error' : 'info');
  } catch (err) {
    setFooter(errorText(err));
  }
}

function renderAIOAuthState(record) {
  aiOAuthState = record || null;
  const panel = byId('aiOAuthPanel');
  const stop = byId('aiOAuthStopButton');
  const status = record ? String(record.status || '') : '';
  const running = !!(record && record.running);
  const finishedSuccess = !running && (status === 'authorized' || status === 'callback-received');
  const hidden = !record || status === 'idle' || finishedSuccess;
  if (panel) {
    panel.innerHTML = hidden ? '' : aiOAuthPanelHTML(record);
    setHidden(panel, hidden);
  }
  if (stop) {
    setHidden(stop, hidden || !running);
    stop.disabled = hidden || !running;
  }
}

function aiOAuthPanelHTML(record) {
  const status = String(record.status || '');
  const lines = [
    record.message ? record.message : '',
    record.callbackUrl ? '回调地址：' + record.callbackUrl : '',
    record.platform ? '平台：' + record.platform : '',
    record.keyName ? 'Key 名称：' + record.keyName : '',
    record.error ? '错误：' + record.error : '',
  ].filter((line) => line !== '');
  return `<div class="oauth-head"><strong>Calverion AI 授权</strong><span class="oauth-status">${escapeHtml(AI_OAUTH_STATUS_TEXT[status] || '未开始')}</span></div>
    <ol class="oauth-steps">${AI_OAUTH_STEPS.map((label, index) => aiOAuthStepHTML(label, aiOAuthStepState(status, index))).join('')}</ol>
    ${lines.map((line) => `<div class="oauth-line">${escapeHtml(line)}</div>`).join('')}`;
}

// "done", "current", "error" or "" for the step at `index`: steps before the current one are done,
// and after a success all of them.
function aiOAuthStepState(status, index) {
  const success = status === 'authorized' || status === 'callback-received';
  const current = status === 'waiting' || status === 'error' ? 2 : success ? 4 : 0;
  if (success || index < current) return 'done';
  if (index === current) return status === 'error' ? 'error' : 'current';
  return '';
}

function aiOAuthStepHTML(label, state) {
  return `<li class="oauth-step${state ? ' ' + escapeHtml(state) : ''}">${escapeHtml(label)}</li>`;
}

function startAIOAuthPolling() {
  stopAIOAuthPolling();
  aiOAuthPollTimer = setInterval(() => pollAIOAuthState(), AI_OAUTH_POLL_INTERVAL_MS);
}

function stopAIOAuthPolling() {
  clearInterval(aiOAuthPollTimer);
  aiOAuthPollTimer = null;
}

async function pollAIOAuthState() {
  const timer = aiOAuthPollTimer;
  let record;
  try {
    record = await callBackend('GetAIOAuthState');
  } catch (err) {
    if (aiOAuthPollTimer === timer) stopAIOAuthPolling();
    setFooter(errorText(err));
    return;
  }
  // A tick that overlapped the one which saw the end has nothing more to do.
  if (aiOAuthPollTimer !== timer || timer === null) return;
  renderAIOAuthState(record);
  if (record && record.running) return;
  stopAIOAuthPolling();
  // A sign-in that succeeded reads the account before it asks about Claude Code: its last step.
  const status = record ? String(record.status || '') : '';
  const syncing = record && !record.error && (status === 'authorized' || status === 'callback-received')
    ? setFooterWaiting('同步账户用量...') : null;
  // Each read on its own: an overview that cannot be read must not keep the new account away.
  try {
    quillmereState = (await callBackend('GetQuillmereState')) || quillmereState;
  } catch (err) {
    // The overview is read again by the next refresh of its pages.
  }
  try {
    const account = await callBackend('RefreshAIAccount');
    if (account) aiAccountState = account;
  } catch (err) {
    setFooter(errorText(err));
  }
  claudeModels = null;
  const waitingModel = pendingClaudeMerovantModel;
  pendingClaudeMerovantModel = null;
  renderAIStatus();
  if (aiSignedIn() && record && !record.error && record.status !== 'stopped') {
    finishFooterWait(syncing, (aiAccountState && aiAccountState.message) || '');
    const yes = await confirmClaudeSwitchAfterLogin();
    if (!yes) {
      setFooter((aiAccountState && aiAccountState.message) || '已登录，Claude Code 配置未变。');
      return;
    }
    showAIProvider();
    const wait = setFooterWaiting('切换 Claude Code...');
    await switchClaudeMode('merovant', waitingModel || '');
    finishFooterWait(wait, '');  // a switch that did not run (another one was running) wrote nothing
    return;
  }
  setFooter((record && record.message) || 'AI 授权流程已结束。');
}

function confirmClaudeSwitchAfterLogin() {
  return showAppDialog({
    title: '切换 Claude Code？',
    message: '已登录 Calverion AI。是否将 Claude Code 切换到Merovant？',
    confirmText: '切换',
    cancelText: '否，暂不切换',
    showCancel: true,
  });
}

async function stopAIOAuthFromMenu() {
  try {
    const record = await callBackend('StopAIOAuth');
    pendingClaudeMerovantModel = null;
    claudeModels = null;
    renderAIOAuthState(record);
    try {
      const account = await callBackend('RefreshAIAccount');
      if (account) aiAccountState = account;
    } catch (err) {
      // The account is read again by the poll's last tick.
    }
    renderAIStatus();
    setFooter((record && record.message) || 'AI 授权已停止。');
  } catch (err) {
    setFooter(errorText(err));
  }
}

function bindAIProviderPage() {
  on('aiAccountLoginButton', 'click', () => configureAIVisual());
  on('aiAccountRegisterButton', 'click', () => openAIPlatformPage('/register', '注册页面已打开。'));
  on('aiAccountDashboardButton', 'click', () => openAIPlatformPage('/dashboard', 'AI 控制台已打开。'));
  on('aiAccountRefreshButton', 'click', () => refreshAIAccountFromMenu());
  on('aiAccountLogoutButton', 'click', () => logoutAIAccount());
  on('aiOAuthStopButton', 'click', () => stopAIOAuthFromMenu());
  for (const button of document.querySelectorAll('[data-claude-mode]')) {
    // A switch that opens the account menu marks this click as the one that opened it.
    button.addEventListener('click', () => switchClaudeMode(button.getAttribute('data-claude-mode') || ''));
  }
  on('claudeModelSelect', 'change', () => {
    pendingClaudeModelSelection = byId('claudeModelSelect').value;
    renderClaudeModelPicker();
  });
  on('claudeModelApplyButton', 'click', () => applyClaudeModel());
}
