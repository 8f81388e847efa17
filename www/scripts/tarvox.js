// ---- Tarvox page ------------------------------------------------------------------------------

function openTarvoxManager() {}

function toggleTarvoxFloatingMenu(toggle) {}

function closeTarvoxFloatingMenu() {
  setHidden(byId('tarvoxFloatingMenu'), true);
}

function handleTarvoxAction(action, name) {}

function bindTarvoxPage() {}
