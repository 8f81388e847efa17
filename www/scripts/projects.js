// ---- Projects page and new-project wizard ---------------------------------------------------

let wizardStep = 0;
let creatingProject = false;
let downloadingSeries = '';
// The validation message in the status line and the step whose rule gave it: it goes as soon as
// its cause has gone (the field it names is filled in or corrected), not only at the next press.
let wizardValidation = null;

function projectTimeText(value) {
  const text = value === undefined || value === null ? '' : String(value);
  const date = text ? new Date(text) : null;
  if (!date || Number.isNaN(date.getTime())) return '最后修改：-';
  return '最后修改：' + date.toLocaleString('zh-CN', {
    // h23, not hour12: false, which some engines render as "24:05" just after midnight.
    year: 'numeric', month: '2-digit', day: '2-digit', hour: '2-digit', minute: '2-digit', hourCycle: 'h23',
  });
}

function projectRowHTML(project, index) {
  const menuId = 'project-menu-' + index;
  const meta = (project.chip || 'Vesk') + ' · ' + (project.path || '');
  return `<div class="project-row">
    <div class="project-info">
      <div class="project-line"><strong class="project-name" title="${escapeHtml(project.name)}">${escapeHtml(project.name)}</strong><span class="project-time">${escapeHtml(projectTimeText(project.lastModifiedAt))}</span></div>
      <div class="project-meta" title="${escapeHtml(meta)}">${escapeHtml(meta)}</div>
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

// The control of a row named by its project's path and its own kind, which outlive a redraw of
// the list (a row's index does not: a project added or removed moves the others).
function projectControlOf(element) {
  const row = element && element.closest ? element.closest('#projectList .project-row') : null;
  const open = row && row.querySelector('[data-project-open]');
  if (!open) return null;
  const kind = element.hasAttribute('data-project-open') ? 'open'
    : element.hasAttribute('data-project-menu-toggle') ? 'toggle'
      : element.getAttribute('data-project-menu-action') || 'toggle';
  return { path: open.getAttribute('data-project-path'), kind };
}

function projectControlElement(control) {
  const open = Array.from(document.querySelectorAll('#projectList [data-project-open]'))
    .find((button) => button.getAttribute('data-project-path') === control.path);
  if (!open) return null;
  const row = open.closest('.project-row');
  if (control.kind === 'open') return open;
  if (control.kind === 'toggle') return row.querySelector('[data-project-menu-toggle]');
  return row.querySelector(`[data-project-menu-action="${control.kind}"]`);
}

// A redraw comes with the answer of any call that read the overview, often while the user is on
// the list: the focus and an open row menu stay with the same project's controls.
function renderProjects() {
  const list = byId('projectList');
  if (!list) return;
  const focused = list.contains(document.activeElement) ? projectControlOf(document.activeElement) : null;
  const openMenu = list.querySelector('.project-menu:not(.hidden)');
  const menuOf = openMenu ? projectControlOf(openMenu.parentElement.querySelector('[data-project-menu-toggle]')) : null;
  const projects = listOf(quillmereState && quillmereState.projects);
  list.innerHTML = projects.length
    ? projects.map(projectRowHTML).join('')
    : '<div class="empty">暂无工程，点击“新建工程”开始。</div>';
  if (menuOf) {
    const toggle = projectControlElement(menuOf);
    if (toggle) toggleProjectMenu(toggle.getAttribute('data-project-menu-toggle'));
  }
  if (focused) {
    const again = projectControlElement(focused);
    if (again && isFocusable(again)) again.focus({ preventScroll: true });
  }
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

// Claude Code works with the agents only when it is switched to the AI platform.
function projectReadyForAgents() {
  return !!aiAccountState && aiAccountState.claudeMode === 'merovant';
}

async function openProject(path) {
  try {
    const ready = projectReadyForAgents();
    const suppressed = await callBackend('IsAIProviderWarningSuppressed');
    if (!ready && !suppressed) {
      const configure = await showAppDialog({
        title: '未配置 Agent 服务',
        message: 'Claude Code 尚未切换到Merovant AI。仍可打开工程，但无法使用Merovant AI 协作。',
        confirmText: '前往配置',
        cancelText: '不再提示',
        showCancel: true,
      });
      if (configure) {
        showAIProvider();
        setFooter('请先配置 Claude Code 服务来源。');
        return;
      }
      const saved = await callBackend('SetAIProviderWarningSuppressed', true);
      if (saved) {
        setFooter(saved, 'error');
        return;
      }
    }
    // The progress line stands while VS Code is started; the answer replaces it with the outcome.
    setFooterWaiting('打开 VS Code...');
    const answer = await callBackend('OpenProjectInVSCode', path);
    if (answer) setFooter(answer, 'error');
    else setFooter('已在 VS Code 中打开工程。');
    quillmereState = (await callBackend('GetQuillmereState')) || null;
    renderProjects();
  } catch (err) {
    setFooter(errorText(err));
  }
}

async function openProjectFolder(path) {
  setFooterWaiting('打开工程目录...');
  try {
    const answer = await callBackend('OpenProjectFolder', path);
    setFooter(answer || '已打开工程目录。', answer ? 'error' : 'info');
  } catch (err) {
    setFooter(errorText(err));
  }
}

// The "..." button of the row of the project at `path`, in the list as it is drawn now.
function projectMenuToggleOf(path) {
  return projectControlElement({ path, kind: 'toggle' });
}

// Asked from the row's menu, which has closed: its dialogs give the focus back to the row's "...".
async function deleteProject(path, name) {
  const opener = () => projectMenuToggleOf(path);
  const confirmed = await showAppDialog({
    title: '删除工程？',
    message: '将永久删除“' + name + '”及其全部文件。',
    confirmText: '删除工程',
    cancelText: '取消',
    showCancel: true,
    danger: true,
    opener,
  });
  if (!confirmed) return;
  setFooterWaiting('删除工程 ' + name + '...');
  let failure = '';
  try {
    failure = (await callBackend('DeleteProject', path)) || '';
    if (!failure) {
      quillmereState = (await callBackend('GetQuillmereState')) || null;
      renderHealth();
      renderProjects();
      setFooter('工程已删除。');
      return;
    }
  } catch (err) {
    failure = '删除工程失败：' + errorText(err);
  }
  endFooterWait();  // answered: the alert takes over
  await showAppDialog({ title: '删除工程失败', message: failure, opener });
  setFooter(failure, 'error');
}

async function importProject() {
  if (importingProject || refreshingProjects || checkingEnvironment || setupBusy) return;
  importingProject = true;
  updateBusyButtons();
  try {
    const root = (quillmereState && quillmereState.config && quillmereState.config.defaultProjectRoot) || '';
    const file = await callBackend('ChooseImportProjectFile', root);
    if (!file) {
      setFooter('');
      return;
    }
    setFooterWaiting('导入工程...');
    const answer = (await callBackend('ImportProject', file)) || {};
    if (!answer.ok) {
      const message = answer.message || '导入工程失败。';
      endFooterWait();  // answered: the alert takes over
      await showAppDialog({ title: '不能导入工程', message });
      setFooter(message, 'error');
      return;
    }
    quillmereState = (await callBackend('GetQuillmereState')) || null;
    renderHealth();
    renderProjects();
    setFooter(answer.message || '工程已导入。');
  } catch (err) {
    setFooter(errorText(err), 'error');
  } finally {
    importingProject = false;
    updateBusyButtons();
  }
}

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
  if (step === 1) ensureSelectedSeries();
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

function fieldValue(id) {
  const element = byId(id);
  return element ? String(element.value || '') : '';
}

// Characters that Windows refuses in a file name.
const ILLEGAL_NAME_CHARACTERS = /[<>:/\\|?*"]/;
// Anything but the visible ASCII characters: blanks, tabs, Chinese.
const NON_ASCII_NAME_CHARACTERS = /[^\x21-\x7e]/;
// Characters that change what a command line or a Makefile does with the name.
const SHELL_NAME_CHARACTERS = /[&^%!`';()]/;
// "D:", "D:\", "\" and "/": a whole disk.
const DRIVE_ROOT_LOCATION = /^(?:[A-Za-z]:\\?|\\|\/)$/;

function validateStep(step) {
  if (step === 0) {
    const name = fieldValue('projectName').trim();
    const location = fieldValue('projectLocation').trim();
    if (!name) return '请输入工程名。';
    if (ILLEGAL_NAME_CHARACTERS.test(name)) return '工程名不能包含 Windows 文件名非法字符。';
    if (NON_ASCII_NAME_CHARACTERS.test(name)) return '工程名请使用不含空格的可见 ASCII 字符；中文可用于存放路径，但不建议用于工程名。';
    if (SHELL_NAME_CHARACTERS.test(name)) return '工程名不能包含会影响命令行或 Makefile 的特殊字符。';
    if (!location) return '请选择工程存放路径。';
    if (DRIVE_ROOT_LOCATION.test(location)) return '存放路径不能是磁盘根目录，请选择一个文件夹。';
    return '';
  }
  if (step === 1) {
    if (!fieldValue('seriesSelect')) return '请选择 Tarvox 系列。';
    if (!fieldValue('developmentEnvironmentSelect')) return '请选择开发环境。';
  }
  return '';
}

function setHint(id, text, tone) {
  const hint = byId(id);
  if (!hint) return;
  hint.textContent = text;
  hint.classList.toggle('error', tone === 'error');
  hint.classList.toggle('info', tone !== 'error');
}

function updateLocationHint() {
  const message = validateStep(0);
  if (message) setHint('projectLocationHint', message, 'error');
  else setHint('projectLocationHint', '将创建“' + projectPath() + '”目录。', 'info');
}

function selectedSeries() {
  const id = fieldValue('seriesSelect');
  if (!id) return null;
  return listOf(wizardState && wizardState.series).find((item) => String(item.id || '') === id) || null;
}

function updateSeriesHint() {
  const series = selectedSeries();
  if (!series) {
    setHint('seriesHint', '请选择 Tarvox 系列。', 'info');
    return;
  }
  const name = String(series.name || '');
  if (downloadingSeries && downloadingSeries === String(series.id || '')) setHint('seriesHint', '下载 ' + name + '...', 'info');
  else if (series.installed) setHint('seriesHint', name + ' 已安装。' + String(series.message || ''), 'info');
  else setHint('seriesHint', name + ' 未安装，下一步将自动下载。', 'error');
}

function projectPath() {
  const location = fieldValue('projectLocation').trim().replace(/[\\/]+$/, '');
  const name = fieldValue('projectName').trim();
  if (!location || !name) return '';
  return location + '\\' + name;
}

function updateReview() {
  const review = byId('wizardReview');
  if (!review) return;
  const series = selectedSeries();
  const environment = byId('developmentEnvironmentSelect');
  const environmentText = environment && environment.value && environment.selectedIndex >= 0
    ? environment.options[environment.selectedIndex].text : '';
  const rows = [
    ['工程名', fieldValue('projectName')],
    ['工程目录', projectPath()],
    ['Tarvox 系列', series ? String(series.name || '') : ''],
    ['安装状态', series ? (series.installed ? '已安装' : '未安装') : ''],
    ['开发环境', environmentText],
  ];
  review.replaceChildren();
  for (const [label, value] of rows) {
    const term = document.createElement('dt');
    term.textContent = label;
    const detail = document.createElement('dd');
    detail.textContent = value || '-';
    detail.title = detail.textContent;
    review.append(term, detail);
  }
}

function setFieldValue(id, value) {
  const element = byId(id);
  if (element) element.value = value;
}

async function ensureSelectedSeries() {
  const series = selectedSeries();
  if (!series || series.installed || downloadingSeries) return;
  const id = String(series.id || '');
  const name = String(series.name || '');
  downloadingSeries = id;
  updateSeriesHint();
  updateFooterButtons();
  setFooterWaiting('下载 ' + name + '...');
  const kept = {
    projectName: fieldValue('projectName'),
    projectLocation: fieldValue('projectLocation'),
    developmentEnvironmentSelect: fieldValue('developmentEnvironmentSelect'),
  };
  try {
    const answer = (await callBackend('EnsureTarvoxSeries', id)) || {};
    if (answer.wizard) {
      wizardState = answer.wizard;
      renderWizardOptions();
      for (const [field, value] of Object.entries(kept)) setFieldValue(field, value);
      setFieldValue('seriesSelect', id);
    }
    updateSeriesHint();
    updateReview();
    updateLocationHint();
    setFooter(answer.message || '');
  } catch (err) {
    setFooter(errorText(err));
  } finally {
    downloadingSeries = '';
    updateFooterButtons();
    updateSeriesHint();
  }
}

function nextWizardStep() {
  const message = validateStep(wizardStep);
  if (message) {
    showWizardValidation(wizardStep, message);
    return;
  }
  setFooter('');
  showWizardStep(Math.min(2, wizardStep + 1));
}

function showWizardValidation(step, message) {
  wizardValidation = { step, message };
  setFooter(message, 'error');
}

function dropResolvedWizardValidation() {
  const shown = wizardValidation;
  if (!shown) return;
  const footer = byId('footerMessage');
  if (!footer || footer.textContent !== shown.message) {
    wizardValidation = null;  // another message has taken its place
    return;
  }
  if (validateStep(shown.step) === shown.message) return;
  wizardValidation = null;
  setFooter('');
}

// The chosen folder is the default project root from now on.
async function chooseLocation() {
  try {
    const folder = await callBackend('ChooseProjectLocation', fieldValue('projectLocation').trim());
    if (!folder) return;
    setFieldValue('projectLocation', folder);
    const answer = (await callBackend('SaveQuillmereSettings', folder)) || {};
    if (answer.error) {
      setFooter(answer.error, 'error');
      return;
    }
    await takeSavedRoot(answer.config);
    updateReview();
    updateLocationHint();
  } catch (err) {
    setFooter(errorText(err));
  }
}

// A saved default root: the settings record's configuration replaces the overview's, and the
// wizard, which proposes that folder, is read again.
async function takeSavedRoot(config) {
  if (quillmereState) quillmereState.config = config;
  else quillmereState = { config };
  await reloadWizardState();
}

async function reloadWizardState() {
  wizardState = (await callBackend('GetProjectWizardState')) || null;
}

async function createProject() {
  const failing = [0, 1].find((step) => validateStep(step));
  if (failing !== undefined) {
    showWizardValidation(failing, validateStep(failing));
    return;
  }
  creatingProject = true;
  updateFooterButtons();
  setFooterWaiting('创建工程...');
  try {
    const request = {
      name: fieldValue('projectName').trim(),
      location: fieldValue('projectLocation').trim(),
      series: fieldValue('seriesSelect'),
      developmentEnvironment: fieldValue('developmentEnvironmentSelect'),
      aiProvider: (quillmereState && quillmereState.ai && quillmereState.ai.defaultProvider) || 'codex',
    };
    const answer = (await callBackend('CreateProject', request)) || {};
    if (!answer.ok) {
      setFooter(answer.message || '', 'error');
      creatingProject = false;
      updateFooterButtons();
      return;
    }
    quillmereState = (await callBackend('GetQuillmereState')) || null;
    renderProjects();
    setFooter(answer.message || '工程已创建。');
    creatingProject = false;
    showProjects(false);
  } catch (err) {
    setFooter(errorText(err));
    creatingProject = false;
    updateFooterButtons();
  }
}

function bindWizardPage() {
  on('wizardCancelButton', 'click', () => showProjects(true));
  on('wizardPrevButton', 'click', () => showWizardStep(Math.max(0, wizardStep - 1)));
  on('wizardNextButton', 'click', nextWizardStep);
  on('wizardCreateButton', 'click', createProject);
  on('projectLocationButton', 'click', () => {
    chooseLocation().then(() => {
      updateLocationHint();
      dropResolvedWizardValidation();
    });
  });
  for (const id of ['projectName', 'projectLocation', 'developmentEnvironmentSelect']) {
    on(id, 'input', () => { updateLocationHint(); updateReview(); dropResolvedWizardValidation(); });
    on(id, 'change', () => { updateLocationHint(); updateReview(); dropResolvedWizardValidation(); });
  }
  on('seriesSelect', 'change', () => {
    updateSeriesHint();
    updateReview();
    dropResolvedWizardValidation();
    ensureSelectedSeries();
  });
}
