// The check make test makes of the machine user's home (scripts/home-check.sh): a run that writes
// one of the program's names a few levels below the home or at any depth below a shell folder, or
// one of the agents' user files, fails, and so does one that writes such a file and removes it
// again before the end; a run that writes nothing of the kind passes. The home is a folder of the
// test's own; each case is a run of the check around a few shell commands.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const check = path.join(here, '..', '..', 'scripts', 'home-check.sh');

// The home every case starts from: shell folders, the agents' folders, files of the user's own.
function makeHome(home) {
  for (const d of ['Documents/Blink', 'Desktop', 'Downloads', 'Music', 'Pictures', 'Videos', '.claude', '.codex', '.cache', 'work']) {
    fs.mkdirSync(path.join(home, d), { recursive: true });
  }
  fs.writeFileSync(path.join(home, 'Documents', 'Blink', 'Blink.zkproj'), 'the user\'s own');
  fs.writeFileSync(path.join(home, '.claude', 'settings.json'), '{}');
}

// Runs the check around `run` (shell commands, in the home); its status and what it said.
function checked(run) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'quillmere-home-check-'));
  try {
    makeHome(home);
    const script = `set -u; source "$1"; cd "$HOME"; home_check_start || exit 9; ${run}
home_check_finish`;
    const r = spawnSync('bash', ['-c', script, 'check', check], { env: { ...process.env, HOME: home }, encoding: 'utf8', timeout: 120000 });
    return { status: r.status, said: r.stderr };
  } finally {
    fs.rmSync(home, { recursive: true, force: true });
  }
}

test('the home check fails a run that writes the program\'s names or the agents\' files into the home, and passes one that does not', () => {
  const cases = [
    { name: 'nothing written', run: ':', fails: false },
    { name: 'files of other programs', run: 'echo x > .cache/x; echo x > notes.txt; echo x > Documents/report.txt; mkdir -p Music/a/b; echo x > Music/a/b/song.txt', fails: false },
    { name: 'the user\'s project file only read', run: 'cat Documents/Blink/Blink.zkproj >/dev/null', fails: false },
    { name: 'a project\'s files in Documents', run: 'echo "{}" > Documents/Blink/.mcp.json', fails: true, says: 'Documents/Blink/.mcp.json' },
    { name: 'a project file deep below Downloads', run: 'mkdir -p Downloads/a/b/c/d/e && echo x > Downloads/a/b/c/d/e/x.zkproj', fails: true, says: 'x.zkproj' },
    { name: 'a Claude Code project setting below Desktop', run: 'mkdir -p Desktop/p/.claude && echo "{}" > Desktop/p/.claude/settings.local.json', fails: true, says: 'settings.local.json' },
    { name: 'a project a few levels below the home', run: 'mkdir -p work/a/Blink && echo x > work/a/Blink/Blink.zkproj', fails: true, says: 'work/a/Blink/Blink.zkproj' },
    { name: 'a project in the home itself (a shell folder linked to it)', run: 'echo x > Blink.zkproj', fails: true, says: 'Blink.zkproj' },
    { name: 'the program\'s data folder', run: 'mkdir -p AppData/Local/Quillmere', fails: true, says: 'AppData/Local/Quillmere' },
    { name: 'Claude Code\'s user settings changed', run: 'echo \'{"a":1}\' > .claude/settings.json', fails: true, says: '.claude/settings.json' },
    { name: 'Claude Code\'s state file', run: 'echo "{}" > .claude.json', fails: true, says: '.claude.json' },
    { name: 'Codex\'s user settings', run: 'echo x > .codex/config.toml', fails: true, says: '.codex/config.toml' },
    { name: 'Claude Code\'s state file written and removed before the end', run: 'echo "{}" > .claude.json; rm .claude.json', fails: true, says: '.claude.json' },
    { name: 'a project file written whole under a passing name, then removed', run: 'echo x > Videos/p.zkproj.tmp-1-1; rm Videos/p.zkproj.tmp-1-1', fails: true, says: 'Videos/p.zkproj.tmp-1-1' },
    { name: 'the user\'s project file removed', run: 'rm Documents/Blink/Blink.zkproj', fails: true, says: 'Documents/Blink/Blink.zkproj' },
  ];
  // Every case is run; the ones that came out otherwise are listed together.
  const wrong = [];
  for (const c of cases) {
    const r = checked(c.run);
    if (r.status === 9) wrong.push(`${c.name}: the watch did not start (${r.said})`);
    else if ((r.status !== 0) !== c.fails) wrong.push(`${c.name}: ${c.fails ? 'passed' : 'failed'} (${r.said})`);
    else if (c.says && !r.said.includes(c.says)) wrong.push(`${c.name}: did not name ${c.says} (${r.said})`);
  }
  assert.deepEqual(wrong, []);
});
