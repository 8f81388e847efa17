// The real program under Wine signs in through the account menu, end to end: the fake AI platform
// program names its sign-in page, the program opens it with the system's URL handler (Wine's
// winebrowser, pointed for this test at a small stand-in that follows the page's redirect like a
// browser), the platform sends the stand-in back to the program's loopback callback, and the menu
// shows the signed-in account. Runs when QUILLMERE_EXE names the built program (make test).
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { exited, firstLine, launchBrowser, lockFixedPorts, screenshot } from './harness.mjs';

const exe = process.env.QUILLMERE_EXE;
const platformExe = exe ? path.join(path.dirname(exe), 'fake_ai_platform.exe') : '';
const BROWSER_KEY = 'HKCU\\Software\\Wine\\WineBrowser';
let browser;
let unlockFixedPorts = null;

before(async () => {
  if (!exe) return;
  unlockFixedPorts = await lockFixedPorts();
  browser = await launchBrowser();
});
after(async () => {
  if (browser) await browser.close();
  if (unlockFixedPorts) await unlockFixedPorts();
});

// The stand-in browser: Wine runs it with the address; it follows the redirects as a browser
// would and records where it ended and what the page said.
function writeStandInBrowser(dir) {
  const log = path.join(dir, 'visits.jsonl');
  const script = path.join(dir, 'follow.mjs');
  fs.writeFileSync(script, `import fs from 'node:fs';
const url = process.argv[2];
let entry;
try {
  const res = await fetch(url, { redirect: 'follow', signal: AbortSignal.timeout(60000) });
  const body = await res.text();
  entry = { url, final: res.url, status: res.status, title: (body.match(/<title>([^<]*)<\\/title>/) || [])[1] || '' };
} catch (err) {
  entry = { url, error: String(err) };
}
fs.appendFileSync(${JSON.stringify(log)}, JSON.stringify(entry) + '\\n');
`);
  const wrapper = path.join(dir, 'browser.sh');
  fs.writeFileSync(wrapper, `#!/bin/sh\nexec ${JSON.stringify(process.execPath)} ${JSON.stringify(script)} "$1"\n`, { mode: 0o755 });
  return { wrapper, visits: () => (fs.existsSync(log) ? fs.readFileSync(log, 'utf8').trim().split('\n').filter(Boolean).map((l) => JSON.parse(l)) : []) };
}

function setWineBrowser(value) {
  const args = value === null ? ['reg', 'delete', BROWSER_KEY, '/v', 'Browsers', '/f'] : ['reg', 'add', BROWSER_KEY, '/v', 'Browsers', '/d', value, '/f'];
  try {
    execFileSync('wine', args, { stdio: 'ignore' });
  } catch (err) {
    if (value !== null) throw err;  // a value that is not there is removed already
  }
}

// The account state of the prefix's user: an earlier run may have left it signed in.
function accountFile() {
  return path.join(process.env.WINEPREFIX || '', 'drive_c', 'users', os.userInfo().username, 'AppData', 'Local',
    'Quillmere', 'config', 'ai-account.json');
}

test('the real program signs in through the account menu', { skip: !exe }, async () => {
  const t0 = Date.now();
  const mark = (what) => console.error(`[signin] ${what} at ${Date.now() - t0} ms`);
  fs.rmSync(accountFile(), { force: true });
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quillmere-signin-'));
  const standIn = writeStandInBrowser(dir);
  const platform = spawn('wine', [platformExe, '--port', '0'], { stdio: ['pipe', 'pipe', 'inherit'] });
  let child = null;
  setWineBrowser(standIn.wrapper);
  try {
    const listening = await firstLine(platform.stdout, 60000, 'fake platform address');
    const platformURL = listening.replace(/^listening /, '');
    assert.match(platformURL, /^http:\/\/127\.0\.0\.1:\d+$/);
    child = spawn('wine', [exe], {
      env: { ...process.env, QUILLMERE_BROWSER: 'none', QUILLMERE_MEROVANT_TEST_BASE_URL: platformURL },
      stdio: ['ignore', 'pipe', 'inherit'],
    });
    const url = await firstLine(child.stdout, 60000, 'window address');
    mark('window address');
    const context = await browser.newContext({ locale: 'zh-CN', viewport: { width: 1200, height: 760 } });
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (err) => errors.push(err.message));
    await page.goto(url);
    await page.waitForFunction(() => typeof startupFinished !== 'undefined' && startupFinished, null, { timeout: 60000 });

    mark('started');
    await page.click('#aiAccountButton');
    await page.waitForSelector('#aiAccountLoginButton:visible');
    await page.click('#aiAccountLoginButton');
    // The page asks whether to switch Claude Code once the poll has seen the sign-in end.
    try {
      await page.waitForSelector('#appDialog:not(.hidden)', { timeout: 90000 });
    } catch (err) {
      const seen = await page.evaluate(() => ({
        footer: document.getElementById('footerMessage').textContent,
        signIn: aiOAuthState,
        account: aiAccountState && { loggedIn: aiAccountState.loggedIn, status: aiAccountState.status, error: aiAccountState.error },
      }));
      throw new Error(`no question after the sign-in: ${JSON.stringify(seen)}; visits ${JSON.stringify(standIn.visits())}`);
    }
    mark('asked');
    assert.equal(await page.textContent('#appDialogTitle'), '切换 Claude Code？');
    await page.click('#appDialogCancel');
    await page.waitForFunction(() => document.getElementById('footerMessage').textContent !== '');

    const visits = standIn.visits();
    assert.equal(visits.length, 1, JSON.stringify(visits));
    assert.equal(visits[0].status, 200, JSON.stringify(visits[0]));
    assert.equal(visits[0].title, '授权完成');
    assert.match(visits[0].url, new RegExp('^' + platformURL + '/fake/login\\?redirect_uri='));
    assert.match(visits[0].final, /^http:\/\/127\.0\.0\.1:\d+\/oauth\/openai\/callback\/[0-9a-f]{32}\?/);

    // The question's answer closed the menu (a click outside it); open it again.
    await page.click('#aiAccountButton');
    await page.waitForSelector('#aiAccountDropdown:not(.hidden)');
    await page.waitForFunction(() => document.getElementById('aiAccountName').textContent === 'demo');
    assert.equal(await page.textContent('#aiAccountBadge'), '已登录');
    assert.equal(await page.isVisible('#aiAccountLoginRow'), false);
    assert.equal(await page.isVisible('#aiOAuthPanel'), false, 'a finished sign-in hides its panel');
    assert.match(await page.textContent('#aiAccountCard'), /\$/);
    await screenshot(page, 'real-program-signed-in.png');

    // Signed out again, so the prefix's later runs start from nobody signed in.
    await page.click('#aiAccountLogoutButton');
    await page.waitForFunction(() => document.getElementById('footerMessage').textContent === '已退出 Calverion AI。', null, { timeout: 30000 });
    assert.deepEqual(errors, []);
    mark('signed out');
    await context.close();
    assert.equal(await exited(child, 30000), 0);
    mark('ended');
  } finally {
    setWineBrowser(null);
    if (child) child.kill();
    platform.stdin.end();
    await exited(platform, 30000).catch(() => platform.kill());
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
