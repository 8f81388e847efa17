// The program started with one project file, as the file association starts it, under Wine in a
// fresh profile: a fake VS Code where the user installer puts VS Code, and the fake update server
// on the build's fixed port, which publishes the chip tool series (the fake Drom.exe); and, for the
// projects such a file meets, the same program in window mode asked through its bridge. Runs when
// QUILLMERE_EXE names the built program (make test).
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { writeZip } from '../../scripts/extension/zip-writer.mjs';
import { exited, firstLine, lockFixedPorts, openBridge, startThroughCmd, winPath } from './harness.mjs';

const exe = process.env.QUILLMERE_EXE;
const build = exe ? path.dirname(exe) : '';
const skip = exe ? false : 'QUILLMERE_EXE is not set';
let unlockFixedPorts = null;
let updateServer = null;
const profiles = [];

// A Linux path as Wine's Z: drive shows it.

before(async () => {
  if (!exe) return;
  unlockFixedPorts = await lockFixedPorts();
  updateServer = spawn('wine', [path.join(build, 'fake_update_server.exe')], { stdio: ['pipe', 'pipe', 'inherit'] });
  await new Promise((resolve, reject) => {
    let text = '';
    const timer = setTimeout(() => reject(new Error(`no fake update server within 120 s: ${text}`)), 120000);
    updateServer.stdout.on('data', (chunk) => {
      text += chunk;
      if (/^listening \S+/m.test(text)) {
        clearTimeout(timer);
        resolve();
      }
    });
    updateServer.once('exit', (code) => reject(new Error(`the fake update server ended with ${code}: ${text}`)));
  });
});
after(async () => {
  if (updateServer) {
    updateServer.stdin.end();
    await exited(updateServer, 20000).catch(() => updateServer.kill());
  }
  if (unlockFixedPorts) await unlockFixedPorts();
  for (const dir of profiles) fs.rmSync(dir, { recursive: true, force: true });
});

// Empty profile folders of a user of their own, the fake VS Code installed in it, and a folder
// for projects.
function freshProfile() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quillmere-assoc-'));
  profiles.push(dir);
  const folder = (...names) => {
    const p = path.join(dir, ...names);
    fs.mkdirSync(p, { recursive: true });
    return p;
  };
  const vscode = folder('local', 'Programs', 'Microsoft VS Code');
  fs.copyFileSync(path.join(build, 'fake_vscode.exe'), path.join(vscode, 'Code.exe'));
  return { local: folder('local'), roaming: folder('roaming'), home: folder('home'), projects: folder('work'), vscode };
}

// Runs the program with the one argument in the profile (harness.startThroughCmd: Wine would give
// it its registry's profile folders); resolves with its exit code and standard error.
async function runProgram(profile, arg) {
  const started = await startThroughCmd(profile, exe, [arg], { env: { QUILLMERE_BROWSER: 'none' }, echo: false, tag: 'associated-project' });
  let stdout = '';
  started.stdout.on('data', (chunk) => { stdout += chunk; });
  const { code, stderr } = await started.ended(600000);
  return { code, stderr, stdout };
}

// The lines a fake wrote to its log, once `done` holds for them (the program does not wait for
// the programs it starts); as they are after `ms` milliseconds otherwise.
async function logLines(file, done, ms = 120000) {
  const until = Date.now() + ms;
  for (;;) {
    const lines = fs.existsSync(file) ? fs.readFileSync(file, 'utf8').split(/\r?\n/).filter(Boolean) : [];
    if (done(lines) || Date.now() > until) return lines;
    await new Promise((resolve) => setTimeout(resolve, 250));
  }
}

// The fake VS Code's calls that opened a window (the context documents also ask it for its
// extensions), once there is one.
const windowOpenings = async (profile, ms) => {
  const openings = (lines) => lines.map((line) => JSON.parse(line)).filter((c) => c.args.includes('--new-window'));
  return openings(await logLines(path.join(profile.vscode, 'fake-vscode-calls.log'), (l) => openings(l).length > 0, ms));
};

const openArgs = (folder) => ['--profile', 'Quillmere', '--disable-workspace-trust', '--new-window', folder];

test('a project manifest opens its folder in VS Code', { skip }, async () => {
  const profile = freshProfile();
  const folder = path.join(profile.projects, 'Blinky_Demo');
  fs.mkdirSync(folder);
  const manifest = {
    schema: 1,
    project: { id: 'blinky_demo-20260214T081500Z-0001020304050607', name: 'Blinky_Demo' },
    vesk: { chip: 'R90x', series: 'R90x', tarvoxSeries: 'R90x' },
    quillmere: { os: 'windows', arch: 'amd64', createdAt: '2026-02-14T08:15:00Z' },
    developmentEnvironment: 'vscode_gcc',
    mcpConfig: '.mcp.json',
  };
  fs.writeFileSync(path.join(folder, 'Blinky_Demo.zkproj'), JSON.stringify(manifest, null, 2) + '\n');

  const run = await runProgram(profile, winPath(path.join(folder, 'Blinky_Demo.zkproj')));
  assert.equal(run.stderr, '');
  assert.equal(run.code, 0);
  const calls = await windowOpenings(profile);
  assert.equal(calls.length, 1);
  assert.equal(calls[0].program, 'Code.exe');
  assert.deepEqual(calls[0].args, openArgs(winPath(folder)));
  // The workspace settings were brought up to date before the opening.
  assert.ok(fs.existsSync(path.join(folder, '.vscode', 'settings.json')));
  assert.ok(fs.existsSync(path.join(folder, '.claude', 'settings.local.json')));
});

test('a VS Code-type .drom with its series missing installs it, writes the project, opens VS Code and starts the chip tool', { skip }, async () => {
  const profile = freshProfile();
  const folder = path.join(profile.projects, 'blinky');
  fs.mkdirSync(folder);
  const drom = path.join(folder, 'blinky.drom');
  fs.writeFileSync(drom, writeZip([{ name: 'sub/lastloadproject.DAT', data: '{"mcuName_packg":"VeskR90AB_QFN48","projectIDE":3}' }]));

  const run = await runProgram(profile, winPath(drom));
  assert.equal(run.stderr, '');
  assert.equal(run.code, 0);

  // The series came from the update server.
  const series = path.join(profile.local, 'Quillmere', 'Tarvox', 'R90x');
  assert.ok(fs.existsSync(path.join(series, 'Drom.exe')));
  // The project files, with the chip tool's own instructions in the Codex file.
  for (const file of ['blinky.zkproj', '.mcp.json', '.gitignore', '.codex/config.toml', '.claude/settings.local.json', '.vscode/settings.json'])
    assert.ok(fs.existsSync(path.join(folder, file)), file);
  assert.match(fs.readFileSync(path.join(folder, '.codex', 'config.toml'), 'utf8'), /Tarvox 工程说明/);
  const mcp = JSON.parse(fs.readFileSync(path.join(folder, '.mcp.json'), 'utf8'));
  assert.match(mcp.mcpServers.tarvox.url, /^http:\/\/127\.0\.0\.1:39\d{3}\/mcp$/);
  const manifest = JSON.parse(fs.readFileSync(path.join(folder, 'blinky.zkproj'), 'utf8'));
  assert.equal(manifest.vesk.chip, 'VeskR90AB_QFN48');
  assert.equal(manifest.vesk.tarvoxSeries, 'R90x');

  // VS Code on the folder.
  const calls = await windowOpenings(profile);
  assert.equal(calls.length, 1);
  assert.deepEqual(calls[0].args, openArgs(winPath(folder)));

  // The chip tool: asked for its instructions, then started on the project in its folder, with
  // its window shown.
  const starts = await logLines(path.join(series, 'drom-starts.log'), (l) => l.length >= 2);
  assert.deepEqual(starts.map((l) => l.split('\t').slice(1)), [['command', 'claude_hook'], [winPath(drom)]]);
  assert.equal(starts[1].split('\t')[0], winPath(folder));
  const windows = await logLines(path.join(series, 'drom-windows.log'), (l) => l.length >= 2);
  // The instruction run is hidden (SW_HIDE, 0); the project start is not.
  assert.equal(windows[0], '0\tcommand\tclaude_hook');
  const [show] = windows[1].split('\t');
  assert.notEqual(show, '0', `the chip tool was started hidden: ${windows[1]}`);
});

// Every file below a folder with its bytes, by relative path.
function snapshot(dir) {
  const out = {};
  for (const e of fs.readdirSync(dir, { withFileTypes: true, recursive: true })) {
    if (e.isFile()) out[path.relative(dir, path.join(e.parentPath ?? e.path, e.name))] = fs.readFileSync(path.join(e.parentPath ?? e.path, e.name), 'latin1');
  }
  return out;
}

test('a project file saved in the home folder never makes the home a project: the user\'s global Codex configuration stays byte for byte', { skip }, async () => {
  const profile = freshProfile();
  fs.mkdirSync(path.join(profile.home, '.codex'));
  fs.writeFileSync(path.join(profile.home, '.codex', 'config.toml'), 'model = "o3"\nmodel_provider = "mine"\n\n[mcp_servers.mine]\nurl = "http://127.0.0.1:7000/mcp"\n');
  fs.writeFileSync(path.join(profile.home, 'board.zkproj'), JSON.stringify({ schema: 1, project: { name: 'board' }, vesk: { tarvoxSeries: 'R90x' } }) + '\n');
  fs.writeFileSync(path.join(profile.home, 'board.drom'), writeZip([{ name: 'sub/lastloadproject.DAT', data: '{"mcuName_packg":"VeskR90AB_QFN48","projectIDE":3}' }]));
  const before = snapshot(profile.home);

  for (const [file, prefix] of [['board.zkproj', ''], ['board.drom', '补齐 Quillmere 工程配置失败：']]) {
    const run = await runProgram(profile, winPath(path.join(profile.home, file)));
    assert.equal(run.code, 1, file);
    assert.match(run.stderr, new RegExp(`Could not open associated project: ${prefix}工程目录不能是或包含用户目录、Quillmere 安装目录或工程根目录`), run.stderr);
    assert.deepEqual(snapshot(profile.home), before, file);
  }
  // Neither VS Code nor the chip tool was started on it, nor was the missing series installed for it.
  assert.deepEqual(await windowOpenings(profile, 0), []);
  assert.ok(!fs.existsSync(path.join(profile.local, 'Quillmere', 'Tarvox', 'R90x', 'drom-starts.log')));
  assert.ok(!fs.existsSync(path.join(profile.local, 'Quillmere', 'Tarvox', 'R90x', 'Drom.exe')), 'the series was installed for a folder that was refused');
});

test('a project file that cannot be opened fails with its standard-error line and exit code 1', { skip }, async () => {
  const profile = freshProfile();
  const missing = path.join(profile.projects, 'missing.drom');
  const run = await runProgram(profile, winPath(missing));
  assert.equal(run.code, 1);
  assert.match(run.stderr, /^\d{4}\/\d{2}\/\d{2} \d{2}:\d{2}:\d{2} Could not open associated project: \.drom 工程文件不存在：/);
  assert.ok(run.stderr.endsWith('\n'));
  assert.equal(run.stderr.split('\n').length, 2, run.stderr);
  assert.deepEqual(await windowOpenings(profile, 0), []);
});

// The program in window mode, asked through its bridge as the pages ask, then ended.
async function withTheWindow(profile, calls) {
  const started = await startThroughCmd(profile, exe, [], { env: { QUILLMERE_BROWSER: 'none' }, tag: 'associated-project' });
  try {
    const bridge = await openBridge(await firstLine(started.stdout, 60000), `assoc${process.pid}`);
    await calls(bridge);
    await bridge.call('Quit', []);
    bridge.close();
    assert.equal((await started.ended(30000)).code, 0);
  } finally {
    started.child.kill();
  }
}

test('no two projects the program knows share a port: imported or created outside the project root, in one run or the next, or opened by a copied .drom', { skip, timeout: 900000 }, async () => {
  const profile = freshProfile();
  const tool = path.join(profile.local, 'Quillmere', 'Tarvox', 'R90x');
  fs.mkdirSync(tool, { recursive: true });
  fs.copyFileSync(path.join(build, 'fake_drom.exe'), path.join(tool, 'Drom.exe'));
  // Folders the user keeps outside the program's project root, each with its manifest.
  const outside = (name) => {
    const folder = path.join(profile.projects, name);
    fs.mkdirSync(folder, { recursive: true });
    fs.writeFileSync(path.join(folder, `${name}.zkproj`), JSON.stringify({ schema: 1, project: { name }, vesk: { chip: 'VeskR90AB_QFN48', tarvoxSeries: 'R90x' }, developmentEnvironment: 'vscode_gcc' }) + '\n');
    return folder;
  };
  const folders = [outside('first'), outside('second')];
  await withTheWindow(profile, async (bridge) => {
    for (const folder of folders) {
      const imported = await bridge.call('ImportProject', [winPath(folder)], 300000);
      assert.equal(imported.ok, true, imported.message);
    }
    const created = await bridge.call('CreateProject', [{ name: 'chosen', location: winPath(path.join(profile.projects, 'elsewhere')), series: 'R90x', developmentEnvironment: 'vscode_gcc', aiProvider: 'codex' }], 300000);
    assert.equal(created.ok, true, created.message);
    folders.push(path.join(profile.projects, 'elsewhere', 'chosen'));
  });
  // A later run knows them from its project list.
  folders.push(outside('third'));
  await withTheWindow(profile, async (bridge) => {
    const imported = await bridge.call('ImportProject', [winPath(folders[3])], 300000);
    assert.equal(imported.ok, true, imported.message);
  });
  // A copy of the first, endpoint and all, opened by its .drom.
  const copy = path.join(profile.projects, 'first-copy');
  fs.cpSync(folders[0], copy, { recursive: true });
  fs.writeFileSync(path.join(copy, 'first.drom'), writeZip([{ name: 'sub/lastloadproject.DAT', data: '{"mcuName_packg":"VeskR90AB_QFN48","projectIDE":3}' }]));
  const run = await runProgram(profile, winPath(path.join(copy, 'first.drom')));
  assert.equal(run.stderr, '');
  assert.equal(run.code, 0);
  folders.push(copy);

  const endpoints = folders.map((folder) => {
    const server = JSON.parse(fs.readFileSync(path.join(folder, '.mcp.json'), 'utf8')).mcpServers.tarvox;
    return { folder: path.basename(folder), url: server.url, token: server.headers.Authorization };
  });
  console.error(`[associated-project] endpoints: ${endpoints.map((e) => `${e.folder} ${e.url}`).join(', ')}`);
  assert.equal(new Set(endpoints.map((e) => e.url)).size, endpoints.length, JSON.stringify(endpoints, null, 1));
  assert.equal(new Set(endpoints.map((e) => e.token)).size, endpoints.length, 'the copy kept the original\'s token');
});

// Two openings of one project at once, as a user makes them: its .drom double-clicked twice (two
// processes of the program), or double-clicked while the window imports the project. The first
// one is held at its chip tool step (the fake chip tool holds the run that takes its hold file)
// while the second runs to its end, then let go. Neither gives the project a new port or token:
// .mcp.json and the Codex file are as they were when the second is done (VS Code opens on them
// then) and when both are.
test('two openings of one project at once keep its port, token and both files: the association twice, the window\'s import beside the association', { skip, timeout: 900000 }, async () => {
  const profile = freshProfile();
  const tool = path.join(profile.local, 'Quillmere', 'Tarvox', 'R90x');
  fs.mkdirSync(tool, { recursive: true });
  fs.copyFileSync(path.join(build, 'fake_drom.exe'), path.join(tool, 'Drom.exe'));
  const hold = path.join(tool, 'claude_hook.hold');
  const held = path.join(tool, 'claude_hook.held');
  const folder = path.join(profile.projects, 'twice');
  fs.mkdirSync(folder);
  const drom = winPath(path.join(folder, 'twice.drom'));
  fs.writeFileSync(path.join(folder, 'twice.drom'), writeZip([{ name: 'sub/lastloadproject.DAT', data: '{"mcuName_packg":"VeskR90AB_QFN48","projectIDE":3}' }]));
  const first = await runProgram(profile, drom);
  assert.equal(first.stderr, '');
  assert.equal(first.code, 0);

  const files = () => ({ mcp: fs.readFileSync(path.join(folder, '.mcp.json'), 'latin1'), codex: fs.readFileSync(path.join(folder, '.codex', 'config.toml'), 'latin1') });
  const named = ({ mcp, codex }) => {
    const server = JSON.parse(mcp).mcpServers.tarvox;
    const port = (text) => (/127\.0\.0\.1:(\d+)/.exec(text) || [])[1];
    const token = (text) => ((/Bearer ([0-9a-f]{8})/.exec(text) || [])[1]);
    return `.mcp.json ${port(server.url)} ${token(server.headers.Authorization)}…, Codex ${port(codex)} ${token(codex)}…`;
  };
  const before = files();
  const figures = [`before: ${named(before)}`];
  // Held at its chip tool step: the hold file taken, which only a run of the chip tool does.
  const untilHeld = async () => {
    for (let i = 0; i < 2400 && !fs.existsSync(held); i += 1) await new Promise((resolve) => setTimeout(resolve, 50));
    assert.ok(fs.existsSync(held), 'the first opening never reached its chip tool step');
  };
  // Each moment's files; compared once every opening has ended, so that none is left running.
  const changed = [];
  const check = (when) => {
    const now = files();
    figures.push(`${when}: ${named(now)}`);
    if (now.mcp !== before.mcp || now.codex !== before.codex) changed.push(`${when}: ${named(now)}`);
  };
  const association = async () => {
    const run = await runProgram(profile, drom);
    assert.equal(run.stderr, '');
    assert.equal(run.code, 0);
  };
  const imported = async (bridge) => {
    const answer = await bridge.call('ImportProject', [winPath(folder)], 300000);
    assert.equal(answer.ok, true, answer.message);
  };

  // The association twice.
  fs.writeFileSync(hold, '');
  const firstOpening = association();
  await untilHeld();
  await association();
  check('the association twice, after the second');
  fs.rmSync(held, { force: true });
  await firstOpening;
  check('the association twice, after both');

  await withTheWindow(profile, async (bridge) => {
    // The window's import at its chip tool step while the association opens the project.
    fs.writeFileSync(hold, '');
    const importing = imported(bridge);
    await untilHeld();
    await association();
    check('the import held, after the association');
    fs.rmSync(held, { force: true });
    await importing;
    check('the import held, after both');
    // The association at its chip tool step while the window imports the project.
    fs.writeFileSync(hold, '');
    const opening = association();
    await untilHeld();
    await imported(bridge);
    check('the association held, after the import');
    fs.rmSync(held, { force: true });
    await opening;
    check('the association held, after both');
  });
  console.error(`[associated-project] one project opened twice at once: ${figures.join('; ')}`);
  assert.deepEqual(changed, [], `before: ${named(before)}`);
});
