// Draws the editor extension's pictures: the application icon, the line logo of the side bar, the
// chip tool file icon and the two walkthrough screenshots. Each is an SVG or HTML mock-up of ours,
// rendered by Debian's Chromium through playwright-core at its exact size (icons with a clear
// background, so they keep their alpha). Run by hand after changing a picture; the output is
// committed under extension/media.
//
//   node scripts/extension/draw-media.mjs [--out extension/media]
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
const FONT = "'WenQuanYi Micro Hei', 'Noto Sans CJK SC', sans-serif";

// The quill over a chip: the product's mark, in a 256 box.
const MARK = `
  <g transform="translate(128 128)">
    <rect x="-62" y="-6" width="76" height="76" rx="10" fill="#2b211c" stroke="#ffd18c" stroke-width="6"/>
    ${[0, 1, 2].map((i) => `<rect x="${-50 + i * 22}" y="74" width="8" height="16" rx="3" fill="#ffd18c"/>`).join('')}
    ${[0, 1, 2].map((i) => `<rect x="-82" y="${6 + i * 22}" width="16" height="8" rx="3" fill="#ffd18c"/>`).join('')}
    <circle cx="-46" cy="10" r="5" fill="#ff9a35"/>
    <path d="M78 -92 C28 -84 -10 -40 -22 30 L-12 36 C10 -20 40 -52 70 -66 C50 -50 30 -24 10 12 C48 -8 74 -44 78 -92 Z"
          fill="#fff4e8"/>
    <path d="M-22 30 L-34 52" stroke="#fff4e8" stroke-width="7" stroke-linecap="round"/>
  </g>`;

const APP_ICON = `<svg xmlns="http://www.w3.org/2000/svg" width="256" height="256" viewBox="0 0 256 256">
  <defs>
    <linearGradient id="g" x1="0" y1="0" x2="1" y2="1">
      <stop offset="0" stop-color="#ffab4d"/><stop offset="1" stop-color="#b95520"/>
    </linearGradient>
  </defs>
  <rect x="8" y="8" width="240" height="240" rx="56" fill="url(#g)"/>
  ${MARK}
</svg>`;

// Activity bar icons are used as masks: only the alpha of the strokes counts.
const LINE_LOGO = `<svg xmlns="http://www.w3.org/2000/svg" width="64" height="64" viewBox="0 0 64 64">
  <g fill="none" stroke="#ffffff" stroke-width="4" stroke-linecap="round" stroke-linejoin="round">
    <rect x="8" y="30" width="24" height="24" rx="4"/>
    <path d="M14 54v6M20 54v6M26 54v6M2 36h6M2 42h6M2 48h6"/>
    <path d="M56 4C42 6 31 18 27 38M56 4c-6 14-14 24-26 30"/>
  </g>
</svg>`;

const DROM_ICON = `<svg xmlns="http://www.w3.org/2000/svg" width="32" height="32" viewBox="0 0 32 32">
  <rect x="7" y="7" width="18" height="18" rx="3" fill="#2f7d78" stroke="#9be3d6" stroke-width="1.5"/>
  ${[10, 15, 20].map((p) => `<rect x="${p}" y="2" width="2" height="5" fill="#9be3d6"/><rect x="${p}" y="25" width="2" height="5" fill="#9be3d6"/><rect x="2" y="${p}" width="5" height="2" fill="#9be3d6"/><rect x="25" y="${p}" width="5" height="2" fill="#9be3d6"/>`).join('')}
  <path d="M11 20l4-8 2 4 4-2" fill="none" stroke="#ffd18c" stroke-width="2" stroke-linecap="round" stroke-linejoin="round"/>
</svg>`;

// Small line icons standing in for VS Code's codicons in the mock-ups.
const ICONS = {
  play: '<circle cx="8" cy="8" r="6.5"/><path d="M6.5 5.5l4 2.5-4 2.5z" fill="currentColor"/>',
  chip: '<rect x="4" y="4" width="8" height="8" rx="1"/><path d="M6 2v2M10 2v2M6 12v2M10 12v2M2 6h2M2 10h2M12 6h2M12 10h2"/>',
  tools: '<path d="M10.5 2.5a3 3 0 0 0-3.2 4L2.5 11.3l2.2 2.2 4.8-4.8a3 3 0 0 0 4-3.2l-2 2-2-.5-.5-2z"/>',
  clear: '<path d="M3 4h10M3 8h7M3 12h4M11 10l3 3M14 10l-3 3"/>',
  zap: '<path d="M9 1.5L3.5 9H8l-1 5.5L12.5 7H8z"/>',
  debug: '<circle cx="8" cy="9" r="4"/><path d="M8 5V3M4 9H2M14 9h-2M5 5.5L3.5 4M11 5.5L12.5 4"/>',
  comment: '<path d="M2.5 3h11v7h-6l-3 3v-3h-2z"/>',
  account: '<circle cx="8" cy="5.5" r="3"/><path d="M2.5 14c.5-3 2.8-4.5 5.5-4.5s5 1.5 5.5 4.5"/>',
};

/** @param {keyof typeof ICONS} name */
function icon(name) {
  return `<svg width="16" height="16" viewBox="0 0 16 16" fill="none" stroke="currentColor" stroke-width="1.3"
    stroke-linecap="round" stroke-linejoin="round">${ICONS[name]}</svg>`;
}

const PAGE_STYLE = `
  * { box-sizing: border-box; margin: 0; padding: 0; }
  body { font-family: ${FONT}; font-size: 13px; color: #f3ede5; background: #211d1a; overflow: hidden; }
  .bar { position: absolute; left: 0; right: 0; bottom: 0; height: 24px; background: #9a461e; display: flex;
         align-items: center; color: #ffffff; font-size: 12px; }
  .item { display: flex; align-items: center; gap: 4px; padding: 0 7px; height: 24px; white-space: nowrap; }
  .item svg { flex: none; }
  .item.hot { background: #b55628; }
  .right { margin-left: auto; }`;

const STATUS_BAR = `<!DOCTYPE html><html><head><meta charset="utf-8"><style>${PAGE_STYLE}
  .editor { position: absolute; inset: 0 0 24px 0; padding: 10px 14px; font-family: monospace; font-size: 12px;
            color: #a8947f; line-height: 18px; }
  .editor b { color: #ffb871; font-weight: normal; }
  .tip { position: absolute; left: 68px; bottom: 30px; background: #2b2520; border: 1px solid #4a3a2e;
         padding: 3px 8px; font-size: 12px; color: #f3ede5; border-radius: 3px; }
</style></head><body>
  <div class="editor"><b>int</b> main(<b>void</b>) {<br>&nbsp;&nbsp;SystemInit();</div>
  <div class="tip">打开当前 Quillmere 工程的 Tarvox 配置。</div>
  <div class="bar">
    <span class="item">${icon('play')}Quillmere</span>
    <span class="item hot">${icon('chip')}Tarvox</span>
    <span class="item">${icon('tools')}编译</span>
    <span class="item">${icon('clear')}清理</span>
    <span class="item">${icon('zap')}烧录</span>
    <span class="item">${icon('debug')}调试</span>
    <span class="item">${icon('comment')}反馈</span>
  </div>
</body></html>`;

const CLAUDE_EXAMPLE = `<!DOCTYPE html><html><head><meta charset="utf-8"><style>${PAGE_STYLE}
  .panel { position: absolute; inset: 0 0 24px 0; background: #2b2520; padding: 14px 16px; }
  .title { font-size: 12px; color: #a8947f; letter-spacing: .04em; margin-bottom: 12px; }
  .msg { background: #3a2d24; border-radius: 6px; padding: 8px 10px; color: #e6dccf; font-size: 12px;
         line-height: 18px; margin-bottom: 12px; width: 78%; }
  .box { position: absolute; left: 16px; right: 16px; bottom: 14px; border: 1px solid #ff9a35; border-radius: 8px;
         background: #1c1815; padding: 10px 12px 34px; font-size: 14px; line-height: 21px; color: #fff4e8; }
  .cursor { display: inline-block; width: 2px; height: 16px; background: #ff9a35; vertical-align: -3px; }
  .send { position: absolute; right: 10px; bottom: 8px; width: 22px; height: 22px; border-radius: 5px;
          background: #b95520; }
  .hint { position: absolute; left: 12px; bottom: 9px; font-size: 11px; color: #8f7a68; }
</style></head><body>
  <div class="panel">
    <div class="title">CLAUDE CODE</div>
    <div class="msg">已读取 Tarvox 当前配置：VeskR90 LQFP64，已启用 Clock、GPIO。</div>
    <div class="box">用 PB0、PB1、PB2 三个 LED 引脚做一个流水灯，每 200 毫秒切换一次，先在 Tarvox 里把这三个引脚配置成推挽输出。<span class="cursor"></span>
      <span class="hint">⏎ 发送</span><span class="send"></span></div>
  </div>
  <div class="bar">
    <span class="item">${icon('chip')}Tarvox</span>
    <span class="item">${icon('tools')}编译</span>
    <span class="item">${icon('zap')}烧录</span>
    <span class="item">${icon('debug')}调试</span>
    <span class="item right hot">${icon('account')}Calverion AI</span>
  </div>
</body></html>`;

/** @param {string} svg */
function svgPage(svg) {
  return `<!DOCTYPE html><html><head><style>html,body{margin:0;background:transparent}svg{display:block}</style></head><body>${svg}</body></html>`;
}

export const PICTURES = [
  { file: 'quillmere-app-icon.png', width: 256, height: 256, html: svgPage(APP_ICON), clear: true },
  { file: 'quillmere-line-logo.png', width: 64, height: 64, html: svgPage(LINE_LOGO), clear: true },
  { file: 'tarvox-drom.png', width: 32, height: 32, html: svgPage(DROM_ICON), clear: true },
  { file: 'status-bar-actions.png', width: 508, height: 78, html: STATUS_BAR, clear: false },
  { file: 'claude-code-example.png', width: 568, height: 255, html: CLAUDE_EXAMPLE, clear: false },
];

async function main() {
  const args = process.argv.slice(2);
  const outIndex = args.indexOf('--out');
  const out = outIndex >= 0 ? args[outIndex + 1] : path.join(here, '..', '..', 'extension', 'media');
  const browser = await chromium.launch({
    executablePath: process.env.QUILLMERE_CHROMIUM || '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu', '--font-render-hinting=none'],
    headless: true,
  });
  try {
    for (const p of PICTURES) {
      const page = await browser.newPage({ viewport: { width: p.width, height: p.height }, deviceScaleFactor: 1 });
      await page.setContent(p.html);
      await page.evaluate(() => document.fonts.ready);
      const png = await page.screenshot({ omitBackground: p.clear, type: 'png' });
      fs.writeFileSync(path.join(out, p.file), png);
      console.log(`${p.file}: ${p.width}x${p.height}, ${png.length} bytes`);
      await page.close();
    }
  } finally {
    await browser.close();
  }
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) await main();
