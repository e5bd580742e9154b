import { test } from 'node:test';
import assert from 'node:assert/strict';
import { filterDevices } from '../src/lib/devices.js';

const devices = [
  { id: 'gw-01', uptime: 5, description: 'Lab gateway' },
  { id: 'Pi-kitchen', uptime: 7, description: '' },
  { id: 'cam-3', uptime: 9, description: 'garage pi camera' },
  { id: 'router', uptime: 1, description: 'attic' },
];

test('the filter keeps entries whose id or description contains the text, in list order', () => {
  const cases = [
    ['', ['gw-01', 'Pi-kitchen', 'cam-3', 'router']],
    ['pi', ['cam-3']], // case-sensitive: "Pi-kitchen" does not match
    ['Pi', ['Pi-kitchen']],
    ['ga', ['gw-01', 'cam-3']], // description of gw-01, description of cam-3
    ['-', ['gw-01', 'Pi-kitchen', 'cam-3']],
    ['it', ['Pi-kitchen']],
    ['nothing', []],
  ];
  for (const [text, ids] of cases) {
    assert.deepEqual(filterDevices(devices, text).map((d) => d.id), ids, JSON.stringify(text));
  }
});
