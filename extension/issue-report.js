// @ts-check
// Issue reports from the editor: a ticket from the AI platform's issue centre, opened in the
// browser. Not built yet.
'use strict';

/**
 * @param {{ manifest?: unknown, quillmereVersion?: string, dromPath?: string, extensionVersion?: string,
 *   log?: (message: string, options?: { output?: boolean }) => void, appBuild?: string }} request
 * @returns {Promise<void>}
 */
async function openIssueReport(request) {
  void request;
  throw new Error('问题反馈尚未就绪。');
}

module.exports = { openIssueReport };
