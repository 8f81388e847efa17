// What the extension reads from a project's files: which folder is the window's project and its
// MCP endpoint, which chip tool file it opens, where the chip tool of a series lives, and the
// compiler path fix in the C/C++ settings the chip tool writes.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import test from 'node:test';
import harness from './harness/index.cjs';
import projects from './harness/projects.cjs';

const { loadExtension } = harness;
const { TOKEN, writeProject, makeProfile } = projects;

function withProfile(t, options) {
  const profile = makeProfile(options);
  t.after(() => profile.restore());
  return profile;
}

test('project detection', async (t) => {
  const profile = withProfile(t);
  const valid = { port: 39190, token: TOKEN, developmentEnvironment: 'vscode_gcc', tarvoxSeries: 'R90x' };
  const url = (u) => ({ mcpServers: { tarvox: { url: u } } });
  // [case, project options, expected record fields or null for "not a project"]
  const cases = [
    ['valid project', {}, valid],
    ['quillmere.zkproject as the manifest', { manifestName: 'quillmere.zkproject' }, valid],
    ['another *.zkproject is not a manifest', { manifestName: 'demo.zkproject' }, null],
    ['no manifest', { manifest: null }, null],
    ['schema as text', { manifest: { schema: '1' } }, null],
    ['manifest not JSON', { manifest: '{ "schema": 1, ' }, null],
    ['no MCP file', { mcp: null }, null],
    ['host localhost', { mcp: url('http://localhost:39190/mcp') }, null],
    ['path /mcp/', { mcp: url('http://127.0.0.1:39190/mcp/') }, null],
    ['no port', { mcp: url('http://127.0.0.1/mcp') }, null],
    ['port 80 (the scheme default, so no explicit port)', { mcp: url('http://127.0.0.1:80/mcp') }, null],
    ['port below 1024', { mcp: url('http://127.0.0.1:1023/mcp') }, null],
    ['https', { mcp: url('https://127.0.0.1:39190/mcp') }, null],
    ['a query is allowed', { mcp: url('http://127.0.0.1:39190/mcp?x=1') }, { port: 39190 }],
    ['mcpConfig absolute (Windows)', { manifest: { mcpConfig: 'C:\\other\\.mcp.json' } }, null],
    ['mcpConfig absolute (POSIX)', { manifest: { mcpConfig: '/etc/.mcp.json' } }, null],
    ['mcpConfig with ..', { manifest: { mcpConfig: 'sub/../.mcp.json' } }, null],
    ['mcpConfig empty', { manifest: { mcpConfig: '' } }, null],
    ['mcpConfig in a subfolder', { manifest: { mcpConfig: 'cfg/mcp.json' }, mcpName: 'cfg/mcp.json' }, valid],
    ['lower-case bearer', { mcp: { mcpServers: { tarvox: { headers: { Authorization: `bearer \t${TOKEN}` } } } } }, { token: TOKEN }],
    ['no Authorization', { mcp: { mcpServers: { tarvox: { headers: undefined } } } }, { token: '' }],
    ['a token without the scheme', { mcp: { mcpServers: { tarvox: { headers: { Authorization: TOKEN } } } } }, { token: TOKEN }],
    ['series and environment not text', { manifest: { vesk: { tarvoxSeries: 7 }, developmentEnvironment: null } }, { tarvoxSeries: '', developmentEnvironment: '' }],
  ];
  for (const [name, options, expected] of cases) {
    const root = writeProject(profile.dir('detect', name.replace(/[^A-Za-z0-9]+/g, '-')), options);
    const { module } = loadExtension('extension', { workspaceFolders: [root] });
    const found = module.currentProjectMcpConfiguration();
    if (expected === null) {
      assert.equal(found.projectRoot, '', name);
      assert.equal(found.port, 0, name);
      continue;
    }
    assert.equal(found.projectRoot, root, name);
    for (const [key, value] of Object.entries(expected)) assert.equal(found[key], value, `${name}: ${key}`);
  }
});

test('two project folders: the active editor chooses the endpoint, workspace order the build root', (t) => {
  const profile = withProfile(t);
  const first = writeProject(profile.dir('two', 'first'), { mcp: { mcpServers: { tarvox: { url: 'http://127.0.0.1:39190/mcp' } } } });
  const second = writeProject(profile.dir('two', 'second'), { mcp: { mcpServers: { tarvox: { url: 'http://127.0.0.1:39191/mcp' } } } });
  const plain = profile.dir('two', 'plain');
  fs.mkdirSync(plain);
  const { module, control, vscode } = loadExtension('extension', { workspaceFolders: [plain, first, second] });
  assert.equal(module.currentProjectMcpConfiguration().port, 39190, 'no editor: workspace order');
  control.activeTextEditor = { document: { uri: vscode.Uri.file(path.join(second, 'main.c')) } };
  assert.equal(module.currentProjectMcpConfiguration().projectRoot, second);
  assert.equal(module.currentProjectMcpConfiguration().port, 39191);
  assert.equal(module.currentProjectRoot(), first, 'build actions and walkthrough ignore the editor');
  assert.equal(module.currentProjectContext().root, second, 'the issue report follows the editor');
  // An editor outside every folder changes nothing.
  control.activeTextEditor = { document: { uri: vscode.Uri.file(profile.dir('elsewhere.c')) } };
  assert.equal(module.currentProjectMcpConfiguration().projectRoot, first);
});

test('chip tool project file choice', (t) => {
  const profile = withProfile(t);
  const { module } = loadExtension('extension');
  const cases = [
    ['none yet: named after the project', ['main.c'], { name: 'Demo' }, ['Demo.drom', '']],
    ['the named one among several, ignoring case', ['a.drom', 'DEMO.DROM', 'b.drom'], { name: 'Demo' }, ['DEMO.DROM', '']],
    ['exactly one, whatever its name', ['Board.drom'], { name: 'Demo' }, ['Board.drom', '']],
    ['name trimmed', [], { name: '  Demo  ' }, ['Demo.drom', '']],
    ['no project name', ['Board.drom'], { name: '   ' }, ['', '工程 .zkproj 缺少 project.name，无法确定 Drom 工程文件。']],
    ['name not text', [], { name: 5 }, ['', '工程 .zkproj 缺少 project.name，无法确定 Drom 工程文件。']],
  ];
  for (const [name, files, project, [file, error]] of cases) {
    const root = profile.dir('drom', name.replace(/[^A-Za-z0-9]+/g, '-'));
    fs.mkdirSync(root, { recursive: true });
    for (const f of files) fs.writeFileSync(path.join(root, f), 'PK');
    fs.mkdirSync(path.join(root, 'Other.drom'));  // a folder of that name is not a file
    assert.deepEqual(module.resolveProjectDromPath(root, { project }), { path: file ? path.join(root, file) : '', error }, name);
  }
  const two = profile.dir('drom', 'two');
  fs.mkdirSync(two);
  fs.writeFileSync(path.join(two, 'a.drom'), '');
  fs.writeFileSync(path.join(two, 'b.drom'), '');
  const chosen = module.resolveProjectDromPath(two, { project: { name: 'Demo' } });
  assert.equal(chosen.path, '');
  assert.match(chosen.error, /^工程目录存在多个 \.drom 文件，无法确定要打开哪一个：(a\.drom, b\.drom|b\.drom, a\.drom)$/);
  const missing = module.resolveProjectDromPath(profile.dir('drom', 'gone'), { project: { name: 'Demo' } });
  assert.match(missing.error, /^无法读取工程目录中的 \.drom 文件：ENOENT/);
});

test('chip tool executable of a series', (t) => {
  const profile = withProfile(t);
  const managed = path.join(profile.local, 'Quillmere', 'Tarvox');
  const put = (file) => {
    fs.mkdirSync(path.dirname(file), { recursive: true });
    fs.writeFileSync(file, '');
    return file;
  };
  const { module } = loadExtension('extension');
  const find = module.findTarvoxExecutable;

  const direct = put(path.join(managed, 'R90x', 'Drom.exe'));
  assert.equal(find('R90x'), direct);
  const nested = put(path.join(managed, 'R91x', '2.3.0', 'Drom.exe'));
  assert.equal(find('R91x'), nested, 'found in a version subfolder');
  const elsewhere = put(profile.dir('portable', 'Drom.exe'));
  fs.writeFileSync(path.join(managed, 'R92x.json'), '');
  put(path.join(managed, 'R92x', 'Drom.exe'));
  fs.writeFileSync(path.join(managed, 'R92x', 'install.json'), JSON.stringify({ exePath: elsewhere }));
  assert.equal(find('R92x'), elsewhere, 'install.json first');
  fs.mkdirSync(path.join(managed, 'R93x', 'old'), { recursive: true });
  fs.writeFileSync(path.join(managed, 'R93x', 'install.json'), JSON.stringify({ exePath: profile.dir('missing.exe') }));
  const fallback = put(path.join(managed, 'R93x', 'Drom.exe'));
  assert.equal(find('R93x'), fallback, 'an install.json naming no file falls through');

  // Not a folder of its own: "." is the chip tool root itself, ".." the folder above it.
  put(path.join(managed, 'Drom.exe'));
  put(path.join(path.dirname(managed), 'Drom.exe'));
  for (const series of ['R90x ', 'R9 0x', 'a/b', '..\\R90x', '', 'R90x\n', '.', '..', '.R90x', 'R90x.', 'CON', 'nul.R90x', 'com1']) {
    assert.equal(find(series), '', JSON.stringify(series));
  }
  assert.equal(find(/** @type {any} */ (42)), '');
  assert.equal(find('R99x'), '');

  // The variable's root comes first; a cached path is used while it names a file.
  const custom = profile.dir('custom');
  const customExe = put(path.join(custom, 'R94x', 'Drom.exe'));
  put(path.join(managed, 'R94x', 'Drom.exe'));
  process.env.QUILLMERE_TARVOX_ROOT = custom;
  assert.equal(find('R94x'), customExe);
  fs.rmSync(customExe);
  assert.equal(find('R94x'), path.join(managed, 'R94x', 'Drom.exe'), 'a cached path that is gone is looked up again');

  // Without LOCALAPPDATA the default root is the profile's .quillmere folder.
  delete process.env.QUILLMERE_TARVOX_ROOT;
  process.env.LOCALAPPDATA = '';
  const { module: fresh } = loadExtension('extension');
  assert.equal(fresh.findTarvoxExecutable('R90x'), '');
});

test('compiler path fix', async (t) => {
  const profile = withProfile(t);
  const compiler = path.join(profile.local, 'Quillmere', 'Toolchain', 'gcc-arm-none-eabi', 'bin', 'arm-none-eabi-gcc.exe');
  const escaped = JSON.stringify(compiler).slice(1, -1);
  const { module } = loadExtension('extension');
  const properties = (root) => path.join(root, '.vscode', 'c_cpp_properties.json');
  const setUp = (name, content) => {
    const root = profile.dir('cc', name);
    fs.mkdirSync(path.join(root, '.vscode'), { recursive: true });
    fs.writeFileSync(properties(root), content);
    return root;
  };
  // A file with a BOM, CRLF, odd bytes and two configurations: only the first bare name changes.
  const head = Buffer.concat([
    Buffer.from([0xef, 0xbb, 0xbf]),
    Buffer.from('{\r\n  "configurations": [\r\n    { "name": "Win', 'utf8'),
    Buffer.from([0xe9, 0xff]),  // not UTF-8: kept as they are
    Buffer.from('", ', 'utf8'),
  ]);
  const first = '"compilerPath" :\t"arm-none-eabi-gcc"';
  const tail = ' },\r\n    { "compilerPath": "arm-none-eabi-gcc.exe" }\r\n  ]\r\n}\r\n';
  const root = setUp('mixed', Buffer.concat([head, Buffer.from(first + tail)]));

  module.ensureQuillmereCompilerPath(root);
  assert.deepEqual(fs.readFileSync(properties(root)), Buffer.concat([head, Buffer.from(first + tail)]), 'nothing while the managed compiler is missing');

  fs.mkdirSync(path.dirname(compiler), { recursive: true });
  fs.writeFileSync(compiler, '');
  module.ensureQuillmereCompilerPath(root);
  const once = Buffer.concat([head, Buffer.from(`"compilerPath" :\t"${escaped}"${tail}`)]);
  assert.deepEqual(fs.readFileSync(properties(root)), once);
  module.ensureQuillmereCompilerPath(root);
  assert.deepEqual(fs.readFileSync(properties(root)), Buffer.concat([head, Buffer.from(`"compilerPath" :\t"${escaped}"${tail.replace('"arm-none-eabi-gcc.exe"', `"${escaped}"`)}`)]),
    'a second run takes the next bare name');
  const settled = fs.readFileSync(properties(root));
  module.ensureQuillmereCompilerPath(root);
  assert.deepEqual(fs.readFileSync(properties(root)), settled, 'idempotent once no bare name is left');
  assert.equal(profile.readLog().match(/Updated Tarvox C\/C\+\+ compilerPath to managed Arm GCC: /g).length, 2);

  const cases = [
    ['exe', '{"COMPILERPATH":"ARM-NONE-EABI-GCC.EXE"}', `{"COMPILERPATH":"${escaped}"}`],
    ['absolute', '{"compilerPath":"C:\\\\gcc\\\\bin\\\\arm-none-eabi-gcc.exe"}', null],
    ['other compiler', '{"compilerPath":"arm-none-eabi-gcc-12"}', null],
    ['other key', '{"compilerArgs":"arm-none-eabi-gcc"}', null],
  ];
  for (const [name, content, expected] of cases) {
    const dir = setUp(name, content);
    module.ensureQuillmereCompilerPath(dir);
    assert.equal(fs.readFileSync(properties(dir), 'utf8'), expected ?? content, name);
  }
  assert.deepEqual(fs.readdirSync(path.join(root, '.vscode')), ['c_cpp_properties.json'], 'no temporary file left');
});
