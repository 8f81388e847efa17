// @ts-check
// The read-only view of a project manifest (.zkproj, .zkproject): the manifest as a table. The
// page has no script; every value from the file is cut to what a reader can use, as in the .drom
// view, and escaped, so its eleven rows bound the page whatever the file holds.
'use strict';

const path = require('node:path');
const { escapeHtml, cutText, shownText } = require('./drom-info-editor');
const { parseJSON } = require('./drom-project');

// A map, so that a value such as "constructor" finds nothing rather than a member every object has.
const ENVIRONMENTS = new Map([
  ['vscode_gcc', 'VS Code + GCC'],
  ['vscode_mdkv6', 'VS Code + MDK v6'],
]);

/** @param {unknown} value */
function valueText(value) {
  if (value === undefined || value === null) return '';
  if (typeof value === 'object') return JSON.stringify(value);
  return String(value).trim();
}

/** @param {unknown} value @returns {Record<string, any>} */
function objectOf(value) {
  return value && typeof value === 'object' && !Array.isArray(value) ? /** @type {Record<string, any>} */ (value) : {};
}

/** @param {string} body */
function page(body) {
  return (
    '<!DOCTYPE html><html lang="zh-CN"><head><meta charset="UTF-8">' +
    '<meta http-equiv="Content-Security-Policy" content="default-src \'none\'; style-src \'unsafe-inline\';">' +
    '<meta name="viewport" content="width=device-width, initial-scale=1.0"><title>Quillmere 工程信息</title><style>' +
    'body{max-width:880px;margin:0 auto;padding:16px 24px;font-family:var(--vscode-font-family);font-size:var(--vscode-font-size);' +
    'color:var(--vscode-foreground);background:var(--vscode-editor-background)}' +
    'h1{font-size:1.3em;font-weight:600;margin:8px 0 14px;word-break:break-all}' +
    '.error{color:var(--vscode-errorForeground)}' +
    'table{border-collapse:collapse;width:100%}' +
    'th,td{text-align:left;padding:6px 14px 6px 0;border-bottom:1px solid var(--vscode-panel-border,rgba(128,128,128,.35));vertical-align:top}' +
    'th{font-weight:600;color:var(--vscode-descriptionForeground);white-space:nowrap;width:9em}td{word-break:break-all}' +
    `</style></head><body>${body}</body></html>`
  );
}

/**
 * The manifest page's body for the document's text.
 * @param {string} text
 * @param {string} fileName
 */
function renderProjectInfo(text, fileName) {
  /** @type {Record<string, any>} */
  let manifest;
  try {
    manifest = objectOf(parseJSON(text));
  } catch (err) {
    return `<p class="error">无法读取此 Quillmere 工程清单：${escapeHtml(cutText(err instanceof Error ? err.message : String(err)))}</p>`;
  }
  const project = objectOf(manifest.project);
  const vesk = objectOf(manifest.vesk);
  const quillmere = objectOf(manifest.quillmere);
  const environment = valueText(manifest.developmentEnvironment);
  const rows = [
    ['工程名称', shownText(project.name)],
    ['工程 ID', shownText(project.id)],
    ['芯片', shownText(vesk.chip)],
    ['芯片系列', shownText(vesk.series)],
    ['Tarvox 系列', shownText(vesk.tarvoxSeries)],
    ['开发环境', ENVIRONMENTS.get(environment.toLowerCase()) ?? cutText(environment)],
    ['清单格式', manifest.schema === undefined || manifest.schema === null ? '' : `v${shownText(manifest.schema)}`],
    ['Quillmere 版本', shownText(quillmere.version)],
    ['Tarvox 版本', shownText(quillmere.tarvoxVersion)],
    ['创建时间', shownText(quillmere.createdAt)],
    ['创建平台', [shownText(quillmere.os), shownText(quillmere.arch)].filter(Boolean).join(' / ')],
  ];
  const body = rows.map(([label, value]) => `<tr><th>${escapeHtml(label)}</th><td>${escapeHtml(value || '—')}</td></tr>`).join('');
  return `<h1>${escapeHtml(fileName)}</h1><table>${body}</table>`;
}

/** @typedef {import('vscode').CustomTextEditorProvider} CustomTextEditorProvider */

/** @implements {CustomTextEditorProvider} */
class ZKProjectInfoEditor {
  static viewType = 'quillmere.zkprojInfo';

  /** @param {import('vscode').ExtensionContext} context */
  constructor(context) {
    this.context = context;
  }

  /**
   * Renders the manifest once, as it stands when the editor opens.
   * @param {import('vscode').TextDocument} document
   * @param {import('vscode').WebviewPanel} panel
   */
  resolveCustomTextEditor(document, panel) {
    panel.webview.options = { enableScripts: false };
    panel.webview.html = page(renderProjectInfo(document.getText(), path.basename(document.uri.fsPath)));
  }
}

module.exports = { ZKProjectInfoEditor, renderProjectInfo };
