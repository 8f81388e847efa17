// A project created by the real program under Wine, asked through its window's bridge as the
// new-project wizard asks.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { exited, firstLine, lockFixedPorts, openBridge, winPath } from '../../web/harness.mjs';

/**
 * Creates the project `name` in `location` with the program `exe` (its build folder holds the
 * fake chip tool), in the profile whose local application data folder is `local`. Resolves with
 * the project folder.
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
    const result = await bridge.call('CreateProject', [
      { name, location: winPath(location), series: 'R90x', developmentEnvironment: 'vscode_gcc', aiProvider: 'codex' },
    ]);
    if (!result || result.ok !== true) throw new Error(`CreateProject: ${JSON.stringify(result)}`);
    const created = path.join(location, name);
    await bridge.call('Quit', []);
    bridge.close();
    await exited(child, 30000);
    return created;
  } finally {
    child.kill();
    await unlock();
  }
}
