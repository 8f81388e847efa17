// ---- Update reminder and quick-start guide ----------------------------------------------------

let checkingAppUpdate = false;
let installingAppUpdate = false;
let onboardingHidden = false;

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
    if (showMessage) setFooter('检查更新...');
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
    setFooter(record.message || '当前已是最新版本。');
    return;
  }
  showAppUpdateReminder(record, true);
}

function showAppUpdateReminder(record, force) {}

function showOnboarding() {}

function bindUpdateAndGuide() {}
