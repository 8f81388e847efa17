// The chip tool page: version texts, the two grids and their cards, the stored catalog, the
// floating menu, install with its progress panel, launch, open folder and delete.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import * as fixtures from '../fakes/bridge/defaults.mjs';
import { fail, hold, later, sequence } from '../fakes/bridge/server.mjs';
import { launchBrowser, openShell, closeShells, footer, waitForFooter, screenshot, settle } from './harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => {
  await closeShells();
  await browser.close();
});

const CACHE_KEY = 'quillmere.tarvox.launcherState.v1';

// Puts `text` under the catalog key before the first load of the page (not on reloads).
function storeCatalogScript(text) {
  return `if (!sessionStorage.getItem('stored')) {
    localStorage.setItem(${JSON.stringify(CACHE_KEY)}, ${JSON.stringify(text)});
    sessionStorage.setItem('stored', '1');
  }`;
}

async function openTarvox(script, { stored } = {}) {
  const options = { bridge: { script } };
  if (stored !== undefined) options.initScript = storeCatalogScript(stored);
  const shell = await openShell(browser, options);
  await shell.page.click('[data-nav-page="tarvox"]');
  return shell;
}

function pageView(page) {
  return page.evaluate(() => {
    const cards = (id) => {
      const grid = document.getElementById(id);
      const list = Array.from(grid.querySelectorAll('.tarvox-card'));
      if (!list.length) return grid.textContent.trim();
      return list.map((card) => ({
        name: card.querySelector('.tarvox-card-name').textContent,
        status: card.querySelector('.tarvox-card-status').textContent,
        version: card.querySelector('.tarvox-card-version').textContent,
        buttons: Array.from(card.querySelectorAll('button')).map((b) => (b.title || b.textContent) + (b.disabled ? ' (disabled)' : '')),
        ai: card.querySelector('.tarvox-ai-badge') ? card.querySelector('.tarvox-ai-badge').title : '',
      }));
    };
    return {
      installed: cards('tarvoxInstalledGrid'),
      available: document.getElementById('tarvoxAvailableSection').classList.contains('hidden') ? 'closed' : cards('tarvoxAvailableGrid'),
      spinning: document.getElementById('tarvoxRefreshButton').classList.contains('spinning'),
    };
  });
}

function progressView(page) {
  return page.evaluate(() => {
    const panel = document.getElementById('tarvoxProgressPanel');
    if (panel.classList.contains('hidden')) return null;
    return {
      title: document.getElementById('tarvoxProgressTitle').textContent,
      percent: document.getElementById('tarvoxProgressPercent').textContent,
      width: document.getElementById('tarvoxProgressBar').style.width,
      file: document.getElementById('tarvoxProgressFile').textContent,
      message: document.getElementById('tarvoxProgressMessage').textContent,
      failed: panel.classList.contains('failed'),
    };
  });
}

const HELD = { ignore: ['InstallSeries'] };
const R70X = { name: 'R70x', status: '未安装', version: '本地版本 - / 最新版本 1.0.0.15', buttons: ['下载'], ai: '' };

test('version texts', async () => {
  const shell = await openShell(browser);
  const table = [
    [0, '-'], [undefined, '-'], [7, '0.0.0.7'], [15, '0.0.0.15'], [123, '123'], [215, '215'], [1015, '1.0.0.15'], [2015, '2015'],
    [10015, '0.01.00.15'], [12345, '0.01.23.45'], [1000015, '1.00.00.15'], [1000203, '1.00.02.03'], [10203040, '10.20.30.40'],
  ];
  const got = await shell.page.evaluate((inputs) => inputs.map((v) => formatTarvoxVersion(v)), table.map(([v]) => v));
  assert.deepEqual(got, table.map(([, text]) => text));
  await shell.close();
});

test('the grids: nothing installed, one installed needing an update, and a catalog error', async () => {
  const cases = [
    {
      name: 'nothing installed',
      record: fixtures.launcherState('nothingInstalled'),
      view: {
        installed: '还没有安装 Tarvox 系列。点击 “+” 从更新源选择下载。',
        available: [{ name: 'R90x', status: '未安装', version: '本地版本 - / 最新版本 1.0.0.10', buttons: ['下载'], ai: '支持 Quillmere AI 开发' }, R70X],
        spinning: false,
      },
      footer: 'Tarvox 已刷新。',
    },
    {
      name: 'an update',
      record: fixtures.launcherState('updateAvailable'),
      view: {
        installed: [{ name: 'R90x', status: '可更新', version: '本地版本 1.0.0.7 / 最新版本 1.0.0.10', buttons: ['启动', '更多操作'], ai: '支持 Quillmere AI 开发' }],
        available: 'closed',
        spinning: false,
      },
      footer: 'Tarvox 已刷新。',
    },
    {
      name: 'a catalog error',
      record: fixtures.launcherState('catalogError'),
      view: {
        installed: [{ name: 'R90x', status: '已安装', version: '本地版本 1.0.0.10 / 最新版本 -', buttons: ['启动', '更多操作'], ai: '支持 Quillmere AI 开发' }],
        available: 'closed',
        spinning: false,
      },
      footer: fixtures.launcherState('catalogError').error,
    },
  ];
  for (const c of cases) {
    const shell = await openTarvox({ GetLauncherState: c.record });
    await settle(shell);
    assert.deepEqual(await pageView(shell.page), c.view, c.name);
    assert.equal((await footer(shell.page)).text, c.footer, c.name);
    if (c.name === 'a catalog error') {
      // "+" opens the downloadable grid, which shows the error; the failed record is not stored.
      await shell.page.click('#tarvoxAddButton');
      assert.equal((await pageView(shell.page)).available, c.record.error);
      assert.equal(await shell.page.evaluate((key) => localStorage.getItem(key), CACHE_KEY), null);
      await shell.page.click('#tarvoxAddButton');
      assert.equal((await pageView(shell.page)).available, 'closed');
    } else if (c.name === 'nothing installed') {
      // With nothing installed "+" cannot close the downloadable grid: instead of a click that
      // changes nothing, it is disabled and says why.
      const add = () => shell.page.locator('#tarvoxAddButton').evaluate((b) => ({ disabled: b.disabled, title: b.title, label: b.getAttribute('aria-label') }));
      const why = '尚未安装系列，可下载系列已在下方列出。';
      assert.deepEqual(await add(), { disabled: true, title: why, label: why });
      await shell.page.locator('#tarvoxAddButton').click({ force: true });
      assert.notEqual((await pageView(shell.page)).available, 'closed');
      await screenshot(shell.page, 'tarvox-nothing-installed.png');
      // Once a series is installed, "+" acts again.
      shell.bridge.script('GetLauncherState', fixtures.launcherState('updateAvailable'));
      await shell.page.click('#tarvoxRefreshButton');
      await settle(shell);
      assert.deepEqual(await add(), { disabled: false, title: '添加系列', label: '添加系列' });
    } else {
      await screenshot(shell.page, 'tarvox-update-available.png');
    }
    await shell.close();
  }
});

test('the stored catalog: drawn at once while the catalog loads, replaced by the answer; bad text removed', async () => {
  const stored = JSON.stringify(fixtures.launcherState('updateAvailable'));
  let shell = await openTarvox({ GetLauncherState: later(400, fixtures.launcherState('upToDate')) }, { stored });
  const { page } = shell;
  let view = await pageView(page);
  assert.equal(view.installed[0].status, '可更新');
  assert.deepEqual(view.installed[0].buttons, ['启动 (disabled)', '更多操作 (disabled)'], 'buttons wait for the refresh');
  assert.equal(view.spinning, true);
  assert.equal((await footer(page)).text, '刷新 Tarvox...');
  await waitForFooter(page, 'Tarvox 已刷新。');
  view = await pageView(page);
  assert.deepEqual(view.installed[0].buttons, ['启动', '更多操作']);
  assert.equal(view.installed[0].status, '已安装');
  assert.deepEqual(JSON.parse(await page.evaluate((key) => localStorage.getItem(key), CACHE_KEY)), fixtures.launcherState('upToDate'));
  await shell.close();

  // Stored text that is not JSON is removed; the grids wait for the catalog.
  const held = hold();
  shell = await openTarvox({ GetLauncherState: held }, { stored: '{not json' });
  await shell.bridge.waitForCall('GetLauncherState');
  assert.deepEqual(await pageView(shell.page), { installed: '读取已安装系列...', available: '读取可下载系列...', spinning: true });
  assert.equal(await shell.page.evaluate((key) => localStorage.getItem(key), CACHE_KEY), null);
  held.release(fail('连接更新服务器失败。'));
  await waitForFooter(shell.page, '连接更新服务器失败。');
  assert.deepEqual(await pageView(shell.page), { installed: '还没有安装 Tarvox 系列。点击 “+” 从更新源选择下载。', available: '暂无可下载系列。', spinning: false });
  await shell.close();
});

test('an install: the progress panel follows the poll while the call is open, then the installed card', async () => {
  const install = hold();
  const progress = (overrides) => fixtures.progressState('downloading', overrides);
  const shell = await openTarvox({
    GetLauncherState: fixtures.launcherState('nothingInstalled'),
    InstallSeries: install,
    GetLauncherProgress: sequence(
      fixtures.progressState('idle'),  // read once on entering the page: no install runs
      fixtures.progressState('idle'),
      fixtures.progressState('started'),
      progress(),
      fixtures.progressState('completed'),
    ),
  });
  const { page, bridge } = shell;
  await settle(shell, HELD);
  const entryReads = bridge.callsOf('GetLauncherProgress').length;
  assert.equal(entryReads, 1);
  await page.click('[data-tarvox-card="R90x"] [data-tarvox-action="install"]');
  await bridge.waitForCall('InstallSeries');
  assert.deepEqual(bridge.callsOf('InstallSeries')[0].args, ['R90x']);
  assert.equal((await footer(page)).text, '下载 Tarvox R90x...');
  assert.deepEqual(await progressView(page), { title: '正在安装 Tarvox R90x', percent: '1%', width: '1%', file: '', message: '读取更新信息...', failed: false });
  assert.equal((await pageView(page)).spinning, true);

  // The service's record from before the install: nothing to show.
  await page.clock.runFor(200);
  await settle(shell, HELD);
  assert.equal(await progressView(page), null);
  await page.clock.runFor(200);
  await settle(shell, HELD);
  assert.deepEqual(await progressView(page), { title: '正在安装 Tarvox R90x', percent: '3%', width: '3%', file: '', message: '正在获取版本和文件列表...', failed: false });
  await page.clock.runFor(200);
  await settle(shell, HELD);
  // The size is the fake chip tool's, as the record from the real service carries it.
  const totalKB = (progress().totalBytes / 1024).toFixed(1);
  assert.deepEqual(await progressView(page), {
    title: '正在安装 Tarvox R90x', percent: '11%', width: '11%', file: 'Drom.exe',
    message: `正在下载 Drom.exe... · 64.0 KB / ${totalKB} KB · 32.0 KB/s`, failed: false,
  });
  await screenshot(page, 'tarvox-installing.png');
  const pollsDuringInstall = bridge.callsOf('GetLauncherProgress').length;
  assert.equal(pollsDuringInstall - entryReads, 3);

  const wizardReads = bridge.callsOf('GetProjectWizardState').length;
  install.release(fixtures.launcherState('upToDate'));
  await bridge.waitForCall('GetProjectWizardState', { count: wizardReads + 1 });
  await settle(shell);
  assert.equal((await footer(page)).text, 'Tarvox R90x 已安装。');
  assert.deepEqual(await progressView(page), { title: 'Tarvox R90x 安装完成', percent: '100%', width: '100%', file: '', message: '安装完成', failed: false });
  assert.equal(bridge.callsOf('GetLauncherProgress').length, pollsDuringInstall + 1, 'read once more after the answer');
  const view = await pageView(page);
  assert.equal(view.installed[0].status, '已安装');
  assert.equal(view.spinning, false);
  // The poll ran only while the call was open; the finished panel goes 1.5 s later.
  await page.clock.runFor(1600);
  await settle(shell);
  assert.equal(bridge.callsOf('GetLauncherProgress').length, pollsDuringInstall + 1);
  assert.equal(await progressView(page), null);
  await shell.close();
});

test('an install still running on entering the page (the window was reloaded) is shown and followed to its end', async () => {
  let progress = fixtures.progressState('downloading');
  let launcher = fixtures.launcherState('nothingInstalled');
  const shell = await openTarvox({ GetLauncherProgress: () => progress, GetLauncherState: () => launcher });
  const { page, bridge } = shell;
  await settle(shell);
  const totalKB = (progress.totalBytes / 1024).toFixed(1);
  assert.deepEqual(await progressView(page), {
    title: '正在安装 Tarvox R90x', percent: '11%', width: '11%', file: 'Drom.exe',
    message: `正在下载 Drom.exe... · 64.0 KB / ${totalKB} KB · 32.0 KB/s`, failed: false,
  });
  // The catalog does not know the install yet: its "下载" waits, so the package is not fetched twice.
  let view = await pageView(page);
  assert.deepEqual(view.available.map((card) => [card.name, card.buttons]), [['R90x', ['下载 (disabled)']], ['R70x', ['下载 (disabled)']]]);
  const reads = bridge.callsOf('GetLauncherProgress').length;
  await page.clock.runFor(600);
  await settle(shell);
  assert.equal(bridge.callsOf('GetLauncherProgress').length, reads + 3, 'polled every 200 ms');
  await page.click('[data-tarvox-card="R90x"] [data-tarvox-action="install"]', { force: true });
  await settle(shell);
  assert.equal(bridge.callsOf('InstallSeries').length, 0);

  // It ends: the lists and the wizard's series are read again, and the page is free.
  progress = fixtures.progressState('completed');
  launcher = fixtures.launcherState('upToDate');
  const launcherReads = bridge.callsOf('GetLauncherState').length;
  const wizardReads = bridge.callsOf('GetProjectWizardState').length;
  await page.clock.runFor(200);
  await settle(shell);
  assert.equal(bridge.callsOf('GetLauncherState').length, launcherReads + 1);
  assert.equal(bridge.callsOf('GetProjectWizardState').length, wizardReads + 1);
  assert.deepEqual(await footer(page), { text: 'Tarvox R90x 已安装。', error: false });
  view = await pageView(page);
  assert.deepEqual(view.installed.map((card) => [card.name, card.buttons]), [['R90x', ['启动', '更多操作']]]);
  assert.equal((await progressView(page)).title, 'Tarvox R90x 安装完成');
  const ended = bridge.callsOf('GetLauncherProgress').length;
  await page.clock.runFor(2000);
  await settle(shell);
  assert.equal(bridge.callsOf('GetLauncherProgress').length, ended, 'the poll has stopped');
  assert.equal(await progressView(page), null);
  await shell.close();
});

test('a failed install keeps its panel with the error; the record with the error is drawn, not stored', async () => {
  const failedRecord = fixtures.launcherState('nothingInstalled', { error: fixtures.progressState('failed').error });
  const shell = await openTarvox({
    GetLauncherState: fixtures.launcherState('nothingInstalled'),
    InstallSeries: failedRecord,
    GetLauncherProgress: fixtures.progressState('failed'),
  });
  const { page } = shell;
  await settle(shell);
  const storedBefore = await page.evaluate((key) => localStorage.getItem(key), CACHE_KEY);
  await page.click('[data-tarvox-card="R90x"] [data-tarvox-action="install"]');
  await waitForFooter(page, failedRecord.error);
  await settle(shell);
  assert.deepEqual(await progressView(page), {
    title: 'Tarvox R90x 安装失败', percent: '80%', width: '80%', file: 'Drom.exe', message: failedRecord.error, failed: true,
  });
  await page.clock.runFor(3000);
  assert.notEqual(await progressView(page), null, 'a failure stays');
  assert.equal(await page.evaluate((key) => localStorage.getItem(key), CACHE_KEY), storedBefore);
  await shell.close();
});

test('the menu, launch, open folder and delete with its confirmation', async () => {
  const shell = await openTarvox({
    GetLauncherState: fixtures.launcherState('updateAvailable'),
    LaunchSeries: sequence('', '启动文件不存在：C:\\Tarvox\\R90x\\Drom.exe'),
    OpenInstallFolder: '',
    DeleteSeries: fixtures.launcherState('nothingInstalled'),
  });
  const { page, bridge } = shell;
  await settle(shell);
  await page.click('[data-tarvox-card="R90x"] [data-tarvox-action="launch"]');
  await waitForFooter(page, '已启动 Tarvox R90x。');
  await page.click('[data-tarvox-card="R90x"] [data-tarvox-action="launch"]');
  assert.deepEqual(await waitForFooter(page, '启动文件不存在：C:\\Tarvox\\R90x\\Drom.exe'), { text: '启动文件不存在：C:\\Tarvox\\R90x\\Drom.exe', error: true });

  // The menu: 8 px below its toggle, right edges aligned, the install entry from the card.
  const toggle = page.locator('[data-tarvox-card="R90x"] [data-tarvox-menu-toggle]');
  await toggle.click();
  const placement = await page.evaluate(() => {
    const menu = document.getElementById('tarvoxFloatingMenu').getBoundingClientRect();
    const button = document.querySelector('[data-tarvox-menu-toggle="R90x"]').getBoundingClientRect();
    return { top: Math.round(menu.top - button.bottom), right: Math.round(menu.right - button.right), width: Math.round(menu.width) };
  });
  assert.deepEqual(placement, { top: 8, right: 0, width: 128 });
  assert.deepEqual(await page.$$eval('#tarvoxFloatingMenu button', (b) => b.map((x) => x.textContent)), ['更新', '打开目录', '删除系列']);
  await toggle.click();
  assert.equal(await page.isHidden('#tarvoxFloatingMenu'), true, 'the same toggle closes it');
  await toggle.click();
  await page.click('#tarvoxPage h1');
  assert.equal(await page.isHidden('#tarvoxFloatingMenu'), true, 'a click outside closes it');

  await toggle.click();
  await page.click('#tarvoxFloatingMenu [data-tarvox-action="folder"]');
  await waitForFooter(page, '已打开 Tarvox R90x 目录。');
  assert.deepEqual(bridge.callsOf('OpenInstallFolder')[0].args, ['R90x']);

  // Delete: refused sends nothing and leaves the wizard; confirmed deletes and re-reads it.
  const wizardReads = bridge.callsOf('GetProjectWizardState').length;
  await toggle.click();
  await page.click('#tarvoxFloatingMenu [data-tarvox-action="delete"]');
  await page.waitForFunction(() => document.getElementById('appDialogTitle').textContent === '删除 Tarvox R90x？');
  assert.equal(await page.locator('#appDialogMessage').textContent(), '将删除 Tarvox R90x 文件夹及本地配置。此操作不可撤销，请先关闭该系列的 Tarvox。');
  await page.click('#appDialogCancel');
  await waitForFooter(page, '已取消删除 R90x。');
  await settle(shell);
  assert.equal(bridge.callsOf('DeleteSeries').length, 0);
  assert.equal(bridge.callsOf('GetProjectWizardState').length, wizardReads);
  await toggle.click();
  await page.click('#tarvoxFloatingMenu [data-tarvox-action="delete"]');
  await page.click('#appDialogConfirm');
  await waitForFooter(page, 'Tarvox R90x 已删除。');
  await settle(shell);
  assert.deepEqual(bridge.callsOf('DeleteSeries')[0].args, ['R90x']);
  assert.equal(bridge.callsOf('GetProjectWizardState').length, wizardReads + 1);
  assert.equal((await pageView(page)).installed, '还没有安装 Tarvox 系列。点击 “+” 从更新源选择下载。');
  await shell.close();
});

test('series names and errors from the back end stay text', async () => {
  const hostile = '<img src=x onerror="window.__hit=1">';
  const shell = await openTarvox({
    GetLauncherState: fixtures.launcherState('nothingInstalled', { catalog: [fixtures.seriesInfo(hostile, { installed: true, aiEnabled: true })] }),
  });
  const { page } = shell;
  await settle(shell);
  assert.equal(await page.locator('#tarvoxPage img').count(), 0);
  assert.equal(await page.locator('.tarvox-card-name').textContent(), hostile);
  await page.locator('[data-tarvox-menu-toggle]').click();
  await page.click('#tarvoxFloatingMenu [data-tarvox-action="folder"]');
  await shell.bridge.waitForCall('OpenInstallFolder');
  assert.deepEqual(shell.bridge.callsOf('OpenInstallFolder')[0].args, [hostile]);
  assert.equal(await page.evaluate(() => window.__hit), undefined);
  await shell.close();
});
