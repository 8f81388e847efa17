// The fake bridge speaks the window layer's protocol: calls answered at once with 202, outcomes and
// named events on the one event stream, the page files with their types, and the real runtime.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import {
  startFakeBridge, fail, later, sequence, hold, emptyListsToNull, METHODS, RUNTIME_PATH, MAINTENANCE_START,
} from '../fakes/bridge/server.mjs';

// A minimal event-stream reader of one page: collects {event, data, id} frames.
function openEvents(url, page = 'p1', lastEventId = null) {
  const frames = [];
  const waiters = [];
  let buffer = '';
  const headers = lastEventId === null ? {} : { 'Last-Event-ID': String(lastEventId) };
  const request = http.get(new URL('/bridge/events?page=' + page, url), { headers }, (res) => {
    res.setEncoding('utf8');
    res.on('data', (chunk) => {
      buffer += chunk;
      let end;
      while ((end = buffer.indexOf('\n\n')) >= 0) {
        const block = buffer.slice(0, end);
        buffer = buffer.slice(end + 2);
        const frame = {};
        for (const line of block.split('\n')) {
          if (line.startsWith('event: ')) frame.event = line.slice(7);
          if (line.startsWith('data: ')) frame.data = JSON.parse(line.slice(6));
          if (line.startsWith('id: ')) Object.defineProperty(frame, 'id', { value: Number(line.slice(4)) });
        }
        if (frame.event) frames.push(frame);
      }
      for (const waiter of [...waiters]) {
        if (frames.length >= waiter.count) {
          waiters.splice(waiters.indexOf(waiter), 1);
          waiter.resolve();
        }
      }
    });
  });
  return {
    frames,
    until(count) {
      if (frames.length >= count) return Promise.resolve();
      return new Promise((resolve) => waiters.push({ count, resolve }));
    },
    close() { request.destroy(); },
  };
}

function call(url, id, method, args = [], page = 'p1') {
  return fetch(new URL('/bridge/call', url), {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ page, id, method, args }),
  });
}

test('calls are answered with 202 and settle on the event stream, in the scripted ways', async () => {
  const held = hold();
  const bridge = await startFakeBridge({
    defaults: false,
    script: {
      GetBuildVersion: 'v9.9.9.9',
      OpenProjectFolder: ([folder]) => `opened ${folder}`,
      OpenIssueReport: fail('浏览器不可用'),
      GetQuillmereState: () => { throw new Error('概览失败'); },
      CheckAppUpdate: later(30, { available: true, notes: [] }),
      RefreshAIAccount: sequence({ n: 1 }, { n: 2 }),
      InstallSeries: held,
    },
  });
  const events = openEvents(bridge.url);
  try {
    const statuses = [];
    for (const [id, method, args] of [
      ['1', 'GetBuildVersion'], ['2', 'OpenProjectFolder', ['D:\\p']], ['3', 'OpenIssueReport'], ['4', 'GetQuillmereState'],
      ['5', 'CheckAppUpdate'], ['6', 'RefreshAIAccount'], ['7', 'RefreshAIAccount'], ['8', 'RefreshAIAccount'],
      ['9', 'NoSuchMethod'], ['10', 'Quit'], ['11', 'InstallSeries', ['R90x']],
    ]) {
      statuses.push((await call(bridge.url, id, method, args)).status);
    }
    assert.deepEqual(new Set(statuses), new Set([202]));
    await events.until(10);
    assert.equal(held.waiting, 1, 'the held call is still open');
    held.release({ catalog: [] });
    await events.until(11);
    const byId = Object.fromEntries(events.frames.filter((f) => f.event === 'result').map((f) => [f.data.id, f.data]));
    assert.deepEqual(byId['1'], { id: '1', ok: true, result: 'v9.9.9.9' });
    assert.deepEqual(byId['2'], { id: '2', ok: true, result: 'opened D:\\p' });
    assert.deepEqual(byId['3'], { id: '3', ok: false, error: '浏览器不可用' });
    assert.deepEqual(byId['4'], { id: '4', ok: false, error: '概览失败' });
    assert.deepEqual(byId['5'], { id: '5', ok: true, result: { available: true, notes: null } }, 'empty lists arrive as null');
    assert.deepEqual([byId['6'].result, byId['7'].result, byId['8'].result], [{ n: 1 }, { n: 2 }, { n: 2 }], 'the last entry repeats');
    assert.equal(byId['9'].ok, false);
    assert.match(byId['9'].error, /unknown method/);
    assert.deepEqual(byId['10'], { id: '10', ok: true, result: null }, 'an unscripted method answers no result');
    assert.deepEqual(byId['11'], { id: '11', ok: true, result: { catalog: null } });
    assert.deepEqual(bridge.methodsCalled().slice(0, 3), ['GetBuildVersion', 'OpenProjectFolder', 'OpenIssueReport']);
    assert.deepEqual(bridge.callsOf('InstallSeries')[0].args, ['R90x']);
  } finally {
    events.close();
    await bridge.close();
  }
});

test('outcomes and events wait for a stream; events carry {name, data}', async () => {
  const bridge = await startFakeBridge({ emptyListsAsNull: false });
  try {
    await call(bridge.url, 'a', 'GetBuildVersion');
    await bridge.idle();
    bridge.emit(MAINTENANCE_START, { running: true, message: '', notes: [] });
    const events = openEvents(bridge.url);
    await events.until(2);
    events.close();
    assert.deepEqual(events.frames, [
      { event: 'result', data: { id: 'a', ok: true, result: 'v1.4.2.0' } },
      { event: 'app', data: { name: MAINTENANCE_START, data: { running: true, message: '', notes: [] } } },
    ]);
  } finally {
    await bridge.close();
  }
});

test('an outcome reaches only the page that called; a reconnect gets only what it missed', async () => {
  const bridge = await startFakeBridge({ defaults: false, script: { GetBuildVersion: ([tag]) => tag } });
  const first = openEvents(bridge.url, 'first');
  const second = openEvents(bridge.url, 'second');
  try {
    await call(bridge.url, '1', 'GetBuildVersion', ['for first'], 'first');
    await call(bridge.url, '1', 'GetBuildVersion', ['for second'], 'second');
    await Promise.all([first.until(1), second.until(1)]);
    await bridge.idle();
    assert.deepEqual(first.frames.map((f) => f.data.result), ['for first']);
    assert.deepEqual(second.frames.map((f) => f.data.result), ['for second']);
    const seen = first.frames[0].id;
    first.close();
    await call(bridge.url, '2', 'GetBuildVersion', ['while away'], 'first');
    await bridge.idle();
    const again = openEvents(bridge.url, 'first', seen);
    await again.until(1);
    again.close();
    assert.deepEqual(again.frames.map((f) => f.data.result), ['while away']);
  } finally {
    first.close();
    second.close();
    await bridge.close();
  }
});

test('bad calls are refused without a call being recorded', async () => {
  const bridge = await startFakeBridge();
  try {
    const wrongType = await fetch(new URL('/bridge/call', bridge.url), { method: 'POST', headers: { 'Content-Type': 'text/plain' }, body: '{}' });
    const badJson = await fetch(new URL('/bridge/call', bridge.url), { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{' });
    const noMethod = await fetch(new URL('/bridge/call', bridge.url), { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{"id":"1"}' });
    assert.deepEqual([wrongType.status, badJson.status, noMethod.status], [415, 400, 400]);
    assert.equal(bridge.calls.length, 0);
  } finally {
    await bridge.close();
  }
});

test('the page files are served with their types; the runtime is the real one; nothing outside www/', async () => {
  const bridge = await startFakeBridge({ statusFor: { '/pages/home.html': 503 } });
  const missing = await startFakeBridge({ bridge: false });
  try {
    const get = (url, path) => fetch(new URL(path, url));
    const cases = [
      ['/', 200, 'text/html; charset=utf-8'],
      ['/index.html', 200, 'text/html; charset=utf-8'],
      ['/pages/projects.html', 200, 'text/html; charset=utf-8'],
      ['/styles/index.css', 200, 'text/css; charset=utf-8'],
      ['/assets/quillmere-logo.png', 200, 'image/png'],
      ['/webbridge/runtime.js', 200, 'text/javascript; charset=utf-8'],
      ['/pages/home.html', 503, null],
      ['/pages/none.html', 404, null],
      ['/%2e%2e/package.json', 404, null],
      ['/..%2f..%2fpackage.json', 404, null],
    ];
    for (const [path, status, type] of cases) {
      const res = await get(bridge.url, path);
      assert.equal(res.status, status, path);
      if (type) assert.equal(res.headers.get('content-type'), type, path);
    }
    assert.equal(await (await get(bridge.url, '/webbridge/runtime.js')).text(), fs.readFileSync(RUNTIME_PATH, 'utf8'));
    const methods = await (await get(bridge.url, '/webbridge/methods.js')).text();
    assert.equal(methods, `window.__webbridgeMethods = ${JSON.stringify(METHODS)};\n`);
    assert.equal((await get(missing.url, '/webbridge/runtime.js')).status, 404);
    assert.equal((await get(missing.url, '/webbridge/methods.js')).status, 404);
  } finally {
    await bridge.close();
    await missing.close();
  }
});

test('the method list holds the 60 bound names once each', () => {
  assert.equal(METHODS.length, 60);
  assert.equal(new Set(METHODS).size, 60);
  for (const name of ['GetBuildVersion', 'GetVSCodeMaintenanceState', 'OpenIssueReport', 'OpenDromProjectFile', 'ChooseImportProjectFile']) {
    assert.ok(METHODS.includes(name), name);
  }
  for (const hook of ['Startup', 'DomReady', 'Shutdown']) assert.ok(!METHODS.includes(hook), `${hook} is not callable`);
});

test('emptyListsToNull', () => {
  assert.deepEqual(emptyListsToNull({ a: [], b: [[]], c: [{ d: [] }], e: 'x', f: null, g: 0 }), { a: null, b: [null], c: [{ d: null }], e: 'x', f: null, g: 0 });
  assert.equal(emptyListsToNull([]), null);
});
