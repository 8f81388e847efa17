// The account area of the node fake AI platform: profile, dashboard statistics, subscriptions,
// groups and the key listing, each in the platform's envelope, for accepted sign-in tokens only.
'use strict';

const envelope = (data) => ({ json: { code: 0, message: 'ok', data } });
const refusal = (status, message) => ({ status, json: { code: status, message } });

/** @param {object} platform the core with `signedIn(request)` */
function addAccountArea(platform) {
  const account = {
    profile: { id: 1, username: 'tester', email: 'tester@example.com', role: 'user', balance: 0, status: 'active' },
    dashboard: {},
    subscriptions: [],
    groups: [],
    keys: [],
  };
  const serve = (field) => (request) => (platform.signedIn(request) ? envelope(account[field]) : refusal(401, '登录已过期，请重新登录'));
  platform.route('GET', '/api/v1/user/profile', serve('profile'));
  platform.route('GET', '/api/v1/usage/dashboard/stats', serve('dashboard'));
  platform.route('GET', '/api/v1/subscriptions', serve('subscriptions'));
  platform.route('GET', '/api/v1/groups/available', serve('groups'));
  platform.route('GET', '/api/v1/keys', (request) => {
    if (!platform.signedIn(request)) return refusal(401, '登录已过期，请重新登录');
    const search = request.params.get('search') || '';
    const group = request.params.get('group_id');
    const items = account.keys.filter(
      (k) => (!search || String(k.name || '').includes(search)) && (group === null || String(k.group_id ?? '') === group),
    );
    return envelope({ items, total: items.length });
  });
  return account;
}

module.exports = { addAccountArea, envelope, refusal };
