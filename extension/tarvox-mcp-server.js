// @ts-check
// The project's MCP endpoint for Claude Code and Codex, relaying the one tool's commands to the
// chip tool. Not built yet: the server keeps its settings and refuses to start.
'use strict';

const DEFAULT_PORT = 39188;

/**
 * @typedef {object} TarvoxMcpServerOptions
 * @property {number} [port]
 * @property {string} [token]
 * @property {string} [developmentEnvironment]
 * @property {string} [projectRoot]
 * @property {string} [projectDromPath]
 * @property {string} [projectDromError]
 */

class TarvoxMcpServer {
  /** @param {TarvoxMcpServerOptions} [options] */
  constructor(options = {}) {
    this.port = options.port ?? DEFAULT_PORT;
    this.token = options.token ?? '';
    this.developmentEnvironment = options.developmentEnvironment ?? '';
    this.projectRoot = options.projectRoot ?? '';
    this.projectDromPath = options.projectDromPath ?? '';
    this.projectDromError = options.projectDromError ?? '';
  }

  /** @returns {Promise<string>} */
  async start() {
    throw new Error('Tarvox MCP 服务尚未就绪。');
  }

  /** @returns {Promise<void>} */
  async stop() {}

  /** @returns {Promise<boolean>} */
  async openTarvoxAndSync() {
    throw new Error('Tarvox 尚未就绪。');
  }
}

module.exports = { TarvoxMcpServer, DEFAULT_PORT };
