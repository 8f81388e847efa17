// A fake of the chip tool's command pipe: a server on a Unix socket (what the pipe path becomes
// in the tests) that reads one command per connection up to the blank line, records it and
// answers as scripted, then closes the connection.
//
//   const tarvox = await startFakeTarvox({ socketPath, state: { projectIDE: 0 }, setMode: 'ignore',
//                                          answers: { v: 'R90x device', 'get-cfg-p': { stall: true } } });
//   tarvox.commands   // [{ command, at, concurrent }]   tarvox.maxConcurrent   tarvox.state
//   await tarvox.close();
//
// An answer is a text, or an object: { text, chunks: [...], chunkDelayMs, delayMs, stall }.
// `stall` keeps the connection open after sending `text` (nothing when it has none). `dropNext`
// drops that many of the next connections at once, unread. Answers are looked up by the whole command, then by its
// verb; a function gets the command and the fake. Without one: get-project-cfg answers the state
// (or `projectReply`, a raw text), set-project-cfg replaces the state when `setMode` is "obey"
// (the default) and answers "ok" either way, everything else answers "ok <command>".
// With `recordFile` each command is also appended there as a JSON line (for a fake in another
// process).
'use strict';

const fs = require('node:fs');
const net = require('node:net');

/**
 * @param {{ socketPath: string, state?: object, setMode?: 'obey' | 'ignore', projectReply?: string,
 *           answers?: Record<string, unknown>, recordFile?: string }} options
 */
async function startFakeTarvox(options) {
  const sockets = new Set();
  let active = 0;
  const fake = {
    socketPath: options.socketPath,
    state: { projectName: 'demo', projectIDE: 0, ...(options.state || {}) },
    setMode: options.setMode || 'obey',
    projectReply: options.projectReply,
    answers: { ...(options.answers || {}) },
    /** @type {{ command: string, at: number, concurrent: number }[]} */
    commands: [],
    maxConcurrent: 0,
    connections: 0,
    /** How many of the next connections are dropped at once, unread. */
    dropNext: 0,
    /** The commands of one verb. */
    sent(verb) {
      return fake.commands.filter((c) => c.command === verb || c.command.startsWith(`${verb} `));
    },
    close,
  };

  function builtIn(command) {
    if (command === 'get-project-cfg') return fake.projectReply ?? JSON.stringify(fake.state);
    if (command.startsWith('set-project-cfg ')) {
      if (fake.setMode === 'obey') fake.state = JSON.parse(command.slice('set-project-cfg '.length));
      return 'ok';
    }
    return `ok ${command}`;
  }

  function answerFor(command) {
    const verb = command.split(' ')[0];
    let answer = command in fake.answers ? fake.answers[command] : fake.answers[verb];
    if (typeof answer === 'function') answer = answer(command, fake);
    return answer === undefined ? builtIn(command) : answer;
  }

  async function serve(socket, command) {
    const answer = answerFor(command);
    const a = typeof answer === 'string' ? { text: answer } : answer;
    if (a.delayMs) await new Promise((r) => setTimeout(r, a.delayMs));
    if (a.chunks) {
      for (const chunk of a.chunks) {
        socket.write(chunk);
        await new Promise((r) => setTimeout(r, a.chunkDelayMs || 20));
      }
    } else if (a.text) {
      socket.write(a.text);
    }
    if (!a.stall) socket.end();
  }

  const server = net.createServer((socket) => {
    sockets.add(socket);
    fake.connections += 1;
    socket.on('close', () => sockets.delete(socket));
    socket.on('error', () => {});
    if (fake.dropNext > 0) {
      fake.dropNext -= 1;
      socket.destroy();
      return;
    }
    let text = '';
    let counted = false;
    socket.setEncoding('utf8');
    socket.on('data', (chunk) => {
      if (counted) return;
      text += chunk;
      const end = text.indexOf('\n\n');
      if (end < 0) return;
      counted = true;
      const command = text.slice(0, end);
      active += 1;
      fake.maxConcurrent = Math.max(fake.maxConcurrent, active);
      const record = { command, at: Date.now(), concurrent: active };
      fake.commands.push(record);
      if (options.recordFile) fs.appendFileSync(options.recordFile, JSON.stringify(record) + '\n');
      socket.on('close', () => (active -= 1));
      serve(socket, command).catch(() => socket.destroy());
    });
  });

  function close() {
    for (const s of sockets) s.destroy();
    return new Promise((resolve) => server.close(() => resolve(undefined)));
  }

  fs.rmSync(options.socketPath, { force: true });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(options.socketPath, resolve);
  });
  return fake;
}

module.exports = { startFakeTarvox };
