// The extension against the fake remote services the desktop program is tested with: the C++ fake
// AI platform and fake update server programs of the build, run under Wine with their demo
// content. The usage item, an issue report and the desktop program's install meet the same
// answers as the program does, and a build configured with other addresses (and mail domain)
// packs an extension that uses exactly those. Runs when QUILLMERE_EXE names the built program
// (make test).
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import test from 'node:test';
import { createRequire } from 'node:module';
import harness from './harness/index.cjs';
import projects from './harness/projects.cjs';
import { unpackExtension } from './harness/zip-reader.mjs';

const { loadExtension, makeFakeBin } = harness;
const { makeProfile } = projects;
const exe = process.env.QUILLMERE_EXE;
const buildDir = exe ? path.dirname(exe) : '';

/** Starts a fake program of the build under Wine (on a free port unless one is given); its address. */
async function startFake(t, name, port = 0) {
  const child = spawn('wine', [path.join(buildDir, name), '--port', String(port)], { stdio: ['pipe', 'pipe', 'inherit'] });
  t.after(() => {
    child.stdin.end();
    child.kill();
  });
  const line = await new Promise((resolve, reject) => {
    let text = '';
    // A program's first start under a busy Wine can take long.
    const timer = setTimeout(() => reject(new Error(`${name} did not say where it listens`)), 120000);
    child.stdout.on('data', (chunk) => {
      text += chunk;
      if (text.includes('\n')) {
        clearTimeout(timer);
        resolve(text.slice(0, text.indexOf('\n')).trim());
      }
    });
    child.on('exit', (code) => reject(new Error(`${name} ended with ${code}`)));
  });
  const url = line.replace(/^listening /, '');
  assert.match(url, /^http:\/\/127\.0\.0\.1:\d+$/);
  return url;
}

function signedIn(profile, base) {
  const home = profile.dir('home');
  fs.mkdirSync(path.join(home, '.claude'), { recursive: true });
  fs.writeFileSync(
    path.join(home, '.claude', 'settings.json'),
    JSON.stringify({ env: { ANTHROPIC_BASE_URL: `${base}/`, ANTHROPIC_AUTH_TOKEN: 'managed-key', ANTHROPIC_MODEL: 'claude-sonnet-4' } }),
  );
  const config = path.join(profile.local, 'Quillmere', 'config');
  fs.mkdirSync(config, { recursive: true });
  fs.writeFileSync(path.join(config, 'ai-account.json'), JSON.stringify({ loggedIn: true, status: 'ready', username: 'demo' }));
  fs.writeFileSync(path.join(config, 'agent-access.token'), 'demo-token\n');
  return home;
}

test('the usage item and an issue report against the fake AI platform program', { skip: !exe }, async (t) => {
  const base = await startFake(t, 'fake_ai_platform.exe');
  const profile = makeProfile();
  t.after(() => profile.restore());
  const home = signedIn(profile, base);

  const { module: usage, context, control } = loadExtension('agent-usage');
  usage.hooks.baseURL = () => base;
  usage.hooks.homeDir = () => home;
  const status = new usage.AgentUsageStatus(context, () => {});
  status.activate();
  t.after(() => context.disposeAll());
  status.setProjectActive(true);
  await status.refresh({ interactive: true });
  const lines = control.statusBarItems[0].tooltip.value.split('\n\n');
  assert.deepEqual(lines.slice(0, -2), [
    '### Calverion AI',
    '模型：claude-sonnet-4',
    '分组：周订阅 · 订阅组',
    '订阅本周剩余：$16.75 / $20.00',
    '订阅用量：███░░░░░░░░░░░░░ 16% 已用',
    '余额：$18.50',
    '今日 Token：152K Token',
    '累计 Token：4.2M Token',
    'API Key 额度：$3.25 / $20.00',
    'API Key 用量：███░░░░░░░░░░░░░ 16% 已用',
  ]);
  assert.match(lines.at(-2), /^更新时间：/);

  const report = createRequire(import.meta.url)(path.join(harness.EXTENSION_DIR, 'issue-report.js'));
  await report.openIssueReport({ manifest: { quillmere: { version: '1.4.0' } }, extensionVersion: '0.3.0', log: () => {} });
  const opened = control.calls('env.openExternal').map((c) => c.args[0]);
  assert.equal(opened.length, 1);
  assert.match(opened[0], new RegExp(`^${base}/issuecenter/report/\\d+$`));
  const page = await fetch(opened[0]);
  assert.equal(page.status, 200, 'the platform serves the page the ticket names');
  const log = await (await fetch(`${base}/fake/requests`)).json();
  const ticket = log.find((r) => r.path === '/issuecenter/api/v1/report-tickets');
  assert.equal(JSON.parse(ticket.body).environment.quillmere_ver, '1.4.0');
});

test('installing the desktop program from the fake update server program', { skip: !exe }, async (t) => {
  const base = await startFake(t, 'fake_update_server.exe');
  const profile = makeProfile();
  const bin = makeFakeBin({
    'tar.exe': { script: "require('node:child_process').execFileSync('unzip', ['-q', '-o', args[1], '-d', args[3]], { stdio: 'inherit' });" },
    'powershell.exe': {},
  });
  process.env.PATH = `${bin.dir}${path.delimiter}${process.env.PATH}`;
  t.after(() => {
    bin.remove();
    profile.restore();
  });
  const { module: host, control, vscode } = loadExtension('quillmere-host');
  host.hooks.isWindows = () => false;
  host.hooks.sourceManifestURL = () => `${base}/download/software/software-sources.manifest.json`;
  Object.assign(host.hooks.timings, { extractMs: 300000, shortcutMs: 60000 });
  control.script('window.showInformationMessage', '安装');
  const logged = [];
  const result = await host.installQuillmereFromManifest(vscode, (m) => logged.push(m));
  assert.equal(result.installed, true, logged.join('\n'));
  assert.deepEqual(fs.readFileSync(result.executable), fs.readFileSync(exe), 'the program the demo publishes');
  assert.ok(logged.some((m) => m.startsWith('Downloaded Quillmere v1.0.1 from ')), logged.join('\n'));
  const left = fs.readdirSync(path.join(profile.local, 'Quillmere', 'temp', 'bootstrap'));
  assert.deepEqual(left, ['Quillmere-v1.0.1.zip']);
});

/** A loopback port that was free a moment ago. */
async function freePort() {
  const server = net.createServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

test('a build configured with other addresses packs an extension whose usage item meets the platform there', { skip: !exe }, async (t) => {
  // Another configuration of this source tree, with the program's settings of this build, but the
  // AI platform and the update server on ports of their own; only its extension package is built.
  const cache = fs.readFileSync(path.join(buildDir, 'CMakeCache.txt'), 'utf8');
  const cached = (name) => new RegExp(`^${name}:[A-Z]+=(.*)$`, 'm').exec(cache)?.[1];
  const [aiPort, updatePort] = [await freePort(), await freePort()];
  const aiPlatformUrl = `http://127.0.0.1:${aiPort}`;
  // The update server is not asked here, so its address can carry what CMake would expand, were
  // the settings file configured: the package must hold it as written.
  const updateServerUrl = `http://127.0.0.1:${updatePort}/\${ENV}/@VAR@`;
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'quillmere-other-build-'));
  t.after(() => fs.rmSync(tmp, { recursive: true, force: true }));
  const other = path.join(tmp, 'build');
  const source = path.resolve(harness.EXTENSION_DIR, '..');
  execFileSync('cmake', [
    '-S', source, '-B', other,
    `-DCMAKE_TOOLCHAIN_FILE=${cached('CMAKE_TOOLCHAIN_FILE')}`,
    `-DQUILLMERE_DEPS=${cached('QUILLMERE_DEPS')}`,
    `-DQUILLMERE_AI_PLATFORM_URL=${aiPlatformUrl}`,
    `-DQUILLMERE_UPDATE_SERVER_URL=${updateServerUrl}`,
    '-DQUILLMERE_MAKER_MAIL_DOMAIN=Lab.Example.org',
  ], { stdio: ['ignore', 'ignore', 'inherit'] });
  execFileSync('cmake', ['--build', other, '--target', 'quillmere_vsix'], { stdio: ['ignore', 'ignore', 'inherit'] });
  assert.deepEqual(JSON.parse(fs.readFileSync(path.join(other, 'page-settings.json'), 'utf8')), { updateServerUrl, aiPlatformUrl, makerMailDomain: 'Lab.Example.org' });

  const extensionDir = unpackExtension(fs.readFileSync(path.join(other, 'vscode', 'quillmere-vscode.vsix')), path.join(tmp, 'installed'));
  const host = loadExtension('quillmere-host', { extensionDir }).module;
  assert.equal(host.QUILLMERE_DOWNLOAD_URL, `${aiPlatformUrl}/`);
  assert.equal(host.QUILLMERE_SOURCE_MANIFEST_URL, `${updateServerUrl}/download/software/software-sources.manifest.json`);
  const report = loadExtension('issue-report', { extensionDir }).module;
  assert.equal(report.ISSUE_TICKET_ENDPOINT, `${aiPlatformUrl}/issuecenter/api/v1/report-tickets`);
  assert.equal(report.MAKER_MAIL_DOMAIN, 'Lab.Example.org', "the build's mail domain");

  // Claude Code switched to the platform of that build: the item shows, and a click brings the
  // platform's live figures, with no address given to the module but its own.
  const base = await startFake(t, 'fake_ai_platform.exe', aiPort);
  assert.equal(base, aiPlatformUrl);
  const profile = makeProfile();
  t.after(() => profile.restore());
  signedIn(profile, base);
  const { module: usage, context, control } = loadExtension('agent-usage', { extensionDir });
  assert.equal(usage.QUILLMERE_AI_BASE_URL, aiPlatformUrl);
  const status = new usage.AgentUsageStatus(context, () => {});
  status.activate();
  t.after(() => context.disposeAll());
  status.setProjectActive(true);
  const item = control.statusBarItems[0];
  assert.equal(item.visible, true, 'the item of the switched platform');
  await status.refresh({ interactive: true });
  assert.ok(item.tooltip.value.split('\n\n').includes('余额：$18.50'), item.tooltip.value);
  const log = await (await fetch(`${base}/fake/requests`)).json();
  assert.ok(log.some((r) => r.path === '/api/v1/user/profile'), 'the figures came from the platform on the configured port');
});
