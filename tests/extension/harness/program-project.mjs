// A project created by the real program under Wine, asked through its window's bridge as the
// new-project wizard asks: the session cookie from the window's address, the page's event stream,
// and calls whose results arrive on that stream.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { exited, firstLine, lockFixedPorts } from '../../web/harness.mjs';

/** A Linux path as Wine's Z: drive shows it. */
export const winPath = (p) => 'Z:' + p.replace(/\//g, '\\');

async function openBridge(address) {
  const url = new URL(address);
  const cookie = await new Promise((resolve, reject) => {
    http.get(address, (res) => {
      res.resume();
      const set = res.headers['set-cookie'];
      if (res.statusCode !== 302 || !set) reject(new Error(`no session: ${res.statusCode}`));
      else resolve(set[0].split(';')[0]);
    }).on('error', reject);
  });
  const page = `extension${process.pid}`;
  const waiting = new Map();
  let buffer = '';
  const stream = http.get({ host: url.hostname, port: url.port, path: `/bridge/events?page=${page}`, headers: { Cookie: cookie } });
  await new Promise((resolve, reject) => {
    stream.on('response', (res) => {
      res.setEncoding('utf8');
      res.on('data', (chunk) => {
        buffer += chunk;
        for (let end; (end = buffer.indexOf('\n\n')) >= 0;) {
          const frame = buffer.slice(0, end);
          buffer = buffer.slice(end + 2);
          const data = frame.split('\n').filter((l) => l.startsWith('data: ')).map((l) => l.slice(6)).join('\n');
          if (!data) continue;
          const result = JSON.parse(data);
          if (waiting.has(result.id)) waiting.get(result.id)(result);
        }
      });
      resolve();
    });
    stream.on('error', reject);
  });
  let next = 0;
  const call = (method, args, ms = 120000) =>
    new Promise((resolve, reject) => {
      const id = `c${next++}`;
      const timer = setTimeout(() => reject(new Error(`${method}: no answer within ${ms} ms`)), ms);
      waiting.set(id, (result) => {
        clearTimeout(timer);
        if (result.ok) resolve(result.result);
        else reject(Object.assign(new Error(`${method}: ${result.error}`), { bridgeError: result.error }));
      });
      const req = http.request(
        { host: url.hostname, port: url.port, path: '/bridge/call', method: 'POST', headers: { Cookie: cookie, 'Content-Type': 'application/json' } },
        (res) => res.resume(),
      );
      req.on('error', reject);
      req.end(JSON.stringify({ page, id, method, args }));
    });
  return { call, close: () => stream.destroy() };
}

/**
 * Creates the project `name` in `location` with the program `exe` (its build folder holds the
 * fake chip tool), in the profile whose local application data folder is `local`. Resolves with
 * the project folder, or with "" when this build of the program cannot create projects yet.
 */
export async function createProjectWithTheProgram({ exe, local, roaming, home, location, name }) {
  const tool = path.join(local, 'Quillmere', 'Tarvox', 'R90x');
  fs.mkdirSync(tool, { recursive: true });
  fs.copyFileSync(path.join(path.dirname(exe), 'fake_drom.exe'), path.join(tool, 'Drom.exe'));
  fs.mkdirSync(location, { recursive: true });
  const unlock = await lockFixedPorts();  // the program prefers the build's fixed window port
  // Wine gives a program the profile folders of its registry; cmd hands its own values on.
  const set = [['LOCALAPPDATA', local], ['APPDATA', roaming], ['USERPROFILE', home]].map(([v, f]) => `set ${v}=${winPath(f)}&& `).join('');
  const child = spawn('wine', ['cmd', '/c', set + winPath(exe)], { env: { ...process.env, QUILLMERE_BROWSER: 'none' }, stdio: ['ignore', 'pipe', 'inherit'] });
  try {
    const bridge = await openBridge(await firstLine(child.stdout, 60000));
    let created = '';
    try {
      const result = await bridge.call('CreateProject', [
        { name, location: winPath(location), series: 'R90x', developmentEnvironment: 'vscode_gcc', aiProvider: 'codex' },
      ]);
      if (!result || result.ok !== true) throw new Error(`CreateProject: ${JSON.stringify(result)}`);
      created = path.join(location, name);
    } catch (err) {
      if (!/^unknown method/.test(err.bridgeError || '')) throw err;
    }
    await bridge.call('Quit', []);
    bridge.close();
    await exited(child, 30000);
    return created;
  } finally {
    child.kill();
    await unlock();
  }
}
