import { test } from 'node:test';
import assert from 'node:assert/strict';
import { inviteLink, invitationOf, watchAddress, invitationsAfter } from '../src/lib/share.js';

test('the invitation travels in the fragment, and comes back out of the route', () => {
  const location = { origin: 'https://relay.example:8443', pathname: '/', protocol: 'https:', host: 'relay.example:8443' };
  const token = new Uint8Array([0, 1, 0xab, 0xff]);
  const link = inviteLink(location, 'gw 1&x', token);
  assert.equal(link, 'https://relay.example:8443/#/watch?devid=gw%201%26x&invite=0001abff');
  const url = new URL(link);
  assert.equal(url.search, '', 'nothing of it before the fragment');
  const query = Object.fromEntries(url.hash.split('?')[1].split('&').map((kv) => kv.split('=').map(decodeURIComponent)));
  assert.deepEqual(invitationOf(query), { devid: 'gw 1&x', token });
  assert.equal(watchAddress(location, 'gw 1&x'), 'wss://relay.example:8443/ws?devid=gw%201%26x&ext=view');
  for (const bad of [{}, { devid: 'd' }, { devid: '', invite: '00' }, { devid: 'd', invite: 'xyz' }, { devid: 'd', invite: '' }]) {
    assert.equal(invitationOf(bad), null, JSON.stringify(bad));
  }
});

test('the owner keeps one entry per live invitation', () => {
  let list = [];
  list = invitationsAfter(list, { type: 'SHARE', id: 1, size: 900 }, 'L1', 1000);
  list = invitationsAfter(list, { type: 'SHARE', id: 2, size: 60 }, null, 1000);
  list = invitationsAfter(list, { type: 'SHARE', id: 0 }, null, 1000); // refused: no id
  assert.deepEqual(list, [{ id: 1, link: 'L1', until: 901000 }, { id: 2, link: null, until: 61000 }]);
  // named again after a resume: the link this page made stays
  list = invitationsAfter(list, { type: 'SHARE', id: 1, size: 800 }, null, 1000);
  assert.deepEqual(list.find((i) => i.id === 1), { id: 1, link: 'L1', until: 801000 });
  list = invitationsAfter(list, { type: 'UNSHARE', id: 1 }, null, 2000);
  assert.deepEqual(list.map((i) => i.id), [2]);
});
