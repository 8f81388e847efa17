// The project file views as a browser shows them (Debian's Chromium): the pages of a fixture
// project's .drom file (LQFP64 and BGA64_2) and manifest, served from loopback so the page's
// storage works, checked for what is drawn where, for hostile archive text staying text under the
// page's content security policy, and for the Ctrl+wheel zoom kept across page loads.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import test from 'node:test';
import harness from './harness/index.cjs';
import projects from './harness/projects.cjs';
import { launchBrowser, screenshot, CHROMIUM_PATH } from '../web/harness.mjs';
import { writeZip } from '../../scripts/extension/zip-writer.mjs';

const { loadExtension, EXTENSION_DIR } = harness;
const skip = fs.existsSync(CHROMIUM_PATH) ? false : `no Chromium at ${CHROMIUM_PATH}`;
console.log = () => {};

const HOSTILE = '<img src=x onerror="window.__pwned=1"> $& $`';

/** A project folder with its manifest and a .drom archive of the given model. */
function fixtureProject(profile, model) {
  const root = projects.writeProject(profile.dir('work', 'Demo'), {});
  fs.writeFileSync(
    path.join(root, 'Demo.drom'),
    writeZip([
      {
        name: 'Demo/LastLoadProject.dat',
        data: JSON.stringify({ projectName: 'Demo', mcuName_packg: model, projectIDE: 3, heapSize: 4096, stackSize: 2048, dateTime: '2026-02-14_08:15:00', projectPath: root }),
      },
      {
        name: 'Demo/PinStates.dat',
        data: JSON.stringify({
          list: [
            { Key: 'PA0', Value: { fuctionOnPin: 'USART2.TX', mode: 2, speed: 1 } },
            { Key: 'PA1', Value: { fuctionOnPin: 'USART2.RX', mode: 1, pullUpDown: 1 } },
            { Key: 'PB3', Value: { fuctionOnPin: HOSTILE, mode: 5 } },
            { Key: 'PC13', Value: { fuctionOnPin: 'PC13.GPIO_EXTI13', mode: 6, extiTrigger: 1 } },
          ],
        }),
        method: 0,
      },
      { name: 'Demo/Clock.dat', data: '{"sysclk":72000000}' },
      { name: 'Demo/NVICStates.dat', data: JSON.stringify({ numToNVIC: [{ Value: { isEn: true } }] }) },
      { name: 'Demo/USART2.dat', data: JSON.stringify({ baud: 115200, wordLength: 8, stopBits: 1 }) },
    ]),
  );
  return root;
}

/** Serves one page at a time from loopback. */
async function pageServer(t) {
  let html = '';
  const server = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end(html);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  t.after(() => server.close());
  return { url: `http://127.0.0.1:${server.address().port}/`, set: (h) => (html = h) };
}

/** The page a view puts into its panel, once it has rendered. */
async function viewHtml(kind, file) {
  const { module, vscode, context } = loadExtension(kind === 'drom' ? 'drom-info-editor' : 'zkproj-info-editor');
  const panel = vscode.window.createWebviewPanel('view', path.basename(file), 1, {});
  if (kind === 'drom') {
    const provider = new module.DromInfoEditor(context);
    await provider.resolveCustomEditor(provider.openCustomDocument(vscode.Uri.file(file)), panel);
  } else {
    new module.ZKProjectInfoEditor(context).resolveCustomTextEditor({ uri: vscode.Uri.file(file), getText: () => fs.readFileSync(file, 'utf8') }, panel);
  }
  const html = panel.webview.html;
  panel.dispose();
  return html;
}

test('the .drom and manifest views in Chromium', { skip, timeout: 300000 }, async (t) => {
  const profile = projects.makeProfile();
  t.after(() => profile.restore());
  const server = await pageServer(t);
  const browser = await launchBrowser();
  t.after(() => browser.close());
  const context = await browser.newContext({ viewport: { width: 1280, height: 1000 } });
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (err) => problems.push(String(err)));
  page.on('console', (m) => m.type() === 'error' && problems.push(m.text()));
  const LOAD = { timeout: 60000 };

  // LQFP64: the outline with sixteen pins a side, pin 1 at the top of the left side, pin 64 at the
  // left end of the top.
  const root = fixtureProject(profile, 'VeskR901_LQFP64;');
  server.set(await viewHtml('drom', path.join(root, 'Demo.drom')));
  await page.goto(server.url, LOAD);
  const box = async (selector) => page.locator(selector).boundingBox();
  const leads = await page.locator('.lead').count();
  assert.equal(leads, 64);
  const [p1, p16, p17, p48, p49, p64, body] = await Promise.all(
    ['[data-pin="1"]', '[data-pin="16"]', '[data-pin="17"]', '[data-pin="48"]', '[data-pin="49"]', '[data-pin="64"]', '.chip-body'].map(box),
  );
  assert.ok(p1.x + p1.width <= body.x && p1.y < p16.y, 'pin 1 left of the body, above pin 16');
  assert.ok(p17.y >= body.y + body.height && p17.x < body.x + 40, 'pin 17 below the body, at its left end');
  assert.ok(p48.x >= body.x + body.width && p48.y < body.y + 40, 'pin 48 right of the body, at its top');
  assert.ok(p64.y + p64.height <= body.y && p64.x < p49.x && p64.x < body.x + 40, 'pin 64 above the body, at its left end');
  assert.equal(await page.locator('.lead.configured').count(), 4);
  assert.equal(await page.evaluate(() => getComputedStyle(document.querySelector('.lead.configured')).backgroundColor), 'rgb(118, 217, 135)');
  assert.deepEqual(await page.locator('.peripherals li').allTextContents(), ['Clock', 'NVIC', 'GPIO', 'USART2', HOSTILE.split('.')[0].trim().toUpperCase()]);
  assert.equal(await page.locator('img').count(), 0, 'archive text stays text');
  assert.ok((await page.locator('.fn').allTextContents()).includes(HOSTILE));
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.equal(await page.locator('.peripherals li', { hasText: 'USART2' }).getAttribute('title'), 'Peripheral: USART2\nConfiguration file: USART2.dat\nbaud: 115200\nwordLength: 8\nstopBits: 1');
  t.diagnostic(`screenshot: ${await screenshot(page, 'extension-drom-lqfp64.png', { fullPage: true })}`);

  // The zoom: Ctrl+wheel steps by 0.1, stops at 2, and is kept for the next page load.
  const zoom = () => page.evaluate(() => document.body.style.zoom);
  assert.equal(await zoom(), '1');
  await page.mouse.move(600, 500);
  await page.keyboard.down('Control');
  await page.mouse.wheel(0, -100);
  await page.waitForFunction(() => document.body.style.zoom === '1.1', null, LOAD);
  for (let i = 0; i < 14; i++) await page.mouse.wheel(0, -100);
  await page.waitForFunction(() => document.body.style.zoom === '2', null, LOAD);
  for (let i = 0; i < 3; i++) await page.mouse.wheel(0, 100);
  await page.waitForFunction(() => document.body.style.zoom === '1.7', null, LOAD);
  await page.keyboard.up('Control');
  await page.mouse.wheel(0, 100);
  assert.equal(await page.evaluate(() => localStorage.getItem('quillmere.dromInfo.zoom')), '1.7');
  await page.reload(LOAD);
  assert.equal(await zoom(), '1.7');
  await page.evaluate(() => localStorage.setItem('quillmere.dromInfo.zoom', '1'));

  // BGA64_2: an 8 by 8 grid, rows A to H, the shared balls split.
  fixtureProject(profile, 'VeskR90x_BGA64_2');
  server.set(await viewHtml('drom', path.join(root, 'Demo.drom')));
  await page.goto(server.url, LOAD);
  assert.equal(await page.locator('.ball').count(), 64);
  assert.deepEqual(await page.locator('.row-label').allTextContents(), ['A', 'B', 'C', 'D', 'E', 'F', 'G', 'H']);
  assert.deepEqual(await page.locator('.col-label').allTextContents(), ['1', '2', '3', '4', '5', '6', '7', '8']);
  const [a1, h8] = await Promise.all(['[data-ball="A1"]', '[data-ball="H8"]'].map(box));
  assert.ok(a1.x < h8.x && a1.y < h8.y, 'A1 top left, H8 bottom right');
  assert.ok((await page.locator('.ball[data-parts="3"] .ball-part').count()) === 3, 'a ball of three pins in three parts');
  t.diagnostic(`screenshot: ${await screenshot(page, 'extension-drom-bga64_2.png', { fullPage: true })}`);

  // The manifest view of the same project.
  server.set(await viewHtml('manifest', path.join(root, 'Demo.zkproj')));
  await page.goto(server.url, LOAD);
  assert.equal(await page.locator('h1').textContent(), 'Demo.zkproj');
  const rows = await page.locator('tr').evaluateAll((trs) => trs.map((tr) => [tr.cells[0].textContent, tr.cells[1].textContent]));
  assert.deepEqual(rows.slice(0, 7), [
    ['工程名称', 'Demo'], ['工程 ID', '—'], ['芯片', 'VeskR901'], ['芯片系列', 'R90x'], ['Tarvox 系列', 'R90x'], ['开发环境', 'VS Code + GCC'], ['清单格式', 'v1'],
  ]);
  assert.equal(await page.locator('script').count(), 0);
  t.diagnostic(`screenshot: ${await screenshot(page, 'extension-manifest.png', { fullPage: true })}`);
  assert.deepEqual(problems, []);
});
