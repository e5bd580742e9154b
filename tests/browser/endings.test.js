// Every ending of the terminal page that the user did not ask for is told in a notice;
// the user's own leaving is not. The server stops in the last of these tests.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startWorld, ScriptedDevice } from './harness.js';
import { logInToList, notice, waitForRoute, waitForSession } from './pages.js';

let world;
let page;
before(async () => {
  world = await startWorld({ admin: 'pa$$ word' });
  page = await world.browser.newPage({ viewport: { width: 1000, height: 640 } });
  page.setDefaultTimeout(10000);
  await logInToList(page, world.base);
});
after(() => world && world.close());

async function openTerminal(devid) {
  await page.goto(`${world.base}/#/`);
  await page.locator('.ivu-table-row', { hasText: devid }).getByRole('button', { name: 'Connect' }).click();
  await waitForSession(page);
}

const clearNotices = () => page.evaluate(() => document.querySelector('#app').__vue__.$Message.destroy());
const notices = async () => (await page.locator('.ivu-message-notice-content').allInnerTexts()).map((t) => t.trim());

test('the device going away, and the device closing the session, are told apart', async () => {
  const agent = await world.addAgent('end-agent', 'its shell exits');
  const cases = [
    // [what, how the session ends, the notice]
    ['the shell exits', () => page.keyboard.type('exit\n'), 'The device "end-agent" closed the session.'],
    ['the agent dies', () => agent.proc.kill('SIGKILL'), 'The device "end-agent" went offline.'],
  ];
  for (const [what, end, text] of cases) {
    await openTerminal('end-agent');
    await clearNotices();
    await end();
    await notice(page, text).waitFor();
    await waitForRoute(page, /^#\/$/);
    assert.deepEqual(await notices(), [text], what);
  }
});

test("the user's own leaving shows no notice", async () => {
  const device = await ScriptedDevice.connect(world.port, 'left-dev', 'the user walks away');
  const leavings = [
    ['back to the list', () => page.goBack()],
    ['another address', () => page.evaluate(() => { window.location.hash = '#/'; })],
  ];
  for (const [what, leave] of leavings) {
    await openTerminal('left-dev');
    const { sid } = await device.next('LOGIN');
    await clearNotices();
    await leave();
    await page.locator('#home').waitFor();
    assert.equal((await device.next('LOGOUT')).sid, sid, `${what}: the session ends`);
    assert.deepEqual(await notices(), [], what);
  }
  await device.close();
});

test('an expired login is told, from the terminal page and from the list', async () => {
  const device = await ScriptedDevice.connect(world.port, 'expiry-dev', 'outlives the logins');
  const text = 'Your login has expired: please log in again.';
  const places = [
    ['the terminal page', () => openTerminal('expiry-dev')],
    ['the device list', () => page.goto(`${world.base}/#/`).then(() => page.locator('#home').waitFor())],
  ];
  for (const [where, go] of places) {
    await logInToList(page, world.base);
    await go();
    await clearNotices();
    // what the server then sees of the page: a cookie naming no login
    await page.context().clearCookies();
    await notice(page, text).waitFor({ timeout: 3000 + 2000 });
    await waitForRoute(page, /^#\/login$/);
    assert.deepEqual(await notices(), [text], where);
  }
  await device.close();
});

test('a server that stops is told as unreachable, on the terminal page and at the next login', async () => {
  await logInToList(page, world.base);
  const device = await ScriptedDevice.connect(world.port, 'last-dev', 'sees the server stop');
  await openTerminal('last-dev');
  await clearNotices();
  await world.server.stop();
  await notice(page, 'The server cannot be reached.').waitFor();
  await waitForRoute(page, /^#\/login$/, 3000 + 5000);
  assert.deepEqual(await notices(), ['The server cannot be reached.'], 'told once');

  // the page is loaded already: only its call to log in finds no server
  await clearNotices();
  await page.locator('.login-container input:not([type=password])').fill('admin');
  await page.keyboard.press('Enter');
  await notice(page, 'Login failed: the server cannot be reached.').waitFor();
  assert.equal(await notice(page, 'Login Fail! username or password wrong.').count(), 0);
  await device.close();
});
