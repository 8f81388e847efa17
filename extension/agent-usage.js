// @ts-check
// The status bar item with the user's standing on the AI platform. Not built yet: the item is
// never shown.
'use strict';

class AgentUsageStatus {
  /**
   * @param {import('vscode').ExtensionContext} context
   * @param {(message: string, options?: { output?: boolean }) => void} log
   */
  constructor(context, log) {
    this.context = context;
    this.log = log;
    this.projectActive = false;
  }

  activate() {}

  /** @param {boolean} active */
  setProjectActive(active) {
    this.projectActive = active;
  }

  /**
   * @param {{ userInitiated?: boolean }} [options]
   * @returns {Promise<void>}
   */
  async refresh(options) {
    void options;
  }
}

module.exports = { AgentUsageStatus };
