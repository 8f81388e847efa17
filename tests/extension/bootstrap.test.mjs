// Installing the desktop program from the software source manifest: the entry's checks, the
// download from the sources against the fake update server (redirects, sizes, digests, HTTPS),
// and the install with fake tar.exe (real unzipping) and powershell.exe first on PATH.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import https from 'node:https';
import path from 'node:path';
import test from 'node:test';
import { createRequire } from 'node:module';
import harness from './harness/index.cjs';
import projects from './harness/projects.cjs';
import { writeZip } from '../../scripts/extension/zip-writer.mjs';

const require = createRequire(import.meta.url);
const { startFakeUpdateServer, sha256 } = require('../fakes/node/update-server.cjs');
const { startFakeServer, selfSignedTLS } = require('../fakes/node/http-fake.cjs');
const { loadExtension, makeFakeBin } = harness;
const { makeProfile } = projects;

const EXE = Buffer.from('MZ fake Quillmere program\n');
const PACKAGE = writeZip([
  { name: 'Quillmere.exe', data: EXE },
  { name: 'README.txt', data: 'Quillmere package\n' },
]);

// tar.exe that really unpacks (through unzip) and records its call.
const TAR = { script: "require('node:child_process').execFileSync('unzip', ['-q', '-o', args[1], '-d', args[3]], { stdio: 'inherit' });" };
const POWERSHELL = { env: ['QUILLMERE_SHORTCUT_TARGET', 'QUILLMERE_SHORTCUT_FOLDER', 'QUILLMERE_SHORTCUT_ICON'] };

/** A progress that records what it was told. */
function recorder() {
  const reports = [];
  return { reports, report: (value) => reports.push(value) };
}

/** The bridge loaded afresh; a profile; fake programs first on PATH; the fake update server. */
async function setUp(t, { programs = { 'tar.exe': TAR, 'powershell.exe': POWERSHELL }, localName = 'local' } = {}) {
  const profile = makeProfile();
  const local = path.join(profile.base, localName);
  fs.mkdirSync(local, { recursive: true });
  process.env.LOCALAPPDATA = local;
  const bin = makeFakeBin(programs);
  process.env.PATH = `${bin.dir}${path.delimiter}${process.env.PATH}`;
  const server = await startFakeUpdateServer();
  t.after(async () => {
    await server.close();
    bin.remove();
    profile.restore();
  });
  const loaded = loadExtension('quillmere-host');
  const host = loaded.module;
  host.hooks.isWindows = () => false;
  host.hooks.sourceManifestURL = () => server.manifestURL;
  // The fakes are node programs: a busy machine may start one slower than the real limits allow.
  Object.assign(host.hooks.timings, { quickRunMs: 60000, extractMs: 120000, shortcutMs: 60000, launchConfirmMs: 10 });
  const log = [];
  const onLog = (message, options) => log.push(options?.output ? `[out] ${message}` : message);
  const bootstrapDir = path.join(local, 'Quillmere', 'temp', 'bootstrap');
  return { ...loaded, host, profile, local, bin, server, log, onLog, bootstrapDir };
}

const goodEntry = (fields = {}) => ({
  id: 'quillmere',
  version: 'v1.2.3',
  file: 'quillmere/Quillmere-v1.2.3.zip',
  sha256: sha256(PACKAGE),
  size: PACKAGE.length,
  ...fields,
});

test('the application entry is checked in order', () => {
  const { module: host } = loadExtension('quillmere-host');
  const VERSION = 'Quillmere 安装包版本无效。';
  const ZIP = 'Quillmere 安装包必须为 ZIP 文件。';
  const SHA = 'Quillmere 安装包缺少有效 SHA256。';
  const SIZE = 'Quillmere 安装包大小无效。';
  const cases = [
    [{}, null],
    [{ version: 'V1.2' }, null],
    [{ version: '10.20.30.40' }, null],
    [{ version: '1' }, VERSION],
    [{ version: 'v1' }, VERSION],
    [{ version: '1.2a' }, VERSION],
    [{ version: '1.2.3-beta' }, VERSION],
    [{ version: 'vv1.2' }, VERSION],
    [{ version: '' }, VERSION],
    [{ version: undefined }, VERSION],
    [{ version: 1.2 }, VERSION],
    [{ file: 'Quillmere.ZIP', archive: undefined }, null],
    [{ archive: 'ZIP' }, null],
    [{ archive: 'tar' }, ZIP],
    [{ file: 'Quillmere.tar.gz' }, ZIP],
    [{ file: undefined }, ZIP],
    [{ sha256: 'AB'.repeat(32) }, null],
    [{ sha256: 'ab'.repeat(31) + 'a' }, SHA],
    [{ sha256: 'g'.repeat(64) }, SHA],
    [{ sha256: undefined }, SHA],
    [{ size: 2 ** 53 - 1 }, null],
    [{ size: 0 }, SIZE],
    [{ size: 2 ** 53 }, SIZE],
    [{ size: -1 }, SIZE],
    [{ size: 1.5 }, SIZE],
    [{ size: '10' }, SIZE],
    // The version is checked first, the size last.
    [{ version: '1', size: 0, sha256: 'x' }, VERSION],
    [{ file: 'a.exe', sha256: 'x' }, ZIP],
    [{ sha256: 'x', size: 0 }, SHA],
  ];
  for (const [fields, expected] of cases) {
    const entry = goodEntry(fields);
    for (const [k, v] of Object.entries(fields)) if (v === undefined) delete entry[k];
    if (expected) assert.throws(() => host.validateQuillmereApplication(entry), { message: expected }, JSON.stringify(fields));
    else assert.doesNotThrow(() => host.validateQuillmereApplication(entry), JSON.stringify(fields));
  }

  // Finding the entry and naming the archive.
  assert.equal(host.findQuillmereApplication({ applications: [{ id: 'other' }, { id: 'QuillMere', n: 1 }] }).n, 1);
  for (const manifest of [{}, { applications: {} }, { applications: [{ id: 'quillmere-lite' }] }, null]) {
    assert.throws(() => host.findQuillmereApplication(manifest), { message: '发布清单中未找到 Quillmere 安装包。' });
  }
  assert.equal(host.safeFileName('quillmere\\v1/Quillmere-v1.zip'), 'Quillmere-v1.zip');
  for (const bad of ['', '.', '/', '\\', 'x/..']) assert.throws(() => host.safeFileName(bad), { message: '发布清单中的文件名无效。' }, bad);
  assert.deepEqual([0, 1, 1024, 1025, 1048575, 1048576, 1572864].map(host.formatBytes), ['0 KB', '1 KB', '1 KB', '2 KB', '1024 KB', '1.0 MB', '1.5 MB']);
});

test('downloading from the sources', async (t) => {
  const { host, server, bootstrapDir } = await setUp(t);
  const other = await startFakeServer();
  t.after(() => other.close());
  fs.mkdirSync(bootstrapDir, { recursive: true });
  const archive = path.join(bootstrapDir, 'Quillmere.zip');
  const host1 = `127.0.0.1:${server.port}`;
  const host2 = `127.0.0.1:${other.port}`;
  server.put('/good.zip', { body: PACKAGE });
  server.put('/missing.zip', { status: 404, body: 'no' });
  const app = (fields) => host.validateQuillmereApplication(goodEntry(fields));
  // A failed download's archive is deleted only once its file is closed (Windows deletes no open
  // file): this process's open files, as Linux lists them.
  const openHere = (file) =>
    fs.readdirSync('/proc/self/fd').some((fd) => {
      try {
        return fs.readlinkSync(`/proc/self/fd/${fd}`) === file;
      } catch {
        return false;
      }
    });
  const rmSync = fs.rmSync;
  const deletedOpen = [];
  fs.rmSync = (file, ...rest) => {
    if (file === archive && fs.existsSync('/proc/self/fd') && openHere(archive)) deletedOpen.push(file);
    return rmSync(file, ...rest);
  };
  t.after(() => (fs.rmSync = rmSync));
  const download = async (fields) => {
    const progress = recorder();
    try {
      const address = await host.downloadApplication(app(fields), archive, progress);
      return { address, progress };
    } catch (err) {
      assert.ok(!fs.existsSync(archive), 'a failed download leaves no partial file');
      assert.deepEqual(deletedOpen, [], 'the partial file was closed before it was deleted');
      return { error: err.message, progress };
    }
  };

  // Repeated addresses are tried once, also the fallback equal to a source.
  let r = await download({ sources: [{ url: `${server.url}/missing.zip` }, { url: `${server.url}/missing.zip` }, {}], fallbackUrl: `${server.url}/missing.zip` });
  assert.equal(r.error, `Quillmere 下载失败：${host1}: HTTP 404`);
  assert.equal(server.requestsOf('/missing.zip').length, 1);
  assert.deepEqual(r.progress.reports, [{ message: `正在下载：${host1}` }]);

  // The first address that works ends the download; the progress adds up to the whole.
  r = await download({ sources: [{ url: `${server.url}/missing.zip` }, { url: `${server.url}/good.zip` }], fallbackUrl: `${other.url}/never.zip` });
  assert.equal(r.address, `${server.url}/good.zip`);
  assert.deepEqual(fs.readFileSync(archive), PACKAGE);
  assert.equal(other.requests.length, 0);
  const increments = r.progress.reports.filter((p) => p.increment);
  assert.equal(increments.reduce((sum, p) => sum + p.increment, 0), 100);
  assert.equal(increments.at(-1).message, `已下载 1 KB / 1 KB`);
  assert.equal(server.requestsOf('/good.zip')[0].headers['user-agent'], 'Quillmere-VSCode');

  // Five redirects are followed, the sixth is refused.
  const five = server.redirectChain('/five', 5, '/good.zip');
  r = await download({ sources: [{ url: five }] });
  assert.equal(r.address, five);
  const six = server.redirectChain('/six', 6, '/good.zip');
  r = await download({ sources: [{ url: six }] });
  assert.equal(r.error, `Quillmere 下载失败：${host1}: 下载重定向次数过多。`);

  // One byte short fails on its size, whatever its digest: the size is checked first.
  const short = PACKAGE.subarray(0, PACKAGE.length - 1);
  server.put('/short.zip', { body: short });
  for (const digest of [sha256(short), sha256(PACKAGE)]) {
    r = await download({ sources: [{ url: `${server.url}/short.zip` }], sha256: digest });
    assert.equal(r.error, `Quillmere 下载失败：${host1}: 文件大小不匹配：期望 ${PACKAGE.length}，实际 ${short.length}`);
  }
  // A body longer than the size is stopped as soon as it passes the size, long before its end;
  // a wrong digest is refused.
  const longBody = Buffer.concat([PACKAGE, Buffer.alloc(16 * 1048576)]);
  server.put('/long.zip', { body: longBody });
  r = await download({ sources: [{ url: `${server.url}/long.zip` }] });
  const got = new RegExp(`^Quillmere 下载失败：${host1}: 文件大小不匹配：期望 ${PACKAGE.length}，实际 (\\d+)$`).exec(r.error);
  assert.ok(got, r.error);
  assert.ok(Number(got[1]) > PACKAGE.length && Number(got[1]) < longBody.length, `stopped after ${got[1]} of ${longBody.length} bytes`);
  r = await download({ sources: [{ url: `${server.url}/good.zip` }], sha256: 'f'.repeat(64) });
  assert.equal(r.error, `Quillmere 下载失败：${host1}: SHA256 校验失败。`);

  // Every address failing names each one's failure; a connection cut before the end is one.
  other.put('/cut.zip', { body: PACKAGE.subarray(0, 100), length: PACKAGE.length, cut: true });
  r = await download({
    sources: [{ url: `${server.url}/missing.zip` }, { url: `${other.url}/cut.zip` }],
    fallbackUrl: `${server.url}/good.zip`,
    sha256: '0'.repeat(64),
  });
  assert.match(r.error, new RegExp(`^Quillmere 下载失败：${host1}: HTTP 404；${host2}: [^；]+；${host1}: SHA256 校验失败。$`));

  // Only web addresses are tried.
  r = await download({ sources: [{ url: 'ftp://127.0.0.1/q.zip' }, { url: 'file:///etc/passwd' }, { url: 'not an address' }], fallbackUrl: 'C:\\q.zip' });
  assert.equal(r.error, '发布清单未提供可用下载地址。');
  r = await download({ sources: [{ url: `HTTP://127.0.0.1:${server.port}/good.zip` }] });
  assert.equal(r.address, `HTTP://127.0.0.1:${server.port}/good.zip`, 'the scheme in any letter case');
});

test('a redirect from HTTPS to HTTP is refused for the manifest and the download', async (t) => {
  const tls = selfSignedTLS();
  if (!tls) return t.skip('openssl is not available');
  const { host, server, bootstrapDir } = await setUp(t);
  const secure = await startFakeServer({ tls });
  const savedCA = https.globalAgent.options.ca;
  https.globalAgent.options.ca = tls.cert;
  t.after(async () => {
    https.globalAgent.options.ca = savedCA;
    await secure.close();
  });
  server.put('/good.zip', { body: PACKAGE });
  server.put('/manifest.json', { json: { applications: [goodEntry()] } });
  secure.put('/good.zip', { body: PACKAGE });
  secure.put('/to-http.zip', { status: 301, headers: { Location: `${server.url}/good.zip` } });
  secure.put('/to-https.zip', { status: 302, headers: { Location: '/good.zip' } });
  secure.put('/manifest.json', { status: 302, headers: { Location: `${server.url}/manifest.json` } });
  fs.mkdirSync(bootstrapDir, { recursive: true });
  const archive = path.join(bootstrapDir, 'Quillmere.zip');
  const app = (url) => host.validateQuillmereApplication(goodEntry({ sources: [{ url }] }));

  const refused = '下载地址从 HTTPS 重定向到了不安全的地址，已拒绝。';
  await assert.rejects(host.fetchJSON(`${secure.url}/manifest.json`), { message: refused });
  await assert.rejects(host.downloadApplication(app(`${secure.url}/to-http.zip`), archive, recorder()), {
    message: `Quillmere 下载失败：127.0.0.1:${secure.port}: ${refused}`,
  });
  assert.equal(server.requestsOf('/good.zip').length + server.requestsOf('/manifest.json').length, 0, 'the plain address is never asked');
  // HTTPS to HTTPS and HTTP to HTTPS are followed.
  assert.equal(await host.downloadApplication(app(`${secure.url}/to-https.zip`), archive, recorder()), `${secure.url}/to-https.zip`);
  server.put('/up.zip', { status: 302, headers: { Location: `${secure.url}/good.zip` } });
  assert.equal(await host.downloadApplication(app(`${server.url}/up.zip`), archive, recorder()), `${server.url}/up.zip`);
});

test('the manifest fetch', async (t) => {
  const { host, server } = await setUp(t);
  server.put('/m404', { status: 404, body: '' });
  server.put('/mtext', { body: 'not json' });
  server.put('/mjson', { json: { applications: [] } });
  await assert.rejects(host.fetchJSON(`${server.url}/m404`), { message: '获取发布清单失败：HTTP 404' });
  await assert.rejects(host.fetchJSON(`${server.url}/mtext`), { message: '发布清单不是有效 JSON。' });
  assert.deepEqual(await host.fetchJSON(`${server.url}/mjson`), { applications: [] });
  // A connection that stays silent is dropped at the idle limit.
  host.hooks.timings.downloadIdleMs = 200;
  server.put('/silent', { body: '{}', delayMs: 5000 });
  await assert.rejects(host.fetchJSON(`${server.url}/silent`), { message: '下载连接超时。' });
});

/** Runs the install command's function and gathers what it left behind. */
async function install(env) {
  const { host, control, vscode, onLog, bootstrapDir } = env;
  control.script('window.showInformationMessage', '安装');
  let result;
  let error;
  try {
    result = await host.installQuillmereFromManifest(vscode, onLog);
  } catch (err) {
    error = err.message;
  }
  const left = fs.existsSync(bootstrapDir) ? fs.readdirSync(bootstrapDir) : [];
  return { result, error, left };
}

test('the install: unpacked, copied, shortcut made, no extraction folder left', async (t) => {
  // A profile path with quotes of every kind: they reach the shortcut only through its environment.
  const env = await setUp(t, { localName: "O'Brien‘s ’local‚‛" });
  const { server, bin, control, log, local } = env;
  const entry = env.server.publishApplication(PACKAGE, { mirrors: 1 });
  // A source with a user name and password and a signed query: the log shows neither.
  const source = new URL(entry.sources[0].url);
  entry.sources[0].url = `http://mirror-user:s3cret@${source.host}${source.pathname}?X-Signature=0123abcd#part`;
  server.setManifest({ ...server.manifest, applications: [entry] });
  const { result, error, left } = await install(env);
  assert.equal(error, undefined);
  const target = path.join(local, 'Quillmere', 'Quillmere.exe');
  assert.deepEqual(result, { installed: true, executable: target });
  assert.deepEqual(fs.readFileSync(target), EXE);
  assert.deepEqual(left, ['Quillmere-v1.2.3.zip'], 'the archive stays, the extraction folder is gone');

  const [modal] = control.calls('window.showInformationMessage');
  assert.deepEqual(modal.args, [
    '将下载并安装 Quillmere 到当前用户的本机目录。',
    { modal: true, detail: '安装位置：%LOCALAPPDATA%\\Quillmere。不会自动启动程序或安装 Tarvox。' },
    '安装',
  ]);
  assert.deepEqual(control.calls('window.withProgress')[0].args[0], { location: 15, title: '正在安装 Quillmere', cancellable: false });
  const messages = control.calls('window.withProgress')[0].args[1].map((p) => p.message).filter((m) => !/^已下载/.test(m));
  assert.deepEqual(messages, ['正在获取发布清单...', '正在下载 Quillmere v1.2.3...', `正在下载：127.0.0.1:${server.port}`, '正在校验并解压 Quillmere...']);
  assert.deepEqual(control.messages().at(-1), ['information', 'Quillmere 已安装到 %LOCALAPPDATA%\\Quillmere。']);
  assert.deepEqual(control.calls('window.showInformationMessage').at(-1).args.slice(2), ['启动 Quillmere']);

  const [tar] = bin.calls('tar.exe');
  assert.equal(tar.args[0], '-xf');
  assert.equal(tar.args[1], path.join(env.bootstrapDir, 'Quillmere-v1.2.3.zip'));
  assert.equal(tar.args[2], '-C');
  assert.match(path.basename(tar.args[3]), /^extract-\d+$/);
  const [shell] = bin.calls('powershell.exe');
  assert.deepEqual(shell.args.slice(0, 3), ['-NoProfile', '-NonInteractive', '-Command']);
  assert.ok(!shell.args[3].includes(local) && !/[‘’‚‛]/.test(shell.args[3]), 'no value inside the script');
  assert.deepEqual(shell.env, { QUILLMERE_SHORTCUT_TARGET: target, QUILLMERE_SHORTCUT_FOLDER: path.dirname(target), QUILLMERE_SHORTCUT_ICON: `${target},0` });
  assert.deepEqual(log, [
    'Quillmere executable was not found through project file associations or the default install path.',
    `[out] Downloaded Quillmere v1.2.3 from http://${source.host}${source.pathname}`,
    `[out] Installed Quillmere v1.2.3 to ${target}`,
    `Created Quillmere desktop shortcut for ${target}`,
  ]);

  // Found now: the install shows where it is and downloads nothing.
  const requests = server.requests.length;
  const again = await install(env);
  assert.deepEqual(again.result, { installed: false, executable: target });
  assert.deepEqual(control.messages().at(-1), ['information', `已检测到 Quillmere：${target}`]);
  assert.equal(server.requests.length, requests);
});

test('a failed install leaves no extraction folder', async (t) => {
  const env = await setUp(t);
  const { server, bin, local } = env;
  const cases = [
    ['tar fails', () => bin.set('tar.exe', { stderr: 'tar: Error opening archive\n', exitCode: 1 }), '解压 Quillmere 安装包失败：tar: Error opening archive'],
    [
      'no program in the package',
      () => {
        bin.set('tar.exe', TAR);
        server.publishApplication(writeZip([{ name: 'bin/Quillmere.exe', data: EXE }]));
      },
      '安装包中未找到有效的 Quillmere.exe。',
    ],
    ['a bad entry', () => server.publishApplication(PACKAGE, { size: 0 }), 'Quillmere 安装包大小无效。'],
    ['no entry', () => server.setManifest({ applications: [] }), '发布清单中未找到 Quillmere 安装包。'],
  ];
  server.publishApplication(PACKAGE);
  for (const [name, prepare, expected] of cases) {
    prepare();
    const { result, error, left } = await install(env);
    assert.equal(result, undefined, name);
    assert.equal(error, expected, name);
    assert.ok(left.every((f) => !f.startsWith('extract-')), `${name}: ${left}`);
    assert.ok(!fs.existsSync(path.join(local, 'Quillmere', 'Quillmere.exe')), name);
  }

  // Without a local application data folder nothing is fetched beyond the manifest.
  server.publishApplication(PACKAGE);
  process.env.LOCALAPPDATA = '  ';
  const { error } = await install(env);
  assert.equal(error, '无法确定 Windows 本地应用数据目录。');
});

test('an extraction folder that cannot be removed neither fails a finished install nor hides why one failed', async (t) => {
  const env = await setUp(t);
  const { server, bin, log } = env;
  // As Windows answers while a scanner still holds a file of the unpacked package.
  const rmdirSync = fs.rmdirSync;
  fs.rmdirSync = (file, options) => {
    if (/extract-\d+$/.test(String(file)) && fs.existsSync(file)) throw Object.assign(new Error(`EBUSY: resource busy or locked, rmdir '${file}'`), { code: 'EBUSY' });
    return rmdirSync(file, options);
  };
  t.after(() => (fs.rmdirSync = rmdirSync));
  server.publishApplication(PACKAGE);
  const finished = await install(env);
  assert.equal(finished.error, undefined);
  assert.equal(finished.result.installed, true);
  assert.match(log.at(-1), /^Could not remove the Quillmere extraction folder .*extract-\d+: EBUSY/);

  fs.rmSync(finished.result.executable);
  bin.set('tar.exe', { stderr: 'tar: Error opening archive\n', exitCode: 1 });
  const failed = await install(env);
  assert.equal(failed.error, '解压 Quillmere 安装包失败：tar: Error opening archive');
  assert.match(log.at(-1), /^Could not remove the Quillmere extraction folder .*: EBUSY/);
});

test('the extraction folder goes without what a link in it leads to', async (t) => {
  const env = await setUp(t);
  const { server, bin, profile } = env;
  // The user's folder and file, linked into the extraction folder (as another program of the user
  // could while the package unpacks), a folder link at the top and a file link deeper down.
  const mine = path.join(profile.base, 'my-files');
  fs.mkdirSync(path.join(mine, 'photos'), { recursive: true });
  fs.writeFileSync(path.join(mine, 'photos', 'a.jpg'), 'a');
  fs.writeFileSync(path.join(mine, 'notes.txt'), 'notes');
  bin.set('tar.exe', {
    script: `${TAR.script} const fs = require('node:fs'), path = require('node:path');
      fs.symlinkSync(${JSON.stringify(mine)}, path.join(args[3], 'linked'), 'dir');
      fs.mkdirSync(path.join(args[3], 'sub', 'deeper'), { recursive: true });
      fs.symlinkSync(${JSON.stringify(path.join(mine, 'notes.txt'))}, path.join(args[3], 'sub', 'deeper', 'notes.txt'));`,
  });
  server.publishApplication(PACKAGE);
  const { result, error, left } = await install(env);
  assert.equal(error, undefined);
  assert.equal(result.installed, true);
  assert.deepEqual(left, ['Quillmere-v1.2.3.zip'], 'the extraction folder is gone');
  assert.equal(fs.readFileSync(path.join(mine, 'photos', 'a.jpg'), 'utf8'), 'a');
  assert.equal(fs.readFileSync(path.join(mine, 'notes.txt'), 'utf8'), 'notes');
});

test('the extraction folder swapped for a link while it is removed: the walk stops, the user\'s files stay', async (t) => {
  // Another program of the user swaps a folder of the walk for a link to the user's own folder at
  // the moment the walk has looked at it and reads it: the extraction folder itself, and a folder
  // inside it. Made deterministic by swapping inside the read, before it reads.
  const moments = [
    ['the extraction folder, between its look and its read', (folder) => /extract-\d+$/.test(folder)],
    ['a folder inside it, between its look and its read', (folder) => /extract-\d+[\\/]sub$/.test(folder)],
  ];
  for (const [what, isMoment] of moments) {
    const env = await setUp(t);
    const { server, bin, profile, log } = env;
    const mine = path.join(profile.base, 'my-files');
    fs.mkdirSync(mine, { recursive: true });
    for (const name of ['a.txt', 'b.txt']) fs.writeFileSync(path.join(mine, name), `the user's ${name}`);
    const before = fs.readdirSync(mine).sort();
    bin.set('tar.exe', {
      script: `${TAR.script} const fs = require('node:fs'), path = require('node:path');
        fs.mkdirSync(path.join(args[3], 'sub'), { recursive: true });
        fs.writeFileSync(path.join(args[3], 'sub', 'inner.txt'), 'ours');`,
    });
    const readdirSync = fs.readdirSync;
    const swapped = [];
    fs.readdirSync = (folder, ...rest) => {
      if (swapped.length === 0 && isMoment(String(folder))) {
        const away = `${folder}-away`;
        fs.renameSync(folder, away);
        fs.symlinkSync(mine, folder, 'dir');
        swapped.push({ folder: String(folder), away });
      }
      return readdirSync(folder, ...rest);
    };
    try {
      server.publishApplication(PACKAGE);
      const { result, error } = await install(env);
      assert.equal(error, undefined, what);
      assert.equal(result.installed, true, what);
    } finally {
      fs.readdirSync = readdirSync;
    }
    assert.equal(swapped.length, 1, `${what}: the swap was made`);
    assert.deepEqual(fs.readdirSync(mine).sort(), before, `${what}: the user's folder keeps every file`);
    for (const name of before) assert.equal(fs.readFileSync(path.join(mine, name), 'utf8'), `the user's ${name}`, `${what}: ${name}`);
    assert.match(log.at(-1), /^Could not remove the Quillmere extraction folder .*: .* was renamed or replaced by a link while it was being removed/, what);
    fs.unlinkSync(swapped[0].folder);
  }
});

test('a failed shortcut does not fail the install; declining installs nothing', async (t) => {
  const env = await setUp(t, { programs: { 'tar.exe': TAR, 'powershell.exe': { stderr: 'Desktop directory is unavailable.\r\n', exitCode: 1 } } });
  const { server, control, log, host, vscode, onLog } = env;
  server.publishApplication(PACKAGE);
  const { result } = await install(env);
  assert.equal(result.installed, true);
  assert.ok(log.includes('Could not create Quillmere desktop shortcut: Desktop directory is unavailable.'), log.join('\n'));
  assert.equal(await host.ensureQuillmereDesktopShortcut(path.join(env.local, 'nothing', 'Quillmere.exe'), onLog), false);

  fs.rmSync(result.executable);
  const requests = server.requests.length;
  control.script('window.showInformationMessage', undefined);
  assert.deepEqual(await host.installQuillmereFromManifest(vscode, onLog), { installed: false, executable: '' });
  assert.equal(server.requests.length, requests);
});

test('two installs at once share one run', async (t) => {
  const env = await setUp(t);
  const { server, host, control, vscode, onLog, bin } = env;
  server.publishApplication(PACKAGE);
  control.script('window.showInformationMessage', '安装');
  const first = host.installQuillmereFromManifest(vscode, onLog);
  const second = host.installQuillmereFromManifest(vscode, onLog);
  assert.equal(first, second);
  const [a, b] = await Promise.all([first, second]);
  assert.deepEqual(a, b);
  assert.equal(a.installed, true);
  assert.equal(control.calls('window.withProgress').length, 1);
  assert.equal(server.requestsOf('/download/software/software-sources.manifest.json').length, 1);
  assert.equal(bin.calls('tar.exe').length, 1);
  // Once it has ended, the next request is a run of its own.
  fs.rmSync(a.executable);
  await host.installQuillmereFromManifest(vscode, onLog);
  assert.equal(control.calls('window.withProgress').length, 2);
});
