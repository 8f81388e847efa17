// Shared set-up of the page tests: one Chromium per test file, one fake bridge and one browser
// context per test, a fixed locale and time zone, and the page clock paused at a fixed moment so
// that every timer of the page runs only when a test moves the clock.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { PassThrough } from 'node:stream';
import { chromium } from 'playwright-core';
import { startFakeBridge } from '../fakes/bridge/server.mjs';

export const CHROMIUM_PATH = process.env.QUILLMERE_CHROMIUM || '/usr/bin/chromium';
export const TIMEZONE = 'Asia/Shanghai';
export const START_TIME = new Date('2025-03-03T09:00:00+08:00');
const CLOCK_SETTLE_MS = 30000;
export const SCREENSHOT_DIR = process.env.QUILLMERE_SCREENSHOT_DIR || path.join(os.tmpdir(), 'quillmere-web-screenshots');

const LAUNCH_ARGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

export function launchBrowser() {
  return chromium.launch({ executablePath: CHROMIUM_PATH, args: LAUNCH_ARGS, headless: true });
}

/**
 * Opens the shell against a fresh fake bridge. Returns {bridge, page, errors, close}.
 * options: bridge (options of startFakeBridge), viewport, initScript (a function run in the page
 * before its own scripts), wait (false to return without waiting for the start-up to end).
 */
export async function openShell(browser, options = {}) {
  const bridge = await startFakeBridge(options.bridge || {});
  let context = null;
  const errors = [];
  const shell = {
    bridge,
    page: null,
    errors,
    async release() {
      openShells.delete(shell);
      if (context) await context.close();
      await bridge.close();
    },
    async close() {
      await shell.release();
      assert.deepEqual(errors, [], 'the page raised errors');
    },
  };
  // Registered at once, so that a failure below still closes the bridge and the context.
  openShells.add(shell);
  context = await browser.newContext({
    locale: 'zh-CN',
    timezoneId: TIMEZONE,
    viewport: options.viewport || { width: 1200, height: 760 },
  });
  // Every wait of a page test is on a condition; the bound is only there to end a fault, and a busy
  // machine must not reach it.
  context.setDefaultTimeout(60000);
  const page = await context.newPage();
  shell.page = page;
  page.on('pageerror', (err) => errors.push(err.message));
  // The clock runs from START_TIME until it is paused a little later, before the page loads;
  // from then on the page's timers fire only when a test moves the clock.
  await page.clock.install({ time: START_TIME });
  await page.clock.pauseAt(new Date(START_TIME.getTime() + CLOCK_SETTLE_MS));
  if (options.initScript) await page.addInitScript(options.initScript);
  await page.goto(bridge.url);
  if (options.wait !== false) await waitForStartup(page);
  return shell;
}

// Shells that a failed test left open; closed by closeShells() in the file's after hook.
const openShells = new Set();

export async function closeShells() {
  for (const shell of [...openShells]) await shell.release();
}

/**
 * Runs the start-up's first timer, whose update check the quick-start guide of a first start waits
 * for, and waits until the guide is open.
 */
export async function openGuideAtStart({ bridge, page }) {
  await bridge.idle();
  await page.clock.runFor(1000);
  await page.waitForFunction(() => !document.getElementById('onboarding').classList.contains('hidden'));
}

/** Waits until the start-up sequence has ended (its last step or a failure). */
export async function waitForStartup(page) {
  await page.waitForFunction(() => typeof startupFinished !== 'undefined' && startupFinished);
}

/**
 * Waits until every call so far has been answered and the page has taken the answers in: the
 * answers arrive in order, so once a later round trip is back the earlier ones have been handled
 * (three rounds cover handlers that make two more calls). Calls of the methods in `ignore` may
 * stay open (a held install).
 */
export async function settle({ bridge, page }, { ignore = [] } = {}) {
  for (let i = 0; i < 3; i += 1) {
    await bridge.idle({ ignore });
    await page.evaluate(() => callBackend('GetBuildVersion'));
  }
}

export async function footer(page) {
  return page.evaluate(() => {
    const element = document.getElementById('footerMessage');
    return { text: element.textContent, error: element.classList.contains('error') };
  });
}

/** Waits until the status line reads `text` and returns its state; `ms` overrides the page's timeout. */
export async function waitForFooter(page, text, ms) {
  try {
    await page.waitForFunction((expected) => document.getElementById('footerMessage').textContent === expected, text,
      ms === undefined ? {} : { timeout: ms });
  } catch (err) {
    const now = await footer(page);
    throw new Error(`status line: expected ${JSON.stringify(text)}, found ${JSON.stringify(now.text)}`);
  }
  return footer(page);
}

/**
 * The health list as drawn: the summary, then per group its heading and per item its id, pill and
 * buttons (a disabled button in parentheses when `markDisabled`).
 */
export function healthView(page, { markDisabled = false } = {}) {
  return page.evaluate((mark) => ({
    summary: document.getElementById('envSummary').textContent,
    groups: Array.from(document.querySelectorAll('[data-health-list] .health-group')).map((group) => ({
      name: group.querySelector('.health-group-title').textContent,
      items: Array.from(group.querySelectorAll('.health-item')).map((item) => [
        item.getAttribute('data-health-id'),
        item.querySelector('.pill').textContent,
        Array.from(item.querySelectorAll('button')).map((b) => (mark && b.disabled ? '(' + b.textContent + ')' : b.textContent)).join('|'),
      ].join(' ')),
    })),
  }), markDisabled);
}

/** The navigation buttons that are lit. */
export function litNavigation(page) {
  return page.evaluate(() => Array.from(document.querySelectorAll('[data-nav-page].active')).map((b) => b.getAttribute('data-nav-page')));
}

/** The ids of the page sections marked active. */
export function activePages(page) {
  return page.evaluate(() => Array.from(document.querySelectorAll('#pageRoot section.page.active')).map((s) => s.id || '(no id)'));
}

/**
 * The controls inside the elements matching `scope` that the pointer cannot reach where they are
 * drawn: for each button, field and link whose part inside the window and inside every clipping
 * ancestor is visible, its centre and the centres of its four quarters must hit the control itself
 * (rounded corners take no clicks).
 * Each is named by its text, label or id, with the element that lies over it.
 */
export function coveredControls(page, scope) {
  return page.evaluate((selector) => {
    const name = (element) => (element.textContent.trim() || element.getAttribute('aria-label') || element.title || element.id
      || element.className || element.tagName).slice(0, 40);
    const covered = [];
    for (const root of document.querySelectorAll(selector)) {
      for (const control of root.querySelectorAll('button, input, select, textarea, a[href]')) {
        if (!control.getClientRects().length || getComputedStyle(control).visibility === 'hidden') continue;
        const box = control.getBoundingClientRect();
        let [left, top, right, bottom] = [box.left, box.top, box.right, box.bottom];
        for (let outer = control.parentElement; outer; outer = outer.parentElement) {
          const style = getComputedStyle(outer);
          if (style.overflowX === 'visible' && style.overflowY === 'visible') continue;
          const clip = outer.getBoundingClientRect();
          [left, top, right, bottom] = [Math.max(left, clip.left), Math.max(top, clip.top), Math.min(right, clip.right), Math.min(bottom, clip.bottom)];
        }
        [left, top, right, bottom] = [Math.max(left, 0), Math.max(top, 0), Math.min(right, innerWidth), Math.min(bottom, innerHeight)];
        if (right - left < 6 || bottom - top < 6) continue;  // scrolled out of sight
        const at = (fx, fy) => [left + (right - left) * fx, top + (bottom - top) * fy];
        const points = [at(0.5, 0.5), at(0.25, 0.25), at(0.75, 0.25), at(0.25, 0.75), at(0.75, 0.75)];
        for (const [x, y] of points) {
          const hit = document.elementFromPoint(x, y);
          if (hit && (hit === control || control.contains(hit) || (control.labels && [...control.labels].some((l) => l.contains(hit))))) continue;
          covered.push(`${name(control)} under ${hit ? (hit.id || hit.className || hit.tagName) : 'nothing'}`);
          break;
        }
      }
    }
    return covered;
  }, scope);
}

/**
 * How the text of the element `selector` lies in the window: its text, whether it stays inside its
 * ancestor `container` and inside the window, and whether it runs out of its own box (a line too
 * long for it, or more lines than it shows).
 */
export function textPlacement(page, selector, container) {
  return page.evaluate(({ selector, container }) => {
    const element = document.querySelector(selector);
    const outer = element.closest(container).getBoundingClientRect();
    const r = element.getBoundingClientRect();
    return {
      text: element.textContent,
      insideBox: r.left >= outer.left - 0.5 && r.right <= outer.right + 0.5 && r.bottom <= outer.bottom + 0.5,
      insideWindow: r.left >= 0 && r.right <= innerWidth && r.top >= 0 && r.bottom <= innerHeight,
      runsOut: element.scrollWidth > element.clientWidth || element.scrollHeight > element.clientHeight,
    };
  }, { selector, container });
}

/** Saves a screenshot under SCREENSHOT_DIR; `options` go to Playwright's screenshot. */
export async function screenshot(page, name, options = {}) {
  fs.mkdirSync(SCREENSHOT_DIR, { recursive: true });
  const file = path.join(SCREENSHOT_DIR, name);
  await page.screenshot({ ...options, path: file });
  return file;
}

export const FIXED_PORTS_LOCK = '/tmp/quillmere-fixed-ports.lock';

// This process's hold on that lock: taken once, however many of its tests ask at the same time,
// so that a test that takes it inside another's hold does not wait for itself.
let fixedPortsHold = null;

/**
 * Takes the lock that every test run on this machine holds while it uses the build's fixed ports
 * (the fake servers' addresses, the sign-in callback's range, the window's preferred port; the C++
 * tests take it in tests/wine-test.sh); resolves with a function that gives it back. A `flock`
 * child holds it until its input ends, so a test process that dies gives it back too. Waits up to
 * `seconds` for another run to give it back.
 */
export async function lockFixedPorts(seconds = 1800) {
  if (!fixedPortsHold) {
    const hold = { count: 0 };
    hold.taken = new Promise((resolve, reject) => {
      const holder = spawn('flock', ['-w', String(seconds), FIXED_PORTS_LOCK, '-c', 'echo locked; exec cat'],
        { stdio: ['pipe', 'pipe', 'inherit'] });
      hold.holder = holder;
      holder.once('error', reject);
      holder.once('exit', (code) => reject(new Error(`the lock of the fixed ports (${FIXED_PORTS_LOCK}) was not given within ${seconds} s (flock: ${code})`)));
      holder.stdout.once('data', resolve);
    });
    fixedPortsHold = hold;
    hold.taken.catch(() => { if (fixedPortsHold === hold) fixedPortsHold = null; });
  }
  const hold = fixedPortsHold;
  hold.count += 1;
  try {
    await hold.taken;
  } catch (err) {
    hold.count -= 1;
    throw err;
  }
  let given = false;
  return () => {
    if (given) return Promise.resolve();
    given = true;
    hold.count -= 1;
    if (hold.count > 0) return Promise.resolve();
    if (fixedPortsHold === hold) fixedPortsHold = null;
    return new Promise((done) => {
      if (hold.holder.exitCode !== null || hold.holder.signalCode !== null) return done();
      hold.holder.once('exit', done);
      hold.holder.stdin.end();
    });
  };
}

/** The first line a child program writes (its address); fails after `ms` milliseconds. */
export function firstLine(stream, ms, what = 'window address') {
  return new Promise((resolve, reject) => {
    let text = '';
    const timer = setTimeout(() => reject(new Error(`no ${what} within ${ms} ms`)), ms);
    stream.on('data', (chunk) => {
      text += chunk;
      const end = text.indexOf('\n');
      if (end >= 0) {
        clearTimeout(timer);
        resolve(text.slice(0, end).trim());
      }
    });
  });
}

/**
 * The window layer's test host (`<window_tests.exe> --test-window-host`, under Wine; it ends on its
 * own once its page has gone), its page opened in a fresh browser context. Returns {child, context,
 * page, port}.
 */
export async function openWindowHost(browser, hostExe) {
  const child = spawn('wine', [hostExe, '--test-window-host'], { stdio: ['ignore', 'pipe', 'inherit'] });
  const url = await firstLine(child.stdout, 60000);
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.goto(url);
  await page.waitForFunction(() => window.webbridge && window.webbridge.App.Slow);
  return { child, context, page, port: Number(new URL(url).port) };
}

/** The exit code of a child program once it has ended; fails after `ms` milliseconds. */
export function exited(child, ms) {
  return new Promise((resolve, reject) => {
    if (child.exitCode !== null) return resolve(child.exitCode);
    const timer = setTimeout(() => reject(new Error('the program did not end within ' + ms + ' ms')), ms);
    child.on('exit', (code) => {
      clearTimeout(timer);
      resolve(code);
    });
  });
}

/** A Linux path as Wine's Z: drive shows it. */
export const winPath = (p) => 'Z:' + p.replace(/\//g, '\\');

// Wine's cmd, when the start of a program it found is refused (a busy machine now and then makes
// Wine refuse one before the program has run at all), says that it cannot recognize the command,
// one line on standard error, and ends with 9009: 49 as the host sees it.
const CMD_REFUSED = /^Can't recognize '(.*)' as an internal or external command, or batch script\.$/;
const CMD_REFUSED_CODE = 9009 % 256;
const START_TRIES = 5;

/** Whether cmd ended on nothing but such a refusal to start `program` (a Linux path that is there). */
function cmdRefusedTheStart(code, stderr, program) {
  if (code !== CMD_REFUSED_CODE) return false;
  const said = stderr.trim();
  const match = CMD_REFUSED.exec(said);
  return !!match && !said.includes('\n') && match[1].startsWith(winPath(program)) && fs.existsSync(program);
}

/**
 * Starts `program` (a Linux path) under Wine through cmd, with the profile's folders (`local`,
 * `roaming`, `home`) as its LOCALAPPDATA, APPDATA and USERPROFILE: Wine gives a program the
 * profile folders of its own registry, and cmd hands its own values on. cmd's exit code is the
 * program's. A start that cmd reports refused (above) is made again, at most four times more, each
 * time said on standard error; a program that is truly missing is not.
 *
 * Resolves once the program has run: its first output, or its end; a program that prints nothing
 * names its own sign of running in `running`, a function of the started child that resolves once
 * it has run (and settles by itself once the child has ended). With `desktop` (a size such as
 * '1600x1000') the program runs in a Wine desktop of its own of that size, which is then its
 * screen; cmd's exit code is then the desktop's. `stdout`
 * carries all it printed; its standard error is passed on to this process's (unless `echo` is
 * false) and kept; `ended(ms)` resolves with `{ code, stderr }` once it has ended and said all.
 */
export async function startThroughCmd(profile, program, args = [], { env = {}, echo = true, tag = 'test', running = null, desktop = null } = {}) {
  const set = [['LOCALAPPDATA', profile.local], ['APPDATA', profile.roaming], ['USERPROFILE', profile.home]]
    .map(([name, folder]) => `set ${name}=${winPath(folder)}&& `).join('');
  const inDesktop = desktop ? `explorer /desktop=quillmere-${process.pid},${desktop} ` : '';
  const line = [set + inDesktop + winPath(program), ...args].join(' ');
  for (let attempt = 1; ; attempt += 1) {
    const child = spawn('wine', ['cmd', '/c', line], { env: { ...process.env, ...env }, stdio: ['pipe', 'pipe', 'pipe'] });
    const stdout = new PassThrough();
    child.stdout.pipe(stdout);
    let stderr = '';
    const stderrEnded = new Promise((resolve) => child.stderr.once('close', resolve));
    child.stderr.on('data', (chunk) => {
      stderr += chunk;
      if (echo) process.stderr.write(chunk);
    });
    // What the program says after its end may still be on its way; a grandchild holding the
    // pipe must not hold the test, so that wait is bounded.
    const ended = async (ms = 600000) => {
      const code = await exited(child, ms);
      let bound;
      await Promise.race([stderrEnded, new Promise((resolve) => { bound = setTimeout(resolve, 10000); })]);
      clearTimeout(bound);
      return { code, stderr };
    };
    const ran = await new Promise((resolve) => {
      if (running) running(child).then(() => resolve(true), () => resolve(false));
      else child.stdout.once('data', () => resolve(true));
      child.once('exit', () => resolve(false));
    });
    if (!ran && attempt < START_TRIES && cmdRefusedTheStart((await ended()).code, stderr, program)) {
      console.error(`[${tag}] Wine refused to start ${winPath(program)} (${stderr.trim()}); start ${attempt + 1} of ${START_TRIES} follows in ${attempt} s`);
      await new Promise((resolve) => setTimeout(resolve, attempt * 1000));
      continue;
    }
    return { child, stdout, stderr: () => stderr, ended };
  }
}

// The real program's bridge as a page reaches it: the session cookie from the window's address,
// the page's event stream, and calls whose results arrive on that stream. A refused call rejects
// with the bridge's own text in `bridgeError`.
export async function openBridge(address, page = `test${process.pid}`) {
  const url = new URL(address);
  const cookie = await new Promise((resolve, reject) => {
    http.get(address, (res) => {
      res.resume();
      const set = res.headers['set-cookie'];
      if (res.statusCode !== 302 || !set) reject(new Error(`no session: ${res.statusCode}`));
      else resolve(set[0].split(';')[0]);
    }).on('error', reject);
  });
  const waiting = new Map();
  let buffer = '';
  const stream = http.get({ host: url.hostname, port: url.port, path: `/bridge/events?page=${page}`,
    headers: { Cookie: cookie, 'Sec-Fetch-Dest': 'empty' } });  // as the page's EventSource
  await new Promise((resolve, reject) => {
    stream.on('response', (res) => {
      res.setEncoding('utf8');
      res.on('data', (chunk) => {
        buffer += chunk;
        for (let end; (end = buffer.indexOf('\n\n')) >= 0;) {
          const frame = buffer.slice(0, end);
          buffer = buffer.slice(end + 2);
          const data = frame.split('\n').filter((l) => l.startsWith('data: ')).map((l) => l.slice(6)).join('\n');
          if (!data) continue;
          const result = JSON.parse(data);
          if (waiting.has(result.id)) waiting.get(result.id)(result);
        }
      });
      resolve();
    });
    stream.on('error', reject);
  });
  let next = 0;
  const call = (method, args, ms = 120000) =>
    new Promise((resolve, reject) => {
      const id = `c${next++}`;
      const timer = setTimeout(() => reject(new Error(`${method}: no answer within ${ms} ms`)), ms);
      waiting.set(id, (result) => {
        clearTimeout(timer);
        if (result.ok) resolve(result.result);
        else reject(Object.assign(new Error(`${method}: ${result.error}`), { bridgeError: result.error }));
      });
      const req = http.request(
        { host: url.hostname, port: url.port, path: '/bridge/call', method: 'POST', headers: { Cookie: cookie, 'Content-Type': 'application/json' } },
        (res) => res.resume(),
      );
      req.on('error', reject);
      req.end(JSON.stringify({ page, id, method, args }));
    });
  return { call, close: () => stream.destroy() };
}
