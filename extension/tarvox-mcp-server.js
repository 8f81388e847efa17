// @ts-check
// The project's MCP endpoint for Claude Code and Codex. It serves one tool, `tarvox_command`, on
// the loopback interface with the port and bearer token the desktop program recorded in the
// project's .mcp.json, and relays each command as one message over the chip tool's command pipe.
// The chip tool is installed (through the desktop program) and started lazily, and its project is
// switched to VS Code code generation once per endpoint.
'use strict';

const childProcess = require('child_process');
const crypto = require('crypto');
const fs = require('fs');
const http = require('http');
const net = require('net');
const os = require('os');
const path = require('path');
const { parseJSON } = require('./drom-project');

const DEFAULT_PORT = 39188;

const PROJECT_IDE_VSCODE = 3;
const SYNC_ATTEMPTS = 4;
const REQUEST_BODY_LIMIT = 1048576;
const DESCRIPTION_OUTPUT_LIMIT = 2 * 1024 * 1024;
const PROTOCOL_VERSIONS = ['2025-03-26', '2024-11-05'];
const TOOL_NAME = 'tarvox_command';
const TOOL_MARKER = 'tarvox_command.description';
const COMMAND_MARKER = 'tarvox_command.command.description';

/**
 * What differs between Windows and the tests that run elsewhere, and the waits, which tests
 * shorten. The product never changes these.
 */
const seams = {
  pipePath: '\\\\.\\pipe\\TarvoxPipe',
  isWindows: () => process.platform === 'win32',
  /** @type {(pipePath: string) => net.Socket} */
  connect: (pipePath) => net.connect(pipePath),
  startLockPath: () => path.join(os.tmpdir(), 'Quillmere', 'tarvox-start.lock'),
  connectLimitMs: 5000,
  answerIdleMs: 5000,
  probeLimitMs: 400,
  startLimitMs: 30000,
  pollMs: 250,
  startLockLimitMs: 35000,
  verifyDelayMs: 500,
  descriptionLimitMs: 5000,
  foregroundLimitMs: 3000,
  metadataRefreshDelayMs: 100,
};

const INSTALL_NOTICE =
  '【Quillmere MCP 提示】Tarvox 已完成安装，MCP 服务也已刷新。继续配置前，请主动重新读取 MCP 工具说明（tools/list）或重新获取 tarvox_command 的描述；后续以当前项目系列 Drom 返回的说明为准，R90x 参考提示不能替代其他系列的实际能力。';
const NO_OUTPUT = '(Tarvox returned no output)';
const DEFAULT_COMMAND_DESCRIPTION = 'Tarvox command. Begin inspection with: v, get-cfg-p, and get-all-p.';
const TIMEOUT_MESSAGE = 'Timed out communicating with Tarvox.';
const NOT_FOUND_MESSAGE = 'Tarvox Drom executable was not found. Configure quillmere.tarvoxPath or install Tarvox.';
const PIPE_NOT_READY_MESSAGE =
  'Tarvox is running but its command pipe was not ready within 30 seconds. Check Tarvox for a modal dialog or startup error.';

/**
 * @typedef {(message: string, options?: { output?: boolean }) => void} LogFunction
 * @typedef {{ markdown: string, tool: string, command: string, fallbackSeries?: string }} ToolDescription
 * @typedef {{ connected: boolean, error?: NodeJS.ErrnoException }} ProbeResult
 * @typedef {Error & { code?: string, written?: boolean }} PipeError
 */

/**
 * @typedef {object} TarvoxMcpServerOptions
 * @property {() => string} [findExecutable] the chip tool of the project's series; "" when not installed
 * @property {() => string} [findFallbackExecutable] the chip tool of the fallback series (R90x)
 * @property {string} [fallbackDescriptionPath] the carried command reference of the fallback series
 * @property {string} [fallbackSeries]
 * @property {() => Promise<unknown>} [ensureInstalled] installs the project's series, rejecting on failure
 * @property {() => unknown} [onToolMetadataChanged] asks for this endpoint to be rebuilt
 * @property {(error: unknown) => void} [onError]
 * @property {LogFunction} [onLog]
 * @property {(line: string) => void} [onMcpTraffic]
 * @property {number} [port]
 * @property {string} [token]
 * @property {string} [developmentEnvironment]
 * @property {string} [projectRoot]
 * @property {string} [projectDromPath]
 * @property {string} [projectDromError]
 */

/** @param {number} ms */
function delay(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

/** @param {unknown} err */
function messageOf(err) {
  return err instanceof Error ? err.message : String(err);
}

/**
 * @param {string} message
 * @param {{ code?: string, written?: boolean }} [details]
 * @returns {PipeError}
 */
function pipeError(message, details = {}) {
  /** @type {PipeError} */
  const err = new Error(message);
  if (details.code) err.code = details.code;
  err.written = Boolean(details.written);
  return err;
}

/** @param {{ message?: string } | undefined} cause */
function accessDeniedError(cause) {
  const detail = cause && cause.message ? ` (${cause.message})` : '';
  return pipeError(
    `Tarvox command pipe access was denied${detail}. Drom and VS Code must run under the same Windows user and elevation level. If Drom must be elevated, grant that user's SID ReadWrite access when creating TarvoxPipe.`,
    { code: 'EACCES' },
  );
}

/**
 * One traffic log line: the direction and the text, which stands on lines of its own when it has
 * several.
 * @param {string} direction "==>" command, "<==" answer, "<!!" failure
 * @param {string} text
 */
function formatTraffic(direction, text) {
  const body = text.trim();
  return body.includes('\n') ? `${direction} [\n${body}\n]` : `${direction} [${body}]`;
}

/** A command shortened for the log: white space runs made one blank, at most 120 characters. */
/** @param {string} command */
function commandSummary(command) {
  const flat = command.replace(/\s+/g, ' ');
  return flat.length > 120 ? `${flat.slice(0, 117)}...` : flat;
}

/** @param {unknown} value */
function projectIdeText(value) {
  if (value === undefined || value === null || value === '') return '<missing>';
  return typeof value === 'string' ? value : JSON.stringify(value);
}

/** @param {Record<string, unknown>} cfg */
function hasVsCodeIde(cfg) {
  const value = cfg.projectIDE;
  // Read as a number, as the chip tool may write it as text; a missing or empty value is not 3.
  return value !== undefined && value !== null && value !== '' && Number(value) === PROJECT_IDE_VSCODE;
}

/**
 * The text between a marker's opening and closing comment; undefined when either is missing.
 * @param {string} text
 * @param {string} marker
 */
function markedBlock(text, marker) {
  const open = `<!-- ${marker} -->`;
  const start = text.indexOf(open);
  if (start < 0) return undefined;
  const end = text.indexOf(`<!-- /${marker} -->`, start + open.length);
  if (end < 0) return undefined;
  return text.slice(start + open.length, end).trim();
}

/**
 * The chip tool's MCP description: the tool block (or the whole text when it is not marked) and
 * the command block.
 * @param {string} markdown
 * @returns {ToolDescription}
 */
function parseDescription(markdown) {
  return {
    markdown,
    tool: markedBlock(markdown, TOOL_MARKER) ?? markdown.trim(),
    command: markedBlock(markdown, COMMAND_MARKER) ?? '',
  };
}

/** @param {ToolDescription | undefined} d */
function hasContent(d) {
  return Boolean(d && (d.tool.trim() || d.command.trim()));
}

/** @returns {ToolDescription} */
function emptyDescription() {
  return { markdown: '', tool: '', command: '' };
}

/**
 * The bytes of the chunks, in order. (The engine's node typings and the checker's typed arrays
 * disagree about Buffer, hence the cast.)
 * @param {Buffer[]} chunks
 * @returns {Buffer}
 */
function joinBytes(chunks) {
  return Buffer.concat(/** @type {any} */ (chunks));
}

/** @param {string} text */
function quoteArg(text) {
  return `"${text.replace(/"/g, '\\"')}"`;
}

/** The folder of the extension's caches: the local application data folder's Quillmere\cache. */
function cacheRoot() {
  const local = process.env.LOCALAPPDATA || path.join(os.homedir(), 'AppData', 'Local');
  return path.join(local, 'Quillmere', 'cache');
}

/**
 * The cache file of a description: keyed by the executable and the project, ignoring letter case.
 * @param {string} executable
 * @param {string} dromPath
 */
function descriptionCachePath(executable, dromPath) {
  const key = crypto
    .createHash('sha256')
    .update(`${executable.toLowerCase()}\n${dromPath.toLowerCase()}`, 'utf8')
    .digest('hex')
    .slice(0, 16);
  return path.join(cacheRoot(), 'mcp-desc', `${key}.md`);
}

/**
 * Runs `<executable> <drom> mcp_desc` without blocking the extension host: at most the time and
 * output limits, standard output kept, standard error ignored.
 * @param {string} executable
 * @param {string} dromPath
 * @returns {Promise<{ stdout: Buffer, error?: string }>}
 */
function runDescription(executable, dromPath) {
  return new Promise((resolve) => {
    /** @type {Buffer[]} */
    const chunks = [];
    let size = 0;
    /** @type {string | undefined} */
    let failure;
    let settled = false;
    /** @param {string} [error] */
    const done = (error) => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      resolve({ stdout: joinBytes(chunks), error: error ?? failure });
    };
    /** @type {childProcess.ChildProcess} */
    let child;
    try {
      child = childProcess.spawn(executable, [dromPath, 'mcp_desc'], {
        cwd: path.dirname(dromPath),
        stdio: ['ignore', 'pipe', 'ignore'],
        windowsHide: true,
      });
    } catch (err) {
      resolve({ stdout: Buffer.alloc(0), error: messageOf(err) });
      return;
    }
    // Over a limit: killed, and answered at once with what came so far (a child of the chip tool
    // could keep its output open after the kill).
    /** @param {string} reason */
    const abandon = (reason) => {
      failure = reason;
      child.kill();
      child.stdout?.destroy();
      done();
    };
    const timer = setTimeout(() => abandon(`mcp_desc did not finish within ${seams.descriptionLimitMs} ms`), seams.descriptionLimitMs);
    child.stdout?.on('data', (/** @type {Buffer} */ chunk) => {
      if (failure) return;
      const room = DESCRIPTION_OUTPUT_LIMIT - size;
      if (chunk.length > room) {
        chunks.push(chunk.subarray(0, room));
        size = DESCRIPTION_OUTPUT_LIMIT;
        abandon(`mcp_desc printed more than ${DESCRIPTION_OUTPUT_LIMIT} bytes`);
        return;
      }
      chunks.push(chunk);
      size += chunk.length;
    });
    child.on('error', (err) => done(messageOf(err)));
    child.on('close', (code, signal) => {
      if (code === 0) return done();
      done(code === null ? `mcp_desc ended by signal ${signal}` : `mcp_desc exited with code ${code}`);
    });
  });
}

/**
 * The four paragraphs the agent is given at the handshake and as the instructions resource.
 * @param {{ developmentEnvironment: string, projectRoot: string }} context
 */
function instructionsText(context) {
  const root = context.projectRoot || 'unspecified';
  return [
    `The active project's Drom responses are the source of truth for Vesk MCU configuration. Active project root: ${root}. Required code-generation environment: ${context.developmentEnvironment}. Quillmere passes both to Tarvox when it starts Tarvox. For any request about the MCU, peripherals, pins, alternate functions, clocks, baud rates, or Tarvox configuration, use tarvox_command before proposing changes. Never guess the chip model, pins, AF mappings, SDK APIs, clock values, or configuration fields. An R90x description supplied while another series is being installed is only a reference: verify it against the active series once that series is available.`,
    'Common R90x workflow: run v, get-cfg-p, and get-all-p; add a peripheral with add-p <name>; read get-p-info <name> and get-p-cfg <name>; submit a complete JSON object with set-p-cfg <name> <complete-json>; run get-af <peripheral...> before assigning pins; assign pins with set-pin <Pin>:<Peripheral.Signal>; verify with get-p-cfg <name> and get-p-cfg GPIO. get-af returns static mapping data, not the current pin state. Other series need the active Drom description. When Tarvox answers err, first check for a missing peripheral and for wrong parameters or JSON before treating it as a connection failure.',
    "In a new project, do not search for or hand-write firmware source before the configuration is complete. After verification, generate the initialization code into the project folder with the active version's code generation. Make later changes in Tarvox first and generate again; do not edit generated files by hand.",
    "Before changing generated firmware code, confirm the device, SDK and Tarvox information, the development environment, and the build command through this MCP server. Do not change startup files, linker scripts, interrupt vectors, or chip initialization casually. Generated code must match the project's development environment.",
  ].join('\n\n');
}

const RESOURCES = [
  {
    uri: 'tarvox://instructions',
    name: 'Tarvox MCP operation rules',
    description: 'Mandatory Vesk MCU configuration workflow and safety rules.',
    mimeType: 'text/markdown',
  },
  {
    uri: 'tarvox://project',
    name: 'Quillmere project context',
    description: 'Selected code-generation environment and project root.',
    mimeType: 'application/json',
  },
];

/**
 * The prompts, each with the text it gives for its (trimmed) arguments.
 * @type {ReadonlyArray<{ name: string, description: string, arguments: { name: string, description: string, required: boolean }[], title: (a: Record<string, string>) => string, text: (a: Record<string, string>) => string }>}
 */
const PROMPTS = [
  {
    name: 'inspect_tarvox',
    description: 'Inspect the selected Tarvox device, configured peripherals, pins, and alternate-function mappings before making changes.',
    arguments: [],
    title: () => 'Inspect Tarvox configuration',
    text: () =>
      [
        'Inspect the active Tarvox project through tarvox_command before proposing any change:',
        '1. Run `v` for the device.',
        '2. Run `get-cfg-p` for the configured peripherals.',
        '3. Run `get-p-cfg GPIO` for the current pin assignments.',
        '4. Run `get-af <peripheral>` only for the static alternate-function mapping.',
        'Report what you saw and any conflicts. Do not invent anything Tarvox did not return.',
      ].join('\n'),
  },
  {
    name: 'configure_peripheral',
    description: 'Safely add and configure an Tarvox peripheral, including the mandatory configuration and pin assignment order.',
    arguments: [
      { name: 'peripheral', description: 'Peripheral to configure, for example USART1 or GPIO.', required: true },
      { name: 'goal', description: 'Requested configuration outcome.', required: true },
    ],
    title: (a) => `Configure ${a.peripheral}`,
    text: (a) =>
      [
        `Configure ${a.peripheral} for this goal: ${a.goal}`,
        'Use tarvox_command in this exact order:',
        '1. Inspect with `v`, `get-cfg-p`, and `get-p-cfg GPIO`.',
        `2. Confirm ${a.peripheral} with \`get-all-p\`.`,
        `3. Run \`add-p ${a.peripheral}\` only when it is not configured yet.`,
        `4. Run \`get-p-info ${a.peripheral}\` and \`get-p-cfg ${a.peripheral}\`.`,
        `5. Change the returned full JSON and submit it with \`set-p-cfg ${a.peripheral} <full-json>\`.`,
        '6. Only then assign pins with `set-pin`.',
        '7. Verify with `get-p-cfg GPIO`, not `get-af`.',
        'Never touch startup files, linker scripts, or interrupt vectors. If a setting is unsupported, report it together with Tarvox\'s answer.',
      ].join('\n'),
  },
  {
    name: 'configure_clock',
    description: "Change a peripheral clock/frequency safely through Tarvox's Clock peripheral.",
    arguments: [{ name: 'goal', description: 'Requested clock or baud-rate outcome.', required: true }],
    title: () => 'Configure Tarvox clock',
    text: (a) =>
      [
        `Goal: ${a.goal}`,
        "Clock and baud-rate values are managed by Tarvox's `Clock` peripheral. Use tarvox_command:",
        '1. Run `get-p-info Clock` and `get-p-cfg Clock`.',
        '2. Edit the returned complete JSON only as far as the goal needs.',
        '3. Submit it with `set-p-cfg Clock <full-json>`.',
        '4. Run `get-p-cfg Clock` again to verify.',
        'Do not assume any frequency, oscillator, or peripheral clock. Keep every field the goal does not name.',
      ].join('\n'),
  },
];

/** A JSON-RPC error raised by a method, answered to the request instead of a result. */
class RpcError extends Error {
  /**
   * @param {number} code
   * @param {string} message
   */
  constructor(code, message) {
    super(message);
    this.code = code;
  }
}

/** @param {unknown} value */
function isObject(value) {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

/**
 * @param {http.ServerResponse} res
 * @param {number} status
 * @param {unknown} body
 * @param {Record<string, string>} [headers]
 */
function sendJson(res, status, body, headers = {}) {
  res.writeHead(status, { 'Content-Type': 'application/json', 'Cache-Control': 'no-store', ...headers });
  res.end(JSON.stringify(body));
}

class TarvoxMcpServer {
  /** @param {TarvoxMcpServerOptions} [options] */
  constructor(options = {}) {
    this.findExecutable = options.findExecutable ?? (() => '');
    this.findFallbackExecutable = options.findFallbackExecutable ?? (() => '');
    this.fallbackDescriptionPath = options.fallbackDescriptionPath ?? '';
    this.fallbackSeries = options.fallbackSeries ?? '';
    this.ensureInstalled = options.ensureInstalled;
    this.onToolMetadataChanged = options.onToolMetadataChanged ?? (() => {});
    this.onError = options.onError ?? (() => {});
    this.onLog = options.onLog ?? (() => {});
    /** @type {(line: string) => void} */
    this.onMcpTraffic = options.onMcpTraffic ?? ((line) => this.onLog(line));
    this.port = options.port ?? DEFAULT_PORT;
    this.token = options.token ?? '';
    this.developmentEnvironment = options.developmentEnvironment ?? '';
    this.projectRoot = options.projectRoot ?? '';
    this.projectDromPath = options.projectDromPath ?? '';
    this.projectDromError = options.projectDromError ?? '';

    /** @type {http.Server | undefined} */
    this.server = undefined;
    /** @type {Promise<string> | undefined} */
    this.starting = undefined;
    /** @type {Promise<unknown> | undefined} */
    this.installing = undefined;
    /** @type {Promise<void> | undefined} */
    this.startingTarvox = undefined;
    this.projectConfigurationSent = false;
    /** @type {Promise<void> | undefined} */
    this.synchronizing = undefined;
    /**
     * The description readings running, by the executable found when each began.
     * @type {Map<string, Promise<ToolDescription>>}
     */
    this.describing = new Map();
    /** @type {Promise<unknown>} */
    this.pipeQueue = Promise.resolve();
    this.toolMetadataRefreshPending = false;
    // The bearer header that authorises, as a digest: compared in constant time whatever its length.
    this.expectedAuthorization = this.token ? digest(`Bearer ${this.token}`) : undefined;
  }

  /** The project context the agent is told about (also the resource tarvox://project). */
  projectContext() {
    return { developmentEnvironment: this.developmentEnvironment || 'unspecified', projectRoot: this.projectRoot || '' };
  }

  /** The endpoint URL while listening (the bound port, which differs from `port` only when that is 0). */
  address() {
    const bound = this.server && this.server.address();
    const port = bound && typeof bound === 'object' ? bound.port : this.port;
    return `http://127.0.0.1:${port}/mcp`;
  }

  /**
   * Listens on 127.0.0.1 at the port; calls while a start is in progress share it.
   * @returns {Promise<string>} the endpoint URL
   */
  start() {
    if (this.server) return Promise.resolve(this.address());
    if (this.starting) return this.starting;
    this.starting = new Promise((resolve, reject) => {
      const server = http.createServer((req, res) => this.handleRequest(req, res));
      const failed = (/** @type {Error} */ err) => {
        server.close();
        reject(err);
      };
      server.once('error', failed);
      server.listen({ port: this.port, host: '127.0.0.1', exclusive: true }, () => {
        server.off('error', failed);
        server.on('error', (err) => this.onError(err));
        this.server = server;
        resolve(this.address());
      });
    }).finally(() => {
      this.starting = undefined;
    });
    return this.starting;
  }

  /** Stops listening and waits until the server has closed; answers in progress are finished. */
  async stop() {
    if (this.starting) await this.starting.catch(() => {});
    const server = this.server;
    if (!server) return;
    this.server = undefined;
    await new Promise((resolve) => {
      server.close(() => resolve(undefined));
      server.closeIdleConnections();
    });
  }

  // ---- HTTP -------------------------------------------------------------------------------------

  /**
   * @param {http.IncomingMessage} req
   * @param {http.ServerResponse} res
   */
  handleRequest(req, res) {
    // A client that goes away mid-request is no concern of the extension host.
    req.on('error', () => {});
    res.on('error', () => {});
    res.on('finish', () => this.startPendingToolMetadataRefresh());
    if (req.url !== '/mcp') return sendJson(res, 404, { error: 'Not found' });
    // Browsers always send Origin on cross-site requests; agents never do. An empty one counts too.
    if (req.headers.origin !== undefined) {
      return sendJson(res, 403, { error: 'Browser-originated MCP requests are not allowed' });
    }
    if (!this.authorized(req.headers.authorization)) {
      return sendJson(res, 401, { error: 'Unauthorized' }, { 'WWW-Authenticate': 'Bearer' });
    }
    if (req.method === 'GET') return sendJson(res, 405, { error: 'Use POST /mcp' });
    if (req.method !== 'POST') return sendJson(res, 405, { error: 'Method not allowed' });
    if (!String(req.headers['content-type'] || '').toLowerCase().startsWith('application/json')) {
      return sendJson(res, 415, { error: 'Content-Type must be application/json' });
    }
    let body = '';
    let tooLarge = false;
    req.setEncoding('utf8');
    req.on('data', (/** @type {string} */ chunk) => {
      if (tooLarge) return;
      body += chunk;
      if (body.length > REQUEST_BODY_LIMIT) {
        tooLarge = true;
        body = '';
        req.socket.destroy();
      }
    });
    req.on('end', () => {
      if (tooLarge) return;
      this.answerBody(body, res).catch((err) => {
        this.onError(err);
        if (!res.headersSent) res.writeHead(500).end();
      });
    });
  }

  /** @param {string | undefined} header */
  authorized(header) {
    // A project without a token is never authorised.
    if (!this.expectedAuthorization || header === undefined) return false;
    return crypto.timingSafeEqual(/** @type {any} */ (digest(header)), /** @type {any} */ (this.expectedAuthorization));
  }

  /**
   * @param {string} body
   * @param {http.ServerResponse} res
   */
  async answerBody(body, res) {
    /** @type {unknown} */
    let message;
    try {
      // Bounded: an id nested thousands deep would make writing the answer fail after its headers.
      message = parseJSON(body);
    } catch (err) {
      return sendJson(res, 400, { jsonrpc: '2.0', id: null, error: { code: -32700, message: `Invalid JSON: ${messageOf(err)}` } });
    }
    const isRequest = isObject(message) && Object.prototype.hasOwnProperty.call(message, 'id');
    const reply = await this.dispatch(message);
    // A tool call can outlast the endpoint: once it is stopping, the connection ends with the answer.
    if (!this.server) res.shouldKeepAlive = false;
    if (!isRequest) {
      res.writeHead(202).end();
      return;
    }
    if (reply === undefined) {
      res.writeHead(200).end();
      return;
    }
    sendJson(res, 200, reply);
  }

  /**
   * One JSON-RPC message; the reply, or undefined for the notifications that get none.
   * @param {unknown} message
   */
  async dispatch(message) {
    const id = isObject(message) && Object.prototype.hasOwnProperty.call(message, 'id') ? /** @type {any} */ (message).id : null;
    /** @param {number} code @param {string} text */
    const error = (code, text) => ({ jsonrpc: '2.0', id, error: { code, message: text } });
    if (!isObject(message)) return error(-32600, 'Invalid JSON-RPC request');
    const { jsonrpc, method, params } = /** @type {{ jsonrpc?: unknown, method?: unknown, params?: unknown }} */ (message);
    if (jsonrpc !== '2.0' || typeof method !== 'string') return error(-32600, 'Invalid JSON-RPC request');
    const p = isObject(params) ? /** @type {Record<string, unknown>} */ (params) : {};
    try {
      const result = await this.call(method, p);
      return result === undefined ? undefined : { jsonrpc: '2.0', id, result };
    } catch (err) {
      if (err instanceof RpcError) return error(err.code, err.message);
      this.onError(err);
      return error(-32603, messageOf(err));
    }
  }

  /**
   * @param {string} method
   * @param {Record<string, unknown>} params
   * @returns {Promise<unknown>}
   */
  async call(method, params) {
    switch (method) {
      case 'initialize': {
        const asked = params.protocolVersion;
        return {
          protocolVersion: typeof asked === 'string' && PROTOCOL_VERSIONS.includes(asked) ? asked : PROTOCOL_VERSIONS[0],
          capabilities: { tools: {}, resources: {}, prompts: {} },
          serverInfo: { name: 'quillmere-tarvox', version: '0.1.0' },
          instructions: instructionsText(this.projectContext()),
        };
      }
      case 'ping':
        return {};
      case 'tools/list':
        return { tools: [this.toolDefinition(await this.readToolDescription())] };
      case 'tools/call':
        return this.callTool(params);
      case 'resources/list':
        return { resources: RESOURCES };
      case 'resources/read':
        return this.readResource(params.uri);
      case 'prompts/list':
        return {
          prompts: PROMPTS.map(({ name, description, arguments: args }) => (args.length ? { name, description, arguments: args } : { name, description })),
        };
      case 'prompts/get':
        return this.getPrompt(params);
      case 'notifications/initialized':
      case 'notifications/cancelled':
        return undefined;
      default:
        throw new RpcError(-32601, `Unsupported MCP method: ${method}`);
    }
  }

  /** @param {unknown} uri */
  readResource(uri) {
    const resource = RESOURCES.find((r) => r.uri === uri);
    if (!resource) throw new RpcError(-32602, 'Unknown Tarvox resource.');
    const text =
      resource.uri === 'tarvox://instructions'
        ? instructionsText(this.projectContext())
        : JSON.stringify(this.projectContext(), null, 2);
    return { contents: [{ uri: resource.uri, mimeType: resource.mimeType, text }] };
  }

  /** @param {Record<string, unknown>} params */
  getPrompt(params) {
    const prompt = PROMPTS.find((p) => p.name === params.name);
    if (!prompt) throw new RpcError(-32602, 'Unknown Tarvox prompt.');
    const given = isObject(params.arguments) ? /** @type {Record<string, unknown>} */ (params.arguments) : {};
    /** @type {Record<string, string>} */
    const values = {};
    for (const arg of prompt.arguments) {
      const value = given[arg.name];
      if (typeof value !== 'string' || !value.trim()) throw new RpcError(-32602, 'Unknown Tarvox prompt.');
      values[arg.name] = value.trim();
    }
    return {
      description: prompt.title(values),
      messages: [{ role: 'user', content: { type: 'text', text: prompt.text(values) } }],
    };
  }

  // ---- the tool ---------------------------------------------------------------------------------

  /** @param {ToolDescription} d */
  toolDefinition(d) {
    let description =
      d.tool ||
      `Use Tarvox/Drom for Vesk MCU configuration in ${this.projectContext().developmentEnvironment} development environment. Tarvox installs and starts automatically on the first command when needed. Before changing hardware, inspect the active Drom project and do not guess chip, pin, AF, clock, or generated initialization settings.`;
    if (d.fallbackSeries) {
      description += `\n\nThis command reference was read from ${d.fallbackSeries} Drom only because the active project's Drom is not installed yet. Treat it as a helpful starting point, not a cross-series guarantee. After installation, follow the active Drom response and re-check supported commands and parameters.`;
    }
    return {
      name: TOOL_NAME,
      description,
      inputSchema: {
        type: 'object',
        properties: { command: { type: 'string', description: d.command || DEFAULT_COMMAND_DESCRIPTION } },
        required: ['command'],
        additionalProperties: false,
      },
    };
  }

  /** @param {Record<string, unknown>} params */
  async callTool(params) {
    if (params.name !== TOOL_NAME) throw new RpcError(-32602, 'Unknown tool. Use tarvox_command.');
    const args = isObject(params.arguments) ? /** @type {Record<string, unknown>} */ (params.arguments) : {};
    const raw = args.command;
    if (typeof raw !== 'string' || !raw.trim()) throw new RpcError(-32602, 'command must be a non-empty string');
    const command = raw.trim();
    this.onMcpTraffic(formatTraffic('==>', command));
    try {
      const { installedNow } = await this.ensureTarvoxRunning();
      const reply = await this.inPipeQueue(async () => {
        if (!this.projectConfigurationSent) {
          this.onLog(`Tarvox MCP command queued until projectIDE=3 synchronization completes: ${commandSummary(command)}`);
          await this.synchronizeProjectConfiguration();
        }
        return this.sendWithRetry(command);
      });
      const answer = installedNow ? `${reply || NO_OUTPUT}\n\n${INSTALL_NOTICE}` : reply || NO_OUTPUT;
      this.onMcpTraffic(formatTraffic('<==', answer));
      return { content: [{ type: 'text', text: answer }] };
    } catch (err) {
      const text = messageOf(err);
      this.onMcpTraffic(formatTraffic('<!!', text));
      return { content: [{ type: 'text', text }], isError: true };
    }
  }

  /**
   * Opens the chip tool for the user: installs and starts it when needed, brings its window to
   * the front and switches its project to VS Code code generation.
   * @returns {Promise<boolean>}
   */
  async openTarvoxAndSync() {
    const { executable } = await this.ensureTarvoxRunning();
    this.bringTarvoxToFront(executable);
    await this.inPipeQueue(() => this.synchronizeProjectConfiguration());
    this.startPendingToolMetadataRefresh();
    return true;
  }

  /**
   * Runs one pipe operation after the ones before it, whatever their outcome; its own failure
   * reaches only its caller.
   * @template T
   * @param {() => Promise<T>} operation
   * @returns {Promise<T>}
   */
  inPipeQueue(operation) {
    const run = this.pipeQueue.then(operation);
    this.pipeQueue = run.then(
      () => undefined,
      () => undefined,
    );
    return run;
  }

  startPendingToolMetadataRefresh() {
    if (!this.toolMetadataRefreshPending) return;
    this.toolMetadataRefreshPending = false;
    setTimeout(() => {
      Promise.resolve()
        .then(() => this.onToolMetadataChanged())
        .catch((err) => this.onError(err));
    }, seams.metadataRefreshDelayMs);
  }

  // ---- the tool description ---------------------------------------------------------------------

  /**
   * The tool's description, read afresh for each listing; listings that arrive while one reading
   * runs share it and its answer, so however many come at once the chip tool is run for one. Only
   * a reading that began with the executable this listing finds is shared: one begun before the
   * series was installed reads another series' description, which a listing after the install
   * must not get.
   * @returns {Promise<ToolDescription>}
   */
  readToolDescription() {
    const executable = this.findExecutable();
    let reading = this.describing.get(executable);
    if (!reading) {
      const started = this.readToolDescriptionNow(executable).finally(() => {
        if (this.describing.get(executable) === started) this.describing.delete(executable);
      });
      reading = started;
      this.describing.set(executable, started);
    }
    return reading;
  }

  /**
   * @param {string} executable the project series' chip tool, "" when it is not installed
   * @returns {Promise<ToolDescription>}
   */
  async readToolDescriptionNow(executable) {
    const primary = await this.readExecutableDescription(executable, this.projectDromPath);
    if (hasContent(primary)) return primary;
    const series = this.fallbackSeries || 'another series';
    const fallbackExecutable = this.findFallbackExecutable();
    if (fallbackExecutable && fallbackExecutable !== executable) {
      const fallback = await this.readExecutableDescription(fallbackExecutable, this.projectDromPath);
      if (hasContent(fallback)) {
        this.onLog(`Using ${this.fallbackSeries || 'fallback'} Drom MCP description until the active project series is installed.`, {
          output: true,
        });
        return { ...fallback, fallbackSeries: series };
      }
    }
    const carried = this.readCarriedDescription();
    if (hasContent(carried)) return { ...carried, fallbackSeries: series };
    return primary;
  }

  /**
   * The description an installed chip tool prints for the project; the cached copy when the run
   * yields nothing; empty when neither has content.
   * @param {string} executable
   * @param {string} dromPath
   * @returns {Promise<ToolDescription>}
   */
  async readExecutableDescription(executable, dromPath) {
    if (!executable || !dromPath) return emptyDescription();
    const log = (/** @type {string} */ message) => this.onLog(message, { output: true });
    const quoted = `${executable} "${dromPath}" mcp_desc`;
    const run = await runDescription(executable, dromPath);
    const text = run.stdout.toString('utf8');
    const parsed = parseDescription(text);
    /** @type {ToolDescription | undefined} */
    let live;
    if (!run.error) {
      if (hasContent(parsed)) {
        log(`Loaded MCP description from Drom: ${quoted} (${run.stdout.length} bytes)`);
        live = parsed;
      } else {
        log(`Drom returned an empty MCP description: ${quoted}`);
      }
    } else if (hasContent(parsed)) {
      log(`Loaded MCP description from Drom stdout before process error: ${quoted} (${run.stdout.length} bytes; ${run.error})`);
      live = parsed;
    } else {
      log(`Could not read MCP description from Drom: ${run.error}`);
    }
    const cachePath = descriptionCachePath(executable, dromPath);
    if (live) {
      try {
        fs.mkdirSync(path.dirname(cachePath), { recursive: true });
        const temporary = `${cachePath}.${process.pid}.tmp`;
        fs.writeFileSync(temporary, text, 'utf8');
        fs.renameSync(temporary, cachePath);
      } catch (err) {
        log(`Could not write MCP description cache: ${messageOf(err)}`);
      }
      return live;
    }
    try {
      const cached = parseDescription(fs.readFileSync(cachePath, 'utf8'));
      if (hasContent(cached)) {
        log(`Loaded MCP description from cache: ${cachePath}`);
        return cached;
      }
    } catch (err) {
      if (/** @type {NodeJS.ErrnoException} */ (err).code !== 'ENOENT') log(`Could not read cached MCP description: ${messageOf(err)}`);
    }
    return emptyDescription();
  }

  /** @returns {ToolDescription} */
  readCarriedDescription() {
    if (!this.fallbackDescriptionPath) return emptyDescription();
    try {
      const parsed = parseDescription(fs.readFileSync(this.fallbackDescriptionPath, 'utf8'));
      if (hasContent(parsed)) {
        this.onLog(`Loaded bundled R90x Drom MCP reference: ${this.fallbackDescriptionPath}`, { output: true });
        return parsed;
      }
    } catch (err) {
      if (/** @type {NodeJS.ErrnoException} */ (err).code !== 'ENOENT') {
        this.onLog(`Could not read bundled Drom MCP reference: ${messageOf(err)}`, { output: true });
      }
    }
    return emptyDescription();
  }

  // ---- the chip tool process --------------------------------------------------------------------

  /**
   * Makes sure the chip tool runs: installs the series when it is missing, then starts it unless
   * its pipe answers.
   * @returns {Promise<{ installedNow: boolean, executable: string }>}
   */
  async ensureTarvoxRunning() {
    if (!seams.isWindows()) throw new Error('Tarvox MCP is currently supported on Windows only.');
    let installedNow = false;
    let executable = this.findExecutable();
    if (!executable && this.ensureInstalled) {
      const ensureInstalled = this.ensureInstalled;
      this.installing ??= Promise.resolve()
        .then(() => ensureInstalled())
        .finally(() => {
          this.installing = undefined;
        });
      await this.installing;
      executable = this.findExecutable();
      if (executable) {
        this.toolMetadataRefreshPending = true;
        installedNow = true;
      }
    }
    if (!executable) throw new Error(NOT_FOUND_MESSAGE);
    const probe = await probePipe();
    if (probe.connected) return { installedNow, executable };
    if (probe.error && probe.error.code === 'EACCES') throw accessDeniedError(probe.error);
    const exe = executable;
    this.startingTarvox ??= this.startUnderLock(exe).finally(() => {
      this.startingTarvox = undefined;
    });
    await this.startingTarvox;
    return { installedNow, executable };
  }

  /** @param {string} executable */
  async startUnderLock(executable) {
    const lock = await takeStartLock();
    if (!lock) return; // another window started the chip tool meanwhile
    try {
      const probe = await probePipe();
      if (probe.connected) return;
      if (probe.error && probe.error.code === 'EACCES') throw accessDeniedError(probe.error);
      await this.spawnTarvox(executable);
      await waitForPipe();
    } finally {
      lock.release();
    }
  }

  /** @param {string} executable */
  async spawnTarvox(executable) {
    if (this.projectDromError) throw new Error(`Could not start Tarvox: ${this.projectDromError}`);
    const dromPath = this.projectDromPath.trim();
    const args = dromPath ? [dromPath] : [];
    this.onLog(`Starting Drom: ${executable} args: [${args.map(quoteArg).join(', ')}]`);
    await new Promise((resolve, reject) => {
      /** @type {childProcess.ChildProcess} */
      let child;
      try {
        child = childProcess.spawn(executable, args, {
          cwd: this.projectRoot || path.dirname(executable),
          detached: true,
          stdio: 'ignore',
          windowsHide: true,
          env: {
            ...process.env,
            QUILLMERE_DEVELOPMENT_ENVIRONMENT: this.developmentEnvironment,
            QUILLMERE_PROJECT_ROOT: this.projectRoot,
          },
        });
      } catch (err) {
        reject(new Error(`Could not start Tarvox: ${messageOf(err)}`));
        return;
      }
      child.once('error', (err) => reject(new Error(`Could not start Tarvox: ${err.message}`)));
      child.once('spawn', () => {
        // Released: the chip tool outlives this window and is never waited for.
        child.unref();
        resolve(undefined);
      });
    });
  }

  /**
   * Brings the chip tool's window to the front through PowerShell; nothing here fails the caller.
   * @param {string} executable
   */
  bringTarvoxToFront(executable) {
    const name = path.win32.parse(executable).name.replace(/[^A-Za-z0-9_-]/g, '');
    if (!name) return;
    try {
      const run = childProcess.spawnSync(
        'powershell.exe',
        ['-NoProfile', '-NonInteractive', '-WindowStyle', 'Hidden', '-Command', foregroundScript(name)],
        { encoding: 'utf8', windowsHide: true, timeout: seams.foregroundLimitMs },
      );
      if (run.error) throw run.error;
      const text = (run.stdout.trim() || run.stderr.trim() || `exit=${run.status}`).replace(/\s+/g, ' ').trim();
      this.onLog(`Tarvox foreground result: ${text || 'no response'}`);
    } catch (err) {
      this.onLog(`Could not foreground Tarvox: ${messageOf(err)}`);
    }
  }

  // ---- the project's code generation target -----------------------------------------------------

  /**
   * Makes the chip tool's project generate code for VS Code (projectIDE 3), keeping every other
   * member of its configuration; once it has succeeded it is not repeated by this endpoint.
   * Runs inside the pipe queue; waits for a running chip tool but never starts one.
   */
  synchronizeProjectConfiguration() {
    if (this.projectConfigurationSent) return Promise.resolve();
    this.synchronizing ??= this.runProjectConfigurationSync().finally(() => {
      this.synchronizing = undefined;
    });
    return this.synchronizing;
  }

  async runProjectConfigurationSync() {
    this.onLog('Tarvox project synchronization started: preserve current configuration and set projectIDE=3.');
    if (!(await probePipe()).connected) await waitForPipe();
    let cfg = await this.readProjectConfiguration();
    for (let attempt = 1; attempt <= SYNC_ATTEMPTS; attempt++) {
      if (hasVsCodeIde(cfg)) {
        this.projectConfigurationSent = true;
        this.onLog(`Tarvox projectIDE=3 verified before set-project-cfg on attempt ${attempt}.`);
        return;
      }
      const reply = await this.sendWithRetry(`set-project-cfg ${JSON.stringify({ ...cfg, projectIDE: PROJECT_IDE_VSCODE })}`);
      this.onLog(`Tarvox set-project-cfg sent with projectIDE=3 on attempt ${attempt}${reply ? `: ${reply}` : '.'}`);
      await delay(seams.verifyDelayMs);
      cfg = await this.readProjectConfiguration();
      if (hasVsCodeIde(cfg)) {
        this.projectConfigurationSent = true;
        this.onLog(`Tarvox projectIDE=3 verified after set-project-cfg on attempt ${attempt}.`);
        return;
      }
      this.onLog(`Tarvox projectIDE verification failed on attempt ${attempt}: current projectIDE=${projectIdeText(cfg.projectIDE)}.`);
    }
    throw new Error(
      `Tarvox projectIDE=3 was not verified after ${SYNC_ATTEMPTS} set-project-cfg attempts; current projectIDE=${projectIdeText(cfg.projectIDE)}.`,
    );
  }

  /** @returns {Promise<Record<string, unknown>>} */
  async readProjectConfiguration() {
    const reply = await this.sendWithRetry('get-project-cfg');
    /** @type {unknown} */
    let cfg;
    try {
      cfg = JSON.parse(reply);
    } catch {
      throw new Error(`Tarvox returned an invalid project configuration: ${reply || 'empty response'}`);
    }
    if (!isObject(cfg)) throw new Error('Tarvox returned an invalid project configuration.');
    return /** @type {Record<string, unknown>} */ (cfg);
  }

  // ---- the pipe ---------------------------------------------------------------------------------

  /**
   * Sends a command, retrying for a while when the pipe was not reached; a command that was
   * written is never sent twice, since the chip tool may have acted on it.
   * @param {string} command
   */
  async sendWithRetry(command) {
    const deadline = Date.now() + seams.connectLimitMs;
    for (;;) {
      try {
        return await sendOnce(command);
      } catch (e) {
        const err = /** @type {PipeError} */ (e);
        if (err.code === 'EACCES') throw accessDeniedError(err);
        const retryable = !err.written && ['ENOENT', 'EBUSY', 'ECONNRESET'].includes(err.code || '');
        if (!retryable || Date.now() + seams.pollMs > deadline) throw err;
        await delay(seams.pollMs);
      }
    }
  }
}

/** @param {string} text */
function digest(text) {
  return crypto.createHash('sha256').update(text, 'utf8').digest();
}

/**
 * One command over one pipe connection. The reply ends when the chip tool closes the connection,
 * or when it falls quiet after having sent something; quiet with nothing sent is a failure.
 * @param {string} command
 * @returns {Promise<string>}
 */
function sendOnce(command) {
  return new Promise((resolve, reject) => {
    /** @type {Buffer[]} */
    const chunks = [];
    let written = false;
    let writing = false;
    let settled = false;
    /** @type {NodeJS.Timeout | undefined} */
    let idle;
    const socket = seams.connect(seams.pipePath);
    /** @param {PipeError | null} err */
    const finish = (err) => {
      if (settled) return;
      settled = true;
      if (idle) clearTimeout(idle);
      socket.destroy();
      if (err) reject(err);
      else resolve(joinBytes(chunks).toString('utf8').trim());
    };
    // After the command: data then quiet is the whole answer; no data at all is a chip tool that
    // did not answer.
    const quiet = () => finish(chunks.length ? null : pipeError(TIMEOUT_MESSAGE, { written: written || writing }));
    const armIdle = () => {
      if (idle) clearTimeout(idle);
      idle = setTimeout(quiet, seams.answerIdleMs);
    };
    socket.setTimeout(seams.connectLimitMs);
    socket.on('timeout', () => (writing ? quiet() : finish(pipeError(TIMEOUT_MESSAGE))));
    socket.on('connect', () => {
      writing = true;
      socket.write(`${command}\n\n`, 'utf8', (err) => {
        if (!err) written = true;
      });
      armIdle();
    });
    socket.on('data', (chunk) => {
      chunks.push(chunk);
      armIdle();
    });
    socket.on('end', () => finish(null));
    socket.on('error', (/** @type {NodeJS.ErrnoException} */ err) =>
      finish(pipeError(`Unable to connect to Tarvox: ${err.message}`, { code: err.code, written })),
    );
    // A close without an end or an error: the chip tool went away; before the command it never saw it.
    socket.on('close', () =>
      finish(writing ? null : pipeError('Unable to connect to Tarvox: the connection was closed.', { code: 'ECONNRESET' })),
    );
  });
}

/**
 * Whether the chip tool's pipe accepts a connection now. Nothing is written.
 * @returns {Promise<ProbeResult>}
 */
function probePipe() {
  return new Promise((resolve) => {
    let settled = false;
    const socket = seams.connect(seams.pipePath);
    /** @param {ProbeResult} result */
    const finish = (result) => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      socket.destroy();
      resolve(result);
    };
    const timer = setTimeout(() => finish({ connected: false }), seams.probeLimitMs);
    socket.on('connect', () => finish({ connected: true }));
    socket.on('error', (err) => finish({ connected: false, error: err }));
  });
}

/** Waits for the pipe after a start: a probe every poll interval, up to the start limit. */
async function waitForPipe() {
  const deadline = Date.now() + seams.startLimitMs;
  for (;;) {
    const probe = await probePipe();
    if (probe.connected) return;
    if (probe.error && probe.error.code === 'EACCES') throw accessDeniedError(probe.error);
    if (Date.now() >= deadline) throw new Error(PIPE_NOT_READY_MESSAGE);
    await delay(seams.pollMs);
  }
}

/**
 * The lock that keeps the VS Code windows of this user from starting the chip tool side by side.
 * Resolves to the held lock, or undefined when another window has started the chip tool while
 * this one waited.
 * @returns {Promise<{ release: () => void } | undefined>}
 */
async function takeStartLock() {
  const lockPath = seams.startLockPath();
  fs.mkdirSync(path.dirname(lockPath), { recursive: true });
  const deadline = Date.now() + seams.startLockLimitMs;
  for (;;) {
    try {
      const fd = fs.openSync(lockPath, 'wx');
      return {
        release() {
          try {
            fs.closeSync(fd);
          } catch {
            // Already closed: nothing left to release.
          }
          try {
            fs.unlinkSync(lockPath);
          } catch {
            // Removed by a window that took it for stale; the next start creates it anew.
          }
        },
      };
    } catch (e) {
      const err = /** @type {NodeJS.ErrnoException} */ (e);
      if (err.code !== 'EEXIST') throw err;
    }
    if ((await probePipe()).connected) return undefined;
    try {
      if (Date.now() - fs.statSync(lockPath).mtimeMs > seams.startLockLimitMs) fs.unlinkSync(lockPath);
    } catch {
      // Gone already, or taken by another window: the next attempt finds out.
    }
    if (Date.now() >= deadline) throw new Error('Timed out waiting for another VS Code window to start Tarvox.');
    await delay(seams.pollMs);
  }
}

/**
 * The PowerShell script that brings the newest process of that name to the front and prints one
 * result line. The name holds only letters, digits, "_" and "-".
 * @param {string} processName
 */
function foregroundScript(processName) {
  return `$ErrorActionPreference = 'Stop'
Add-Type -TypeDefinition @"
using System;
using System.Runtime.InteropServices;
public static class QuillmereWindow {
  public delegate bool EnumWindowsProc(IntPtr hWnd, IntPtr lParam);
  [DllImport("user32.dll")] public static extern bool EnumWindows(EnumWindowsProc callback, IntPtr lParam);
  [DllImport("user32.dll")] public static extern uint GetWindowThreadProcessId(IntPtr hWnd, out uint processId);
  [DllImport("user32.dll")] public static extern bool IsWindowVisible(IntPtr hWnd);
  [DllImport("user32.dll")] public static extern bool BringWindowToTop(IntPtr hWnd);
  [DllImport("user32.dll")] public static extern bool SetForegroundWindow(IntPtr hWnd);
  [DllImport("user32.dll")] public static extern bool ShowWindowAsync(IntPtr hWnd, int nCmdShow);
  public static IntPtr FirstVisibleWindow(uint pid) {
    IntPtr found = IntPtr.Zero;
    EnumWindows(delegate (IntPtr hWnd, IntPtr lParam) {
      uint owner;
      GetWindowThreadProcessId(hWnd, out owner);
      if (owner == pid && IsWindowVisible(hWnd)) { found = hWnd; return false; }
      return true;
    }, IntPtr.Zero);
    return found;
  }
}
"@
$process = Get-Process -Name '${processName}' -ErrorAction SilentlyContinue |
  Sort-Object -Property @{ Expression = { try { $_.StartTime } catch { [DateTime]::MinValue } } } -Descending |
  Select-Object -First 1
if (-not $process) { 'result=no-process'; exit 0 }
$shell = New-Object -ComObject WScript.Shell
$handle = [QuillmereWindow]::FirstVisibleWindow([uint32]$process.Id)
$source = 'enum'
if ($handle -eq [IntPtr]::Zero) { $handle = $process.MainWindowHandle; $source = 'main' }
if ($handle -eq [IntPtr]::Zero) {
  $activated = $shell.AppActivate($process.Id)
  "result=no-window;appactivate=$activated"
  exit 0
}
[void][QuillmereWindow]::ShowWindowAsync($handle, 9)
[void][QuillmereWindow]::BringWindowToTop($handle)
$foreground = [QuillmereWindow]::SetForegroundWindow($handle)
$activated = $shell.AppActivate($process.Id)
"result=window;source=$source;handle=$handle;foreground=$foreground;appactivate=$activated"
`;
}

module.exports = { TarvoxMcpServer, DEFAULT_PORT, seams };
