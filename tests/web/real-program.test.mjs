// The real program under Wine: window mode prints its address (QUILLMERE_BROWSER=none), Chromium
// opens it, the page runtime reaches the bound object, a reload runs the page-loaded hook again,
// and closing the page ends the program. Runs when QUILLMERE_EXE names the built program (make test).
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import http from 'node:http';
import { exited, firstLine, launchBrowser, lockFixedPorts, openWindowHost, SCREENSHOT_DIR } from './harness.mjs';
import { LOADS } from './local-loads.mjs';

const exe = process.env.QUILLMERE_EXE;
const host = exe ? path.join(path.dirname(exe), 'window_tests.exe') : '';
let browser;
let unlockFixedPorts = null;

// The program prefers the build's fixed window port: hold the machine's lock for it meanwhile.
before(async () => {
  if (!exe) return;
  fs.mkdirSync(SCREENSHOT_DIR, { recursive: true });
  unlockFixedPorts = await lockFixedPorts();
  browser = await launchBrowser();
});
after(async () => {
  if (browser) await browser.close();
  if (unlockFixedPorts) await unlockFixedPorts();
});

// A request with headers a browser would never let a page set.
function raw(url, { method = 'GET', headers = {}, body = '' } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request(url, { method, headers }, (res) => {
      res.resume();
      res.on('end', () => resolve(res.statusCode));
    });
    req.on('error', reject);
    req.end(body);
  });
}

function logText() {
  const file = path.join(process.env.WINEPREFIX || '', 'drive_c', 'users', os.userInfo().username, 'AppData', 'Local',
    'Quillmere', 'logs', 'quillmere.log');
  return fs.existsSync(file) ? fs.readFileSync(file, 'utf8') : '';
}

test('the program serves its window to the browser and ends when it closes', { skip: !exe }, async () => {
  const loadedBefore = (logText().match(/frontend ready/g) || []).length;
  const child = spawn('wine', [exe], {
    env: { ...process.env, QUILLMERE_BROWSER: 'none' },
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  try {
    const url = await firstLine(child.stdout, 60000);
    assert.match(url, /^http:\/\/127\.0\.0\.1:\d+\/auth\?t=[0-9a-f]{64}$/);
    const context = await browser.newContext({ locale: 'zh-CN' });
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (err) => errors.push(err.message));
    await page.goto(url);
    assert.equal(await page.title(), 'Quillmere');
    assert.equal(new URL(page.url()).pathname, '/index.html');
    assert.equal(await page.evaluate(() => window.webbridge.App.GetBuildVersion()), 'v1.0.0.0');
    // A call with the wrong arguments is rejected with a text, and the program carries on.
    const rejected = await page.evaluate(() => window.webbridge.App.SetOnboardingHidden('yes').then(() => '', (e) => e));
    assert.equal(rejected, 'SetOnboardingHidden: argument 1 must be true or false');
    // Another origin's request is refused even with the page's cookie.
    const status = await page.evaluate(async () => (await fetch('/bridge/call', {
      method: 'POST', headers: { 'Content-Type': 'text/plain' }, body: '{}',
    })).status);
    assert.equal(status, 415);

    await page.reload();
    await page.waitForFunction(() => window.webbridge && window.webbridge.App.GetBuildVersion);
    const deadline = Date.now() + 20000;
    while ((logText().match(/frontend ready/g) || []).length < loadedBefore + 2 && Date.now() < deadline) {
      await new Promise((r) => setTimeout(r, 200));
    }
    assert.equal((logText().match(/frontend ready/g) || []).length, loadedBefore + 2, 'the page-loaded hook ran after each load');
    assert.deepEqual(errors, []);

    // Refusals: no session cookie, a foreign Host, a foreign Origin, a wrong content type.
    const origin = new URL(url).origin;
    const [cookie] = (await context.cookies()).map((c) => `${c.name}=${c.value}`);
    assert.ok(cookie);
    const call = JSON.stringify({ page: 'raw', id: 'x', method: 'GetBuildVersion', args: [] });
    const json = { 'Content-Type': 'application/json' };
    assert.equal(await raw(origin + '/index.html'), 403);
    assert.equal(await raw(origin + '/bridge/call', { method: 'POST', headers: json, body: call }), 403);
    assert.equal(await raw(origin + '/bridge/call', { method: 'POST', headers: { ...json, Cookie: cookie }, body: call }), 202);
    assert.equal(await raw(origin + '/index.html', { headers: { Cookie: cookie, Host: 'evil.example' } }), 403);
    assert.equal(await raw(origin + '/bridge/call', {
      method: 'POST', headers: { ...json, Cookie: cookie, Origin: 'http://evil.example' }, body: call,
    }), 403);
    assert.equal(await raw(origin + '/bridge/call', {
      method: 'POST', headers: { 'Content-Type': 'text/plain', Cookie: cookie }, body: call,
    }), 415);

    await page.screenshot({ path: path.join(SCREENSHOT_DIR, 'real-program.png') });
    const shutdownsBefore = (logText().match(/shutting down/g) || []).length;
    await context.close();
    assert.equal(await exited(child, 30000), 0);
    assert.equal((logText().match(/shutting down/g) || []).length, shutdownsBefore + 1, 'the shutdown hook ran once');
    assert.ok(!logText().includes(new URL(url).searchParams.get('t')), 'the token never reaches the log');
  } finally {
    child.kill();
  }
});

test('long calls do not hold up a poll, and events reach the page', { skip: !exe }, async () => {
  const child = spawn('wine', [host, '--test-window-host'], { stdio: ['ignore', 'pipe', 'inherit'] });
  try {
    const url = await firstLine(child.stdout, 60000);
    const context = await browser.newContext();
    const page = await context.newPage();
    await page.goto(url);
    await page.waitForFunction(() => window.webbridge && window.webbridge.App.Poll);
    const timing = await page.evaluate(async () => {
      const t0 = performance.now();
      const slow = [1, 2, 3, 4].map(() => window.webbridge.App.Slow(5000));
      const polls = [];
      for (let i = 0; i < 5; i++) {
        const p0 = performance.now();
        await window.webbridge.App.Poll();
        polls.push(performance.now() - p0);
        await new Promise((r) => setTimeout(r, 200));
      }
      const answers = await Promise.all(slow);
      return { polls, answers, total: performance.now() - t0 };
    });
    assert.deepEqual(timing.answers, ['slow 5000', 'slow 5000', 'slow 5000', 'slow 5000']);
    assert.ok(Math.max(...timing.polls) < 1500, 'a poll waited for the long calls: ' + timing.polls.join(', '));
    assert.ok(timing.total < 9000, 'the long calls ran one after another: ' + timing.total);

    const event = await page.evaluate(() => new Promise((resolve) => {
      window.webbridge.EventsOn('quillmere:vscode-maintenance-start', resolve);
      window.webbridge.App.Emit('quillmere:vscode-maintenance-start');
    }));
    assert.deepEqual(event, { from: 'test' });
    await context.close();
    assert.equal(await exited(child, 30000), 0);
  } finally {
    child.kill();
  }
});

const openHost = () => openWindowHost(browser, host);

test('after a reload with a slow call open, the new page gets its own answer', { skip: !exe }, async () => {
  const { child, context, page } = await openHost();
  try {
    // The old page's call is still open when the page is replaced.
    await page.evaluate(() => { window.webbridge.App.Slow(1500); });
    await page.reload();
    await page.waitForFunction(() => window.webbridge && window.webbridge.App.Slow);
    const own = await page.evaluate(async () => {
      const t0 = performance.now();
      const answer = await window.webbridge.App.Slow(4000);
      return { answer, ms: performance.now() - t0 };
    });
    assert.equal(own.answer, 'slow 4000');
    assert.ok(own.ms >= 3500, 'settled early, by the old page\'s answer: ' + own.ms);
    await context.close();
    assert.equal(await exited(child, 30000), 0);
  } finally {
    child.kill();
  }
});

test('a call open while the server cuts the event stream settles after the reconnect', { skip: !exe }, async () => {
  const { child, context, page } = await openHost();
  try {
    // DropStreams answers right after the cut, while the browser reconnects; Slow later still.
    const answers = await page.evaluate(async () => {
      const within = (promise) => Promise.race([promise, new Promise((r) => setTimeout(() => r('still open'), 20000))]);
      const slow = within(window.webbridge.App.Slow(2500));
      const cut = await within(window.webbridge.App.DropStreams().then(() => 'settled'));
      return [cut, await slow, typeof (await within(window.webbridge.App.Poll()))];
    });
    assert.deepEqual(answers, ['settled', 'slow 2500', 'number']);
    assert.equal(await page.locator('#webbridgeEnded').count(), 0, 'a cut stream is not the program ending');
    await context.close();
    assert.equal(await exited(child, 30000), 0);
  } finally {
    child.kill();
  }
});

test('a program killed with a call open: the call is rejected in Chinese and the window says the program has ended', { skip: !exe }, async () => {
  const { child, context, page } = await openHost();
  try {
    await page.evaluate(() => {
      window.__slow = window.webbridge.App.Slow(60000).then(() => 'answered', (err) => err);
    });
    child.kill('SIGKILL');
    const outcome = await page.evaluate(() => Promise.race([window.__slow, new Promise((r) => setTimeout(() => r('still open'), 30000))]));
    assert.equal(outcome, 'Quillmere 已退出。请关闭此窗口，然后重新打开 Quillmere。');
    assert.equal(await page.locator('#webbridgeEnded').isVisible(), true);
    assert.equal(await page.evaluate(() => window.webbridge.App.Poll().then(() => 'answered', (err) => err)),
      'Quillmere 已退出。请关闭此窗口，然后重新打开 Quillmere。', 'a later call fails at once');
    await context.close();
  } finally {
    child.kill();
  }
});

// A local program that sends the window large request heads (1 MiB, far past the size cap) as
// fast as it can, one connection after the other, each closed once sent: the page's calls are
// answered at once beside it (in practice within milliseconds; the times are printed, the window
// benchmark has the figures), over the connections the browser keeps, and so is a request on a
// new connection. Were the accepting thread to read what such a connection sends, every new
// connection (a reload's, another window's) would wait behind a queue of them for seconds.
test('the page\'s calls are answered at once while a local program sends large heads without end', { skip: !exe }, async () => {
  const { child, context, page, port } = await openHost();
  const stop = LOADS['large heads'](port, { width: 2 });
  try {
    const timedCall = () => page.evaluate(async () => {
      const t0 = performance.now();
      const answer = await Promise.race([window.webbridge.App.Poll(), new Promise((r) => setTimeout(() => r('still open'), 60000))]);
      return { answer: typeof answer, ms: Math.round(performance.now() - t0) };
    });
    // A request without credentials goes over a connection of its own (the browser keeps those
    // apart from the session's), and one the server refuses ends it: each such request is the
    // first of a new connection.
    const timedNewConnection = () => page.evaluate(async () => {
      const t0 = performance.now();
      const r = await fetch('/index.html', { credentials: 'omit', cache: 'no-store', signal: AbortSignal.timeout(60000) });
      return { answer: r.status, ms: Math.round(performance.now() - t0) };
    });
    await new Promise((r) => setTimeout(r, 2000));
    const kept = [];
    for (let i = 0; i < 5; i += 1) kept.push(await timedCall());
    const fresh = [];
    for (let i = 0; i < 3; i += 1) fresh.push(await timedNewConnection());
    console.log(`[ measured ] page calls beside a loop of large heads: ${kept.map((c) => c.ms).join(', ')} ms; `
      + `on new connections ${fresh.map((c) => c.ms).join(', ')} ms`);
    for (const call of kept) {
      assert.equal(call.answer, 'number');
      assert.ok(call.ms < 5000, `a call waited behind the large heads: ${call.ms} ms`);
    }
    for (const request of fresh) {
      assert.equal(request.answer, 403);
      assert.ok(request.ms < 5000, `a new connection waited behind the large heads: ${request.ms} ms`);
    }
    stop();
    await context.close();
    assert.equal(await exited(child, 30000), 0);
  } finally {
    stop();
    child.kill();
  }
});

test('two instances in one browser profile both keep working', { skip: !exe }, async () => {
  const start = async () => {
    const child = spawn('wine', [exe], { env: { ...process.env, QUILLMERE_BROWSER: 'none' }, stdio: ['ignore', 'pipe', 'inherit'] });
    return { child, url: await firstLine(child.stdout, 60000) };
  };
  const first = await start();
  const second = await start();
  try {
    assert.notEqual(new URL(first.url).port, new URL(second.url).port, 'the second instance takes another port');
    const context = await browser.newContext({ locale: 'zh-CN' });
    const one = await context.newPage();
    await one.goto(first.url);
    const two = await context.newPage();
    await two.goto(second.url);
    for (const page of [one, two]) {
      assert.equal(await page.evaluate(() => window.webbridge.App.GetBuildVersion()), 'v1.0.0.0');
      await page.reload();
      assert.equal(await page.title(), 'Quillmere');
      await page.waitForFunction(() => window.webbridge && window.webbridge.App.GetBuildVersion);
      assert.equal(await page.evaluate(() => window.webbridge.App.GetBuildVersion()), 'v1.0.0.0');
    }
    await context.close();
    assert.deepEqual(await Promise.all([exited(first.child, 30000), exited(second.child, 30000)]), [0, 0]);
  } finally {
    first.child.kill();
    second.child.kill();
  }
});

// A page of another loopback port, opened in the window's browser profile, is the same site as the
// window's pages (cookies are not kept apart by port): the browser sends the session's cookie with
// its scripts, frames and images, none of them with an Origin. It learns nothing of the session
// (the bound methods' names are not served to its script), runs no page of the window inside a
// frame, and its images of the event stream (more than a session's streams may be) end none of the
// window page's own: that page's calls go on being answered.
test('a page of another loopback port in the same profile gets nothing of the session', { skip: !exe }, async () => {
  const { child, context, page, port } = await openHost();
  const app = `http://127.0.0.1:${port}`;
  const images = Array.from({ length: 20 }, (_, i) => `<img src="${app}/bridge/events?page=foreign${i}" onerror="window.failed += 1">`);
  const foreignHtml = `<!doctype html><script>window.failed = 0;</script>
    <script src="${app}/webbridge/methods.js" onload="window.script = 'loaded'" onerror="window.script = 'refused'"></script>
    <iframe src="${app}/index.html" onload="window.framed = true"></iframe>${images.join('')}`;
  const foreign = http.createServer((req, res) => res.end(foreignHtml));
  await new Promise((resolve) => foreign.listen(0, '127.0.0.1', resolve));
  try {
    const other = await context.newPage();
    await other.goto(`http://127.0.0.1:${foreign.address().port}/`);
    await other.waitForFunction(() => window.script && window.framed, null, { timeout: 30000 });
    await other.waitForTimeout(2000);  // the frame's runtime, had it loaded, has started
    assert.equal(await other.evaluate(() => window.script), 'refused');
    assert.equal(await other.evaluate(() => typeof window.__webbridgeMethods), 'undefined');
    const frame = other.frames().find((f) => f !== other.mainFrame());
    const inFrame = frame ? await frame.evaluate(() => typeof window.webbridge).catch(() => 'no document') : 'no frame';
    assert.notEqual(inFrame, 'object', 'the window\'s page ran inside the foreign page');
    assert.equal(await other.evaluate(() => window.failed), 20, 'an image of the event stream was served');
    // The window's page keeps its stream: its calls are answered.
    for (let i = 0; i < 3; i += 1) {
      const answer = await page.evaluate(() => Promise.race([window.webbridge.App.Poll(),
        new Promise((r) => setTimeout(() => r('no result'), 20000))]));
      assert.equal(typeof answer, 'number', `call ${i}: ${answer}`);
    }
    await other.close();
    await context.close();
    assert.equal(await exited(child, 30000), 0);
  } finally {
    foreign.close();
    child.kill();
  }
});
