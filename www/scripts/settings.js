// ---- Settings page and uninstall dialog -------------------------------------------------------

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

function bindSettingsPage() {}
