// @ts-check
// The status bar item with the user's standing on the AI platform, shown in a project window while
// Claude Code is switched to the platform. It shows what the desktop program last stored whenever
// one of the watched files changes; only a click asks the platform for live figures, which are
// shown but never stored. The sign-in token it sends never goes into the log or a message.
'use strict';

const fs = require('node:fs');
const http = require('node:http');
const https = require('node:https');
const os = require('node:os');
const path = require('node:path');
const vscode = require('vscode');

/**
 * @typedef {(message: string, options?: { output?: boolean }) => void} LogFunction
 * @typedef {Record<string, unknown>} Dict
 * @typedef {{ id: string, name: string, platform: string, billingType: string, raw: Dict }} Group
 * @typedef {{ baseURL: string, model: string, token: string, authToken: string, switchedToMerovant: boolean }} ClaudeConfig
 */

// The build's default address of the AI platform.
const QUILLMERE_AI_BASE_URL = 'http://127.0.0.1:18620';
const MANAGED_API_KEY_NAME = 'quillmere_managed_key';
const API_KEY_PREFIX = 'quillmere_';
const ANTHROPIC_GROUP = 'anthropic';
const REQUEST_TIMEOUT_MS = 12000;
const STATUS_PRIORITY = 10000;
const COMMAND = 'quillmere.refreshAgentUsage';
const PLATFORM_NAME = 'Calverion AI';
/** How deep the token counts are looked for inside an answer. */
const SEARCH_DEPTH = 32;

/** Seams for the tests: the platform's address and the user's home folder. */
const hooks = {
  baseURL: () => QUILLMERE_AI_BASE_URL,
  homeDir: () => os.homedir(),
  requestTimeoutMs: REQUEST_TIMEOUT_MS,
};

/** @param {unknown} err */
function messageOf(err) {
  return err instanceof Error ? err.message : String(err);
}

/** @param {unknown} value @returns {value is Dict} */
function isObject(value) {
  return !!value && typeof value === 'object' && !Array.isArray(value);
}

/** A value as text: texts as they are, numbers and yes/no in their plain form, else "". @param {unknown} value */
function str(value) {
  if (typeof value === 'string') return value;
  if (typeof value === 'number' && Number.isFinite(value)) return String(value);
  if (typeof value === 'boolean') return String(value);
  return '';
}

/** A number; anything that is not one counts as 0. @param {unknown} value */
function num(value) {
  return typeof value === 'number' && Number.isFinite(value) ? value : 0;
}

/** The first value whose text, trimmed, is not empty, trimmed. @param {unknown[]} values */
function firstNonEmpty(...values) {
  for (const value of values) {
    const text = str(value).trim();
    if (text !== '') return text;
  }
  return '';
}

/** Every secret in the text replaced, so that no answer can carry one into a message. @param {string} text @param {string[]} secrets */
function redact(text, secrets) {
  let out = text;
  for (const secret of secrets) if (secret) out = out.split(secret).join('***');
  return out;
}

// ---- the stored files ----

function localAppData() {
  return process.env.LOCALAPPDATA || path.join(hooks.homeDir(), 'AppData', 'Local');
}

function configDir() {
  return path.join(localAppData(), 'Quillmere', 'config');
}

function accountStatePath() {
  return path.join(configDir(), 'ai-account.json');
}

function agentAccessTokenPath() {
  return path.join(configDir(), 'agent-access.token');
}

function claudeSettingsPath() {
  return path.join(hooks.homeDir(), '.claude', 'settings.json');
}

/** A JSON object file; a missing, unreadable or broken file, or one that holds no object, is empty. @param {string} file @returns {Dict} */
function readJSONObject(file) {
  try {
    const value = JSON.parse(fs.readFileSync(file, 'utf8').replace(/^\uFEFF/, ''));
    return isObject(value) ? value : {};
  } catch {
    return {};
  }
}

/** The sign-in token the desktop program leaves for the extension, trimmed; "" when there is none. */
function readAgentAccessToken() {
  try {
    return fs.readFileSync(agentAccessTokenPath(), 'utf8').trim();
  } catch {
    return '';
  }
}

/** The account state the desktop program stored; empty when there is none. */
function readAccountSnapshot() {
  return readJSONObject(accountStatePath());
}

/** @returns {ClaudeConfig} */
function readClaudeMerovantConfig() {
  const settings = readJSONObject(claudeSettingsPath());
  const env = isObject(settings.env) ? settings.env : {};
  const baseURL = str(env.ANTHROPIC_BASE_URL).replace(/\/+$/, '');
  const model = str(env.ANTHROPIC_MODEL).trim();
  const authToken = str(env.ANTHROPIC_AUTH_TOKEN).trim();
  const token = readAgentAccessToken();
  const switchedToMerovant = baseURL.toLowerCase() === hooks.baseURL().replace(/\/+$/, '').toLowerCase() && authToken !== '' && model !== '';
  return { baseURL, model, token, authToken, switchedToMerovant };
}

// ---- formats ----

/** @param {number} x */
function money(x) {
  return `$${x.toFixed(Math.abs(x) >= 1 ? 2 : 4)}`;
}

/** @param {number} used @param {number} limit */
function percentage(used, limit) {
  return Math.min(100, Math.max(0, Math.round((used / limit) * 100)));
}

/** @param {number} percent */
function bar(percent) {
  const filled = Math.min(16, Math.max(0, Math.round((percent * 16) / 100)));
  return '█'.repeat(filled) + '░'.repeat(16 - filled);
}

/** At most two decimals, trailing zeros and a trailing point removed. @param {number} x */
function shortNumber(x) {
  return Number.isInteger(x) ? String(x) : x.toFixed(2).replace(/0+$/, '').replace(/\.$/, '');
}

/** @param {number} count */
function tokenCount(count) {
  if (Math.abs(count) >= 1e6) return `${shortNumber(count / 1e6)}M Token`;
  if (Math.abs(count) >= 1e3) return `${shortNumber(count / 1e3)}K Token`;
  return `${shortNumber(count)} Token`;
}

/** @param {number} n */
function pad(n) {
  return String(n).padStart(2, '0');
}

/** @param {Date} d */
function timeOfDay(d) {
  return `${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`;
}

/** @param {unknown} value */
function cachedTime(value) {
  const text = str(value).trim();
  if (text === '') return '最近一次 Quillmere 刷新';
  const time = new Date(text);
  return Number.isNaN(time.getTime()) ? text : time.toLocaleString('zh-CN', { hour12: false });
}

/** Inserted texts lose every "<" and ">". @param {unknown} value */
function clean(value) {
  return str(value).replace(/[<>]/g, '');
}

/**
 * The hover text of a state, one paragraph per line.
 * @param {Dict} state
 * @param {{ model: string, live: boolean, failure?: string, now?: Date }} how
 */
function hoverLines(state, how) {
  const lines = [`### ${PLATFORM_NAME}`];
  lines.push(`模型：${clean(firstNonEmpty(how.model, state.claudeModel) || '未设置')}`);
  const group = firstNonEmpty(state.apiKeyGroupName, state.subscriptionGroupName, state.balanceGroupName);
  const label = firstNonEmpty(state.apiKeyBillingLabel);
  if (group) lines.push(`分组：${clean(group)}${label ? ` · ${clean(label)}` : ''}`);
  const limit = num(state.subscriptionLimit);
  if (limit > 0) {
    lines.push(`订阅本周剩余：${money(num(state.subscriptionRemaining))} / ${money(limit)}`);
    const p = percentage(num(state.subscriptionUsed), limit);
    lines.push(`订阅用量：${bar(p)} ${p}% 已用`);
  }
  lines.push(`余额：${money(num(state.balance))}`);
  if ([state.todayTokens, state.todayInputTokens, state.todayOutputTokens].some((v) => num(v) !== 0)) {
    lines.push(`今日 Token：${tokenCount(num(state.todayTokens))}`);
  }
  if ([state.totalTokens, state.totalInputTokens, state.totalOutputTokens].some((v) => num(v) !== 0)) {
    lines.push(`累计 Token：${tokenCount(num(state.totalTokens))}`);
  }
  const quota = num(state.apiKeyQuota);
  const quotaUsed = num(state.apiKeyQuotaUsed);
  if (quota !== 0 || quotaUsed !== 0) lines.push(`API Key 额度：${money(quotaUsed)} / ${money(quota)}`);
  if (quota > 0) {
    const p = percentage(quotaUsed, quota);
    lines.push(`API Key 用量：${bar(p)} ${p}% 已用`);
  }
  lines.push(how.live ? `更新时间：${timeOfDay(how.now || new Date())}` : `显示缓存：${clean(cachedTime(state.lastUpdatedAt))}`);
  if (how.failure) lines.push(`实时刷新失败：${clean(how.failure)}`);
  lines.push('点击立即刷新。');
  return lines;
}

// ---- requests ----

/**
 * A GET of the platform's account interface with the sign-in token; the answer's data.
 * @param {string} token
 * @param {string} requestPath
 * @returns {Promise<unknown>}
 */
function requestJSON(token, requestPath) {
  return new Promise((resolve, reject) => {
    const url = new URL(hooks.baseURL().replace(/\/+$/, '') + requestPath);
    const client = url.protocol === 'http:' ? http : url.protocol === 'https:' ? https : undefined;
    if (!client) {
      reject(new Error(`不支持的地址：${url.protocol}`));
      return;
    }
    const request = client.get(url, { headers: { Accept: 'application/json', Authorization: `Bearer ${token}` } }, (response) => {
      let text = '';
      response.setEncoding('utf8');
      response.on('data', (chunk) => (text += chunk));
      response.on('error', reject);
      response.on('end', () => {
        const status = response.statusCode || 0;
        /** @type {unknown} */
        let body;
        let parseError = '';
        try {
          body = JSON.parse(text);
        } catch (err) {
          parseError = messageOf(err);
        }
        const fields = isObject(body) ? body : {};
        if (status < 200 || status > 299) {
          reject(new Error(firstNonEmpty(fields.message) || firstNonEmpty(fields.error) || `${status} ${response.statusMessage || ''}`.trim()));
          return;
        }
        if (parseError) {
          reject(new Error(`响应格式无效：${parseError}`));
          return;
        }
        if (typeof fields.code === 'number' && fields.code !== 0) {
          reject(new Error(firstNonEmpty(fields.message) || `接口返回 code=${fields.code}`));
          return;
        }
        resolve(isObject(body) && Object.prototype.hasOwnProperty.call(body, 'data') ? body.data : body);
      });
    });
    request.setTimeout(hooks.requestTimeoutMs, () => request.destroy(new Error('请求超时')));
    request.on('error', reject);
  });
}

/**
 * The first list of an answer: the answer itself, else its first member of these names that is one.
 * @param {unknown} answer
 * @param {string[]} names
 * @returns {unknown[]}
 */
function listOf(answer, names) {
  if (Array.isArray(answer)) return answer;
  if (!isObject(answer)) return [];
  for (const name of names) if (Array.isArray(answer[name])) return /** @type {unknown[]} */ (answer[name]);
  return [];
}

const PLATFORM_MEMBERS = ['platform', 'upstream', 'provider', 'model_provider', 'channel'];
const PURPOSE_MEMBERS = ['platform', 'id', 'group_id', 'name', 'code', 'type', 'group_type', 'upstream', 'provider', 'model_provider'];
const BILLING_MEMBERS = [
  'billing_type', 'billingType', 'billing_mode', 'billingMode', 'charge_type', 'chargeType',
  'payment_type', 'paymentType', 'quota_type', 'quotaType', 'type', 'group_type', 'groupType',
];
const SUBSCRIPTION_WORDS = ['subscription', 'subscribe', 'free', 'quota'];
const STANDARD_WORDS = ['standard', 'balance', 'pay', 'demand', 'usage', 'postpaid', 'prepaid'];

/** @param {Dict} group */
function groupPlatform(group) {
  for (const member of PLATFORM_MEMBERS) {
    const value = str(group[member]).trim().toLowerCase();
    if (value === 'anthropic' || value === 'claude') return 'anthropic';
    if (value === 'openai' || value === 'composite') return value;
  }
  return '';
}

/** @param {Dict} group */
function groupBillingType(group) {
  for (const member of BILLING_MEMBERS) {
    const value = str(group[member]).trim().toLowerCase();
    if (value === '') continue;
    if (SUBSCRIPTION_WORDS.some((w) => value.includes(w))) return 'subscription';
    if (STANDARD_WORDS.some((w) => value.includes(w))) return 'standard';
  }
  return '';
}

/** @param {Group} group */
function servesAnthropic(group) {
  if (group.platform === 'anthropic' || group.platform === 'composite') return true;
  return PURPOSE_MEMBERS.some((member) => str(group.raw[member]).trim().toLowerCase() === ANTHROPIC_GROUP);
}

/** @param {unknown} answer @returns {Group[]} */
function parseGroups(answer) {
  /** @type {Group[]} */
  const groups = [];
  for (const raw of listOf(answer, ['items', 'groups', 'data'])) {
    if (!isObject(raw)) continue;
    const id = firstNonEmpty(raw.id, raw.group_id);
    if (!id) continue;
    groups.push({
      id,
      name: firstNonEmpty(raw.name, raw.display_name, raw.title, raw.label),
      platform: groupPlatform(raw),
      billingType: groupBillingType(raw),
      raw,
    });
  }
  return groups;
}

/** The active items of a subscriptions answer. @param {unknown} answer @returns {Dict[]} */
function activeSubscriptions(answer) {
  return listOf(answer, ['subscriptions', 'items', 'data']).filter(
    /** @returns {item is Dict} */ (item) => isObject(item) && str(item.status).toLowerCase() === 'active',
  );
}

/** @param {Dict} item */
function subscriptionGroupOf(item) {
  return isObject(item.group) ? item.group : {};
}

/** @param {Dict} item */
function subscriptionGroupID(item) {
  const group = subscriptionGroupOf(item);
  return firstNonEmpty(group.id, group.group_id, item.group_id);
}

/**
 * One key listing.
 * @param {string} token
 * @param {string} search
 * @param {string} groupID
 * @returns {Promise<Dict[]>}
 */
async function listKeys(token, search, groupID) {
  let query = 'page=1&page_size=100&status=active';
  if (search) query += `&search=${encodeURIComponent(search)}`;
  if (groupID) query += `&group_id=${encodeURIComponent(groupID)}`;
  const answer = await requestJSON(token, `/api/v1/keys?${query}`);
  return listOf(answer, ['items', 'keys', 'data', 'list', 'records']).filter(isObject);
}

/** @param {Dict} key */
function keyName(key) {
  return str(key.name).trim().toLowerCase();
}

/** @param {Dict} key @returns {unknown} */
function keyIdentity(key) {
  return firstNonEmpty(key.id, key.key_id, key.keyId, key.api_key_id, key.apiKeyId, key.name, key.key) || key;
}

/**
 * The API key the desktop program manages, with the group its search named.
 * @param {string} token
 * @param {Group[]} groups
 * @returns {Promise<{ key: Dict, group?: Group } | undefined>}
 */
async function findManagedAPIKey(token, groups) {
  /** @type {Map<unknown, Dict>} */
  const candidates = new Map();
  /** @param {Dict} key */
  const remember = (key) => {
    const identity = keyIdentity(key);
    if (!candidates.has(identity)) candidates.set(identity, key);
  };
  for (const group of groups.filter(servesAnthropic)) {
    const keys = await listKeys(token, API_KEY_PREFIX, group.id);
    const managed = keys.find((k) => keyName(k) === MANAGED_API_KEY_NAME);
    if (managed) return { key: managed, group };
    for (const key of keys) if (keyName(key).startsWith(API_KEY_PREFIX)) remember(key);
  }
  const ungrouped = await listKeys(token, API_KEY_PREFIX, '');
  const managed = ungrouped.find((k) => keyName(k) === MANAGED_API_KEY_NAME);
  if (managed) return { key: managed };
  for (const key of ungrouped) remember(key);
  if (candidates.size === 1) return { key: [...candidates.values()][0] };
  const all = await listKeys(token, '', '');
  if (all.length === 1) return { key: all[0] };
  return undefined;
}

/**
 * The first value above 0 under the name: the object's own member first, then depth first inside
 * its nested objects and lists.
 * @param {unknown} value
 * @param {string} name
 * @param {number} depth
 * @returns {number}
 */
function findPositive(value, name, depth = 0) {
  if (depth > SEARCH_DEPTH || !value || typeof value !== 'object') return 0;
  if (!Array.isArray(value) && num(/** @type {Dict} */ (value)[name]) > 0) return num(/** @type {Dict} */ (value)[name]);
  for (const child of Object.values(value)) {
    const found = findPositive(child, name, depth + 1);
    if (found > 0) return found;
  }
  return 0;
}

/** @param {unknown} answer @param {string[]} names */
function firstPositive(answer, names) {
  for (const name of names) {
    const found = findPositive(answer, name);
    if (found > 0) return found;
  }
  return 0;
}

/**
 * The live account state from the platform's answers.
 * @param {string} token
 * @returns {Promise<Dict>}
 */
async function fetchAccountState(token) {
  const zone = Intl.DateTimeFormat().resolvedOptions().timeZone || 'UTC';
  const [profile, dashboard, subscriptions, groupAnswer] = await Promise.all([
    requestJSON(token, '/api/v1/user/profile'),
    requestJSON(token, '/api/v1/usage/dashboard/stats').catch(() => undefined),
    requestJSON(token, `/api/v1/subscriptions?timezone=${encodeURIComponent(zone)}`).catch(() => undefined),
    requestJSON(token, '/api/v1/groups/available').catch(() => undefined),
  ]);
  /** @type {Dict} */
  const state = { loggedIn: true, balance: num(isObject(profile) ? profile.balance : undefined) };

  const active = activeSubscriptions(subscriptions);
  const activeIDs = new Set(active.map(subscriptionGroupID).filter(Boolean));
  const groups = parseGroups(groupAnswer);

  const found = await findManagedAPIKey(token, groups).catch(() => undefined);
  /** @type {Group | undefined} */
  let keyGroup;
  let keyGroupID = '';
  let billingType = '';
  if (found) {
    const { key } = found;
    state.apiKeyQuota = num(key.quota);
    state.apiKeyQuotaUsed = num(key.quota_used);
    const ownGroupID = firstNonEmpty(key.group_id, key.groupId);
    keyGroup = found.group || (ownGroupID ? groups.find((g) => g.id === ownGroupID) : undefined);
    keyGroupID = keyGroup ? keyGroup.id : ownGroupID;
    state.apiKeyGroupName = keyGroup?.name || firstNonEmpty(key.group_name, key.groupName);
    if (keyGroup) billingType = activeIDs.has(keyGroup.id) ? 'subscription' : keyGroup.billingType || 'standard';
  }

  const subscribed = active.find((item) => num(subscriptionGroupOf(item).weekly_limit_usd) > 0);
  let subscriptionGroupId = '';
  if (subscribed) {
    const group = subscriptionGroupOf(subscribed);
    const limit = num(group.weekly_limit_usd);
    const used = num(subscribed.weekly_usage_usd);
    state.subscriptionLimit = limit;
    state.subscriptionUsed = used;
    state.subscriptionRemaining = Math.max(0, limit - used);
    state.subscriptionGroupName = str(group.name);
    subscriptionGroupId = subscriptionGroupID(subscribed);
  }

  for (const group of groups) group.billingType = activeIDs.has(group.id) ? 'subscription' : group.billingType || 'standard';
  const anthropic = groups.filter(servesAnthropic);
  const pool = anthropic.length ? anthropic : groups;
  const subscriptionGroup = pool.find((g) => activeIDs.has(g.id) || g.billingType === 'subscription');
  const standardGroup =
    pool.find((g) => !activeIDs.has(g.id) && g.billingType === 'standard') || pool.find((g) => !activeIDs.has(g.id));
  if (subscriptionGroup) {
    if (!subscriptionGroupId) subscriptionGroupId = subscriptionGroup.id;
    if (!str(state.subscriptionGroupName)) state.subscriptionGroupName = subscriptionGroup.name;
  }
  let balanceGroupId = '';
  if (standardGroup) {
    state.balanceGroupName = standardGroup.name;
    balanceGroupId = standardGroup.id;
  }
  if (keyGroup) {
    if (!str(state.apiKeyGroupName)) state.apiKeyGroupName = keyGroup.name;
    if (!billingType) billingType = keyGroup.billingType;
  }
  if (keyGroupID && !billingType) {
    if (keyGroupID === subscriptionGroupId) billingType = 'subscription';
    else if (keyGroupID === balanceGroupId) billingType = 'standard';
  }
  state.apiKeyBillingLabel = billingType === 'subscription' ? '订阅组' : billingType === 'standard' ? '标准组' : '';

  const todayIn = firstPositive(dashboard, ['today_input_tokens', 'today_prompt_tokens', 'daily_input_tokens', 'input_tokens_today']);
  const todayOut = firstPositive(dashboard, ['today_output_tokens', 'today_completion_tokens', 'daily_output_tokens', 'output_tokens_today']);
  const totalIn = firstPositive(dashboard, ['total_input_tokens', 'total_prompt_tokens', 'input_tokens', 'all_input_tokens']);
  const totalOut = firstPositive(dashboard, ['total_output_tokens', 'total_completion_tokens', 'output_tokens', 'all_output_tokens']);
  state.todayInputTokens = todayIn;
  state.todayOutputTokens = todayOut;
  state.todayTokens = firstPositive(dashboard, ['today_tokens', 'today_total_tokens', 'daily_tokens']) || todayIn + todayOut;
  state.totalInputTokens = totalIn;
  state.totalOutputTokens = totalOut;
  state.totalTokens = firstPositive(dashboard, ['total_tokens', 'tokens', 'all_tokens']) || totalIn + totalOut;

  if (!num(state.apiKeyQuota) && isObject(dashboard)) {
    const inner = [dashboard.api_key, dashboard.apiKey, dashboard.key].find(isObject);
    if (inner) {
      state.apiKeyQuota = num(inner.quota) || num(inner.limit);
      state.apiKeyQuotaUsed = num(inner.quota_used) || num(inner.used);
    }
  }
  state.lastUpdatedAt = new Date().toISOString();
  return state;
}

// ---- the item ----

class AgentUsageStatus {
  /**
   * @param {import('vscode').ExtensionContext} context
   * @param {LogFunction} log
   */
  constructor(context, log) {
    this.context = context;
    this.log = log;
    this.projectActive = false;
    /** @type {Promise<void> | undefined} */
    this.running = undefined;
    /** @type {fs.FSWatcher[]} */
    this.watchers = [];
    this.item = vscode.window.createStatusBarItem(vscode.StatusBarAlignment.Right, STATUS_PRIORITY);
    this.item.name = PLATFORM_NAME;
    this.item.command = COMMAND;
    this.item.hide();
  }

  activate() {
    this.context.subscriptions.push(
      this.item,
      vscode.commands.registerCommand(COMMAND, () => this.refresh({ interactive: true })),
      { dispose: () => this.stopWatching() },
    );
    this.startWatching();
    this.updateFromLocalState();
  }

  /** @param {boolean} active */
  setProjectActive(active) {
    this.projectActive = !!active;
    this.updateFromLocalState();
  }

  /**
   * The live refresh; a refresh under way is shared with every later call.
   * @param {{ interactive?: boolean }} [options]
   * @returns {Promise<void>}
   */
  refresh(options) {
    if (!this.running) {
      this.running = this.refreshOnce(options || {}).finally(() => {
        this.running = undefined;
      });
    }
    return this.running;
  }

  startWatching() {
    const files = [claudeSettingsPath(), accountStatePath(), agentAccessTokenPath()];
    /** @type {Map<string, string[]>} */
    const folders = new Map();
    for (const file of files) {
      const dir = path.dirname(file);
      folders.set(dir, [...(folders.get(dir) || []), path.basename(file).toLowerCase()]);
    }
    for (const [dir, names] of folders) {
      try {
        const watcher = fs.watch(dir, { persistent: false }, (_event, filename) => {
          if (!filename || names.includes(String(filename).toLowerCase())) this.updateFromLocalState();
        });
        watcher.on('error', () => {});
        this.watchers.push(watcher);
      } catch {
        // a folder that does not exist yet is not watched
      }
    }
  }

  stopWatching() {
    for (const watcher of this.watchers.splice(0)) watcher.close();
  }

  /**
   * What a live refresh is asked for: the window's project state, Claude Code's configuration and
   * the signed-in account, read afresh. An answer is shown only while this is unchanged.
   */
  refreshBasis() {
    const config = readClaudeMerovantConfig();
    const stored = readAccountSnapshot();
    return JSON.stringify([this.projectActive, config.switchedToMerovant, config.baseURL, config.model, config.token, config.authToken, stored.loggedIn === true]);
  }

  /** Shows the stored figures, without any request, when everything needed holds; else hides. */
  updateFromLocalState() {
    if (!this.projectActive) return this.item.hide();
    const config = readClaudeMerovantConfig();
    if (!config.switchedToMerovant) return this.item.hide();
    const stored = readAccountSnapshot();
    if (stored.loggedIn !== true || !config.token) return this.item.hide();
    this.showState(stored, { model: config.model, live: false });
  }

  /**
   * @param {Dict} state
   * @param {{ model: string, live: boolean, busy?: boolean, failure?: string }} how
   */
  showState(state, how) {
    this.item.text = `${how.busy ? '$(sync~spin)' : '$(account)'} ${PLATFORM_NAME}`;
    const tooltip = new vscode.MarkdownString(hoverLines(state, how).join('\n\n'), true);
    tooltip.isTrusted = false;
    this.item.tooltip = tooltip;
    this.item.show();
  }

  /** @param {string} text */
  inform(text) {
    Promise.resolve(vscode.window.showInformationMessage(text)).catch((err) => this.log(`Message could not be shown: ${messageOf(err)}`));
  }

  /** @param {{ interactive?: boolean }} options */
  async refreshOnce(options) {
    const interactive = !!options.interactive;
    if (!this.projectActive) {
      this.item.hide();
      if (interactive) this.inform('当前工作区不是 Quillmere 工程。');
      return;
    }
    const config = readClaudeMerovantConfig();
    if (!config.switchedToMerovant) {
      this.item.hide();
      this.log(`${PLATFORM_NAME} usage hidden: Claude Code is not using ${PLATFORM_NAME}.`);
      return;
    }
    const stored = readAccountSnapshot();
    if (stored.loggedIn !== true) {
      this.item.hide();
      this.log(`${PLATFORM_NAME} usage hidden: account is not logged in.`);
      if (interactive) this.inform(`请先在 Quillmere 登录 ${PLATFORM_NAME}。`);
      return;
    }
    if (!config.token) {
      this.item.hide();
      this.log(`${PLATFORM_NAME} usage hidden: agent-access.token is missing.`);
      if (interactive) this.inform(`${PLATFORM_NAME} 授权已失效，请在 Quillmere 中重新登录。`);
      return;
    }
    this.showState(stored, { model: config.model, live: false, busy: true });
    const basis = this.refreshBasis();
    // The window may have stopped being a project, or the user signed out or switched Claude Code
    // away, while the platform answered: then the answer is dropped and the files decide.
    const changed = () => {
      if (this.refreshBasis() === basis) return false;
      this.log(`${PLATFORM_NAME} usage refresh dropped: the account or the window changed while it ran.`);
      this.updateFromLocalState();
      return true;
    };
    try {
      const live = await fetchAccountState(config.token);
      if (changed()) return;
      this.showState(live, { model: config.model, live: true });
    } catch (err) {
      const failure = redact(messageOf(err), [config.token, config.authToken]);
      if (changed()) return;
      this.showState(stored, { model: config.model, live: false, failure });
      if (interactive) {
        Promise.resolve(vscode.window.showWarningMessage(`${PLATFORM_NAME} 用量刷新失败：${failure}`)).catch((e) =>
          this.log(`Message could not be shown: ${messageOf(e)}`),
        );
      }
    }
  }
}

module.exports = {
  AgentUsageStatus,
  QUILLMERE_AI_BASE_URL,
  MANAGED_API_KEY_NAME,
  API_KEY_PREFIX,
  hooks,
  readAgentAccessToken,
  readAccountSnapshot,
  readClaudeMerovantConfig,
  fetchAccountState,
  findManagedAPIKey,
  requestJSON,
  hoverLines,
  money,
  bar,
  percentage,
  tokenCount,
  firstNonEmpty,
  redact,
};
