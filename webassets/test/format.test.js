import { test } from 'node:test';
import assert from 'node:assert/strict';
import { formatUptime, formatSize, formatMtime } from '../src/lib/format.js';

test('uptime carries a unit only past its range', () => {
  const cases = [
    [0, '0h 0m 0s'],
    [59, '0h 0m 59s'],
    [60, '0h 0m 60s'],
    [61, '0h 1m 1s'],
    [3600, '0h 60m 0s'],
    [3601, '0h 60m 1s'],
    [3660, '1h 1m 0s'],
    [3661, '1h 1m 1s'],
    [86400, '24h 0m 0s'],
    [90000, '1d 1h 0m 0s'],
    [90061, '1d 1h 1m 1s'],
    [10 * 86400 + 5 * 3600 + 7 * 60 + 9, '10d 5h 7m 9s'],
  ];
  for (const [seconds, text] of cases) assert.equal(formatUptime(seconds), text, `${seconds} s`);
});

test('sizes step to the next unit only past 1024', () => {
  const cases = [
    [0, '0'],
    [1, '1.00 B'],
    [512, '512.00 B'],
    [1024, '1024.00 B'],
    [1025, '1.00 KB'],
    [1536, '1.50 KB'],
    [1048576, '1024.00 KB'],
    [1048577, '1.00 MB'],
    [5 * 2 ** 30, '5.00 GB'],
    [2 ** 40 + 2 ** 39, '1.50 TB'],
    [2 ** 60 * 3, '3.00 EB'],
    [2 ** 70, '1024.00 EB'], // no unit past E
  ];
  for (const [bytes, text] of cases) assert.equal(formatSize(bytes), text, `${bytes} bytes`);
});

test('a modification time of 0 shows nothing', () => {
  assert.equal(formatMtime(0), '');
  assert.equal(formatMtime(1529335212), new Date(1529335212000).toLocaleString());
});
