// The issue centre of the node fake AI platform: report tickets for accepted sign-in tokens, with
// the ticket's own answer ("code" is a text there), and the environment of every request kept.
'use strict';

/** @param {object} platform the core with `signedIn(request)` */
function addTicketsArea(platform) {
  const tickets = { environments: [], next: 1 };
  platform.route('POST', '/issuecenter/api/v1/report-tickets', (request) => {
    let body = null;
    try {
      body = JSON.parse(request.body);
    } catch {
      // kept as null
    }
    tickets.environments.push(body && typeof body === 'object' ? body.environment : null);
    const requestID = `req-${tickets.next}`;
    const n = tickets.next++;
    if (!platform.signedIn(request)) return { status: 401, json: { message: 'unauthorized', request_id: requestID } };
    return {
      status: 201,
      json: { code: 'CREATED', message: 'created', request_id: requestID, data: { report_url: `${platform.url}/bugsvr/report/${n}` } },
    };
  });
  return tickets;
}

module.exports = { addTicketsArea };
