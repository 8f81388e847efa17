// ---- Settings page and uninstall dialog -------------------------------------------------------

// Set while the uninstaller's start call is open: the dialog then waits for its answer.
let startingUninstall = false;
// Set once the helper has started: the program ends in a moment, and nothing may start another.
let uninstallStarted = false;

function renderQuillmereSettings(record) {
  const config = (record && record.config) || (quillmereState && quillmereState.config);
  if (!config) return;
  const input = byId('defaultProjectRootInput');
  if (input) input.value = config.defaultProjectRoot || '';
  const rows = { settingsInstallRoot: config.installRoot, settingsToolchainRoot: config.toolchainRoot, settingsTarvoxRoot: config.tarvoxRoot };
  for (const [id, value] of Object.entries(rows)) {
    const element = byId(id);
    if (!element) continue;
    const text = value ? String(value) : '-';
    element.textContent = text;
    element.title = text;
  }
}

async function saveDefaultProjectRoot() {
  const input = byId('defaultProjectRootInput');
  if (!input) return;
  try {
    const answer = (await callBackend('SaveQuillmereSettings', input.value)) || {};
    renderQuillmereSettings(answer);
    if (answer.error) {
      setFooter(answer.error, 'error');
      return;
    }
    await takeSavedRoot(answer.config);
    renderWizardOptions();
    setFooter(answer.message || '默认工程目录已更新。');
  } catch (err) {
    setFooter(errorText(err), 'error');
  }
}

async function chooseDefaultProjectRoot() {
  const input = byId('defaultProjectRootInput');
  if (!input) return;
  let folder = '';
  try {
    folder = await callBackend('ChooseProjectLocation', input.value);
  } catch (err) {
    setFooter(errorText(err), 'error');
    return;
  }
  if (!folder) return;
  input.value = folder;
  await saveDefaultProjectRoot();
}

async function openSettingsPath(id) {
  const element = byId(id);
  const path = element ? String(element.title || element.textContent || '').trim() : '';
  if (!path || path === '-') {
    setFooter('路径为空。');
    return;
  }
  try {
    const failure = await callBackend('OpenProjectFolder', path);
    if (failure) setFooter(failure, 'error');
    else setFooter('目录已打开。');
  } catch (err) {
    setFooter('打开失败：' + errorText(err), 'error');
  }
}

function setUninstallMessage(text, tone = 'error') {
  const line = byId('uninstallMessage');
  if (!line) return;
  line.textContent = text || '';
  line.classList.toggle('info', tone !== 'error');
}

async function showUninstallOptions() {
  if (uninstallStarted) return;
  const button = byId('showUninstallButton');
  // Disabled while the choices are read, the button loses the focus; it gets it back on close.
  if (button) button.disabled = true;
  try {
    const record = await callBackend('GetUninstallState');
    // A start from another way in may have won meanwhile.
    if (uninstallStarted) return;
    renderUninstallOptions(record);
    setUninstallMessage('');
    setUninstallStarting(false);
    openModalDialog(byId('uninstallDialog'), byId('uninstallCancelButton'), button);
  } catch (err) {
    setFooter('读取卸载选项失败：' + errorText(err), 'error');
    // No dialog opened to take the focus: it goes back to the button, which lost it while disabled.
    if (button) {
      button.disabled = false;
      if (!document.activeElement || document.activeElement === document.body) button.focus({ preventScroll: true });
    }
    return;
  }
  if (button) button.disabled = false;
}

// While the start is on its way the dialog waits for its answer: neither "取消" nor another
// "确认卸载" (Escape is ignored meanwhile too), and the choices hold still, since the helper removes
// what was sent, not what the boxes show when it answers. The focus, which the disabled button
// would drop out of the dialog, waits on the message line that says what is going on (a click in
// the dialog focuses its box, which takes the focus for the same reason).
function setUninstallStarting(starting) {
  startingUninstall = !!starting;
  const dialog = byId('uninstallDialog');
  const line = byId('uninstallMessage');
  const hadFocus = !!dialog && dialog.contains(document.activeElement);
  const options = byId('uninstallOptions');
  if (options) {
    options.inert = startingUninstall;
    options.classList.toggle('held', startingUninstall);
  }
  for (const id of ['uninstallStartButton', 'uninstallCancelButton']) {
    const control = byId(id);
    if (control) control.disabled = startingUninstall;
  }
  if (startingUninstall && hadFocus && line) line.focus({ preventScroll: true });
}

function uninstallOptionHTML(item) {
  const available = item.available !== false;
  const checked = available && !!item.selectedByDefault;
  return `<label class="uninstall-option${available ? '' : ' unavailable'}">
    <input type="checkbox" value="${escapeHtml(item.id)}"${checked ? ' checked' : ''}${available ? '' : ' disabled'}>
    <span class="uninstall-option-text">
      <strong>${escapeHtml(item.title)}</strong>
      <small>${escapeHtml(item.description)}</small>
      ${item.warning ? `<em>${escapeHtml(item.warning)}</em>` : ''}
    </span>
  </label>`;
}

function renderUninstallOptions(record) {
  const list = byId('uninstallOptions');
  if (!list) return;
  const items = record && Array.isArray(record.items) ? listOf(record.items) : [];
  list.innerHTML = items.map(uninstallOptionHTML).join('');
}

async function startUninstall() {
  if (startingUninstall || uninstallStarted) return;
  const ids = Array.from(document.querySelectorAll('#uninstallOptions input[type="checkbox"]'))
    .filter((box) => box.checked && !box.disabled)
    .map((box) => box.value);
  if (!ids.length) {
    const notice = '请至少选择一项卸载内容。';
    setUninstallMessage(notice);
    callBackend('ShowUninstallNotice', notice).catch(() => {});
    return;
  }
  setUninstallMessage('正在启动卸载程序…', 'info');
  setUninstallStarting(true);
  try {
    const answer = (await callBackend('StartUninstall', ids)) || {};
    if (answer.error) {
      setUninstallStarting(false);
      setUninstallMessage(answer.error);
      callBackend('ShowUninstallNotice', answer.error).catch(() => {});
      focusUninstallStart();
      return;
    }
    // The program ends shortly: the window then says that it is being uninstalled, not that
    // Quillmere should be opened again.
    uninstallStarted = true;
    const opener = byId('showUninstallButton');
    if (opener) opener.disabled = true;
    const bridge = window.webbridge;
    if (bridge && typeof bridge.SetEndedNotice === 'function') bridge.SetEndedNotice('正在卸载 Quillmere', '可以关闭此窗口。');
    closeUninstallOptions();
    setFooter(answer.message || '卸载程序已启动。');
  } catch (err) {
    setUninstallStarting(false);
    setUninstallMessage('启动卸载失败：' + errorText(err));
    focusUninstallStart();
  } finally {
    setUninstallStarting(false);
  }
}

// Free again after a refusal: the focus goes back from the message line (or the dialog's box that
// a click in it focused, or wherever it fell) to "确认卸载" for another try.
function focusUninstallStart() {
  const dialog = byId('uninstallDialog');
  const start = byId('uninstallStartButton');
  if (!dialog || !start || dialog.classList.contains('hidden')) return;
  if (!focusableIn(dialog).includes(document.activeElement)) start.focus({ preventScroll: true });
}

function closeUninstallOptions() {
  closeModalDialog(byId('uninstallDialog'));
}

function bindSettingsPage() {
  // Saved when the user leaves a changed field, not at every key.
  on('defaultProjectRootInput', 'change', saveDefaultProjectRoot);
  on('defaultProjectRootButton', 'click', chooseDefaultProjectRoot);
  for (const button of document.querySelectorAll('[data-open-settings-path]')) {
    button.addEventListener('click', () => openSettingsPath(button.getAttribute('data-open-settings-path') || ''));
  }
  on('showUninstallButton', 'click', showUninstallOptions);
  on('uninstallStartButton', 'click', startUninstall);
  on('uninstallCancelButton', 'click', closeUninstallOptions);
}
