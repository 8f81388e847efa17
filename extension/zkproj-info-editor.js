// @ts-check
// The read-only view of a project manifest (.zkproj, .zkproject). Its table is not built yet, so
// the page says so.
'use strict';

/** @typedef {import('vscode').CustomTextEditorProvider} CustomTextEditorProvider */

/** @implements {CustomTextEditorProvider} */
class ZKProjectInfoEditor {
  static viewType = 'quillmere.zkprojInfo';

  /** @param {import('vscode').ExtensionContext} context */
  constructor(context) {
    this.context = context;
  }

  /**
   * @param {import('vscode').TextDocument} document
   * @param {import('vscode').WebviewPanel} panel
   */
  resolveCustomTextEditor(document, panel) {
    void document;
    panel.webview.options = { enableScripts: false };
    panel.webview.html =
      '<!DOCTYPE html><html lang="zh-CN"><head><meta charset="UTF-8">' +
      '<meta http-equiv="Content-Security-Policy" content="default-src \'none\'; style-src \'unsafe-inline\';">' +
      '</head><body><p>Quillmere 工程信息视图尚未就绪。</p></body></html>';
  }
}

module.exports = { ZKProjectInfoEditor };
