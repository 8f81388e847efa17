// The node fake AI platform (for the editor extension's tests; see http-fake.cjs): the core with
// its accepted sign-in tokens, and one module per area (account, tickets).
//
//   const platform = await startFakeAIPlatform({ tokens: ['t0k3n'] });
//   platform.account.groups = [...];  platform.tickets.environments;  platform.requests
'use strict';

const { startFakeServer } = require('./http-fake.cjs');
const { addAccountArea } = require('./ai-account.cjs');
const { addTicketsArea } = require('./ai-tickets.cjs');

/** @param {{ tokens?: string[], tls?: { key: string, cert: string } }} [options] */
async function startFakeAIPlatform(options = {}) {
  const server = await startFakeServer(options);
  const tokens = new Set(options.tokens || []);
  const platform = Object.assign(server, {
    tokens,
    signedIn(request) {
      const m = /^Bearer (.+)$/.exec(request.headers.authorization || '');
      return !!m && tokens.has(m[1]);
    },
  });
  platform.account = addAccountArea(platform);
  platform.tickets = addTicketsArea(platform);
  return platform;
}

module.exports = { startFakeAIPlatform };
