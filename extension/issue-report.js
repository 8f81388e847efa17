// @ts-check
// Issue reports from the editor: a ticket from the AI platform's issue centre, asked for with the
// user's sign-in token and a limited set of facts about the project, the editor and the machine,
// and the report page it names opened in the browser.
'use strict';

const http = require('node:http');
const https = require('node:https');
const os = require('node:os');
const vscode = require('vscode');
const { QUILLMERE_AI_BASE_URL, hooks: platformHooks, readAgentAccessToken, readAccountSnapshot, firstNonEmpty, redact } = require('./agent-usage');
const dromProject = require('./drom-project');

/**
 * @typedef {(message: string, options?: { output?: boolean }) => void} LogFunction
 * @typedef {{ manifest?: unknown, quillmereVersion?: string, dromPath?: string, extensionVersion?: string,
 *   log?: LogFunction, appBuild?: string }} IssueReportOptions
 * @typedef {Array<[string, unknown]>} Entries
 */

const ISSUE_TICKET_PATH = '/issuecenter/api/v1/report-tickets';
const ISSUE_TICKET_ENDPOINT = QUILLMERE_AI_BASE_URL + ISSUE_TICKET_PATH;
// The maker's mail domain: accounts in it are the maker's own testers. A build writes its own
// here (the packer), the one the program has too; empty names none.
const MAKER_MAIL_DOMAIN = 'calverion.com';
const RESERVED_KEYS = ['ticket', 'token', 'user_token', 'access_token', 'password', 'secret'];
const MAX_KEYS = 64;
const MAX_VALUE_LENGTH = 512;

/** Seams for the tests: the platform's address is the usage item's; the request's limit. */
const hooks = {
  get baseURL() {
    return platformHooks.baseURL;
  },
  set baseURL(value) {
    platformHooks.baseURL = value;
  },
  timeoutMs: 10000,
};

/** @param {unknown} value @returns {Record<string, unknown>} */
function objectOf(value) {
  return value && typeof value === 'object' && !Array.isArray(value) ? /** @type {Record<string, unknown>} */ (value) : {};
}

/** @param {unknown} err */
function messageOf(err) {
  return err instanceof Error ? err.message : String(err);
}

/** @param {string} key */
function safeEnvironmentKey(key) {
  const name = String(key).trim();
  return /^[A-Za-z0-9_-]{1,64}$/.test(name) && !RESERVED_KEYS.includes(name.toLowerCase());
}

/**
 * The facts that may be sent: safe keys, trimmed values that are not empty, each cut to 512
 * UTF-16 units, at most 64 keys, in their first order.
 * @param {Entries | Record<string, unknown>} entries
 * @returns {Entries}
 */
function sanitizeEnvironment(entries) {
  /** @type {Map<string, string>} */
  const taken = new Map();
  for (const [key, value] of Array.isArray(entries) ? entries : Object.entries(entries)) {
    if (taken.size >= MAX_KEYS) break;
    if (!safeEnvironmentKey(key)) continue;
    const text = (value === undefined || value === null ? '' : String(value)).trim();
    if (text === '') continue;
    taken.set(String(key).trim(), text.slice(0, MAX_VALUE_LENGTH));
  }
  return [...taken];
}

function formatOS() {
  const release = os.release();
  if (process.platform === 'win32') return `Windows ${release}`;
  if (process.platform === 'darwin') return `macOS ${release}`;
  if (process.platform === 'linux') return `Linux ${release}`;
  return process.platform;
}

/** The version of an installed extension; "" when it is not installed. @param {string} id */
function extensionVersion(id) {
  const found = vscode.extensions.getExtension(id);
  const version = found ? objectOf(found.packageJSON).version : undefined;
  return typeof version === 'string' ? version : '';
}

/** Whether the stored account belongs to the maker's mail domain. @param {Record<string, unknown>} account */
function isInternalAccount(account) {
  const domain = MAKER_MAIL_DOMAIN.toLowerCase();
  if (!domain) return false;
  return [account.email, account.username].some((value) => {
    const text = firstNonEmpty(value).toLowerCase();
    return text !== '' && (text.endsWith(`@${domain}`) || text.endsWith(`.${domain}`) || text === domain);
  });
}

/**
 * The environment facts in the order they are sent.
 * @param {IssueReportOptions} options
 * @returns {Entries}
 */
function buildIssueEnvironment(options) {
  const manifest = objectOf(options.manifest);
  const product = objectOf(manifest.quillmere);
  const vesk = objectOf(manifest.vesk);
  /** @type {Entries} */
  const entries = [
    ['quillmere_ver', firstNonEmpty(product.version, options.quillmereVersion)],
    ['tarvox_ver', product.tarvoxVersion],
    ['tarvox_chip', vesk.chip],
    ['app_build', options.appBuild],
    ['os', formatOS()],
    ['arch', os.arch()],
    ['locale', vscode.env.language],
    ['timezone', Intl.DateTimeFormat().resolvedOptions().timeZone],
    ['reporter_kind', isInternalAccount(readAccountSnapshot()) ? 'internal_tester' : ''],
    ['quillmere_ext_ver', options.extensionVersion],
    ['vscode_ver', vscode.version],
    ['claude_code_ver', extensionVersion('anthropic.claude-code')],
  ];
  if (options.dromPath) {
    const project = dromProject.buildLastLoadProjectEnvironment(options.dromPath);
    for (const key of ['drom_mcu_name_packg', 'drom_project_ide', 'drom_heap_size', 'drom_stack_size']) entries.push([key, project[key]]);
  }
  return entries;
}

/**
 * The report page's path: "/bugsvr" and "/bugsvr/…" become "/issuecenter" and "/issuecenter/…".
 * The rest of the address stays exactly as written.
 * @param {string} address
 */
function normalizeIssueReportURL(address) {
  return address.replace(/^([A-Za-z][A-Za-z0-9+.-]*:\/\/[^/?#]*)\/bugsvr(?=$|[/?#])/, '$1/issuecenter');
}

/**
 * One POST of the ticket request; resolves with the status and the body's text.
 * @param {URL} url
 * @param {string} token
 * @param {string} body
 * @param {AbortSignal} signal
 * @returns {Promise<{ status: number, text: string }>}
 */
function post(url, token, body, signal) {
  return new Promise((resolve, reject) => {
    const client = url.protocol === 'http:' ? http : url.protocol === 'https:' ? https : undefined;
    if (!client) {
      reject(new Error(`不支持的地址：${url.protocol}`));
      return;
    }
    const request = client.request(
      url,
      {
        method: 'POST',
        signal,
        headers: {
          Authorization: `Bearer ${token}`,
          Accept: 'application/json',
          'Content-Type': 'application/json',
          'Content-Length': Buffer.byteLength(body),
        },
      },
      (response) => {
        let text = '';
        response.setEncoding('utf8');
        response.on('data', (chunk) => (text += chunk));
        response.on('error', reject);
        response.on('end', () => resolve({ status: response.statusCode || 0, text }));
      },
    );
    request.on('error', reject);
    request.end(body);
  });
}

/**
 * Asks the issue centre for a report ticket; the report page's address.
 * @param {string} token
 * @param {Entries} environment
 * @returns {Promise<string>}
 */
async function requestIssueReportURL(token, environment) {
  const url = new URL(hooks.baseURL().replace(/\/+$/, '') + ISSUE_TICKET_PATH);
  // Written by hand so that the facts keep their order whatever their names.
  const body = `{"environment":{${environment.map(([key, value]) => `${JSON.stringify(key)}:${JSON.stringify(value)}`).join(',')}}}`;
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), hooks.timeoutMs);
  /** @type {{ status: number, text: string }} */
  let answer;
  try {
    answer = await post(url, token, body, controller.signal);
  } catch (err) {
    if (controller.signal.aborted) throw new Error('申请问题反馈票据超时，请稍后重试。');
    throw new Error(redact(messageOf(err), [token]));
  } finally {
    clearTimeout(timer);
  }
  /** @type {Record<string, unknown>} */
  let reply;
  try {
    reply = objectOf(JSON.parse(answer.text));
  } catch {
    reply = {};
  }
  if (answer.status < 200 || answer.status > 299) {
    const requestID = firstNonEmpty(reply.request_id);
    const suffix = requestID ? `（请求 ID：${redact(requestID, [token])}）` : '';
    if (answer.status === 401) throw new Error(`登录已失效，请回到 Quillmere 重新登录。${suffix}`);
    throw new Error(`申请问题反馈票据失败：HTTP ${answer.status}${suffix}`);
  }
  const address = firstNonEmpty(objectOf(reply.data).report_url);
  if (!address) throw new Error('问题反馈服务未返回上报地址。');
  const parsed = new URL(address);
  // The address is opened by the system's handler: only a web page may be opened from an answer.
  if (parsed.protocol !== 'http:' && parsed.protocol !== 'https:') throw new Error('问题反馈服务返回无效地址');
  return normalizeIssueReportURL(address);
}

/**
 * Opens an issue report page for the project.
 * @param {IssueReportOptions} options
 * @returns {Promise<void>}
 */
async function openIssueReport(options) {
  const log = typeof options.log === 'function' ? options.log : () => {};
  const token = readAgentAccessToken();
  if (!token) {
    Promise.resolve(vscode.window.showWarningMessage('请先在 Quillmere 登录 Calverion AI 后再反馈问题。')).catch((err) =>
      log(`Message could not be shown: ${messageOf(err)}`),
    );
    return;
  }
  const environment = sanitizeEnvironment(buildIssueEnvironment(options));
  const address = await requestIssueReportURL(token, environment);
  // VS Code's openExternal takes the address as text too and then opens it exactly as written; a
  // parsed Uri would be written anew, which can change the escapes of a signed query.
  await vscode.env.openExternal(/** @type {import('vscode').Uri} */ (/** @type {unknown} */ (address)));
  log('Issue report page opened.');
}

module.exports = {
  openIssueReport,
  ISSUE_TICKET_ENDPOINT,
  MAKER_MAIL_DOMAIN,
  hooks,
  requestIssueReportURL,
  normalizeIssueReportURL,
  buildIssueEnvironment,
  sanitizeEnvironment,
  safeEnvironmentKey,
  formatOS,
  extensionVersion,
  isInternalAccount,
};
