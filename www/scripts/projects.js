// ---- Projects page and new-project wizard ---------------------------------------------------

let wizardStep = 0;
let creatingProject = false;
let downloadingSeries = '';

function projectTimeText(value) {
  const text = value === undefined || value === null ? '' : String(value);
  const date = text ? new Date(text) : null;
  if (!date || Number.isNaN(date.getTime())) return '最后修改：-';
  return '最后修改：' + date.toLocaleString('zh-CN', {
    year: 'numeric', month: '2-digit', day: '2-digit', hour: '2-digit', minute: '2-digit', hour12: false,
  });
}

function projectRowHTML(project, index) {
  const menuId = 'project-menu-' + index;
  return `<div class="project-row">
    <div class="project-info">
      <div class="project-line"><strong class="project-name" title="${escapeHtml(project.name)}">${escapeHtml(project.name)}</strong><span class="project-time">${escapeHtml(projectTimeText(project.lastModifiedAt))}</span></div>
      <div class="project-meta" title="${escapeHtml(project.path)}">${escapeHtml(project.chip || 'Vesk')} · ${escapeHtml(project.path)}</div>
    </div>
    <div class="project-actions">
      <button type="button" class="small-button" data-project-open data-project-path="${escapeHtml(project.path)}">打开</button>
      <button type="button" class="icon-button" data-project-menu-toggle="${escapeHtml(menuId)}" title="更多操作" aria-label="更多操作">...</button>
      <div class="floating-menu project-menu hidden" id="${escapeHtml(menuId)}" role="menu">
        <button type="button" role="menuitem" data-project-menu-action="folder" data-project-path="${escapeHtml(project.path)}">打开目录</button>
        <button type="button" role="menuitem" class="danger-text" data-project-menu-action="delete" data-project-path="${escapeHtml(project.path)}" data-project-name="${escapeHtml(project.name)}">删除工程</button>
      </div>
    </div>
  </div>`;
}

function renderProjects() {
  const list = byId('projectList');
  if (!list) return;
  const projects = listOf(quillmereState && quillmereState.projects);
  list.innerHTML = projects.length
    ? projects.map(projectRowHTML).join('')
    : '<div class="empty">暂无工程，点击“新建工程”开始。</div>';
}

function toggleProjectMenu(menuId) {
  for (const menu of document.querySelectorAll('.project-menu')) {
    setHidden(menu, menu.id !== menuId || !menu.classList.contains('hidden'));
  }
  const menu = byId(menuId);
  if (menu && !menu.classList.contains('hidden')) placeProjectMenu(menu);
}

// The open menu floats over the window beside its toggle: below it, or above it when the page
// area has no room below (the last rows of a long list).
function placeProjectMenu(menu) {
  const toggle = menu.parentElement && menu.parentElement.querySelector('[data-project-menu-toggle]');
  if (!toggle) return;
  const anchor = toggle.getBoundingClientRect();
  const size = menu.getBoundingClientRect();
  const area = byId('pageRoot');
  const bottom = area ? area.getBoundingClientRect().bottom : window.innerHeight;
  const gap = 4;
  let top = anchor.bottom + gap;
  if (top + size.height > bottom - gap) top = Math.max(gap, anchor.top - gap - size.height);
  menu.style.left = Math.max(gap, anchor.right - size.width) + 'px';
  menu.style.top = top + 'px';
}

function closeAllProjectMenus() {
  for (const menu of document.querySelectorAll('.project-menu')) setHidden(menu, true);
}

async function refreshProjects() {
  if (refreshingProjects || checkingEnvironment) return;
  refreshingProjects = true;
  updateBusyButtons();
  try {
    quillmereState = (await callBackend('GetQuillmereState')) || null;
    renderHealth();
    renderAIStatus();
    renderProjects();
    setFooter('工程列表已刷新。');
  } catch (err) {
    setFooter(errorText(err));
  } finally {
    refreshingProjects = false;
    updateBusyButtons();
  }
}

function openProject(path) {}

function openProjectFolder(path) {}

function deleteProject(path, name) {}

function importProject() {}

function bindProjectsPage() {
  // An open menu stays where it was placed; it closes once its row moves away under it.
  on('projectList', 'scroll', closeAllProjectMenus);
  window.addEventListener('resize', closeAllProjectMenus);
  on('refreshProjectsButton', 'click', refreshProjects);
  on('importProjectButton', 'click', importProject);
  on('newProjectButton', 'click', () => startWizard());
}

// ---- Wizard page ------------------------------------------------------------------------------

function renderWizardOptions() {
  const record = wizardState || {};
  const location = byId('projectLocation');
  if (location) location.value = record.defaultProjectRoot || 'D:\\MCUProjects';

  const series = byId('seriesSelect');
  if (series) {
    series.replaceChildren(new Option('请选择 Tarvox 系列', ''));
    for (const item of listOf(record.series)) {
      series.append(new Option(String(item.name || '') + (item.installed ? '' : ' - 未安装'), String(item.id || '')));
    }
    series.value = '';
  }

  const environments = listOf(record.developmentEnvironments);
  const environment = byId('developmentEnvironmentSelect');
  if (environment) {
    environment.replaceChildren();
    if (environments.length !== 1) environment.append(new Option('请选择开发环境', ''));
    for (const item of environments) environment.append(new Option(String(item.name || ''), String(item.id || '')));
    environment.value = environments.length === 1 ? String(environments[0].id || '') : '';
  }
  updateSeriesHint();
}

function startWizard() {
  currentPage = 'wizard';
  wizardStep = 0;
  creatingProject = false;
  const name = byId('projectName');
  if (name) name.value = '';
  renderWizardOptions();
  updateLocationHint();
  activatePage('wizard');
  showWizardStep(0);
}

function showWizardStep(step) {
  wizardStep = step;
  for (const page of document.querySelectorAll('[data-wizard-step]')) {
    setHidden(page, Number(page.getAttribute('data-wizard-step')) !== step);
  }
  for (const mark of document.querySelectorAll('[data-wizard-mark]')) {
    const at = Number(mark.getAttribute('data-wizard-mark'));
    mark.classList.toggle('active', at === step);
    mark.classList.toggle('done', at < step);
  }
  updateReview();
  updateFooterButtons();
}

function updateFooterButtons() {
  const inWizard = currentPage === 'wizard';
  const installing = downloadingSeries !== '';
  const show = (id, shown, disabled) => {
    const button = byId(id);
    if (!button) return;
    setHidden(button, !shown);
    button.disabled = !!disabled;
  };
  show('wizardCancelButton', inWizard, false);
  show('wizardPrevButton', inWizard, wizardStep === 0);
  show('wizardNextButton', inWizard && wizardStep < 2, installing);
  show('wizardCreateButton', inWizard && wizardStep === 2, installing || creatingProject);
}

function updateLocationHint() {}

function updateSeriesHint() {}

function updateReview() {}

function bindWizardPage() {
  on('wizardCancelButton', 'click', () => showProjects(true));
  on('wizardPrevButton', 'click', () => showWizardStep(Math.max(0, wizardStep - 1)));
}
