import { test } from 'node:test';
import assert from 'node:assert/strict';
import { decide } from '../src/lib/guard.js';

const toLogin = { redirect: { path: '/login' }, replace: false };
const go = { next: true };

test('the guard applies the first rule that fits the target', () => {
  const cases = [
    // [path, query, logged in, decision]
    ['/vaku', { devid: 'd1' }, false, go],
    ['/vaku', { devid: '' }, false, toLogin],
    ['/vaku', {}, false, toLogin],
    ['/vaku', {}, true, go],
    ['/', { id: 'd1', username: 'root', password: 'pw' }, false,
      { redirect: { path: '/vaku', query: { devid: 'd1' } }, replace: true, credentials: { username: 'root', password: 'pw' } }],
    ['/', { id: 'd1' }, true, { redirect: { path: '/vaku', query: { devid: 'd1' } }, replace: true, credentials: {} }],
    ['/', { id: ['d1', 'd2'], username: ['a', 'b'] }, false,
      { redirect: { path: '/vaku', query: { devid: 'd1' } }, replace: true, credentials: { username: 'a' } }],
    ['/', { id: '' }, false, toLogin],
    ['/', { id: '' }, true, go],
    ['/', {}, false, toLogin],
    ['/', {}, true, go],
    ['/login', {}, false, go],
    ['/login', { id: 'd1' }, false, go],
    ['/login', {}, true, go],
    ['/elsewhere', {}, false, toLogin],
    ['/elsewhere', {}, true, go],
    ['/watch', { devid: 'd1', invite: '00ff' }, true, go],
    ['/watch', { devid: 'd1', invite: '00ff' }, false,
      { redirect: { path: '/login', query: { then: '/watch?devid=d1&invite=00ff' } }, replace: true }],
    ['/watch', { devid: 'd1', invite: 'not hex' }, false, { redirect: { path: '/login', query: { then: '/' } }, replace: true }],
  ];
  for (const [path, query, loggedIn, decision] of cases) {
    assert.deepEqual(decide({ path, query }, loggedIn), decision, `${path} ${JSON.stringify(query)} ${loggedIn}`);
  }
});
