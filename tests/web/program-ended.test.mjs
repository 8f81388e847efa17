// When the program behind the window ends abnormally, the page runtime rejects the open calls and
// every later one with a Chinese text and covers the window with a notice; a stream that is cut
// while the program runs comes back without either.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { hold } from '../fakes/bridge/server.mjs';
import { launchBrowser, openShell, closeShells, footer, waitForFooter, settle } from './harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => {
  await closeShells();
  await browser.close();
});

const ENDED = 'Quillmere 已退出。请关闭此窗口，然后重新打开 Quillmere。';

function endedView(page) {
  return page.evaluate(() => {
    const notice = document.getElementById('webbridgeEnded');
    return {
      notice: notice ? notice.textContent : null,
      focused: !!notice && document.activeElement === notice,
      pagesInert: !!document.getElementById('appWindow').closest('[inert]'),
      spinning: document.getElementById('refreshProjectsButton').classList.contains('spinning'),
    };
  });
}

test('a program that has gone, or that no longer takes the window, ends the open calls with a notice', async () => {
  const cases = [
    { name: 'gone', end: async (bridge) => bridge.close() },
    {
      name: 'session refused',
      end: async (bridge, statusFor) => {
        statusFor['/bridge/events'] = 403;
        statusFor['/webbridge/methods.js'] = 403;
        bridge.dropStreams();
      },
    },
  ];
  for (const c of cases) {
    const statusFor = {};
    const overview = hold();
    const shell = await openShell(browser, { bridge: { statusFor } });
    const { page, bridge } = shell;
    await settle(shell);
    bridge.script('GetQuillmereState', overview);
    await page.click('#refreshProjectsButton');
    await bridge.waitForCall('GetQuillmereState', { count: 2 });
    assert.equal((await endedView(page)).spinning, true);

    await c.end(bridge, statusFor);
    assert.deepEqual(await waitForFooter(page, ENDED), { text: ENDED, error: false }, c.name);
    assert.deepEqual(await endedView(page), {
      notice: 'Quillmere 已退出请关闭此窗口，然后重新打开 Quillmere。', focused: true, pagesInert: true, spinning: false,
    }, c.name);
    // Later calls fail at once, with the same text.
    assert.equal(await page.evaluate(() => callBackend('GetBuildVersion').then(() => 'answered', (err) => err)), ENDED, c.name);
    await shell.close();
  }
});

test('a stream cut while the program runs comes back: the open call settles and nothing is shown', async () => {
  const overview = hold();
  const shell = await openShell(browser);
  const { page, bridge } = shell;
  await settle(shell);
  bridge.script('GetQuillmereState', overview);
  await page.click('#refreshProjectsButton');
  await bridge.waitForCall('GetQuillmereState', { count: 2 });
  bridge.dropStreams();
  // The page notices the cut, finds the program there and reconnects by itself.
  for (const deadline = Date.now() + 10000; bridge.streamCount === 0;) {
    assert.ok(Date.now() < deadline, 'the page did not reconnect');
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  overview.release({});
  await waitForFooter(page, '工程列表已刷新。');
  assert.equal((await endedView(page)).notice, null);
  assert.equal((await footer(page)).error, false);
  await shell.close();
});
