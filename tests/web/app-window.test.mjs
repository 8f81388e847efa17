// The window as the program opens it: the real program under Wine starts Debian's Chromium in app
// mode (scripts/browser.sh, named in QUILLMERE_BROWSER, as `make run` does) on an X display of this
// test's own (Xvfb), Playwright joins that browser over its debugging port, and key presses and
// wheel turns reach the window through the X server (xdotool) as a user's do. Checked there: the
// first size and place from the screen, the minimum size the window keeps, the window's own
// background where the pages paint nothing, and that no zoom key, Ctrl with the wheel or a
// touchpad's pinch zooms the pages. Runs when QUILLMERE_EXE names the built program (make test).
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { chromium } from 'playwright-core';
import { exited, lockFixedPorts, startThroughCmd, winPath } from './harness.mjs';

const exe = process.env.QUILLMERE_EXE;
const root = path.resolve(path.dirname(new URL(import.meta.url).pathname), '..', '..');
const SCREEN = { width: 1600, height: 1000 };
// Every wait is on a condition; the bound only ends a fault.
const WAIT_MS = 60000;
let unlockFixedPorts = null;
let display = null;
let dir = null;

// An X server of the test's own: the window is the only one on it. Resolves with its number.
function startDisplay() {
  const xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', `${SCREEN.width}x${SCREEN.height}x24`, '-nolisten', 'tcp'],
    { stdio: ['ignore', 'ignore', 'inherit', 'pipe'] });
  return new Promise((resolve, reject) => {
    let text = '';
    xvfb.stdio[3].on('data', (chunk) => {
      text += chunk;
      if (text.includes('\n')) resolve({ xvfb, name: `:${text.trim()}` });
    });
    xvfb.once('exit', (code) => reject(new Error(`Xvfb ended with ${code}`)));
  });
}

before(async () => {
  if (!exe) return;
  // The program prefers the build's fixed window port.
  unlockFixedPorts = await lockFixedPorts();
  display = await startDisplay();
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quillmere-app-window-'));
});
after(async () => {
  if (display) display.xvfb.kill();
  if (unlockFixedPorts) await unlockFixedPorts();
  // The browser may still be writing its profile as it ends.
  if (dir) fs.rmSync(dir, { recursive: true, force: true, maxRetries: 20, retryDelay: 250 });
});

const wait = (ms) => new Promise((resolve) => { setTimeout(resolve, ms); });

// Resolves with the file's text once it holds a whole first line; fails once `child` has ended
// or the bound has passed.
async function whenWritten(file, child) {
  for (const end = Date.now() + WAIT_MS * 2; Date.now() < end && child.exitCode === null; await wait(100)) {
    const text = fs.existsSync(file) ? fs.readFileSync(file, 'utf8') : '';
    if (text.includes('\n')) return text;
  }
  throw new Error(`${file} was not written`);
}

// Waits until the process has ended; one still there after the bound is ended.
async function ended(pid) {
  const alive = () => { try { process.kill(pid, 0); return true; } catch { return false; } };
  for (const end = Date.now() + WAIT_MS; alive() && Date.now() < end;) await wait(100);
  if (alive()) process.kill(pid, 'SIGKILL');
}

function xdotool(...args) {
  return execFileSync('xdotool', args, { env: { ...process.env, DISPLAY: display.name } }).toString().trim();
}

// The program in a profile of its own, its window opened by the browser script with the debugging
// port added; resolves with the program, the browser joined over that port and the window's page.
async function openProgramWindow() {
  const profile = {};
  for (const name of ['local', 'roaming', 'home']) {
    profile[name] = path.join(dir, name);
    fs.mkdirSync(profile[name]);
  }
  const wrapper = path.join(dir, 'browser.sh');
  fs.writeFileSync(wrapper, `#!/bin/sh\nexec ${JSON.stringify(path.join(root, 'scripts', 'browser.sh'))} "$@" --remote-debugging-port=0\n`,
    { mode: 0o755 });
  // The browser writes its debugging port into the profile folder the program hands it.
  const portFile = path.join(profile.local, 'Quillmere', 'webview', 'DevToolsActivePort');
  const started = await startThroughCmd(profile, exe, [], {
    env: { QUILLMERE_BROWSER: winPath(wrapper), DISPLAY: display.name },
    tag: 'app-window',
    // The program's screen is the X display's size: its first window size comes from it.
    desktop: `${SCREEN.width}x${SCREEN.height}`,
    running: (child) => whenWritten(portFile, child),
  });
  const port = (await whenWritten(portFile, started.child)).split('\n')[0].trim();
  const browser = await chromium.connectOverCDP(`http://127.0.0.1:${port}`);
  const context = browser.contexts()[0];
  let page = null;
  for (const end = Date.now() + WAIT_MS; !page && Date.now() < end; await wait(100)) {
    page = context.pages().find((p) => new URL(p.url()).pathname === '/index.html') || null;
  }
  assert.ok(page, 'the window shows no page of the program');
  await page.waitForFunction(() => typeof startupFinished !== 'undefined' && startupFinished, null, { timeout: WAIT_MS * 2 });
  // A first start then opens the quick-start guide, once the update check that follows the start
  // has ended or a few seconds have passed, and the guide takes the focus (from the spot the zoom
  // tries focus, between that and a Ctrl+0): the checks begin once the start has nothing left to open.
  await page.waitForFunction(() => startupUpdateCheckDone && !onboardingWaitingForStart, null, { timeout: WAIT_MS });
  const cdp = await context.newCDPSession(page);
  const { windowId } = await cdp.send('Browser.getWindowForTarget');
  const xWindow = xdotool('search', '--sync', '--onlyvisible', '--name', '^Quillmere$').split('\n')[0];
  const browserPid = Number(xdotool('getwindowpid', xWindow));
  return { ...started, browser, page, cdp, windowId, xWindow, browserPid };
}

const frame = (page) => page.evaluate(() => ({ x: screenX, y: screenY, width: outerWidth, height: outerHeight }));

/** One pixel of what the window shows, as [red, green, blue]. */
async function pixel(page, x, y) {
  const png = await page.screenshot({ clip: { x, y, width: 1, height: 1 } });
  // The PNG's image data: one row of one pixel (a filter byte, then red, green, blue, alpha),
  // which every PNG filter leaves as it is.
  const chunks = [];
  for (let at = 8; at < png.length;) {
    const length = png.readUInt32BE(at);
    if (png.toString('latin1', at + 4, at + 8) === 'IDAT') chunks.push(png.subarray(at + 8, at + 8 + length));
    at += 12 + length;
  }
  const { inflateSync } = await import('node:zlib');
  return [...inflateSync(Buffer.concat(chunks)).subarray(1, 4)];
}

test('the program\'s window in the real app window: its size, its minimum, its background and no zoom', { skip: !exe, timeout: 900000 }, async () => {
  const w = await openProgramWindow();
  try {
    // The first size and place, from the screen's work area (the whole screen here: 1552 x 952
    // after the margin, so the defaults), centred.
    assert.deepEqual(await frame(w.page), { x: 160, y: 90, width: 1280, height: 820 });

    // A window made smaller than the minimum by its frame gets the minimum back in the side that
    // was too small; a size above it stays. Each row's size differs from the one before.
    const rows = [
      { set: [900, 600], want: [900, 600] },
      { set: [500, 300], want: [760, 480] },
      { set: [600, 700], want: [760, 700] },
      { set: [1000, 400], want: [1000, 480] },
      { set: [1280, 820], want: [1280, 820] },
    ];
    for (const { set: [width, height], want } of rows) {
      await w.cdp.send('Browser.setWindowBounds', { windowId: w.windowId, bounds: { width, height } });
      try {
        await w.page.waitForFunction(([wantWidth, wantHeight]) => outerWidth === wantWidth && outerHeight === wantHeight, want,
          { timeout: WAIT_MS });
      } catch (err) {
        const now = await frame(w.page);
        assert.fail(`set to ${width} x ${height}: expected ${want.join(' x ')}, the window is ${now.width} x ${now.height}`);
      }
    }

    // Where the pages paint nothing the window shows its own background, light blue-grey.
    await w.page.evaluate(() => {
      document.body.dataset.testStyle = document.body.getAttribute('style') || '';
      document.body.style.cssText += ';visibility:hidden;background:transparent';
    });
    assert.deepEqual(await pixel(w.page, 640, 400), [238, 243, 248]);
    await w.page.evaluate(() => { document.body.setAttribute('style', document.body.dataset.testStyle); });

    // No zoom. After each try a second change that the page lets through (a wheel turned with
    // Ctrl, or a touchpad's pinch, over a spot that keeps it from the page's own handling) zooms
    // one step the other way: it comes after the try in the browser's order of input, so its
    // landing is the moment to look, and the size it lands on is one that no zooming try could
    // have reached (a step in after a zoom out lands back where the try began, never a step
    // above it). The spot, focused, also lets Ctrl+0 through to put the normal size back, the
    // pinch's as well. A pinch back to the normal size is no way back: for a moment after a pinch
    // ends at the smallest scale the browser holds the page at it, and a pinch begun in that
    // moment loses its first steps.
    await w.page.evaluate(() => {
      const spot = document.createElement('div');
      spot.id = 'testZoomSpot';
      spot.tabIndex = -1;
      spot.style.cssText = 'position:fixed;left:0;top:0;width:40px;height:40px;z-index:2147483647';
      spot.addEventListener('wheel', (e) => e.stopPropagation(), { passive: true });
      spot.addEventListener('keydown', (e) => e.stopPropagation());
      document.documentElement.append(spot);
    });
    // The keys go to the window with the X server's focus; the Wine desktop behind it may take
    // that focus, so each press gives it back first. The page notes each try that reaches it (a
    // key with Ctrl by its code, a wheel turned with Ctrl or a pinch anywhere but over the spot as
    // 'wheel'), so a try that never arrived does not count as one that did not zoom.
    const press = (keys) => {
      xdotool('windowfocus', '--sync', w.xWindow);
      xdotool('key', keys);
    };
    await w.page.evaluate(() => {
      window.testInputs = [];
      window.addEventListener('keydown', (e) => { if (e.ctrlKey) window.testInputs.push(e.code); }, true);
      window.addEventListener('wheel', (e) => {
        if (e.ctrlKey && e.target.id !== 'testZoomSpot') window.testInputs.push('wheel');
      }, { capture: true, passive: true });
    });
    const zoom = () => w.page.evaluate(() => ({ page: devicePixelRatio, pinch: visualViewport.scale }));
    const wheel = (x, y, button) => xdotool('mousemove', '--window', w.xWindow, String(x), String(y), 'keydown', 'ctrl',
      'click', button, 'keyup', 'ctrl');
    const pinch = (x, y, scaleFactor) => w.cdp.send('Input.synthesizePinchGesture', { x, y, scaleFactor, gestureSourceType: 'mouse' });
    const lands = (kind, value) => w.page.waitForFunction(([k, v]) => Math.abs((k === 'page' ? devicePixelRatio : visualViewport.scale) - v) < 0.01,
      [kind, value], { timeout: WAIT_MS });
    const stepIn = () => wheel(20, 20, '4');
    const stepOut = () => wheel(20, 20, '5');
    const zoomIn = { check: stepOut, kind: 'page', want: 0.9 };
    const zoomOut = { check: stepIn, kind: 'page', want: 1.1 };
    const tries = [
      ...[['ctrl+equal', 'Equal'], ['ctrl+shift+equal', 'Equal'], ['ctrl+KP_Add', 'NumpadAdd']]
        .map(([keys, code]) => ({ name: keys, code, run: () => press(keys), ...zoomIn })),
      ...[['ctrl+minus', 'Minus'], ['ctrl+shift+minus', 'Minus'], ['ctrl+KP_Subtract', 'NumpadSubtract']]
        .map(([keys, code]) => ({ name: keys, code, run: () => press(keys), ...zoomOut })),
      { name: 'ctrl+0 at 110 %', code: 'Digit0', setUp: async () => { stepIn(); await lands('page', 1.1); }, run: () => press('ctrl+0'),
        check: stepIn, kind: 'page', want: 1.25 },
      { name: 'Ctrl with the wheel in', code: 'wheel', run: () => wheel(640, 400, '4'), ...zoomIn },
      { name: 'Ctrl with the wheel out', code: 'wheel', run: () => wheel(640, 400, '5'), ...zoomOut },
      { name: 'a touchpad\'s fingers apart', code: 'wheel', run: () => pinch(640, 400, 2), check: () => pinch(20, 20, 1.5),
        kind: 'pinch', want: 1.5 },
      { name: 'a touchpad\'s fingers together at 200 %', code: 'wheel', setUp: async () => { await pinch(20, 20, 2); await lands('pinch', 2); },
        run: () => pinch(300, 200, 0.5), check: () => pinch(20, 20, 1.5), kind: 'pinch', want: 3 },
    ];
    const seen = [];
    for (const t of tries) {
      if (t.setUp) await t.setUp();
      await w.page.evaluate(() => { window.testInputs = []; });
      await t.run();
      await w.page.waitForFunction((code) => window.testInputs.includes(code), t.code, { timeout: WAIT_MS });
      await t.check();
      const landed = await lands(t.kind, t.want).then(() => true, () => false);
      const now = await zoom();
      seen.push(`${t.name}: ${landed ? 'no zoom' : `zoomed (page ${now.page}, pinch ${now.pinch})`}`);
      // Back to the normal size for the next try: the check has moved one of the two sizes away
      // from it, so both back at it is the moment Ctrl+0 has landed.
      await w.page.focus('#testZoomSpot');
      press('ctrl+0');
      await w.page.waitForFunction(() => Math.abs(devicePixelRatio - 1) < 0.01 && Math.abs(visualViewport.scale - 1) < 0.01, null,
        { timeout: WAIT_MS });
      await w.page.evaluate(() => document.activeElement.blur());
    }
    assert.deepEqual(seen, tries.map((t) => `${t.name}: no zoom`));
  } finally {
    // The window's only page: closing it closes the window, and the browser ends with it.
    await w.page.close().catch(() => {});
    await w.browser.close().catch(() => {});
    await ended(w.browserPid);
  }
  assert.equal((await w.ended(60000)).code, 0, 'the program ends with its window');
});
