// The project file views: the .drom archive reader and where each of its failures lands, the IDE
// labels, the pin drawings (LQFP outline, BGA grid) from the carried package table, the
// peripheral list and its tooltips, escaping of everything from the file, the manifest table, and
// the editors as VS Code drives them (the page follows changes of the file until its tab closes).
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import test from 'node:test';
import zlib from 'node:zlib';
import harness from './harness/index.cjs';
import { writeZip } from '../../scripts/extension/zip-writer.mjs';

const { loadExtension, EXTENSION_DIR } = harness;
const project = loadExtension('drom-project').module;
const editor = loadExtension('drom-info-editor').module;
const manifestView = loadExtension('zkproj-info-editor').module;

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'quillmere-views-'));
test.after(() => fs.rmSync(tmp, { recursive: true, force: true }));
let counter = 0;

/** A .drom file of the given entries (name → JSON value or text, or a full writeZip entry). */
function drom(entries, name = `p${++counter}.drom`) {
  const file = path.join(tmp, name);
  fs.writeFileSync(file, writeZip(Object.entries(entries).map(([n, v]) => (v && v.data !== undefined ? { name: n, ...v } : { name: n, data: typeof v === 'string' ? v : JSON.stringify(v) }))));
  return file;
}

const render = (file) => editor.renderProjectInfo(file, { extensionPath: EXTENSION_DIR });
/** A .drom file's archive, as the view's readers take it (held in memory here). */
const archiveOf = (file) => project.openArchive(fs.readFileSync(file));
/** The text of a page, tags removed and entities decoded, for reading what it says. */
const textOf = (html) => html.replace(/<[^>]*>/g, ' ').replace(/&#(\d+);/g, (_, n) => String.fromCharCode(Number(n))).replace(/\s+/g, ' ');

const LAST = { projectName: 'Demo', mcuName_packg: 'VeskR901_LQFP64', projectIDE: 3, heapSize: 4096, stackSize: 2048 };

test('the archive reader: stored, deflated, in a folder, the size limit, and what is not a ZIP', () => {
  const padded = (size) => {
    const head = JSON.stringify({ projectName: 'Big' });
    return head + ' '.repeat(size - head.length);
  };
  const cases = [
    ['deflated', { 'LastLoadProject.dat': LAST }, 'Demo'],
    ['stored', { 'LastLoadProject.dat': { data: JSON.stringify(LAST), method: 0 } }, 'Demo'],
    ['in a subfolder, in other letter case', { 'Demo/Config/lastloadproject.DAT': LAST, 'LastLoadProject.dat/': '' }, 'Demo'],
    ['1048576 bytes is read', { 'LastLoadProject.dat': padded(1048576) }, 'Big'],
    ['1048577 bytes counts as absent', { 'LastLoadProject.dat': padded(1048577) }, undefined],
    ['a recorded size above the limit counts as absent', { 'LastLoadProject.dat': { data: JSON.stringify(LAST), recordedSize: 1048577 } }, undefined],
    ['no such entry', { 'Other.dat': LAST }, undefined],
  ];
  for (const [name, entries, expected] of cases) assert.equal(project.readLastLoadProject(drom(entries)).projectName, expected, name);

  const notZip = path.join(tmp, 'not-a-zip.drom');
  fs.writeFileSync(notZip, 'PK\x03\x04 but nothing more');
  assert.deepEqual(project.readLastLoadProject(notZip), {});
  assert.deepEqual(project.readLastLoadProject(path.join(tmp, 'missing.drom')), {});
  const page = textOf(render(notZip));
  assert.match(page, /工程名称 — 芯片与封装 — 开发环境 未知类型（未设置） 堆大小 — 栈大小 — 生成时间 — 工程路径 —/);

  // The limit holds for what the data inflates to, whatever the archive records.
  const bomb = drom({ 'LastLoadProject.dat': { data: padded(4 * 1048576), recordedSize: 100 } });
  assert.throws(() => project.readLastLoadProject(bomb), /larger than|too large|maxOutputLength|exceed/i);
  // And for what a stored entry's data runs to.
  const storedLong = drom({ 'LastLoadProject.dat': { data: padded(2 * 1048576), method: 0, recordedSize: 10 } });
  assert.throws(() => project.readLastLoadProject(storedLong), /^Error: Drom ZIP entry is larger than 1048576 bytes: LastLoadProject\.dat$/);
  assert.match(textOf(render(storedLong)), /^ 无法读取此 Tarvox 工程信息：Drom ZIP entry is larger than 1048576 bytes: LastLoadProject\.dat $/);

  // A local header that is not one.
  const broken = fs.readFileSync(drom({ 'LastLoadProject.dat': LAST }));
  broken.writeUInt32LE(0x12345678, 0);
  const brokenFile = path.join(tmp, 'broken-local.drom');
  fs.writeFileSync(brokenFile, broken);
  assert.throws(() => project.readLastLoadProject(brokenFile), /^Error: Drom ZIP local header is invalid\.$/);
  assert.throws(() => project.readLastLoadProject(drom({ 'LastLoadProject.dat': '{ not json' })), SyntaxError);
});

test('an unsupported method fails the page, the pin section or one tooltip, by the entry it is in', () => {
  const method12 = (value) => ({ data: JSON.stringify(value), method: 12 });
  const pins = { list: [{ Key: 'PA0', Value: { fuctionOnPin: 'TIM2.CH1' } }] };
  const cases = [
    ['the project entry', { 'LastLoadProject.dat': method12(LAST) }, '无法读取此 Tarvox 工程信息：Unsupported Drom ZIP compression method: 12'],
    ['the pin states', { 'LastLoadProject.dat': LAST, 'PinStates.dat': method12(pins) }, '无法读取此 Tarvox 工程信息：不支持的 Drom ZIP 压缩格式。'],
    ['the peripheral list', { 'LastLoadProject.dat': LAST, 'ConfigModList.dat': method12({ nameList: ['TIM2'] }) }, '无法读取此 Tarvox 工程信息：不支持的 Drom ZIP 压缩格式。'],
    ['the peripheral list, not JSON', { 'LastLoadProject.dat': LAST, 'ConfigModList.dat': '[nope' }, '无法读取此 Tarvox 工程信息：'],
  ];
  for (const [name, entries, line] of cases) {
    const html = render(drom(entries));
    assert.ok(html.startsWith('<p class="error">'), name);
    assert.ok(textOf(html).trim().startsWith(line), `${name}: ${textOf(html)}`);
    assert.doesNotMatch(html, /工程信息<\/h2>/, name);
  }

  // A peripheral's own entry: only its tooltip changes.
  const file = drom({ 'LastLoadProject.dat': LAST, 'PinStates.dat': pins, 'ConfigModList.dat': { nameList: ['TIM2', 'USART1'] }, 'TIM2.dat': method12({ prescaler: 1 }), 'USART1.dat': '{oops' });
  const details = editor.readPeripheralDetails(archiveOf(file), ['TIM2', 'USART1', 'SPI1']);
  assert.deepEqual([...details.values()], [
    'Peripheral: TIM2\nConfiguration file: TIM2.dat',
    'Peripheral: USART1\nConfiguration file: USART1.dat',
    'Peripheral: SPI1\nConfiguration file: unavailable',
  ]);
  const html = render(file);
  assert.match(html, /<li title="Peripheral: TIM2\nConfiguration file: TIM2\.dat">TIM2<\/li>/);
  assert.match(html, /工程信息<\/h2>/);

  // A failure inside the pin section only replaces the section.
  const noColumn = render(drom({ 'LastLoadProject.dat': { ...LAST, mcuName_packg: 'VeskR901_LQFP48' } }));
  assert.match(textOf(noColumn), /芯片引脚状态 无法加载封装定义：未找到 LQFP48 封装定义。 工程信息 工程名称 Demo/);
});

test('the project table and the IDE labels', () => {
  const labels = [
    [undefined, '未知类型（未设置）'], [null, 'Keil V5'], ['', 'Keil V5'], [0, 'Keil V5'], [1, 'Keil V5.37'], [2, 'IAR V8'],
    [3, 'VS Code + GCC'], [' 4 ', 'VS Code + MDK v6'], [7, '未知类型（7）'], [-1, '未知类型（-1）'], [' x ', '未知类型（x）'], [2.5, '未知类型（2.5）'],
  ];
  for (const [value, label] of labels) assert.equal(project.projectIDELabel(value), label, String(value));

  const page = textOf(render(drom({ 'LastLoadProject.dat': { projectName: 'Demo', info: 'VeskR901 info', projectIDE: 3, heapSize: 4096, stackSize: '', dateTime: '2026-02-14_08_15_00', projectPath: 'D:\\work\\Demo' } })));
  assert.match(page, /工程名称 Demo 芯片与封装 VeskR901 info 开发环境 VS Code \+ GCC 堆大小 4096 bytes 栈大小 — 生成时间 2026-02-14 08 15 00 工程路径 D:\\work\\Demo/);
  assert.doesNotMatch(page, /芯片引脚状态/, 'a model without a package part has no pin section');
  // The path is shown whole, however deep: its end names the project's own folder. Other texts
  // are cut.
  const deep = `D:\\${'客户项目-2026-电机控制器\\'.repeat(40)}blink-R901`;
  const long = 'N'.repeat(editor.TEXT_LIMIT + 50);
  const facts = render(drom({ 'LastLoadProject.dat': { projectName: long, projectPath: deep } }));
  assert.ok(deep.length > 2 * editor.TEXT_LIMIT);
  assert.deepEqual([...facts.matchAll(/<td>([^<]*)<\/td>/g)].map((m) => m[1]).filter((v) => v !== '—'), [`${'N'.repeat(editor.TEXT_LIMIT)}…`, '未知类型（未设置）', deep]);
  assert.doesNotMatch(facts, /class="notice"/);
  for (const model of ['VeskM717_LQFP64', 'VeskR901', 'VeskR901_QFN32']) {
    assert.doesNotMatch(render(drom({ 'LastLoadProject.dat': { mcuName_packg: model } })), /芯片引脚状态/, model);
  }

  const env = project.buildLastLoadProjectEnvironment(drom({ 'LastLoadProject.dat': { mcuName_packg: ' VeskR901_LQFP64 ', projectIDE: 3, heapSize: 512 } }));
  assert.deepEqual(env, { drom_mcu_name_packg: 'VeskR901_LQFP64', drom_project_ide: '3', drom_heap_size: '512', drom_stack_size: '' });
  assert.deepEqual(project.buildLastLoadProjectEnvironment(drom({ 'LastLoadProject.dat': '{' })), {});
});

const table = fs.readFileSync(path.join(EXTENSION_DIR, 'mcu_data', 'R90x', 'VeskR90x_Package.dat'), 'utf8');

test('LQFP64: sixteen pins a side, counter-clockwise from pin 1 at the top of the left side', () => {
  const pins = editor.packagePins(table, 'lqfp64').map((p) => ({ ...p, func: '', kind: '', state: {} }));
  const { size, perSide, placed } = editor.lqfpLayout(pins);
  assert.equal(perSide, 16);
  assert.equal(size, 616, 'min(760, max(364, 32n + 104))');
  const at = (n) => placed.find((p) => p.pin.position === String(n));
  const where = (n) => [at(n).side, at(n).index];
  assert.deepEqual([1, 16, 17, 32, 33, 48, 49, 64].map(where), [
    ['left', 0], ['left', 15], ['bottom', 0], ['bottom', 15], ['right', 0], ['right', 15], ['top', 0], ['top', 15],
  ]);
  // Pin 1 is the top of the left side, 16 its bottom; 17 the left end of the bottom, 32 its right
  // end; 33 the bottom of the right side, 48 its top; 49 the right end of the top, 64 its left end.
  const ys = (side) => placed.filter((p) => p.side === side).map((p) => p.y);
  const xs = (side) => placed.filter((p) => p.side === side).map((p) => p.x);
  assert.equal(at(1).y, Math.min(...ys('left')));
  assert.equal(at(16).y, Math.max(...ys('left')));
  assert.equal(at(17).x, Math.min(...xs('bottom')));
  assert.equal(at(32).x, Math.max(...xs('bottom')));
  assert.equal(at(33).y, Math.max(...ys('right')));
  assert.equal(at(48).y, Math.min(...ys('right')));
  assert.equal(at(49).x, Math.max(...xs('top')));
  assert.equal(at(64).x, Math.min(...xs('top')));
  assert.ok(at(64).x < at(49).x && at(1).x === 0 && at(33).x > at(17).x);

  assert.equal(editor.lqfpLayout(editor.packagePins(table, 'LQFP144').map((p) => ({ ...p, state: {} }))).size, 760);
});

test('BGA64_2: an 8 by 8 grid with rows A to H, shared balls split', () => {
  const pins = editor.packagePins(table, 'BGA64_2').map((p) => ({ ...p, func: '', kind: '', state: {} }));
  const { size, rows, balls } = editor.bgaLayout(pins, 'BGA64_2');
  assert.equal(size, 8);
  assert.deepEqual(rows, ['A', 'B', 'C', 'D', 'E', 'F', 'G', 'H']);
  for (const ball of balls.keys()) assert.match(ball, /^[A-H][1-8]$/);
  assert.ok([...balls.values()].some((shared) => shared.length > 1), 'the package shares a ball');

  const html = render(drom({ 'LastLoadProject.dat': { mcuName_packg: 'VeskR90x_BGA64_2;' } }));
  const cells = [...html.matchAll(/data-ball="([A-Z]+\d+)" data-parts="(\d+)"/g)];
  assert.equal(cells.length, 64);
  assert.deepEqual([...new Set(cells.map((c) => c[1][0]))], rows);
  for (const [, ball, parts] of cells) assert.equal(Number(parts), balls.get(ball)?.length ?? 0, ball);
  assert.match(html, /data-ball="[A-H]\d" data-parts="0"><\/div>/, 'a ball without pins is drawn empty');
  assert.equal(editor.bgaLayout([], 'BGA240').rows.join(''), 'ABCDEFGHJKLMNPRTU');
  assert.equal(editor.bgaLayout([], 'BGA7').size, 9);
});

test('pins and peripherals: states, labels, the fallback list and every text escaped', () => {
  const hostile = '<img src=x onerror=alert(1)> $& $` $\' "quoted"';
  const file = drom({
    'LastLoadProject.dat': { ...LAST, projectName: `<b>${hostile}</b>` },
    'PinStates.dat': {
      list: [
        { Key: ' pa0 ', Value: { fuctionOnPin: ' USART1.TX ', mode: 2, outLevel: 1, pullUpDown: 0, speed: 9 } },
        { Key: 'PA1', Value: { fuctionOnPin: 'PA1.GPIO_Output', mode: 6, extiTrigger: 2 } },
        { Key: 'PA2', Value: { fuctionOnPin: hostile } },
        { Key: 'PA3', Value: { fuctionOnPin: 'SYS.SWDIO' } },
        { Key: 'PA4', Value: { fuctionOnPin: 'adc1.IN4' } },
        { Key: '', Value: { fuctionOnPin: 'LOST.X' } },
      ],
    },
    'Clock.dat': {},
    'NVICStates.dat': { numToNVIC: [{ Value: { isEn: true } }, { Value: { isEn: false } }, { Value: { isEn: true } }] },
    'USART1.dat': { extra0: 1, baud: 115200, parity: 0, list: [1, 2], nested: { a: 1 }, ...Object.fromEntries(Array.from({ length: 20 }, (_, i) => [`k${i}`, i])) },
  });
  const states = editor.readPinStates(archiveOf(file));
  assert.deepEqual([...states.keys()], ['PA0', 'PA1', 'PA2', 'PA3', 'PA4']);
  const names = editor.readPeripheralNames(archiveOf(file), states);
  assert.deepEqual(names, ['Clock', 'NVIC', 'GPIO', 'USART1', hostile.toUpperCase(), 'ADC1'], 'SYS and port names are skipped');
  const details = editor.readPeripheralDetails(archiveOf(file), ['NVIC', 'GPIO', 'USART1']);
  assert.equal(details.get('NVIC'), 'Peripheral: NVIC\nConfiguration file: NVICStates.dat\nEnabled entries: 2');
  assert.equal(details.get('GPIO'), 'Peripheral: GPIO\nConfiguration file: PinStates.dat\nConfigured pins: 6');
  const usart = details.get('USART1').split('\n');
  assert.deepEqual(usart.slice(0, 7), [
    'Peripheral: USART1', 'Configuration file: USART1.dat', 'baud: 115200', 'parity: 0', 'extra0: 1', 'list: 2 items', 'nested: configured',
  ]);
  assert.equal(usart.length, 13);
  assert.deepEqual(editor.readPeripheralNames(archiveOf(drom({ 'ConfigModList.dat': { nameList: [' TIM2 ', 'TIM2', '', 'SPI1'] }, 'Clock.dat': {} })), new Map()), ['TIM2', 'SPI1']);

  const html = render(file);
  assert.doesNotMatch(html, /<img|<b>/);
  assert.ok(html.includes('&#60;img src=x onerror=alert(1)&#62; $&amp; $` $&#39; &#34;quoted&#34;'.replace('&amp;', '&#38;')), 'text, with "$" patterns kept');
  const page = editor.fillTemplate(fs.readFileSync(path.join(EXTENSION_DIR, 'drom-info-editor.html'), 'utf8'), html, 'n0nce');
  assert.ok(page.includes(html), 'the content goes in unchanged');
  assert.equal((page.match(/<script/g) || []).length, 1);

  // The pin's three tooltip lines and its function label's fields.
  assert.match(html, /data-pin="2" data-side="left" data-index="1" style="[^"]*" title="引脚编号：2\n引脚名称：PA0\n当前功能：USART1\.TX">/);
  assert.match(html, /title="Pin: PA0\nFunction: USART1\.TX\nMode: AF_PP\nOutLevel: High\nPullUpDown: No_Pull\nSpeed: 未知值（9）">USART1\.TX</);
  assert.match(html, /title="Pin: PA1\nFunction: PA1\.GPIO_Output\nMode: EXTI\nEXTITriggerMode: EXTI_with_Rising_and_Falling">/);
  assert.match(html, /class="lead lead-\w+ reset" data-pin="\d+"[^>]*title="引脚编号：\d+\n引脚名称：NRST\n引脚类型：复位"/);
  assert.match(html, /class="lead lead-\w+ power"[^>]*title="[^"]*引脚名称：VDD\n引脚类型：电源\/地"/);
  assert.match(html, /class="lead lead-\w+ configured" data-pin="\d+"/);
});

/**
 * The page of a .drom file as the editor renders it (in its worker thread), in a process of its
 * own, so a render that takes its process down fails the test instead of ending it: how that
 * process ended, and the page's length and whether it has the left-out line.
 */
function renderAsTheEditor(file) {
  const script =
    'const v = require(process.argv[1]);' +
    'v.renderPageOffThread(process.argv[2], process.argv[3]).page.then((p) => process.stdout.write(JSON.stringify({ length: p.length, leftOut: p.includes(\'class="notice"\') })));';
  const run = spawnSync(process.execPath, ['-e', script, path.join(EXTENSION_DIR, 'drom-info-editor.js'), file, EXTENSION_DIR], { encoding: 'utf8', maxBuffer: 1 << 20 });
  return { status: run.status, signal: run.signal, page: run.status === 0 ? JSON.parse(run.stdout) : undefined, stderr: run.stderr };
}

test('a hostile archive: read once per render, the directory walked once, the page within its budget', (t) => {
  const amps = (n) => '&'.repeat(n);
  /** A text cut as the page shows it, escaped. */
  const cutAmps = `${'&#38;'.repeat(editor.TEXT_LIMIT)}…`;
  const LQFP144 = { ...LAST, mcuName_packg: 'VeskR901_LQFP144' };
  // A peripheral list filling its whole entry, and 20 000 names beside 20 000 other entries: the
  // view must not look each name up by walking the directory, nor list them all.
  const filling = [];
  for (let size = 14, i = 0; size < 1048576 - 20; i++) {
    filling.push(`PERIPH${i}`, `PERIPH${i}`);
    size += 2 * (`PERIPH${i}`.length + 3);
  }
  const beside = Array.from({ length: 20000 }, (_, i) => `M${i}`);
  const others = Object.fromEntries(Array.from({ length: 20000 }, (_, i) => [`Project/Generated/file_${i}.c`, `/* ${i} */`]));
  const listed = (prefix) => (html) => {
    const items = [...html.matchAll(/<li[^>]*>([^<]*)<\/li>/g)].map((m) => m[1]);
    const shown = Array.from({ length: editor.PERIPHERAL_LIMIT }, (_, i) => `${prefix}${i}`);
    assert.deepEqual(items, [...shown, '…'], 'the first names once each, then "…"');
    assert.match(html, /<li title="Peripheral: \w+0\nConfiguration file: unavailable">/);
  };
  const cases = [
    { name: 'a list filling its entry, every name twice', entries: { 'LastLoadProject.dat': LAST, 'ConfigModList.dat': { nameList: filling } }, check: listed('PERIPH') },
    { name: '20 000 names beside 20 000 entries', entries: { 'LastLoadProject.dat': LAST, 'ConfigModList.dat': { nameList: beside }, ...others }, check: listed('M') },
    {
      // A page writes a pin's function twice for every pin of its name: LQFP144 has 13 pins VSS.
      name: 'one pin state, VSS, whose function is 1 040 000 "&"',
      entries: { 'LastLoadProject.dat': LQFP144, 'PinStates.dat': { list: [{ Key: 'VSS', Value: { fuctionOnPin: amps(1040000) } }] } },
      small: true,
      check: (html) => {
        const labels = [...html.matchAll(/<span class="pin-name">VSS<\/span><span class="fn fn-\w+" title="([^"]*)">([^<]*)<\/span>/g)];
        assert.equal(labels.length, 13, 'every VSS pin has its function');
        for (const [, title, label] of labels) {
          assert.equal(label, cutAmps);
          assert.equal(title, `Pin: VSS\nFunction: ${cutAmps}\nMode: 未知值（）`);
        }
      },
    },
    // The path is shown whole as long as the page holds it, and cut where the page budget ends.
    ...[[80000, false], [149000, true]].map(([n, over]) => ({
      name: `seven project facts of ${n} "&" each`,
      entries: { 'LastLoadProject.dat': Object.fromEntries(['projectName', 'mcuName_packg', 'projectIDE', 'heapSize', 'stackSize', 'dateTime', 'projectPath'].map((k) => [k, amps(n)])) },
      small: true,
      leftOut: over,
      check: (html) => {
        const values = [...html.matchAll(/<td>([^<]*)<\/td>/g)].map((m) => m[1]);
        assert.deepEqual(values.slice(0, 6), [cutAmps, cutAmps, `未知类型（${'&#38;'.repeat(editor.TEXT_LIMIT - 5)}…`, `${cutAmps} bytes`, `${cutAmps} bytes`, cutAmps]);
        const shownPath = values[6];
        if (!over) assert.equal(shownPath, '&#38;'.repeat(n));
        else {
          assert.match(shownPath, /^(&#38;)+…$/);
          assert.ok(shownPath.length > editor.PAGE_BUDGET / 2, `a path of ${shownPath.length} characters`);
        }
      },
    })),
    {
      name: '101 peripheral names of 10 000 "&"',
      entries: { 'LastLoadProject.dat': LAST, 'ConfigModList.dat': { nameList: Array.from({ length: 101 }, (_, i) => `${amps(10000)}${i}`) } },
      small: true,
      check: (html) => {
        const items = [...html.matchAll(/<li title="([^"]*)">([^<]*)<\/li>/g)];
        assert.equal(items.length, editor.PERIPHERAL_LIMIT);
        for (const [, title, name] of items) {
          assert.equal(name, cutAmps);
          assert.equal(title, `Peripheral: ${cutAmps}\nConfiguration file: unavailable`);
        }
        assert.match(html, /<li class="more">…<\/li><\/ul>/);
      },
    },
    // Cut texts still add up: every pin with a long function and long settings fills more than
    // the page holds, so the drawing ends where the budget does and the page says so.
    ...[['LQFP144', /<div class="lead /g, 144], ['BGA81', /<div class="ball-part /g, 81]].map(([pkg, drawn, all]) => ({
      name: `every pin of ${pkg} with a function and settings of 300 "&"`,
      entries: {
        'LastLoadProject.dat': { ...LAST, mcuName_packg: `VeskR901_${pkg}` },
        'PinStates.dat': { list: [...new Set(editor.packagePins(table, pkg).map((p) => p.name))].map((Key) => ({ Key, Value: { fuctionOnPin: amps(300), mode: amps(300), outLevel: amps(300), pullUpDown: amps(300), speed: amps(300) } })) },
      },
      small: true,
      leftOut: true,
      check: (html) => {
        const pins = html.match(drawn).length;
        assert.ok(pins > 0 && pins < all, `${pins} pins drawn`);
        if (pkg === 'BGA81') assert.equal(html.match(/data-ball="[A-J]\d+"/g).length, 81, 'every ball drawn');
        assert.match(html, /<th>工程名称<\/th><td>Demo<\/td>/, 'the facts are shown');
      },
    })),
  ];
  const template = fs.readFileSync(path.join(EXTENSION_DIR, 'drom-info-editor.html'), 'utf8');
  const open = fs.openSync;
  const reads = [];
  fs.openSync = (file, ...rest) => {
    reads.push(String(file));
    return open(file, ...rest);
  };
  t.after(() => (fs.openSync = open));
  for (const c of cases) {
    const file = drom(c.entries);
    const size = fs.statSync(file).size;
    if (c.small) assert.ok(size < 4096, `${c.name}: a file of ${size} bytes`);
    // As the editor renders it first: a render that ends its process must not reach this one.
    const editorRun = renderAsTheEditor(file);
    assert.deepEqual([editorRun.status, editorRun.signal], [0, null], `${c.name}: the render ended normally\n${editorRun.stderr.slice(0, 2000)}`);
    assert.ok(editorRun.page.length <= editor.PAGE_BUDGET, `${c.name}: a page of ${editorRun.page.length} characters`);
    assert.equal(editorRun.page.leftOut, !!c.leftOut, `${c.name}: the left-out line`);
    reads.length = 0;
    const started = performance.now();
    const html = render(file);
    t.diagnostic(`${c.name} (${size} bytes): rendered in ${(performance.now() - started).toFixed(0)} ms, ${html.length} characters`);
    assert.deepEqual(reads.filter((f) => f === file), [file], `${c.name}: the archive is opened once`);
    assert.ok(html.length + template.length <= editor.PAGE_BUDGET, `${c.name}: content of ${html.length} characters`);
    if (c.leftOut) assert.match(textOf(html), new RegExp(`^ ${editor.LEFT_OUT_NOTICE} `), c.name);
    else assert.doesNotMatch(html, /class="notice"/, c.name);
    c.check(html);
  }
  // A list within the limit shows whole, without the closing line.
  const short = render(drom({ 'LastLoadProject.dat': LAST, 'ConfigModList.dat': { nameList: beside.slice(0, editor.PERIPHERAL_LIMIT) } }));
  assert.equal([...short.matchAll(/<li/g)].length, editor.PERIPHERAL_LIMIT);
  assert.doesNotMatch(short, /…/);
});

test('one render reads at most its budget, by what the entries really hold; the page says what it left out', (t) => {
  const { bytes: BUDGET } = editor.RENDER_BUDGET;
  const MiB = 1048576;
  // A peripheral's settings, just under the entry limit: one long member.
  const nearLimit = (i) => {
    const head = JSON.stringify({ baud: 115200 + i, pad: '' });
    return JSON.stringify({ baud: 115200 + i, pad: 'x'.repeat(MiB - 16 - head.length) });
  };
  const uarts = (count) => Array.from({ length: count }, (_, i) => `UART${i}`);
  const cases = [
    {
      name: 'peripherals each inflating to just under the limit, more of them than the budget holds',
      entries: { 'LastLoadProject.dat': LAST, 'ConfigModList.dat': { nameList: uarts(2 * BUDGET / MiB) }, ...Object.fromEntries(uarts(2 * BUDGET / MiB).map((n, i) => [`${n}.dat`, nearLimit(i)])) },
      leftOut: true,
    },
    {
      name: 'stored entries whose directory says 10 bytes while their data runs 3 MB',
      entries: { 'LastLoadProject.dat': LAST, 'ConfigModList.dat': { nameList: uarts(10) }, ...Object.fromEntries(uarts(10).map((n, i) => [`${n}.dat`, { data: JSON.stringify({ baud: i, pad: 'x'.repeat(3e6) }), method: 0, recordedSize: 10 }])) },
      leftOut: false,
    },
  ];
  // What the render takes out of the file and out of the inflater.
  const readSync = fs.readSync;
  const inflate = zlib.inflateRawSync;
  let read = 0;
  let inflated = 0;
  fs.readSync = (...a) => {
    const n = readSync(...a);
    read += n;
    return n;
  };
  zlib.inflateRawSync = (...a) => {
    const out = inflate(...a);
    inflated += out.length;
    return out;
  };
  t.after(() => Object.assign(fs, { readSync }) && Object.assign(zlib, { inflateRawSync: inflate }));
  for (const c of cases) {
    const file = drom(c.entries);
    read = 0;
    inflated = 0;
    const html = render(file);
    t.diagnostic(`${c.name}: ${fs.statSync(file).size} bytes in the file, ${read} read, ${inflated} inflated`);
    assert.ok(inflated <= BUDGET, `${c.name}: ${inflated} bytes inflated`);
    assert.ok(read <= BUDGET, `${c.name}: ${read} bytes read`);
    assert.ok(html.length < 64 * 1024, `${c.name}: a page of ${html.length} characters`);
    const tips = [...html.matchAll(/<li title="([^"]*)">UART\d+<\/li>/g)].map((m) => m[1]);
    assert.equal(tips.length, c.entries['ConfigModList.dat'].nameList.length, `${c.name}: every peripheral listed`);
    if (c.leftOut) {
      assert.match(textOf(html), new RegExp(`^ ${editor.LEFT_OUT_NOTICE} `), c.name);
      const read = tips.filter((tip) => /\nbaud: /.test(tip));
      assert.ok(read.length >= 1 && read.length < BUDGET / MiB, `${c.name}: ${read.length} read`);
      assert.match(read[0], /\npad: x{200}…/, 'a long value is cut in its tooltip');
      assert.deepEqual(tips.slice(read.length).map((tip) => tip.split('\n').slice(1)), tips.slice(read.length).map((_, i) => [`Configuration file: UART${read.length + i}.dat (not read: the reading limit of this view was reached)`]));
    } else {
      assert.doesNotMatch(html, /class="notice"/, c.name);
      assert.deepEqual(tips, uarts(10).map((n) => `Peripheral: ${n}\nConfiguration file: ${n}.dat`), `${c.name}: each too large, none read`);
    }
    assert.match(textOf(html), /工程名称 Demo/, `${c.name}: the project's facts are shown`);
  }
});

test('the reader against a budget: bytes and entries, stored and deflated alike, and streams longer than any content within the limit', () => {
  const zip = writeZip([
    { name: 'a.dat', data: 'a'.repeat(1000) },
    { name: 'b.dat', data: 'b'.repeat(1000), method: 0 },
    { name: 'c.dat', data: 'c'.repeat(10) },
  ]);
  const options = { unsupportedMethod: (m) => `method ${m}` };
  const reads = (budget) => {
    const archive = project.openArchive(zip, budget);
    return [...['a.dat', 'b.dat', 'c.dat'].map((n) => project.readZipEntry(archive, n, options)?.length), budget.exhausted];
  };
  const rows = [
    ['room for all', { bytes: 2010, entries: 3 }, [1000, 1000, 10, false]],
    ['a stored entry past the bytes left', { bytes: 1500, entries: 3 }, [1000, undefined, undefined, true]],
    ['a deflated entry past the bytes left', { bytes: 999, entries: 3 }, [undefined, undefined, undefined, true]],
    ['two entries', { bytes: 1e6, entries: 2 }, [1000, 1000, undefined, true]],
  ];
  for (const [name, limits, expected] of rows) assert.deepEqual(reads(project.readBudget(limits)), expected, name);

  // A deflate stream of empty blocks runs on past the length any content within the limit needs.
  const empty = Buffer.from([0x00, 0x00, 0x00, 0xff, 0xff]);
  const stream = Buffer.concat([...Array(230000).fill(empty), Buffer.from([0x01, 0x00, 0x00, 0xff, 0xff])]);
  const long = writeZip([{ name: 'LastLoadProject.dat', data: stream, method: 0, recordedSize: 10 }]);
  // Marked deflated in both headers: the data is that stream as it stands.
  long.writeUInt16LE(8, 8);
  long.writeUInt16LE(8, long.length - 22 - 46 - 'LastLoadProject.dat'.length + 10);
  const archive = project.openArchive(long, project.readBudget(editor.RENDER_BUDGET));
  assert.throws(() => project.readZipEntry(archive, 'LastLoadProject.dat', options), /^Error: Drom ZIP entry is larger than 1048576 bytes: LastLoadProject\.dat$/);
});

test('the manifest page', () => {
  const cases = [
    {
      name: 'a written manifest',
      text: JSON.stringify({
        schema: 1, project: { id: 'demo-1', name: 'Demo' }, vesk: { chip: 'R90x', series: 'R90x', tarvoxSeries: 'R90x' },
        quillmere: { version: '1.4.0', createdAt: '2026-02-14T08:15:00Z', os: 'windows', arch: 'amd64' }, developmentEnvironment: ' VSCODE_GCC ',
      }),
      rows: 'Demo 工程 ID demo-1 芯片 R90x 芯片系列 R90x Tarvox 系列 R90x 开发环境 VS Code + GCC 清单格式 v1 Quillmere 版本 1.4.0 Tarvox 版本 — 创建时间 2026-02-14T08:15:00Z 创建平台 windows / amd64',
    },
    {
      name: 'sparse, another environment',
      text: JSON.stringify({ project: { name: '<i>x</i>' }, developmentEnvironment: 'vscode_MDKv6', quillmere: { arch: 'arm64' } }),
      rows: '<i>x</i> 工程 ID — 芯片 — 芯片系列 — Tarvox 系列 — 开发环境 VS Code + MDK v6 清单格式 — Quillmere 版本 — Tarvox 版本 — 创建时间 — 创建平台 arm64',
    },
    { name: 'an unknown environment as written', text: '{"developmentEnvironment":"keil"}', rows: '— 工程 ID — 芯片 — 芯片系列 — Tarvox 系列 — 开发环境 keil 清单格式 —' },
    { name: 'a name every object has', text: '{"developmentEnvironment":"constructor"}', rows: '— 工程 ID — 芯片 — 芯片系列 — Tarvox 系列 — 开发环境 constructor 清单格式 —' },
    { name: 'another one', text: '{"developmentEnvironment":"__proto__"}', rows: '— 工程 ID — 芯片 — 芯片系列 — Tarvox 系列 — 开发环境 __proto__ 清单格式 —' },
  ];
  for (const c of cases) {
    const html = manifestView.renderProjectInfo(c.text, 'Demo.zkproj');
    assert.ok(textOf(html).includes(`Demo.zkproj 工程名称 ${c.rows}`), `${c.name}: ${textOf(html)}`);
    assert.doesNotMatch(html, /<i>/);
  }
  // Every value 150 000 "&": each shown cut, as in the .drom view, and the page stays small.
  const long = '&'.repeat(150000);
  const flooded = JSON.stringify({
    schema: long, project: { id: long, name: long }, vesk: { chip: long, series: long, tarvoxSeries: long },
    quillmere: { version: long, tarvoxVersion: long, createdAt: long, os: long, arch: long }, developmentEnvironment: long,
  });
  const floodedPage = manifestView.renderProjectInfo(flooded, 'Demo.zkproj');
  const cutAmps = `${'&#38;'.repeat(editor.TEXT_LIMIT)}…`;
  assert.deepEqual([...floodedPage.matchAll(/<td>([^<]*)<\/td>/g)].map((m) => m[1]), [
    ...Array(6).fill(cutAmps), `v${cutAmps}`, ...Array(3).fill(cutAmps), `${cutAmps} / ${cutAmps}`,
  ]);
  assert.ok(floodedPage.length < 16 * 1024, `a page of ${floodedPage.length} characters`);
  assert.match(textOf(manifestView.renderProjectInfo('{"schema":', 'x.zkproj')), /^ 无法读取此 Quillmere 工程清单：\S/);
  // A value nested deeper than any manifest: the error line, not a failure of the view.
  const deep = `{"project":{"name":${'['.repeat(20000)}${']'.repeat(20000)}}}`;
  assert.equal(textOf(manifestView.renderProjectInfo(deep, 'x.zkproj')), ' 无法读取此 Quillmere 工程清单：nested deeper than 512 levels ');
});

test('the editors: scripts for the zoom only in the .drom view, and the page follows the file until closed', async (t) => {
  const { module: views, vscode, context } = loadExtension('drom-info-editor');
  const { DromInfoEditor } = views;
  views.hooks.renderDelayMs = 50;
  const dir = fs.mkdtempSync(path.join(tmp, 'watch-'));
  const file = path.join(dir, 'Demo.drom');
  fs.writeFileSync(file, writeZip([{ name: 'LastLoadProject.dat', data: JSON.stringify(LAST) }]));
  const provider = new DromInfoEditor(context);
  const panel = vscode.window.createWebviewPanel(DromInfoEditor.viewType, 'Demo.drom', 1, {});
  // The extension host's own thread never reads the archive: a worker thread renders the page.
  const open = fs.openSync;
  const read = fs.readFileSync;
  const touched = [];
  fs.openSync = (f, ...rest) => (touched.push(String(f)), open(f, ...rest));
  fs.readFileSync = (f, ...rest) => (touched.push(String(f)), read(f, ...rest));
  t.after(() => Object.assign(fs, { openSync: open, readFileSync: read }));
  await provider.resolveCustomEditor(provider.openCustomDocument(vscode.Uri.file(file)), panel);
  t.after(() => panel.dispose());
  assert.deepEqual(touched.filter((f) => f === file), [], 'the archive is read off this thread');
  assert.equal(panel.webview.options.enableScripts, true);
  const html = panel.webview.html;
  const nonce = /script-src 'nonce-([^']+)'/.exec(html)[1];
  assert.ok(nonce.length >= 16);
  assert.match(html, /Content-Security-Policy" content="default-src 'none'; style-src 'unsafe-inline'; script-src 'nonce-/);
  assert.deepEqual([...html.matchAll(/<script([^>]*)>/g)].map((m) => m[1]), [` nonce="${nonce}"`]);
  assert.match(textOf(html), /工程名称 Demo/);

  // Another file in the folder changes nothing; a rewrite of this one renders again.
  fs.writeFileSync(path.join(dir, 'other.txt'), 'x');
  fs.writeFileSync(file, writeZip([{ name: 'LastLoadProject.dat', data: JSON.stringify({ ...LAST, projectName: 'Renamed' }) }]));
  const deadline = Date.now() + 60000;
  while (!panel.webview.html.includes('Renamed')) {
    if (Date.now() > deadline) assert.fail('the page did not follow the file');
    await new Promise((r) => setTimeout(r, 50));
  }
  assert.notEqual(/nonce-([^']+)/.exec(panel.webview.html)[1], nonce, 'a new nonce for each page');

  // Closed: no more renders.
  panel.dispose();
  const last = panel.webview.html;
  fs.writeFileSync(file, writeZip([{ name: 'LastLoadProject.dat', data: JSON.stringify({ ...LAST, projectName: 'After' }) }]));
  await new Promise((r) => setTimeout(r, 400));
  assert.equal(panel.webview.html, last);

  // Where no worker thread can be started, the page is rendered on this thread, within its budget.
  views.hooks.startWorker = () => {
    throw new Error('no workers here');
  };
  const fallback = vscode.window.createWebviewPanel(DromInfoEditor.viewType, 'Demo.drom', 1, {});
  t.after(() => fallback.dispose());
  touched.length = 0;
  await provider.resolveCustomEditor(provider.openCustomDocument(vscode.Uri.file(file)), fallback);
  assert.match(textOf(fallback.webview.html), /工程名称 After/);
  assert.deepEqual(touched.filter((f) => f === file), [file], 'read here, once');

  // The manifest view renders once, without scripts.
  const manifestPanel = vscode.window.createWebviewPanel('quillmere.zkprojInfo', 'Demo.zkproj', 1, {});
  const { ZKProjectInfoEditor } = manifestView;
  new ZKProjectInfoEditor(context).resolveCustomTextEditor({ uri: vscode.Uri.file('/w/Demo.zkproj'), getText: () => '{"schema":1}' }, manifestPanel);
  assert.equal(manifestPanel.webview.options.enableScripts, false);
  assert.doesNotMatch(manifestPanel.webview.html, /<script/);
  assert.match(manifestPanel.webview.html, /default-src 'none'/);
  assert.match(textOf(manifestPanel.webview.html), /Demo\.zkproj 工程名称 — .* 清单格式 v1/);
});
