import { test } from 'node:test';
import assert from 'node:assert/strict';
import { formatUptime } from '../src/lib/format.js';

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
