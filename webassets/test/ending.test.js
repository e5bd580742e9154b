import { test } from 'node:test';
import assert from 'node:assert/strict';
import { endingNotice, pollFailureNotice, loginFailureNotice } from '../src/lib/ending.js';
import { tellEnding } from '../src/lib/notices.js';

test("the device list's answer names the ending", () => {
  const listed = { status: 200, devices: [{ id: 'other' }, { id: 'dev 1' }] };
  const cases = [
    // [answer, logged in, notice]
    [{ status: null }, true, 'server-unreachable'],
    [{ status: 502 }, true, 'server-unreachable'], // a proxy whose server is gone
    [{ status: 403 }, true, 'login-expired'],
    [{ status: 403 }, false, 'session-ended'], // opened by an entry link: the list is not ours to see
    [listed, true, 'session-closed'],
    [{ status: 200, devices: [{ id: 'dev 10' }] }, true, 'device-gone'],
    [{ status: 200, devices: [] }, true, 'device-gone'],
    [{ status: 200, devices: 'not a list' }, true, 'device-gone'],
  ];
  for (const [answer, loggedIn, key] of cases) {
    assert.equal(endingNotice('dev 1', answer, loggedIn), key, JSON.stringify([answer, loggedIn]));
  }
});

test('failed polls and logins name their cause', () => {
  const cases = [
    [pollFailureNotice, 403, 'login-expired'],
    [pollFailureNotice, null, 'server-unreachable'],
    [pollFailureNotice, 500, 'server-unreachable'],
    [loginFailureNotice, 403, 'Login Fail! username or password wrong.'],
    [loginFailureNotice, 400, 'Login Fail! username or password wrong.'],
    [loginFailureNotice, null, 'login-unreachable'],
    [loginFailureNotice, 503, 'login-unreachable'],
  ];
  for (const [fn, status, key] of cases) assert.equal(fn(status), key, `${fn.name}(${status})`);
});

test('an ending notice still up is not shown a second time', () => {
  const shown = [];
  const message = { info: (c) => shown.push(['info', c.content]), error: (c) => shown.push(['error', c.content]) };
  const steps = [
    // [key, text, at ms, shown]
    ['device-gone', 'gone', 0, true],
    ['device-gone', 'gone', 4000, false],
    ['server-unreachable', 'no server', 4500, true],
    ['device-gone', 'gone', 5000, true],
    ['session-closed', 'closed', 20000, true],
  ];
  for (const [key, text, at, expected] of steps) assert.equal(tellEnding(message, key, text, at), expected, `${text}@${at}`);
  assert.deepEqual(shown, [['error', 'gone'], ['error', 'no server'], ['error', 'gone'], ['info', 'closed']]);
});
