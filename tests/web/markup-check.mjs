// Static check of the page script: every text that reaches generated markup must pass through
// escapeHtml. The rules, over a small JavaScript tokenizer:
//   A. every template literal that holds markup interpolates only safe expressions;
//   B. every assignment to innerHTML / outerHTML and every insertAdjacentHTML gets a safe expression;
//   C. every function whose name ends in "HTML" returns safe expressions (such calls count as safe).
// Safe expressions: escapeHtml(...), a call of a ...HTML function, a string or number literal, a
// template literal whose interpolations are safe, `c ? safe : safe`, `safe + safe`, and
// `list.map(fnHTML).join('')` or `list.map((x) => safe).join('')`.

const PUNCTUATORS = [
  '>>>=', '...', '===', '!==', '**=', '<<=', '>>=', '>>>', '&&=', '||=', '??=',
  '=>', '==', '!=', '<=', '>=', '&&', '||', '??', '?.', '++', '--', '+=', '-=', '*=', '/=', '%=',
  '&=', '|=', '^=', '<<', '>>', '**',
  '{', '}', '(', ')', '[', ']', ';', ',', '<', '>', '+', '-', '*', '/', '%', '&', '|', '^',
  '!', '~', '?', ':', '=', '.', '@', '#',
];
const REGEX_AFTER_KEYWORDS = new Set(['return', 'typeof', 'case', 'do', 'else', 'in', 'of', 'new', 'delete', 'void', 'throw', 'instanceof', 'yield', 'await']);
const MARKUP = /<[a-zA-Z!/]/;

function isIdentStart(ch) {
  return /[A-Za-z_$\u00c0-\uffff]/.test(ch);
}

function isIdentPart(ch) {
  return /[A-Za-z0-9_$\u00c0-\uffff]/.test(ch);
}

// Reads a template literal starting at src[start] === '`'; returns {end, quasis, exprs}.
function readTemplate(src, start) {
  const quasis = [];
  const exprs = [];
  let i = start + 1;
  let quasi = '';
  while (i < src.length) {
    const ch = src[i];
    if (ch === '\\') {
      quasi += src.slice(i, i + 2);
      i += 2;
    } else if (ch === '`') {
      quasis.push(quasi);
      return { end: i + 1, quasis, exprs };
    } else if (ch === '$' && src[i + 1] === '{') {
      quasis.push(quasi);
      quasi = '';
      const exprStart = i + 2;
      const exprEnd = skipBalanced(src, exprStart, '}');
      exprs.push({ src: src.slice(exprStart, exprEnd), start: exprStart });
      i = exprEnd + 1;
    } else {
      quasi += ch;
      i += 1;
    }
  }
  throw new Error(`unterminated template literal at ${start}`);
}

// Returns the index of the closing `close` that balances the code starting at `from`.
function skipBalanced(src, from, close) {
  const tokens = tokenize(src, from, close);
  return tokens.stoppedAt;
}

/**
 * Tokenizes src from `from`. With `stopAt`, stops at the first unbalanced closing character of
 * that kind and records its index as tokens.stoppedAt.
 */
export function tokenize(src, from = 0, stopAt = null) {
  const tokens = [];
  let depth = 0;
  let i = from;
  const last = () => tokens[tokens.length - 1];
  const regexAllowed = () => {
    const prev = last();
    if (!prev) return true;
    if (prev.type === 'num' || prev.type === 'str' || prev.type === 'tmpl' || prev.type === 'regex') return false;
    if (prev.type === 'ident') return REGEX_AFTER_KEYWORDS.has(prev.value);
    return ![')', ']', '}'].includes(prev.value);
  };
  while (i < src.length) {
    const ch = src[i];
    if (/\s/.test(ch)) { i += 1; continue; }
    if (ch === '/' && src[i + 1] === '/') { const nl = src.indexOf('\n', i); i = nl < 0 ? src.length : nl + 1; continue; }
    if (ch === '/' && src[i + 1] === '*') { const endc = src.indexOf('*/', i + 2); if (endc < 0) throw new Error('unterminated comment'); i = endc + 2; continue; }
    if (stopAt && depth === 0 && ch === stopAt) {
      tokens.stoppedAt = i;
      return tokens;
    }
    if (ch === '\'' || ch === '"') {
      let j = i + 1;
      while (j < src.length && src[j] !== ch) {
        if (src[j] === '\\') j += 1;
        if (src[j] === '\n') throw new Error(`unterminated string at ${i}`);
        j += 1;
      }
      tokens.push({ type: 'str', value: src.slice(i + 1, j), start: i, end: j + 1 });
      i = j + 1;
      continue;
    }
    if (ch === '`') {
      const template = readTemplate(src, i);
      tokens.push({ type: 'tmpl', start: i, end: template.end, quasis: template.quasis, exprs: template.exprs });
      i = template.end;
      continue;
    }
    if (/[0-9]/.test(ch) || (ch === '.' && /[0-9]/.test(src[i + 1] || ''))) {
      let j = i + 1;
      while (j < src.length && /[0-9A-Za-z_.]/.test(src[j])) j += 1;
      tokens.push({ type: 'num', value: src.slice(i, j), start: i, end: j });
      i = j;
      continue;
    }
    if (isIdentStart(ch)) {
      let j = i + 1;
      while (j < src.length && isIdentPart(src[j])) j += 1;
      tokens.push({ type: 'ident', value: src.slice(i, j), start: i, end: j });
      i = j;
      continue;
    }
    if (ch === '/' && regexAllowed()) {
      let j = i + 1;
      let inClass = false;
      while (j < src.length) {
        if (src[j] === '\\') { j += 2; continue; }
        if (src[j] === '[') inClass = true;
        else if (src[j] === ']') inClass = false;
        else if (src[j] === '/' && !inClass) break;
        else if (src[j] === '\n') throw new Error(`unterminated regular expression at ${i}`);
        j += 1;
      }
      j += 1;
      while (j < src.length && /[a-z]/.test(src[j])) j += 1;
      tokens.push({ type: 'regex', value: src.slice(i, j), start: i, end: j });
      i = j;
      continue;
    }
    const punct = PUNCTUATORS.find((p) => src.startsWith(p, i));
    if (!punct) throw new Error(`unexpected character ${JSON.stringify(ch)} at ${i}`);
    if (punct === '(' || punct === '[' || punct === '{') depth += 1;
    if (punct === ')' || punct === ']' || punct === '}') depth -= 1;
    tokens.push({ type: 'punct', value: punct, start: i, end: i + punct.length });
    i += punct.length;
  }
  if (stopAt) throw new Error(`no closing ${stopAt} after ${from}`);
  tokens.stoppedAt = src.length;
  return tokens;
}

const OPENERS = { '(': ')', '[': ']', '{': '}' };

// Index of the token that closes the bracket at tokens[at].
function matching(tokens, at) {
  let depth = 0;
  for (let i = at; i < tokens.length; i += 1) {
    const t = tokens[i];
    if (t.type !== 'punct') continue;
    if (OPENERS[t.value]) depth += 1;
    else if (t.value === ')' || t.value === ']' || t.value === '}') {
      depth -= 1;
      if (depth === 0) return i;
    }
  }
  return -1;
}

// Indexes of the depth-0 tokens whose value is in `values`.
function topLevel(tokens, values) {
  const found = [];
  let depth = 0;
  tokens.forEach((t, i) => {
    if (t.type !== 'punct') return;
    if (OPENERS[t.value]) depth += 1;
    else if (t.value === ')' || t.value === ']' || t.value === '}') depth -= 1;
    else if (depth === 0 && values.includes(t.value)) found.push(i);
  });
  return found;
}

function sliceSource(src, tokens) {
  if (tokens.length === 0) return '';
  return src.slice(tokens[0].start, tokens[tokens.length - 1].end);
}

function isHTMLFunctionName(name) {
  return name === 'escapeHtml' || /HTML$/.test(name);
}

/** Whether the expression src yields only escaped or constant markup. */
export function isSafeMarkupExpression(src) {
  let tokens;
  try {
    tokens = tokenize(src);
  } catch {
    return false;
  }
  return safeTokens(src, tokens);
}

function safeTokens(src, tokens) {
  if (tokens.length === 0) return false;
  // ( expr )
  if (tokens[0].value === '(' && matching(tokens, 0) === tokens.length - 1) {
    return safeTokens(src, tokens.slice(1, -1));
  }
  if (tokens.length === 1) {
    const t = tokens[0];
    if (t.type === 'str' || t.type === 'num') return true;
    if (t.type === 'tmpl') return t.exprs.every((expr) => isSafeMarkupExpression(expr.src));
    return false;
  }
  // c ? a : b
  const question = topLevel(tokens, ['?']);
  if (question.length) {
    const q = question[0];
    let nested = 0;
    let colon = -1;
    for (let i = q + 1, depth = 0; i < tokens.length; i += 1) {
      const t = tokens[i];
      if (t.type !== 'punct') continue;
      if (OPENERS[t.value]) depth += 1;
      else if (t.value === ')' || t.value === ']' || t.value === '}') depth -= 1;
      else if (depth === 0 && t.value === '?') nested += 1;
      else if (depth === 0 && t.value === ':') {
        if (nested === 0) { colon = i; break; }
        nested -= 1;
      }
    }
    if (colon < 0) return false;
    return safeTokens(src, tokens.slice(q + 1, colon)) && safeTokens(src, tokens.slice(colon + 1));
  }
  // a + b
  const plus = topLevel(tokens, ['+']);
  if (plus.length) {
    const parts = [];
    let begin = 0;
    for (const at of plus) {
      parts.push(tokens.slice(begin, at));
      begin = at + 1;
    }
    parts.push(tokens.slice(begin));
    return parts.every((part) => safeTokens(src, part));
  }
  // escapeHtml(...) or fooHTML(...)
  if (tokens[0].type === 'ident' && tokens[1].value === '(' && matching(tokens, 1) === tokens.length - 1) {
    return isHTMLFunctionName(tokens[0].value);
  }
  // list.map(callback).join('')
  const n = tokens.length;
  if (n >= 8 && tokens[n - 1].value === ')' && tokens[n - 2].type === 'str' && tokens[n - 2].value === ''
      && tokens[n - 3].value === '(' && tokens[n - 4].value === 'join' && tokens[n - 5].value === '.'
      && tokens[n - 6].value === ')') {
    const close = n - 6;
    let open = -1;
    for (let i = close - 1, depth = 0; i >= 0; i -= 1) {
      const v = tokens[i].type === 'punct' ? tokens[i].value : '';
      if (v === ')' || v === ']' || v === '}') depth += 1;
      else if (OPENERS[v]) {
        if (depth === 0) { open = i; break; }
        depth -= 1;
      }
    }
    if (open < 2 || tokens[open - 1].value !== 'map' || tokens[open - 2].value !== '.') return false;
    return safeCallback(src, tokens.slice(open + 1, close));
  }
  return false;
}

function safeCallback(src, tokens) {
  if (tokens.length === 1 && tokens[0].type === 'ident') return /HTML$/.test(tokens[0].value);
  const arrow = topLevel(tokens, ['=>']);
  if (arrow.length !== 1) return false;
  const body = tokens.slice(arrow[0] + 1);
  if (body.length === 0 || body[0].value === '{') return false;
  return safeTokens(src, body);
}

function lineOf(src, index) {
  return src.slice(0, index).split('\n').length;
}

function expressionUntilEnd(tokens, from) {
  // Up to the first depth-0 ';' or ',' closing the statement (or an unbalanced closer).
  const out = [];
  let depth = 0;
  for (let i = from; i < tokens.length; i += 1) {
    const t = tokens[i];
    if (t.type === 'punct') {
      if (OPENERS[t.value]) depth += 1;
      else if (t.value === ')' || t.value === ']' || t.value === '}') {
        if (depth === 0) break;
        depth -= 1;
      } else if (depth === 0 && (t.value === ';' || t.value === ',')) break;
    }
    out.push(t);
  }
  return out;
}

function collectTemplates(tokens, base, out) {
  for (const t of tokens) {
    if (t.type !== 'tmpl') continue;
    out.push({ token: t, offset: base });
    for (const expr of t.exprs) {
      collectTemplates(tokenize(expr.src), base + expr.start, out);
    }
  }
}

/**
 * Returns the findings for a script source: [{line, rule, source}]. `allow` lists exact
 * statements (such as "placeholder.outerHTML = text") that are accepted as they are.
 */
export function findUnsafeMarkup(src, { allow = [] } = {}) {
  const tokens = tokenize(src);
  const findings = [];
  const sinks = [];

  // A: markup templates, at any depth.
  const templates = [];
  collectTemplates(tokens, 0, templates);
  for (const { token, offset } of templates) {
    if (!token.quasis.some((q) => MARKUP.test(q))) continue;
    for (const expr of token.exprs) {
      if (!isSafeMarkupExpression(expr.src)) {
        findings.push({ line: lineOf(src, offset + expr.start), rule: 'template', source: expr.src.trim() });
      }
    }
  }

  tokens.forEach((t, i) => {
    // B: innerHTML / outerHTML assignments.
    if (t.type === 'ident' && (t.value === 'innerHTML' || t.value === 'outerHTML')
        && tokens[i - 1] && tokens[i - 1].value === '.'
        && tokens[i + 1] && (tokens[i + 1].value === '=' || tokens[i + 1].value === '+=')) {
      const rhs = expressionUntilEnd(tokens, i + 2);
      const target = tokens[i - 2] ? src.slice(tokens[i - 2].start, t.end) : t.value;
      const statement = `${target} ${tokens[i + 1].value} ${sliceSource(src, rhs)}`;
      sinks.push(statement);
      if (tokens[i + 1].value === '+=' || !safeTokens(src, rhs)) {
        if (!allow.includes(statement)) findings.push({ line: lineOf(src, t.start), rule: 'assignment', source: statement });
      }
    }
    // B: insertAdjacentHTML(position, markup).
    if (t.type === 'ident' && t.value === 'insertAdjacentHTML' && tokens[i + 1] && tokens[i + 1].value === '(') {
      const close = matching(tokens, i + 1);
      const args = tokens.slice(i + 2, close);
      const comma = topLevel(args, [','])[0];
      const markup = comma === undefined ? [] : args.slice(comma + 1);
      sinks.push(sliceSource(src, tokens.slice(i, close + 1)));
      if (!safeTokens(src, markup)) findings.push({ line: lineOf(src, t.start), rule: 'insertAdjacentHTML', source: sliceSource(src, markup) });
    }
    // C: returns of ...HTML functions.
    if (t.type === 'ident' && t.value === 'function' && tokens[i + 1] && tokens[i + 1].type === 'ident'
        && /HTML$/.test(tokens[i + 1].value)) {
      const paramsOpen = i + 2;
      const bodyOpen = matching(tokens, paramsOpen) + 1;
      const bodyClose = matching(tokens, bodyOpen);
      for (let k = bodyOpen + 1; k < bodyClose; k += 1) {
        if (tokens[k].type === 'ident' && tokens[k].value === 'return') {
          const value = expressionUntilEnd(tokens, k + 1);
          if (!safeTokens(src, value)) {
            findings.push({ line: lineOf(src, tokens[k].start), rule: `return of ${tokens[i + 1].value}`, source: sliceSource(src, value) });
          }
        }
      }
    }
  });
  return { findings, sinks };
}

/** The one inline script of index.html (the script element without a src). */
export function inlineScriptOf(html) {
  const scripts = [...html.matchAll(/<script(\s[^>]*)?>([\s\S]*?)<\/script>/g)].filter((m) => !/\ssrc=/.test(m[1] || ''));
  if (scripts.length !== 1) throw new Error(`expected one inline script, found ${scripts.length}`);
  return scripts[0][2];
}
