import { test } from 'node:test';
import assert from 'node:assert/strict';
import { freshDownload, filterListing, openEntry, addData, showListing, directoryOf } from '../src/lib/download.js';

const dir = (name) => ({ name, dir: true, mtime: 0, size: 4096 });
const file = (name, size = 10) => ({ name, dir: false, mtime: 1, size });

test('a double-click walks the directories and names what to ask for', () => {
  const cases = [
    // [path, entry, result]
    [[], dir('..'), null],
    [[], dir('etc'), { path: ['etc'], pathname: '/etc/', dir: true }],
    [['etc'], dir('..'), { path: [], pathname: '/', dir: true }],
    [['etc'], file('passwd'), { path: ['etc', 'passwd'], pathname: '/etc/passwd', dir: false }],
    [['usr', 'lib'], dir('..'), { path: ['usr'], pathname: '/usr/', dir: true }],
    [['usr'], dir('lib'), { path: ['usr', 'lib'], pathname: '/usr/lib/', dir: true }],
    [[], file('vmlinuz'), { path: ['vmlinuz'], pathname: '/vmlinuz', dir: false }],
    [['tmp'], { name: '..', dir: false }, { path: [], pathname: '/', dir: true }], // ".." is always a directory
    [['tmp'], dir('a b&c'), { path: ['tmp', 'a b&c'], pathname: '/tmp/a b&c/', dir: true }],
  ];
  for (const [path, entry, result] of cases) {
    assert.deepEqual(openEntry(path, entry), result, `${path.join('/')} + ${entry.name}`);
  }
});

test('the filter keeps names containing the text, case-sensitive, in listing order', () => {
  const listing = [file('syslog'), file('Log'), dir('lib'), dir('logs'), file('kern.log')];
  const cases = [
    ['log', ['syslog', 'logs', 'kern.log']],
    ['Log', ['Log']],
    ['', ['syslog', 'Log', 'lib', 'logs', 'kern.log']],
    ['x', []],
  ];
  for (const [text, names] of cases) {
    assert.deepEqual(filterListing(listing, text).map((e) => e.name), names, text);
  }
});

test('received bytes add up and give the percentage of the listed size', () => {
  const cases = [
    // [listed size, chunk lengths, percent after each]
    [1000, [333, 333, 334], [33, 67, 100]],
    [0, [0], [0]],
    [0, [5], [0]],
    [10, [8, 8], [80, 100]], // more than listed: capped
  ];
  for (const [size, lengths, percents] of cases) {
    const down = Object.assign(freshDownload(true), { size, downing: true });
    const seen = lengths.map((n) => {
      addData(down, new Uint8Array(n));
      return down.percent;
    });
    assert.deepEqual(seen, percents, `${size}: ${lengths}`);
    assert.equal(down.received, lengths.reduce((a, b) => a + b, 0));
    assert.equal(down.data.length, lengths.length);
  }
});

test('an empty listing is an unreadable directory, and ".." stays below the root', () => {
  const cases = [
    // [path, listing names, shown names, unreadable]
    [['root'], [], ['..'], true],
    [[], [], [], true],
    [['tmp'], ['..'], ['..'], false], // readable and empty
    [['tmp'], ['..', 'a'], ['..', 'a'], false],
    [['usr', 'lib'], ['x', 'y'], ['..', 'x', 'y'], false], // a device that sends no ".."
    [[], ['etc', 'tmp'], ['etc', 'tmp'], false],
  ];
  for (const [path, names, shown, unreadable] of cases) {
    const got = showListing(path, names.map((n) => (n === '..' ? dir(n) : file(n))));
    assert.deepEqual(got.filelist.map((e) => e.name), shown, `${path}: ${names}`);
    assert.equal(got.unreadable, unreadable, `${path}: ${names}`);
    if (shown[0] === '..') assert.equal(got.filelist[0].dir, true);
  }
});

test('a refused file leads back to the directory that lists it', () => {
  const cases = [
    [['vmlinuz'], { path: [], pathname: '/' }],
    [['etc', 'shadow'], { path: ['etc'], pathname: '/etc/' }],
    [['a', 'b', 'c'], { path: ['a', 'b'], pathname: '/a/b/' }],
  ];
  for (const [path, result] of cases) assert.deepEqual(directoryOf(path), result, path.join('/'));
});
