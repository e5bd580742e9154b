import { test } from 'node:test';
import assert from 'node:assert/strict';
import { messages, chooseLanguage, kitTable } from '../src/lib/messages.js';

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

test('every English text of its own has a Chinese one with the same placeholders', () => {
  const placeholders = (text) => (text.match(/\{\w+\}/g) || []).sort();
  for (const [key, english] of Object.entries(messages['en-US'])) {
    const chinese = messages['zh-CN'][key];
    assert.equal(typeof chinese, 'string', key);
    assert.deepEqual(placeholders(chinese), placeholders(english), key);
  }
});

test("the kit's own tables are found under the key its components look up", async () => {
  // Imported as the application imports them. They load Vue and look for a window; Vue 2.5
  // would keep the test process alive with a MessageChannel port of its own.
  globalThis.window = globalThis.window || { navigator: { userAgent: 'node' } };
  const { MessageChannel } = globalThis;
  delete globalThis.MessageChannel;
  const { default: kitEnglish } = await import('iview/dist/locale/en-US.js');
  const { default: kitChinese } = await import('iview/dist/locale/zh-CN.js');
  globalThis.MessageChannel = MessageChannel;
  assert.equal(kitTable(kitEnglish).i.table.noDataText, 'No Data');
  assert.equal(kitTable(kitChinese).i.table.noDataText, '暂无数据');
  const plain = { i: { table: { noDataText: 'x' } } };
  assert.equal(kitTable(plain), plain, 'a table handed over as it is stays so');
});
