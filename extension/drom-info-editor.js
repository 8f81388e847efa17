// @ts-check
// The read-only view of a chip tool project file (.drom). The page is built from the template
// drom-info-editor.html; its reading of the archive is not built yet, so the page says so.
'use strict';

const fs = require('fs');
const path = require('path');

const PLACEHOLDER = '<!-- quillmere:content -->';

/**
 * The template with the content put in its place. A function replacement, so that "$" patterns in
 * the content stay as they are.
 * @param {string} template
 * @param {string} content
 */
function fillTemplate(template, content) {
  return template.replace(PLACEHOLDER, () => content);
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
   * @param {import('vscode').Uri} uri
   * @returns {import('vscode').CustomDocument}
   */
  openCustomDocument(uri) {
    return { uri, dispose() {} };
  }

  /**
   * @param {import('vscode').CustomDocument} document
   * @param {import('vscode').WebviewPanel} panel
   */
  resolveCustomEditor(document, panel) {
    void document;
    panel.webview.options = { enableScripts: false };
    let template = PLACEHOLDER;
    try {
      template = fs.readFileSync(path.join(this.context.extensionPath, 'drom-info-editor.html'), 'utf8');
    } catch {
      // Without its template the view still shows its one line.
    }
    panel.webview.html = fillTemplate(template, '<p>Tarvox 工程信息视图尚未就绪。</p>');
  }
}

module.exports = { DromInfoEditor, fillTemplate, PLACEHOLDER };
