// Loads that any local program can put on the window's loopback server without a credential, made
// from this process as fast as it can (a native program outruns one under Wine): for the page tests
// and the window benchmark (bench/window_load.mjs). Each runs until the function it returns is
// called, which ends its connections.
import net from 'node:net';

// Runs `open` again and again, `width` at a time; `open(done)` makes one connection and calls done
// once it has ended.
function loop(width, open) {
  let stopped = false;
  const sockets = new Set();
  const next = () => {
    if (stopped) return;
    const s = open(() => {
      sockets.delete(s);
      setImmediate(next);
    });
    sockets.add(s);
  };
  for (let i = 0; i < width; i += 1) next();
  return () => {
    stopped = true;
    for (const s of sockets) s.destroy();
  };
}

// A connection to the server; `onConnect(socket, end)` once it is up; `done` once it has ended.
function connection(port, onConnect, done) {
  const s = net.connect({ host: '127.0.0.1', port });
  s.setNoDelay(true);
  let ended = false;
  const end = () => {
    if (ended) return;
    ended = true;
    s.destroy();
    done();
  };
  s.on('connect', () => onConnect(s, end));
  s.on('error', end);
  s.on('close', end);
  return s;
}

/**
 * The loads by name, each a function of the server's port that starts it and returns its stop:
 *   large heads   connect, send a 1 MiB head (128 lines of 8 000 bytes), close; again (`width` at once, 1)
 *   56 KiB heads  connect, send a whole head just under the size cap, close at once; again
 *   connect flood connect and close, no data; again (`width` at once, 1)
 *   pipelined     `width` connections (60), each sending `requests` (5 000) requests at once and
 *                 reading no answer; again as soon as the server ends one
 *   slow heads    200 connections sending a head line every 300 ms
 *   slow bodies   100 connections sending a request with a body of 100 000 bytes, a byte every 300 ms
 *   idle          300 connections that send nothing
 */
export const LOADS = {
  'large heads': (port, { width = 1 } = {}) => {
    const big = `GET /index.html HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\n`
      + Array.from({ length: 128 }, (_, i) => `X-Pad-${i}: ${'x'.repeat(8000)}\r\n`).join('');
    return loop(width, (done) => connection(port, (s, end) => s.write(big, end), done));
  },
  '56 KiB heads': (port) => {
    let head = `GET /index.html HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\n`;
    while (head.length < 56 * 1024) head += `X-Pad: ${'y'.repeat(1000)}\r\n`;
    head += '\r\n';
    return loop(1, (done) => connection(port, (s, end) => s.write(head, end), done));
  },
  'connect flood': (port, { width = 1 } = {}) => loop(width, (done) => connection(port, (s, end) => end(), done)),
  pipelined: (port, { width = 60, requests = 5000 } = {}) => {
    const pipeline = `GET /index.html HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\n\r\n`.repeat(requests);
    return loop(width, (done) => connection(port, (s) => {
      s.pause();  // no answer is read
      s.write(pipeline);
    }, done));
  },
  'slow heads': (port) => trickle(port, 200, `GET /index.html HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\n`, 'X-Slow: 1\r\n'),
  'slow bodies': (port) => trickle(port, 100, `POST /bridge/call HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\n`
    + 'Content-Type: application/json\r\nContent-Length: 100000\r\n\r\n', '{'),
  idle: (port) => loop(300, (done) => connection(port, () => {}, done)),
};

// `count` connections that send `first` and then `each` every 300 ms.
function trickle(port, count, first, each) {
  return loop(count, (done) => connection(port, (s) => {
    s.write(first);
    const t = setInterval(() => s.write(each), 300);
    s.on('close', () => clearInterval(t));
  }, done));
}
