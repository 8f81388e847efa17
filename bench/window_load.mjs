// The page's calls while local programs load the window's loopback server without any credential
// (`make bench-window`; manual, not in CI). The window layer's test host runs under Wine
// (window_tests.exe --test-window-host), Chromium opens its page as the window does, and for each
// load the page times its calls of the bound object (from the call to its result on the event
// stream) and a reload of itself. The loads (tests/web/local-loads.mjs) come from this process, on
// the Linux side, as fast as it can make them: large heads, 56 KiB heads, a connect flood, 60 and
// 600 pipelining connections, slow heads, slow bodies, idle connections; then large heads, 600
// pipelining connections, slow heads, slow bodies and idle connections at once ("all"), and those
// with the 56 KiB heads and the connect flood besides ("all and floods"). The floods make
// connections faster than a server under Wine can take them (every call on a socket goes through
// the wineserver): a new connection then waits in the system's queue behind them.
//
//   node bench/window_load.mjs [BUILD]
//     BENCH_CALLS=10        calls 300 ms apart per load, over the connections the browser keeps
//     BENCH_FRESH_CALLS=5   requests 300 ms apart, each on a new connection (refused: no credentials)
//     BENCH_SETTLE_MS=2000  how long a load runs before the calls, and the pause after it
//     BENCH_LOADS="large heads,all"   which loads (default: every one, "none" first)
//     BENCH_PIPELINED=5000  requests each pipelining connection sends
// Prints one line per load: the calls' fastest, median and slowest times, those of the requests on
// a new connection, and the reload's time, in milliseconds (a call or reload past 30 s: >30000).
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { exited, launchBrowser, openWindowHost } from '../tests/web/harness.mjs';
import { LOADS } from '../tests/web/local-loads.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const build = path.resolve(root, process.argv[2] || 'build');
const CALLS = Number(process.env.BENCH_CALLS || 10);
const FRESH_CALLS = Number(process.env.BENCH_FRESH_CALLS || 5);
const SETTLE_MS = Number(process.env.BENCH_SETTLE_MS || 2000);
const ONLY = process.env.BENCH_LOADS ? process.env.BENCH_LOADS.split(',').map((name) => name.trim()) : null;
const PIPELINED = Number(process.env.BENCH_PIPELINED || 5000);

// ---- loads ----------------------------------------------------------------------------------------

// The loads measured, in order: each a name and a function of the port that starts it and returns its stop.
function loads() {
  const pipelined = (width) => (port) => LOADS.pipelined(port, { width, requests: PIPELINED });
  const one = (name) => (port) => LOADS[name](port);
  return [
    ['none', () => () => {}],
    ['large heads', one('large heads')],
    ['56 KiB heads', one('56 KiB heads')],
    ['connect flood', one('connect flood')],
    ['pipelined 60', pipelined(60)],
    ['pipelined 600', pipelined(600)],
    ['slow heads', one('slow heads')],
    ['slow bodies', one('slow bodies')],
    ['idle', one('idle')],
    ['all', (port) => {
      const stops = [LOADS['large heads'](port), pipelined(600)(port), LOADS['slow heads'](port),
        LOADS['slow bodies'](port), LOADS.idle(port)];
      return () => stops.forEach((stop) => stop());
    }],
    ['all and floods', (port) => {
      const stops = [LOADS['large heads'](port), LOADS['56 KiB heads'](port), LOADS['connect flood'](port),
        pipelined(600)(port), LOADS['slow heads'](port), LOADS['slow bodies'](port), LOADS.idle(port)];
      return () => stops.forEach((stop) => stop());
    }],
  ];
}

// ---- the page -------------------------------------------------------------------------------------

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A call or reload that takes longer than this counts as this long (printed with ">").
const LIMIT_MS = 30000;

// One call's time; the limit when the page has no bridge (it did not load again in time).
function timeCall(page) {
  return page.evaluate(async (limit) => {
    if (!window.webbridge) return limit;
    const t0 = performance.now();
    await Promise.race([window.webbridge.App.Poll(), new Promise((r) => setTimeout(r, limit))]);
    return performance.now() - t0;
  }, LIMIT_MS).catch(() => LIMIT_MS);
}

// A request without credentials goes over a connection of its own (the browser keeps those apart
// from the session's), and the server's refusal ends it: each is the first of a new connection, as
// a reload's or another window's are. Its time, to the answer's head.
function timeNewConnection(page) {
  return page.evaluate(async (limit) => {
    const t0 = performance.now();
    try {
      await fetch('/index.html', { credentials: 'omit', cache: 'no-store', signal: AbortSignal.timeout(limit) });
    } catch {
      return limit;
    }
    return performance.now() - t0;
  }, LIMIT_MS).catch(() => LIMIT_MS);
}

// Calls 300 ms apart go over the connections the browser keeps.
async function timeCalls(page) {
  const times = [];
  for (let i = 0; i < CALLS; i += 1) {
    times.push(await timeCall(page));
    await sleep(300);
  }
  const fresh = [];
  for (let i = 0; i < FRESH_CALLS; i += 1) {
    fresh.push(await timeNewConnection(page));
    await sleep(300);
  }
  const t0 = Date.now();
  let reload;
  try {
    await page.reload({ timeout: LIMIT_MS });
    await page.waitForFunction(() => window.webbridge && window.webbridge.App.Poll, null, { timeout: LIMIT_MS });
    await page.evaluate(() => window.webbridge.App.Poll());
    reload = Math.min(Date.now() - t0, LIMIT_MS);
  } catch {
    reload = LIMIT_MS;  // not loaded in time, or not at all
  }
  return { times: times.sort((a, b) => a - b), fresh: fresh.sort((a, b) => a - b), reload };
}

// One window host per load, so that what one load leaves behind (or a window that closed under it:
// the window counts as closed when its page's stream has been gone for 5 s) does not reach the next.
const hostExe = path.join(build, 'window_tests.exe');

const browser = await launchBrowser();
try {
  console.log('load               kept connections: fastest median slowest   new connection: fastest slowest   reload (ms)');
  for (const [name, start] of loads().filter(([name]) => !ONLY || ONLY.includes(name))) {
    const host = await openWindowHost(browser, hostExe);
    host.context.setDefaultTimeout(LIMIT_MS);
    try {
      const stop = start(host.port);
      await sleep(SETTLE_MS);
      const { times, fresh, reload } = await timeCalls(host.page);
      stop();
      const closed = host.child.exitCode !== null ? '   (the window closed itself: its stream was cut off)' : '';
      const f = (ms) => (ms >= LIMIT_MS ? '>' + LIMIT_MS : String(Math.round(ms))).padStart(8);
      console.log(`${name.padEnd(18)}                 ${f(times[0])}${f(times[Math.floor(times.length / 2)])}${f(times[times.length - 1])}`
        + `                   ${f(fresh[0])}${f(fresh[fresh.length - 1])}   ${f(reload)}${closed}`);
      await host.context.close();
      await exited(host.child, 30000).catch(() => {});
    } finally {
      host.child.kill();
    }
  }
} finally {
  await browser.close();
}
