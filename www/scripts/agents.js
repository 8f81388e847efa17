// ---- Agent configuration page and account menu ------------------------------------------------

const ACCOUNT_REFRESH_INTERVAL_MS = 60000;

let refreshingAIAccount = false;
let aiAccountRefreshTimer = null;
let aiAccountMenuOpenedBy = null;

function aiSignedIn() {
  return !!(aiAccountState && aiAccountState.loggedIn);
}

function aiAccountIdentity() {
  const record = aiAccountState || {};
  return record.username || record.email || 'Calverion AI';
}

function renderAIStatus() {
  renderAIAccount();
}

function renderAIAccount() {
  const signedIn = aiSignedIn();
  const name = signedIn ? aiAccountIdentity() : '未登录';
  setText('aiAccountName', name);
  setText('aiAccountSummaryName', name);
  const badge = byId('aiAccountBadge');
  if (badge) {
    const failed = !signedIn && aiAccountState && aiAccountState.status === 'error';
    badge.textContent = signedIn ? '已登录' : failed ? '异常' : '未登录';
    badge.className = 'status-badge' + (signedIn ? ' badge-ok' : failed ? ' badge-error' : '');
  }
  setHidden(byId('aiAccountLoginRow'), signedIn);
  setBusyButton('aiAccountLogoutButton', !signedIn);
  const refresh = byId('aiAccountRefreshButton');
  if (refresh) {
    refresh.disabled = !signedIn;
    refresh.classList.toggle('spinning', refreshingAIAccount);
  }
}

function setAIAccountMenuOpen(open, sourceEvent) {
  const dropdown = byId('aiAccountDropdown');
  if (!dropdown) return;
  setHidden(dropdown, !open);
  const button = byId('aiAccountButton');
  if (button) button.setAttribute('aria-expanded', open ? 'true' : 'false');
  // A click whose own action opened the menu must not close it again on its way to the body.
  aiAccountMenuOpenedBy = open ? sourceEvent || window.event || null : null;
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

function startAIAccountAutoRefresh() {
  clearInterval(aiAccountRefreshTimer);
  aiAccountRefreshTimer = setInterval(() => refreshAIAccountSilent(), ACCOUNT_REFRESH_INTERVAL_MS);
}

function reloadClaudeModelsOnEntry() {}

function switchAPIKeyBillingGroup(target) {}

function bindAIProviderPage() {}
