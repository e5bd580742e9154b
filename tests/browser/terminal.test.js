// The terminal page, against the real server, a real agent running a shell, and scripted devices.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startWorld, ScriptedDevice, until, codec } from './harness.js';
import {
  userName, userPassword, logInToList, route, waitForRoute, notice, waitForSession, waitForScreen, screenText,
  termState, run, menu,
} from './pages.js';

const agentId = 'term-dev';
let world;
let page;

before(async () => {
  world = await startWorld({ [userName]: userPassword });
  await world.addAgent(agentId, 'shell for the terminal tests');
  page = await world.browser.newPage({ viewport: { width: 1000, height: 640 } });
  page.setDefaultTimeout(10000);
  await logInToList(page, world.base);
});
after(() => world && world.close());

async function openAgentTerminal() {
  await page.goto(`${world.base}/#/`);
  await page.locator('.ivu-table-row', { hasText: agentId }).getByRole('button', { name: 'Connect' }).click();
  await waitForSession(page);
}

const utf8 = (text) => new TextEncoder().encode(text);

test('a typed command runs on the device and its output shows, four-byte characters included', async () => {
  await openAgentTerminal();
  assert.equal(route(page), `#/vaku?devid=${agentId}`);
  assert.equal(await run(page, 'echo $((6 * 7))'), '42');
  assert.equal(await run(page, "printf '\\360\\237\\230\\200 \\344\\270\\255\\n'"), '😀 中');
  const { focused } = await termState(page);
  assert.ok(focused, 'the terminal has the keyboard focus');
});

test("the device's terminal follows the window's size and the font size", async () => {
  await openAgentTerminal();
  const sttySize = async () => (await run(page, 'stty size')).trim();
  const expectDeviceSize = async (what) => {
    const { cols, rows } = await termState(page);
    // WINSIZE goes 500 ms after the change: ask until the device has it
    await until(`${what}: stty size ${rows} ${cols}`, async () => (await sttySize()) === `${rows} ${cols}`, 5000, 100);
    return { cols, rows };
  };
  const start = await expectDeviceSize('at the start');

  const cases = [
    // [what, change]
    ['a smaller window', () => page.setViewportSize({ width: 700, height: 400 })],
    ['a larger window', () => page.setViewportSize({ width: 1100, height: 700 })],
    ['Increase font size', () => menu(page, 'Increase font size')],
    ['Decrease font size', () => menu(page, 'Decrease font size')],
  ];
  let before = start;
  let fontSize = 16;
  for (const [what, change] of cases) {
    await change();
    if (what.includes('font')) fontSize += what.startsWith('Increase') ? 1 : -1;
    await until(`${what}: a refit`, async () => {
      const s = await termState(page);
      return s.fontSize === fontSize && (s.cols !== before.cols || s.rows !== before.rows);
    }, 3000);
    const now = await expectDeviceSize(what);
    const state = await termState(page);
    assert.ok(state.focused, `${what}: the terminal keeps the focus`);
    // the size overlay shows the new size once the 500 ms have passed
    await page.locator('#vaku .size-overlay', { hasText: `${now.cols}x${now.rows}` }).waitFor({ timeout: 3000 });
    before = now;
  }
  assert.equal((await termState(page)).fontSize, 16);
  await page.setViewportSize({ width: 1000, height: 640 });
});

test('the context menu opens at the pointer, stays inside the page and closes on a press elsewhere', async () => {
  await openAgentTerminal();
  const { width, height } = page.viewportSize();
  const menuBox = () => page.locator('.v-context').boundingBox();
  const cases = [
    // [pointer, expected top left of the menu: null = pushed back to the edge]
    [{ x: 100, y: 80 }, { x: 100, y: 80 }],
    [{ x: width - 5, y: 80 }, { x: null, y: 80 }],
    [{ x: 100, y: height - 5 }, { x: 100, y: null }],
    [{ x: width - 2, y: height - 2 }, { x: null, y: null }],
  ];
  for (const [pointer, corner] of cases) {
    await page.mouse.click(pointer.x, pointer.y, { button: 'right' });
    await page.locator('.v-context').waitFor();
    const captions = await page.locator('.v-context a').allInnerTexts();
    assert.deepEqual(captions, ['Paste', 'Upload file to device', 'Download file from device', 'Share read-only',
      'Increase font size', 'Decrease font size'], 'no Copy without a selection');
    const box = await menuBox();
    const what = JSON.stringify(pointer);
    if (corner.x === null) assert.ok(Math.abs(box.x + box.width - width) <= 1, `${what}: ends at the right edge`);
    else assert.ok(Math.abs(box.x - corner.x) <= 1, `${what}: left at the pointer`);
    if (corner.y === null) assert.ok(Math.abs(box.y + box.height - height) <= 1, `${what}: ends at the bottom edge`);
    else assert.ok(Math.abs(box.y - corner.y) <= 1, `${what}: top at the pointer`);
    await page.mouse.move(width / 2, height / 2);
    await page.mouse.down();
    await page.locator('.v-context').waitFor({ state: 'hidden' });
    await page.mouse.up();
  }
});

test('a device that is not connected is reported offline and the page returns to the list', async () => {
  await page.goto(`${world.base}/#/`);
  await page.locator('#home').waitFor();
  await page.goto(`${world.base}/#/vaku?devid=no-such-device`);
  await notice(page, 'Device offline').waitFor();
  await waitForRoute(page, /^#\/$/);
  await page.locator('#home').waitFor();
  assert.ok(world.server.output.includes('Device no-such-device offline'));
});

test('the device id travels whole, and a device that disconnects returns the page to the list', async () => {
  const id = 'odd&id#with%sign? and space';
  const device = await ScriptedDevice.connect(world.port, id, 'scripted');
  await page.goto(`${world.base}/#/`);
  await page.locator('.ivu-table-row', { hasText: id }).getByRole('button', { name: 'Connect' }).click();
  const login = await device.next('LOGIN');
  await waitForSession(page);
  const winsize = await device.next('WINSIZE');
  const { cols, rows, sid } = await termState(page);
  assert.deepEqual([winsize.sid, winsize.cols, winsize.rows], [login.sid, cols, rows]);
  assert.equal(sid, login.sid);

  // malformed, unknown and broken messages are ignored or shown as far as they decode
  device.sendRaw(Buffer.from([0xff, 0xff, 0xff]));
  device.sendRaw(Buffer.from([0x12, 0x7f]));
  device.send('UNKNOWN', { sid: login.sid, data: utf8('not shown') });
  device.sendRaw(Buffer.concat([Buffer.from(codec.encode('TTY', { sid: login.sid })), Buffer.from([0x98, 0x08])]));
  device.send('LOGOUT', { sid: 'nothing' });
  device.sendRaw(codec.encode('TTY', { sid: login.sid, data: new Uint8Array([0x41, 0xff, 0x42, 0xe4, 0xb8]) }));
  device.send('TTY', { sid: login.sid, data: new Uint8Array([0xad, 0x43, 0x0d, 0x0a]) });
  device.send('TTY', { sid: login.sid, data: utf8('still alive\r\n') });
  await waitForScreen(page, /still alive/);
  assert.equal(await screenText(page), 'AB中C\nstill alive');

  // typed keys and pasted text reach the device as UTF-8, with the session's id
  await page.keyboard.type('ls ');
  await page.evaluate(() => {
    const data = new DataTransfer();
    data.setData('text/plain', 'ü中😀');
    document.activeElement.dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));
  });
  await page.keyboard.press('Enter');
  let typed = '';
  while (typed.length < 'ls ü中😀\r'.length) {
    const tty = await device.next('TTY');
    assert.equal(tty.sid, login.sid);
    typed += new TextDecoder().decode(tty.data);
  }
  assert.equal(typed, 'ls ü中😀\r');

  await device.close();
  await waitForRoute(page, /^#\/$/);
  await page.locator('#home').waitFor();
  assert.equal(await notice(page, 'Connect failed').count(), 0, 'a closed connection is no failure');
});

test('another device opened from the terminal page gets a session and a terminal of its own', async () => {
  const [first, second] = await Promise.all(['first-dev', 'second-dev'].map((id) => ScriptedDevice.connect(world.port, id)));
  await page.goto(`${world.base}/#/vaku?devid=first-dev`);
  const one = await first.next('LOGIN');
  await waitForSession(page);
  first.send('TTY', { sid: one.sid, data: utf8('on the first device') });
  await waitForScreen(page, /on the first device/);

  await page.evaluate(() => {
    window.location.hash = '#/vaku?devid=second-dev';
  });
  const two = await second.next('LOGIN');
  assert.equal((await first.next('LOGOUT')).sid, one.sid, 'the first session ends');
  await page.waitForFunction((sid) => document.querySelector('#vaku').__vue__.sid === sid, two.sid);
  assert.equal(await page.locator('#vaku .xterm').count(), 1);
  assert.equal(await screenText(page), '');
  await page.keyboard.type('z');
  assert.equal(new TextDecoder().decode((await second.next('TTY')).data), 'z');
  await Promise.all([first.close(), second.close()]);
  await waitForRoute(page, /^#\/$/);
});

test('credentials of the entry link answer the first prompts and stay out of the address and the history', async () => {
  const forms = [
    // [how the page is reached, the address that opens it]
    ['entry link', (id) => `#/?id=${encodeURIComponent(id)}&username=operator&password=${encodeURIComponent('s3cr et')}`],
    ["the page's own query", (id) => `#/vaku?devid=${encodeURIComponent(id)}&username=operator&password=${encodeURIComponent('s3cr et')}`],
  ];
  for (const [how, address] of forms) {
    const id = `prompting-${how.length}`;
    const device = await ScriptedDevice.connect(world.port, id, 'asks for a login');
    const fresh = await world.browser.newPage();
    // A terminal needs a login session: the link is followed in a tab that has one.
    await logInToList(fresh, world.base);
    const historyBefore = await fresh.evaluate(() => window.history.length);
    await fresh.evaluate((hash) => {
      window.location.hash = hash;
    }, address(id));
    const { sid } = await device.next('LOGIN');
    await waitForRoute(fresh, new RegExp(`^#/vaku\\?devid=${id}$`));
    await waitForSession(fresh);

    const answers = [];
    const say = async (text, answered) => {
      device.send('TTY', { sid, data: utf8(text) });
      if (answered) answers.push(new TextDecoder().decode((await device.next('TTY')).data));
    };
    await say('Debian GNU/Linux 12 box login: ', true);
    await say('Password: ', true);
    await say('Welcome!\r\n', false);
    await say('login: Password: ', false); // the fourth message is shown, not answered
    await waitForScreen(fresh, /Welcome!\nlogin: Password:/);
    assert.deepEqual(answers, ['operator\n', 's3cr et\n'], how);
    assert.ok(!(await screenText(fresh)).includes('box login'), `${how}: the answered prompt is not shown`);

    assert.ok(!fresh.url().includes('operator') && !fresh.url().includes('s3cr'), `${how}: ${fresh.url()}`);
    assert.equal(await fresh.evaluate(() => window.history.length), historyBefore + 1, `${how}: one entry, replaced`);
    await fresh.goBack();
    await waitForRoute(fresh, /^#\/(login)?$/); // where the tab was before the link
    await fresh.close();
    await device.close();
  }
});

test('without credentials a login prompt is shown, and typed keys go to the device', async () => {
  const device = await ScriptedDevice.connect(world.port, 'plain-prompts', '');
  await page.goto(`${world.base}/#/vaku?devid=plain-prompts`);
  const { sid } = await device.next('LOGIN');
  await waitForSession(page);
  device.send('TTY', { sid, data: utf8('box login: ') });
  await waitForScreen(page, /box login:/);
  await page.keyboard.type('x');
  const tty = await device.next('TTY');
  assert.equal(new TextDecoder().decode(tty.data), 'x');
  assert.equal(tty.sid, sid);
  assert.equal(device.inbox.filter((m) => m.type === codec.Type.TTY).length, 0);
  await device.close();
  await waitForRoute(page, /^#\/$/);
});

test("the tab's title names the device; the menu copies the selection and pastes the clipboard", async () => {
  await page.context().grantPermissions(['clipboard-read', 'clipboard-write'], { origin: world.base });
  await openAgentTerminal();
  assert.equal(await page.title(), `${agentId} - VAKU`);
  assert.equal(await run(page, 'echo copy-me-$((40 + 2))'), 'copy-me-42');
  const captions = async () => {
    await page.locator('#vaku > .terminal').click({ button: 'right', position: { x: 300, y: 200 } });
    await page.locator('.v-context').waitFor();
    return page.locator('.v-context a').allInnerTexts();
  };

  // select the output line through the terminal, then copy it by the menu
  await page.evaluate(() => {
    const { term } = document.querySelector('#vaku').__vue__;
    const buf = term.buffer;
    for (let y = buf.length - 1; y >= 0; y--) {
      if (buf.getLine(y).translateToString(true) === 'copy-me-42') return term.select(0, y, 'copy-me-42'.length);
    }
    throw new Error('no output line');
  });
  assert.deepEqual((await captions()).slice(0, 2), ['Copy', 'Paste']);
  await page.locator('.v-context a', { hasText: 'Copy' }).click();
  await until('the clipboard to hold the selection', async () =>
    (await page.evaluate(() => navigator.clipboard.readText())) === 'copy-me-42', 3000);

  // paste: the clipboard's text reaches the shell as typed input
  await page.evaluate(() => navigator.clipboard.writeText('echo pasted-$((6 * 7))\n'));
  await page.evaluate(() => document.querySelector('#vaku').__vue__.term.clearSelection());
  assert.equal((await captions())[0], 'Paste', 'no Copy without a selection');
  await page.locator('.v-context a', { hasText: 'Paste' }).click();
  await waitForScreen(page, /^pasted-42$/m);

  await page.goto(`${world.base}/#/`);
  await page.locator('#home').waitFor();
  assert.equal(await page.title(), 'VAKU');
});
