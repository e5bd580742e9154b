import { test } from 'node:test';
import assert from 'node:assert/strict';
import { wsAddress, autoAnswer, nextFontSize } from '../src/lib/terminal.js';

test('the page connects to its own host with the device id as one query value and announces resume and view', () => {
  const cases = [
    [{ protocol: 'http:', host: 'localhost:5912' }, 'gw-1', 'ws://localhost:5912/ws?devid=gw-1&ext=resume,view'],
    [{ protocol: 'https:', host: 'relay.example:8443' }, 'gw-1', 'wss://relay.example:8443/ws?devid=gw-1&ext=resume,view'],
    [{ protocol: 'https:', host: 'relay.example' }, 'a&b#c%d?e f',
      'wss://relay.example/ws?devid=a%26b%23c%25d%3Fe%20f&ext=resume,view'],
    [{ protocol: 'http:', host: '[::1]:5912' }, '设备=1', 'ws://[::1]:5912/ws?devid=%E8%AE%BE%E5%A4%87%3D1&ext=resume,view'],
  ];
  for (const [location, devid, address] of cases) assert.equal(wsAddress(location, devid), address, devid);
});

test('the first three TTY messages may be answered with the user name or the password', () => {
  const cases = [
    // [count, text, username, password, answer]
    [1, 'Ubuntu 22.04\r\nbox login: ', 'root', 'pw', 'root\n'],
    [2, 'Password: ', 'root', 'pw', 'pw\n'],
    [3, 'login: ', 'root', 'pw', 'root\n'],
    [4, 'login: ', 'root', 'pw', null],
    [4, 'Password: ', 'root', 'pw', null],
    [0, 'login: ', 'root', 'pw', null],
    [1, 'Login: ', 'root', 'pw', null], // case-sensitive
    [1, 'password: ', 'root', 'pw', null],
    [1, 'login: ', '', 'pw', null], // no user name: shown
    [1, 'Password: ', 'root', '', null],
    [1, 'login: Password: ', 'root', 'pw', 'root\n'], // both: the user name only
    [1, 'login: Password: ', '', 'pw', 'pw\n'],
    [2, '$ ', 'root', 'pw', null],
    [1, 'last login: today', 'root', 'pw', 'root\n'], // a plain substring test
  ];
  for (const [count, text, username, password, answer] of cases) {
    assert.equal(autoAnswer(count, text, username, password), answer, `${count} ${JSON.stringify(text)} ${username}/${password}`);
  }
});

test('the font size moves by its step within 6 to 72', () => {
  const cases = [
    [16, 1, 17],
    [16, -1, 15],
    [16, 0, 16],
    [6, -1, 6],
    [72, 1, 72],
    [7, -1, 6],
  ];
  for (const [size, step, next] of cases) assert.equal(nextFontSize(size, step), next, `${size}${step}`);
});
