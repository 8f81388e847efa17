// The pages against the real program under Wine, with the fake update server on the build's
// fixed port: the chip tool page lists the fake catalog and installs a series from it. Runs when QUILLMERE_EXE
// names the built program (make test).
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { exited, launchBrowser, lockFixedPorts, screenshot } from './harness.mjs';

const exe = process.env.QUILLMERE_EXE;
const build = exe ? path.dirname(exe) : '';
let browser;
let unlockFixedPorts = null;
const children = [];

before(async () => {
  if (!exe) return;
  unlockFixedPorts = await lockFixedPorts();
  browser = await launchBrowser();
});
after(async () => {
  // The program ends once its window has gone, the fake with its standard input.
  if (browser) await browser.close();
  for (const child of children) {
    child.stdin.end();
    await exited(child, 20000).catch(() => child.kill());
  }
  if (unlockFixedPorts) await unlockFixedPorts();
});

// Starts a program under Wine and resolves with its first output line that matches.
function start(program, args, env, pattern, ms = 60000) {
  const child = spawn('wine', [program, ...args], { env: { ...process.env, ...env }, stdio: ['pipe', 'pipe', 'inherit'] });
  children.push(child);
  return new Promise((resolve, reject) => {
    let text = '';
    const timer = setTimeout(() => reject(new Error(`${path.basename(program)}: nothing within ${ms} ms: ${text}`)), ms);
    child.stdout.on('data', (chunk) => {
      text += chunk;
      const match = text.match(pattern);
      if (match) {
        clearTimeout(timer);
        resolve({ child, match });
      }
    });
    child.once('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`${path.basename(program)} ended with ${code}: ${text}`));
    });
  });
}

function footerText(page) {
  return page.evaluate(() => document.getElementById('footerMessage').textContent);
}

test('the real program: the chip tool page lists the catalog and installs a series', { skip: !exe, timeout: 240000 }, async () => {
  await start(path.join(build, 'fake_update_server.exe'), [], {}, /^listening (\S+)/m);
  const { match } = await start(exe, [], { QUILLMERE_BROWSER: 'none' }, /^(http:\/\/127\.0\.0\.1:\d+\/auth\?t=[0-9a-f]{64})$/m);
  const context = await browser.newContext({ locale: 'zh-CN', viewport: { width: 1200, height: 760 } });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (err) => errors.push(err.message));
  await page.goto(match[1]);
  await page.waitForFunction(() => typeof startupFinished !== 'undefined' && startupFinished, null, { timeout: 120000 });

  // The chip tool page: the fake catalog, then an install of R90x from it.
  await page.click('[data-nav-page="tarvox"]');
  await page.waitForFunction(() => document.getElementById('footerMessage').textContent === 'Tarvox 已刷新。', null, { timeout: 120000 });
  // A prefix kept from an earlier run may hold the series already: then its menu reinstalls it.
  const card = page.locator('[data-tarvox-card="R90x"]');
  if (await card.locator('[data-tarvox-action="install"]').count()) {
    await card.locator('[data-tarvox-action="install"]').click();
  } else {
    await card.locator('[data-tarvox-menu-toggle]').click();
    await page.click('#tarvoxFloatingMenu [data-tarvox-action="install"]');
  }
  // The action ends with the wizard's re-read; this program binds no wizard yet, which the status
  // line then reports in place of the install's message.
  await page.waitForFunction(() => !tarvoxBusy, null, { timeout: 120000 });
  assert.match(await footerText(page), /^(Tarvox R90x 已安装。|WebBridge 未提供方法 GetProjectWizardState。)$/);
  assert.equal(await card.locator('.tarvox-card-status').textContent(), '已安装');
  assert.equal(await card.locator('.tarvox-card-version').textContent(), '本地版本 1.0.0.10 / 最新版本 1.0.0.10');
  assert.equal(await page.locator('[data-tarvox-card="M71x"] .tarvox-card-status').textContent(), '未安装');
  assert.equal(await page.locator('#tarvoxProgressTitle').textContent(), 'Tarvox R90x 安装完成');
  await screenshot(page, 'real-tarvox-after-install.png');
  assert.deepEqual(errors, []);
  await context.close();
});
