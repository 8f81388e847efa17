// @ts-check
// The read-only view of a chip tool project file (.drom). It shows the project's facts from the
// archive and, for chips of the R90x series, the package with the configured pins marked and the
// configured peripherals listed. The page never writes the file; it follows the file's changes.
// Everything taken from the archive is cut to what a reader can use and escaped before it goes
// into the page, which runs one script (the zoom), allowed by its nonce. A render reads at most its
// budget out of the archive, puts at most its page budget into the page (a small file can name a
// long text that the page repeats for many pins), and runs in a worker thread of its own, so a
// hostile file never holds up the extension host: this module is also that worker's script.
'use strict';

const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { Worker, isMainThread, parentPort, workerData } = require('node:worker_threads');
const { readZipEntry, withArchive, readBudget, findZipEntry, lastLoadProjectOf, projectIDELabel, ENTRY_LIMIT } = require('./drom-project');

const PLACEHOLDER = '<!-- quillmere:content -->';
const NONCE_PLACEHOLDER = '{{nonce}}';
const UNSUPPORTED_METHOD = '不支持的 Drom ZIP 压缩格式。';
const PACKAGE_TABLE = path.join('mcu_data', 'R90x', 'VeskR90x_Package.dat');
const MODEL_PATTERN = /^VeskR90[A-Za-z0-9_]+_((?:LQFP|BGA)\d+(?:_\d+)?)$/i;
const PORT_PIN = /^P[A-Z]\d+$/;
const POWER_PREFIXES = ['VDD', 'VSS', 'VDDA', 'VSSA', 'VBAT', 'VREF', 'VDDIO'];
const BGA_ROWS = 'ABCDEFGHJKLMNPRTU';
const BGA_SIZES = /** @type {Record<string, number>} */ ({ BGA64: 8, BGA72: 9, BGA81: 9, BGA100: 10, BGA144: 12, BGA169: 13, BGA176: 15, BGA240: 17 });
const PREFERRED_KEYS = ['baud', 'uartMode', 'wordLength', 'stopBits', 'parity', 'dataDirection', 'flowCtrl', 'overSample', 'isFiFoEnable'];
const DETAIL_LINES = 13;
/** A text from the file is shown cut to this many characters, followed by "…" (the project's path whole). */
const TEXT_LIMIT = 200;
/** The peripheral list shows this many names; a longer one ends in a line "…". */
const PERIPHERAL_LIMIT = 100;
/**
 * What one render may read out of the archive: entry content (copied or inflated) and entries.
 * Far above any project the chip tool writes; past it the page shows what it has and says so.
 */
const RENDER_BUDGET = { bytes: 4 * 1048576, entries: 128 };
/**
 * The most characters one page may have, template included: over five times the page of the
 * largest package with every pin and a hundred peripherals configured (about 90 000). Past it
 * the page shows what it has and says so.
 */
const PAGE_BUDGET = 512 * 1024;
/**
 * What of the page budget stays for the template and the drawing's frame (headings, chip body,
 * empty balls), which the package table bounds; the rest is for what the file fills in.
 */
const PAGE_FRAME = 64 * 1024;
const LEFT_OUT_NOTICE =
  `此 Tarvox 工程文件内容过多，超出本视图每次读取的上限（${RENDER_BUDGET.bytes / 1048576} MiB、${RENDER_BUDGET.entries} 个条目）` +
  `或页面的上限（${PAGE_BUDGET / 1024}K 字符），其余内容未显示。`;
/** Marks the worker thread that renders a page (this module is its script). */
const WORKER_FLAG = 'quillmereDromRender';
/** The worker's heap: far above what a render within its budget needs. */
const WORKER_HEAP_MB = 256;
const FIELD_LABELS = {
  mode: ['Analog', 'Input', 'AF_PP', 'AF_OD', 'Out_OD', 'Out_PP', 'EXTI', 'NA'],
  outLevel: ['Low', 'High', 'NA'],
  pullUpDown: ['No_Pull', 'Pull_Up', 'Pull_Down', 'NA'],
  speed: ['VeryHigh', 'High', 'Medium', 'Low', 'NA'],
  extiTrigger: [
    'EXTI_with_Rising_edge', 'EXTI_with_Falling_edge', 'EXTI_with_Rising_and_Falling',
    'Event_with_Rising_edge', 'Event_with_Falling_edge', 'Event_with_Rising_and_Falling',
  ],
};

/**
 * Seams for the tests: the wait after the last change before the page is built again, and how a
 * render's worker thread is started.
 */
const hooks = {
  renderDelayMs: 200,
  /** @param {string} script @param {import('node:worker_threads').WorkerOptions} options */
  startWorker: (script, options) => new Worker(script, options),
};

/**
 * @typedef {import('./drom-project').Archive} Archive
 * @typedef {Record<string, any>} PinState
 * @typedef {{ position: string, name: string, type: string }} PackagePin
 * @typedef {PackagePin & { func: string, kind: '' | 'reset' | 'power' | 'nc', state: PinState }} Pin
 * @typedef {{ pin: Pin, side: 'left' | 'bottom' | 'right' | 'top', index: number, x: number, y: number, w: number, h: number }} PlacedPin
 */

// ---- text helpers ----

/**
 * Text safe in element content and in quoted attributes.
 * @param {unknown} value
 */
function escapeHtml(value) {
  return String(value).replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
}

/**
 * The template with the content and the script nonce put in their places. Function replacements,
 * so that "$" patterns in the content stay as they are.
 * @param {string} template
 * @param {string} content
 * @param {string} [nonce]
 */
function fillTemplate(template, content, nonce = '') {
  return template.split(NONCE_PLACEHOLDER).join(nonce).replace(PLACEHOLDER, () => content);
}

/** @param {unknown} value */
function valueText(value) {
  if (value === undefined || value === null) return '';
  if (typeof value === 'object') return JSON.stringify(value);
  return String(value).trim();
}

/**
 * A text as the page shows it: at most TEXT_LIMIT characters, then "…"; never cut between the two
 * halves of a character outside the basic plane.
 * @param {string} text
 */
function cutText(text) {
  if (text.length <= TEXT_LIMIT) return text;
  const high = text.charCodeAt(TEXT_LIMIT - 1);
  return `${text.slice(0, high >= 0xd800 && high <= 0xdbff ? TEXT_LIMIT - 1 : TEXT_LIMIT)}…`;
}

/** A value from the file as the page shows it. @param {unknown} value */
function shownText(value) {
  return cutText(valueText(value));
}

/**
 * What one render may still put into the page; once a piece does not fit, no later one does, so
 * the page holds a beginning of what it would show rather than scattered parts.
 * @typedef {{ left: number, exhausted: boolean }} PageBudget
 */

/** @param {number} characters @returns {PageBudget} */
function pageBudget(characters) {
  return { left: characters, exhausted: false };
}

/**
 * Whether `html` goes into the page; counted when it does.
 * @param {PageBudget} budget
 * @param {string} html
 */
function fits(budget, html) {
  if (budget.exhausted || html.length > budget.left) {
    budget.exhausted = true;
    return false;
  }
  budget.left -= html.length;
  return true;
}

/** @param {unknown} value */
function isPlainObject(value) {
  return !!value && typeof value === 'object' && !Array.isArray(value);
}

// ---- archive readers ----

/**
 * An entry of the archive for this view; undefined when absent or above the limit.
 * @param {Archive} archive
 * @param {string} name
 */
function entryOf(archive, name) {
  return readZipEntry(archive, name, { unsupportedMethod: () => UNSUPPORTED_METHOD });
}

/** Whether a read of this archive was left out for its budget. @param {Archive} archive */
function leftOut(archive) {
  return !!archive.budget?.exhausted;
}

/** @param {Archive} archive @param {string} name */
function hasEntry(archive, name) {
  const entry = findZipEntry(archive, name);
  return !!entry && entry.size <= ENTRY_LIMIT;
}

/**
 * The pin states by pin name in upper case; empty without the entry.
 * @param {Archive} archive
 * @returns {Map<string, PinState>}
 */
function readPinStates(archive) {
  const content = entryOf(archive, 'PinStates.dat');
  /** @type {Map<string, PinState>} */
  const states = new Map();
  if (!content) return states;
  const decoded = JSON.parse(content.toString('utf8'));
  const list = isPlainObject(decoded) && Array.isArray(decoded.list) ? decoded.list : [];
  for (const item of list) {
    if (!isPlainObject(item)) continue;
    const key = valueText(item.Key).toUpperCase();
    if (!key) continue;
    states.set(key, isPlainObject(item.Value) ? item.Value : {});
  }
  return states;
}

/**
 * The configured peripherals, each once in its first place: the chip tool's own list, else what
 * the archive's entries and the pins' functions show. With a `limit`, only that many are
 * gathered (the page shows no more).
 * @param {Archive} archive
 * @param {Map<string, PinState>} pinStates
 * @param {number} [limit]
 * @returns {string[]}
 */
function readPeripheralNames(archive, pinStates, limit = Infinity) {
  // A set keeps the order of first appearance and stays one pass over a list of any length.
  /** @type {Set<string>} */
  const names = new Set();
  /** Adds a name; false once the limit is reached. @param {string} name */
  const add = (name) => {
    if (name) names.add(name);
    return names.size < limit;
  };
  const listed = entryOf(archive, 'ConfigModList.dat');
  if (listed) {
    const decoded = JSON.parse(listed.toString('utf8'));
    if (isPlainObject(decoded) && Array.isArray(decoded.nameList)) {
      for (const name of decoded.nameList) {
        if ((typeof name === 'string' || typeof name === 'number') && !add(String(name).trim())) break;
      }
      return [...names];
    }
  }
  const found = [
    hasEntry(archive, 'Clock.dat') && 'Clock',
    hasEntry(archive, 'SYS.dat') && 'SYS',
    hasEntry(archive, 'NVICStates.dat') && 'NVIC',
    hasEntry(archive, 'DMAStates.dat') && 'DMA',
    pinStates.size > 0 && 'GPIO',
  ];
  for (const name of found) if (name && !add(name)) return [...names];
  for (const state of pinStates.values()) {
    const peripheral = valueText(state.fuctionOnPin).split('.')[0].trim().toUpperCase();
    if (peripheral && peripheral !== 'SYS' && !PORT_PIN.test(peripheral) && !add(peripheral)) break;
  }
  return [...names];
}

/** @param {string} name */
function configurationEntryName(name) {
  if (name === 'NVIC') return 'NVICStates.dat';
  if (name === 'DMA') return 'DMAStates.dat';
  if (name === 'GPIO') return 'PinStates.dat';
  return `${name}.dat`;
}

/** @param {unknown} value */
function detailValue(value) {
  if (Array.isArray(value)) return `${value.length} items`;
  if (value && typeof value === 'object') return 'configured';
  return cutText(String(value));
}

/**
 * One tooltip per peripheral: its configuration entry and the settings it holds. Once the
 * archive's budget is spent, the entries not read say so.
 * @param {Archive} archive
 * @param {string[]} names
 * @returns {Map<string, string>}
 */
function readPeripheralDetails(archive, names) {
  /** @type {Map<string, string>} */
  const details = new Map();
  for (const name of names) {
    const entry = configurationEntryName(name);
    const shownEntry = cutText(entry);
    const lines = [`Peripheral: ${cutText(name)}`];
    /** @type {unknown} */
    let decoded;
    let content;
    try {
      content = entryOf(archive, entry);
      if (content) decoded = JSON.parse(content.toString('utf8'));
    } catch {
      // Its own entry cannot be read: only its tooltip says so.
      details.set(name, [...lines, `Configuration file: ${shownEntry}`].join('\n'));
      continue;
    }
    if (!content) {
      const skipped = hasEntry(archive, entry) && leftOut(archive);
      details.set(name, [...lines, skipped ? `Configuration file: ${shownEntry} (not read: the reading limit of this view was reached)` : 'Configuration file: unavailable'].join('\n'));
      continue;
    }
    lines.push(`Configuration file: ${shownEntry}`);
    const object = isPlainObject(decoded) ? /** @type {Record<string, unknown>} */ (decoded) : undefined;
    if (name === 'GPIO' || name === 'DMA' || name === 'NVIC') {
      if (name === 'GPIO' && Array.isArray(object?.list)) lines.push(`Configured pins: ${object.list.length}`);
      if (name === 'DMA' && Array.isArray(object?.DMAs)) lines.push(`Configured DMA entries: ${object.DMAs.length}`);
      if (name === 'NVIC' && Array.isArray(object?.numToNVIC)) {
        const enabled = object.numToNVIC.filter((e) => isPlainObject(e) && isPlainObject(e.Value) && e.Value.isEn === true).length;
        lines.push(`Enabled entries: ${enabled}`);
      }
    } else if (object) {
      for (const key of PREFERRED_KEYS) if (Object.hasOwn(object, key)) lines.push(`${key}: ${detailValue(object[key])}`);
      // Walked key by key, so an object of any size stops at the tooltip's last line.
      for (const key in object) {
        if (lines.length >= DETAIL_LINES) break;
        if (Object.hasOwn(object, key) && !PREFERRED_KEYS.includes(key)) lines.push(`${cutText(key)}: ${detailValue(object[key])}`);
      }
    }
    details.set(name, lines.join('\n'));
  }
  return details;
}

// ---- package table and pins ----

/**
 * The pins of a package from the series' package table.
 * @param {string} tableText
 * @param {string} packageName
 * @returns {PackagePin[]}
 */
function packagePins(tableText, packageName) {
  const [header = '', ...rows] = tableText.trim().split(/\r?\n/);
  const columns = header.split('\t').map((c) => c.trim());
  const position = columns.findIndex((c) => c.toLowerCase() === packageName.toLowerCase());
  const name = columns.indexOf('pinName');
  const type = columns.indexOf('Type');
  if (position < 0 || name < 0) throw new Error(`未找到 ${cutText(packageName)} 封装定义。`);
  /** @type {PackagePin[]} */
  const pins = [];
  for (const row of rows) {
    const cells = row.split('\t').map((c) => c.trim());
    const at = cells[position] ?? '';
    const pinName = cells[name] ?? '';
    if (!at || !pinName || at === '-' || pinName === '-') continue;
    pins.push({ position: at, name: pinName, type: type < 0 ? '' : cells[type] ?? '' });
  }
  return pins;
}

/**
 * A package pin with its state in the project; its function as the page shows it (several pins
 * can share a name, and each shows it twice).
 * @param {PackagePin} pin
 * @param {Map<string, PinState>} states
 * @returns {Pin}
 */
function withState(pin, states) {
  const upper = pin.name.toUpperCase();
  const state = states.get(upper) ?? {};
  const func = shownText(state.fuctionOnPin);
  /** @type {Pin['kind']} */
  let kind = '';
  if (upper === 'NRST') kind = 'reset';
  else if (pin.type === 'S' || POWER_PREFIXES.some((p) => upper.startsWith(p))) kind = 'power';
  else if (upper === 'NC') kind = 'nc';
  return { ...pin, func, kind, state };
}

/** @param {Pin} pin */
function pinTooltip(pin) {
  const third =
    pin.kind === 'power' ? '引脚类型：电源/地'
      : pin.kind === 'reset' ? '引脚类型：复位'
        : pin.kind === 'nc' ? '引脚类型：不可配置'
          : pin.func ? `当前功能：${pin.func}` : '当前功能：未配置';
  return [`引脚编号：${pin.position}`, `引脚名称：${pin.name}`, third].join('\n');
}

/**
 * @param {keyof typeof FIELD_LABELS} field
 * @param {unknown} value
 */
function fieldLabel(field, value) {
  const text = valueText(value);
  const labels = FIELD_LABELS[field];
  if (/^\d+$/.test(text) && Number(text) < labels.length) return labels[Number(text)];
  return `未知值（${cutText(text)}）`;
}

/** @param {Pin} pin */
function functionTooltip(pin) {
  const s = pin.state;
  const lines = [`Pin: ${pin.name}`, `Function: ${pin.func}`, `Mode: ${fieldLabel('mode', s.mode)}`];
  if (s.outLevel !== undefined && s.outLevel !== null) lines.push(`OutLevel: ${fieldLabel('outLevel', s.outLevel)}`);
  if (s.pullUpDown !== undefined && s.pullUpDown !== null) lines.push(`PullUpDown: ${fieldLabel('pullUpDown', s.pullUpDown)}`);
  if (s.speed !== undefined && s.speed !== null) lines.push(`Speed: ${fieldLabel('speed', s.speed)}`);
  if (valueText(s.mode) === '6') lines.push(`EXTITriggerMode: ${fieldLabel('extiTrigger', s.extiTrigger)}`);
  return lines.join('\n');
}

/** @param {Pin} pin */
function pinClass(pin) {
  return pin.func ? 'configured' : pin.kind || 'plain';
}

// ---- LQFP outline ----

const LQFP_LEAD = 52;

/** @param {number} perSide */
function lqfpSize(perSide) {
  return Math.min(760, Math.max(364, 32 * perSide + 2 * LQFP_LEAD));
}

/**
 * Where each pin of an LQFP package goes: counter-clockwise from pin 1 at the top of the left
 * side. Coordinates are in the drawing's square, whose edge is lqfpSize(perSide).
 * @param {Pin[]} pins
 * @returns {{ size: number, perSide: number, placed: PlacedPin[] }}
 */
function lqfpLayout(pins) {
  const numbered = pins.filter((p) => /^\d+$/.test(p.position)).sort((a, b) => Number(a.position) - Number(b.position));
  const perSide = Math.max(1, Math.ceil(numbered.length / 4));
  const size = lqfpSize(perSide);
  const pitch = (size - 2 * LQFP_LEAD) / perSide;
  const along = (/** @type {number} */ k) => LQFP_LEAD + k * pitch + 1;
  const width = pitch - 2;
  /** @type {PlacedPin[]} */
  const placed = [];
  numbered.forEach((pin, i) => {
    const index = i % perSide;
    const k = index;
    const side = /** @type {const} */ (['left', 'bottom', 'right', 'top'])[Math.floor(i / perSide)];
    if (side === 'left') placed.push({ pin, side, index, x: 0, y: along(k), w: LQFP_LEAD - 4, h: width });
    else if (side === 'bottom') placed.push({ pin, side, index, x: along(k), y: size - LQFP_LEAD + 4, w: width, h: LQFP_LEAD - 4 });
    // The right side runs upwards and the top side leftwards, so the highest pins end at the top
    // and at the left.
    else if (side === 'right') placed.push({ pin, side, index, x: size - LQFP_LEAD + 4, y: along(perSide - 1 - k), w: LQFP_LEAD - 4, h: width });
    else placed.push({ pin, side, index, x: along(perSide - 1 - k), y: 0, w: width, h: LQFP_LEAD - 4 });
  });
  return { size, perSide, placed };
}

/**
 * The outline with the pins that fit in the page budget, in pin order.
 * @param {Pin[]} pins
 * @param {string} chipName
 * @param {string} packageName
 * @param {PageBudget} budget
 */
function renderLqfp(pins, chipName, packageName, budget) {
  const { size, placed } = lqfpLayout(pins);
  const parts = [];
  for (const { pin, side, index, x, y, w, h } of placed) {
    const style = `left:${x.toFixed(1)}px;top:${y.toFixed(1)}px;width:${w.toFixed(1)}px;height:${h.toFixed(1)}px`;
    const label = pin.func
      ? `<span class="fn fn-${side}" title="${escapeHtml(functionTooltip(pin))}">${escapeHtml(pin.func)}</span>`
      : '';
    const lead =
      `<div class="lead lead-${side} ${pinClass(pin)}" data-pin="${escapeHtml(pin.position)}" data-side="${side}" data-index="${index}" ` +
      `style="${style}" title="${escapeHtml(pinTooltip(pin))}"><span class="pin-name">${escapeHtml(pin.name)}</span>${label}</div>`;
    if (!fits(budget, lead)) break;
    parts.push(lead);
  }
  const body = size - 2 * LQFP_LEAD;
  return (
    `<div class="lqfp" style="width:${size}px;height:${size}px" data-package="${escapeHtml(packageName)}">` +
    `<div class="chip-body" style="left:${LQFP_LEAD}px;top:${LQFP_LEAD}px;width:${body}px;height:${body}px">` +
    `<span class="pin-one"></span><span class="chip-name">${escapeHtml(chipName)}</span>` +
    `<span class="package-name">${escapeHtml(packageName)}</span></div>${parts.join('')}</div>`
  );
}

// ---- BGA ball grid ----

/** @param {string} packageName */
function bgaGridSize(packageName) {
  return BGA_SIZES[packageName.replace(/_\d+$/, '')] ?? 9;
}

/**
 * The balls of a BGA package: rows A… without I, O, Q and S, columns from 1, each with the pins
 * that share it.
 * @param {Pin[]} pins
 * @param {string} packageName
 * @returns {{ size: number, rows: string[], balls: Map<string, Pin[]> }}
 */
function bgaLayout(pins, packageName) {
  const size = bgaGridSize(packageName);
  const rows = BGA_ROWS.slice(0, size).split('');
  /** @type {Map<string, Pin[]>} */
  const balls = new Map();
  for (const pin of pins) {
    const match = /^([A-Za-z]+)(\d+)$/.exec(pin.position);
    if (!match) continue;
    const ball = `${match[1].toUpperCase()}${Number(match[2])}`;
    balls.set(ball, [...(balls.get(ball) ?? []), pin]);
  }
  return { size, rows, balls };
}

/**
 * The grid with the pins that fit in the page budget, row by row; the balls are all drawn.
 * @param {Pin[]} pins
 * @param {string} chipName
 * @param {string} packageName
 * @param {PageBudget} budget
 */
function renderBga(pins, chipName, packageName, budget) {
  const { size, rows, balls } = bgaLayout(pins, packageName);
  const cell = Math.max(44, Math.min(76, Math.floor(720 / size)));
  const cells = ['<div class="corner"></div>'];
  for (let c = 1; c <= size; c++) cells.push(`<div class="col-label">${c}</div>`);
  for (const row of rows) {
    cells.push(`<div class="row-label">${row}</div>`);
    for (let c = 1; c <= size; c++) {
      const ball = `${row}${c}`;
      const shared = balls.get(ball) ?? [];
      const parts = [];
      for (const pin of shared) {
        const part =
          `<div class="ball-part ${pinClass(pin)}" data-pin="${escapeHtml(pin.name)}" title="${escapeHtml(pinTooltip(pin))}">` +
          `<span class="pin-name">${escapeHtml(pin.name)}</span>` +
          (pin.func ? `<span class="ball-fn" title="${escapeHtml(functionTooltip(pin))}">${escapeHtml(pin.func)}</span>` : '') +
          '</div>';
        if (!fits(budget, part)) break;
        parts.push(part);
      }
      cells.push(`<div class="ball${shared.length ? '' : ' empty'}" data-ball="${ball}" data-parts="${shared.length}">${parts.join('')}</div>`);
    }
  }
  return (
    `<div class="bga-wrap"><div class="bga-title"><span class="chip-name">${escapeHtml(chipName)}</span> ` +
    `<span class="package-name">${escapeHtml(packageName)}</span></div>` +
    `<div class="bga" data-package="${escapeHtml(packageName)}" data-size="${size}" ` +
    `style="grid-template-columns:24px repeat(${size}, ${cell}px);grid-template-rows:20px repeat(${size}, ${cell}px)">` +
    `<span class="pin-one"></span>${cells.join('')}</div></div>`
  );
}

// ---- the page ----

/**
 * The model's package and chip name when it is an R90x model with a package part, as the page
 * shows them (a package name long enough to be cut is no column of the table either way).
 * @param {Record<string, unknown>} project
 * @returns {{ chipName: string, packageName: string } | undefined}
 */
function modelPackage(project) {
  const model = (valueText(project.mcuName_packg) || valueText(project.info)).replace(/;$/, '');
  const match = MODEL_PATTERN.exec(model);
  if (!match) return undefined;
  return { chipName: cutText(model.slice(0, model.indexOf('_'))), packageName: cutText(match[1].toUpperCase()) };
}

/**
 * The peripheral list, as far as the page budget holds; `more` says that names beyond these were
 * left out.
 * @param {string[]} names
 * @param {Map<string, string>} details
 * @param {boolean} more
 * @param {PageBudget} budget
 */
function renderPeripherals(names, details, more, budget) {
  if (!names.length) return '';
  let items = '';
  let listed = 0;
  for (const n of names) {
    const item = `<li title="${escapeHtml(details.get(n) ?? '')}">${escapeHtml(cutText(n))}</li>`;
    if (!fits(budget, item)) break;
    items += item;
    listed++;
  }
  const rest = more || listed < names.length ? '<li class="more">…</li>' : '';
  return `<aside class="peripherals" aria-label="已配置外设"><h3>已配置外设</h3><ul>${items}${rest}</ul></aside>`;
}

/**
 * The pin section, or "" when the model is not an R90x package or the table is not there.
 * @param {Record<string, unknown>} project
 * @param {Map<string, PinState>} states
 * @param {string} peripherals
 * @param {string} extensionPath
 * @param {PageBudget} budget
 */
function renderPinSection(project, states, peripherals, extensionPath, budget) {
  const model = modelPackage(project);
  if (!model) return '';
  const tableFile = path.join(extensionPath, PACKAGE_TABLE);
  if (!fs.existsSync(tableFile)) return '';
  const heading = '<h2>芯片引脚状态</h2>';
  let drawing;
  try {
    const pins = packagePins(fs.readFileSync(tableFile, 'utf8'), model.packageName).map((p) => withState(p, states));
    drawing = model.packageName.startsWith('BGA')
      ? renderBga(pins, model.chipName, model.packageName, budget)
      : renderLqfp(pins, model.chipName, model.packageName, budget);
  } catch (err) {
    return `<section class="pins">${heading}<p class="error">无法加载封装定义：${escapeHtml(messageText(err))}</p></section>`;
  }
  return (
    `<section class="pins">${heading}<p class="hint">绿色引脚已在 Drom 中配置。悬停引脚可查看封装编号和当前功能。如需配置请打开 Tarvox。</p>` +
    `<div class="pin-layout">${peripherals}<div class="drawing">${drawing}</div></div></section>`
  );
}

/**
 * The text escaped: whole where the budget holds it, else its longest beginning that fits with "…"
 * (never cut between the two halves of a character outside the basic plane), the budget then spent.
 * @param {PageBudget} budget
 * @param {string} text
 */
function escapedWithin(budget, text) {
  const html = escapeHtml(text);
  if (fits(budget, html)) return html;
  let cut = '';
  for (const c of text) {
    const escaped = escapeHtml(c);
    if (cut.length + escaped.length + 1 > budget.left) break;
    cut += escaped;
  }
  budget.left = Math.max(0, budget.left - cut.length - 1);
  return `${cut}…`;
}

/**
 * The project's facts, each value cut as the page shows it, except the path: its end, the
 * project's own folder, is what the reader looks for, so it is shown whole as far as the page
 * budget goes. The table goes into the budget first.
 * @param {Record<string, unknown>} project
 * @param {PageBudget} budget
 */
function renderProjectTable(project, budget) {
  const bytes = (/** @type {unknown} */ v) => (valueText(v) ? `${shownText(v)} bytes` : '');
  const rows = [
    ['工程名称', shownText(project.projectName)],
    ['芯片与封装', shownText(project.mcuName_packg) || shownText(project.info)],
    ['开发环境', cutText(projectIDELabel(project.projectIDE))],
    ['堆大小', bytes(project.heapSize)],
    ['栈大小', bytes(project.stackSize)],
    ['生成时间', shownText(project.dateTime).replace(/_/g, ' ')],
  ];
  const body = rows.map(([label, value]) => `<tr><th>${escapeHtml(label)}</th><td>${escapeHtml(value || '—')}</td></tr>`).join('');
  const head = `<section class="project"><h2>工程信息</h2><table class="facts">${body}<tr><th>${escapeHtml('工程路径')}</th><td>`;
  const tail = '</td></tr></table></section>';
  // Six cut values: always within the budget.
  fits(budget, head + tail);
  return head + escapedWithin(budget, valueText(project.projectPath) || '—') + tail;
}

/** A failure's message as the page shows it (it can carry a name from the file). @param {unknown} err */
function messageText(err) {
  return cutText(err instanceof Error ? err.message : String(err));
}

/** The page's content when the archive cannot be read. @param {unknown} err */
function failureContent(err) {
  return `<p class="error">无法读取此 Tarvox 工程信息：${escapeHtml(messageText(err))}</p>`;
}

/**
 * The page content for a .drom file, read afresh (the file once) within one render's budget and
 * put into the page within its page budget; a failure of the archive replaces it by one line.
 * Only the peripherals shown get their tooltips read; when either budget left something out, a
 * line at the top says so. The project's facts go into the budget first, so they are always shown.
 * @param {string} dromPath
 * @param {{ extensionPath: string }} options
 */
function renderProjectInfo(dromPath, options) {
  try {
    return withArchive(dromPath, readBudget(RENDER_BUDGET), (archive) => {
      const project = lastLoadProjectOf(archive);
      const states = readPinStates(archive);
      // One more than is shown tells whether the list goes on.
      const names = readPeripheralNames(archive, states, PERIPHERAL_LIMIT + 1);
      const shown = names.slice(0, PERIPHERAL_LIMIT);
      const details = readPeripheralDetails(archive, shown);
      const budget = pageBudget(PAGE_BUDGET - PAGE_FRAME);
      const table = renderProjectTable(project, budget);
      const peripherals = renderPeripherals(shown, details, names.length > shown.length, budget);
      const pins = renderPinSection(project, states, peripherals, options.extensionPath, budget);
      const notice = leftOut(archive) || budget.exhausted ? `<p class="notice">${escapeHtml(LEFT_OUT_NOTICE)}</p>` : '';
      return notice + pins + table;
    });
  } catch (err) {
    return failureContent(err);
  }
}

/**
 * A whole page: the template with the content and a fresh nonce for its one script.
 * @param {string} extensionPath
 * @param {string} content
 */
function pageWith(extensionPath, content) {
  let template = `<!DOCTYPE html><html><head><meta http-equiv="Content-Security-Policy" content="default-src 'none';"></head><body>${PLACEHOLDER}</body></html>`;
  try {
    template = fs.readFileSync(path.join(extensionPath, 'drom-info-editor.html'), 'utf8');
  } catch {
    // Without its template the page still shows the content, unstyled and without the zoom.
  }
  return fillTemplate(template, content, crypto.randomBytes(18).toString('base64'));
}

/**
 * The whole page for a .drom file, rendered on this thread.
 * @param {string} dromPath
 * @param {string} extensionPath
 */
function renderPage(dromPath, extensionPath) {
  return pageWith(extensionPath, renderProjectInfo(dromPath, { extensionPath }));
}

/**
 * The whole page, rendered in a worker thread of its own, so the extension host's thread only
 * receives it. Where no worker can be started, the page is rendered on this thread (still within
 * the render budget). `cancel` ends a render whose page is no longer wanted.
 * @param {string} dromPath
 * @param {string} extensionPath
 * @returns {{ page: Promise<string>, cancel: () => void }}
 */
function renderPageOffThread(dromPath, extensionPath) {
  /** @type {Worker} */
  let worker;
  try {
    worker = hooks.startWorker(__filename, {
      workerData: { [WORKER_FLAG]: true, dromPath, extensionPath },
      // None of the host's own options (an inspector port, say) are a worker's.
      execArgv: [],
      resourceLimits: { maxOldGenerationSizeMb: WORKER_HEAP_MB },
    });
  } catch {
    return { page: Promise.resolve().then(() => renderPage(dromPath, extensionPath)), cancel() {} };
  }
  const page = new Promise((resolve) => {
    let settled = false;
    /** @param {string} html */
    const settle = (html) => {
      if (settled) return;
      settled = true;
      resolve(html);
    };
    worker.once('message', (html) => settle(String(html)));
    worker.once('error', (err) => settle(pageWith(extensionPath, failureContent(err))));
    // Messages come before the end; an end without one is a worker that was stopped or failed.
    worker.once('exit', (code) => settle(pageWith(extensionPath, failureContent(new Error(`the reader stopped (exit code ${code})`)))));
  });
  return { page, cancel: () => void worker.terminate() };
}

/** @typedef {import('vscode').CustomReadonlyEditorProvider<import('vscode').CustomDocument>} ReadonlyEditorProvider */

/** @implements {ReadonlyEditorProvider} */
class DromInfoEditor {
  static viewType = 'quillmere.dromInfo';

  /** @param {import('vscode').ExtensionContext} context */
  constructor(context) {
    this.context = context;
  }

  /**
   * The document only carries the file's address; every render reads the file afresh.
   * @param {import('vscode').Uri} uri
   * @returns {import('vscode').CustomDocument}
   */
  openCustomDocument(uri) {
    return { uri, dispose() {} };
  }

  /**
   * Renders the page and keeps it current until the tab closes; resolves once the first page is
   * shown. A render begun later replaces one still running, whose page is never shown.
   * @param {import('vscode').CustomDocument} document
   * @param {import('vscode').WebviewPanel} panel
   * @returns {Promise<void>}
   */
  resolveCustomEditor(document, panel) {
    const file = document.uri.fsPath;
    const extensionPath = this.context.extensionPath;
    panel.webview.options = { enableScripts: true, localResourceRoots: [] };
    let closed = false;
    /** @type {ReturnType<typeof renderPageOffThread> | undefined} */
    let running;
    const render = () => {
      running?.cancel();
      const job = renderPageOffThread(file, extensionPath);
      running = job;
      return job.page.then((html) => {
        if (closed || running !== job) return;
        running = undefined;
        panel.webview.html = html;
      });
    };

    /** @type {NodeJS.Timeout | undefined} */
    let timer;
    /** @type {fs.FSWatcher | undefined} */
    let watcher;
    const wanted = path.basename(file).toLowerCase();
    try {
      watcher = fs.watch(path.dirname(file), (_event, name) => {
        if (name && String(name).toLowerCase() !== wanted) return;
        clearTimeout(timer);
        timer = setTimeout(() => void render(), hooks.renderDelayMs);
      });
      // A folder that goes away ends the watch; the page stays as last rendered.
      watcher.on('error', () => watcher?.close());
    } catch {
      // The folder cannot be watched: the page stays as first rendered.
    }
    panel.onDidDispose(() => {
      closed = true;
      clearTimeout(timer);
      watcher?.close();
      running?.cancel();
    });
    return render();
  }
}

// As the worker thread of a render: the page for the file it was given, posted back.
if (!isMainThread && workerData && workerData[WORKER_FLAG] === true) {
  parentPort?.postMessage(renderPage(String(workerData.dromPath), String(workerData.extensionPath)));
}

module.exports = {
  DromInfoEditor,
  PLACEHOLDER,
  PERIPHERAL_LIMIT,
  RENDER_BUDGET,
  PAGE_BUDGET,
  TEXT_LIMIT,
  LEFT_OUT_NOTICE,
  hooks,
  escapeHtml,
  cutText,
  shownText,
  fillTemplate,
  readPinStates,
  readPeripheralNames,
  readPeripheralDetails,
  packagePins,
  lqfpLayout,
  bgaLayout,
  renderProjectInfo,
  renderPage,
  renderPageOffThread,
};
