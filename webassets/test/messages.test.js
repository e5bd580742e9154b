import { test } from 'node:test';
import assert from 'node:assert/strict';
import { chooseLanguage } from '../src/lib/messages.js';

test('Chinese only for the exact form zh-CN, English otherwise', () => {
  const cases = [
    ['zh-CN', 'zh-CN'],
    ['en-US', 'en-US'],
    ['zh-cn', 'en-US'],
    ['zh', 'en-US'],
    ['zh-TW', 'en-US'],
    ['zh-Hans-CN', 'en-US'],
    ['de-DE', 'en-US'],
    ['', 'en-US'],
    [undefined, 'en-US'],
  ];
  for (const [preferred, chosen] of cases) assert.equal(chooseLanguage(preferred), chosen, String(preferred));
});
