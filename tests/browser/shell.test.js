// The login page and the device list, against the real server and scripted devices.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startWorld, ScriptedDevice, until } from './harness.js';
import { userName, userPassword, logIn, logInToList, route, waitForRoute, notice, waitForSession } from './pages.js';

let world;
before(async () => {
  world = await startWorld({ [userName]: userPassword, 'zhang san': '密码 1' });
});
after(() => world && world.close());

const rowIds = (page) => page.locator('#home .ivu-table-body .ivu-table-row td:first-child').allInnerTexts();

// The table follows the data on the next render: wait for it to show the ids.
async function expectRows(page, ids, what) {
  let seen;
  try {
    await until('rows', async () => {
      seen = await rowIds(page);
      return JSON.stringify(seen) === JSON.stringify(ids);
    }, 3000);
  } catch (e) {
    assert.deepEqual(seen, ids, what);
  }
}

test('a fresh tab shows the login page, even while the browser holds a valid cookie', async () => {
  const context = await world.browser.newContext();
  const first = await context.newPage();
  await logInToList(first, world.base);
  assert.ok((await context.cookies()).some((c) => c.name === 'sid'));
  const second = await context.newPage();
  await second.goto(`${world.base}/`);
  await second.locator('.login-container').waitFor();
  assert.equal(route(second), '#/login');
  await context.close();
});

test('wrong credentials are refused with a notice; right ones show the empty device list', async () => {
  const page = await world.browser.newPage();
  const wrong = [
    [userName, 'wrong'],
    ['nobody', userPassword],
    [userName, ''],
    [userName.toUpperCase(), userPassword],
  ];
  for (const [name, password] of wrong) {
    await logIn(page, world.base, name, password);
    await notice(page, 'Login Fail! username or password wrong.').waitFor();
    assert.equal(route(page), '#/login', `${name}/${password}`);
    assert.equal(await page.getByPlaceholder('Enter username...').inputValue(), name, 'the fields stay as typed');
  }
  // an empty user name is caught at the field; nothing is sent
  await page.getByPlaceholder('Enter username...').fill('');
  await page.getByRole('button', { name: 'Login' }).click();
  await page.locator('.ivu-form-item-error-tip', { hasText: 'username is required' }).waitFor();

  await logIn(page, world.base, 'zhang san', '密码 1');
  await page.locator('#home').waitFor();
  await page.locator('#home .counter', { hasText: 'Online Device: 0' }).waitFor();
  await page.locator('#home', { hasText: 'No devices connected' }).waitFor();
  await page.close();
});

test('connected devices appear within one poll, sorted by id; the filter keeps matching ones', async () => {
  const page = await world.browser.newPage();
  await logInToList(page, world.base);
  await page.locator('#home', { hasText: 'No devices connected' }).waitFor();

  const devices = await Promise.all([
    ['b-gateway', 'Lab gateway'],
    ['A-camera', 'garage pi'],
    ['a-router', 'attic Router'],
  ].map(([id, description]) => ScriptedDevice.connect(world.port, id, description)));
  const connected = Date.now();
  await page.locator('#home .counter', { hasText: 'Online Device: 3' }).waitFor({ timeout: 3000 + 1500 });
  assert.ok(Date.now() - connected < 4500);
  // ascending by character codes: capitals first
  await expectRows(page, ['A-camera', 'a-router', 'b-gateway'], 'sorted');
  const uptime = await page.locator('#home .ivu-table-body .ivu-table-row td:nth-child(2)').first().innerText();
  assert.match(uptime, /^0h 0m \d+s$/);

  const filter = page.getByPlaceholder('Please enter the filter key...');
  const cases = [
    ['a', ['A-camera', 'a-router', 'b-gateway']], // "garage", "a-router" and "gateway"
    ['Router', ['a-router']], // the description, case-sensitive
    ['router', ['a-router']], // the id
    ['pi', ['A-camera']],
    ['zzz', []],
    ['', ['A-camera', 'a-router', 'b-gateway']],
  ];
  for (const [text, ids] of cases) {
    await filter.fill(text);
    await expectRows(page, ids, JSON.stringify(text));
    assert.equal(await page.locator('#home .counter').innerText(), 'Online Device: 3', 'the count counts all');
  }
  // a filter survives the next poll, and a device that leaves goes with it
  await filter.fill('gateway');
  await devices[0].close();
  await page.locator('#home .counter', { hasText: 'Online Device: 2' }).waitFor({ timeout: 4500 });
  await page.locator('#home', { hasText: 'No devices connected' }).waitFor();
  await Promise.all(devices.slice(1).map((d) => d.close()));
  await page.close();
});

test('the Chinese texts come with the browser language zh-CN only', async () => {
  const cases = [
    ['zh-CN', '需要授权', '请输入用户名...', '登录失败，用户名或密码错误', '在线设备数：0', '没有设备连接'],
    ['zh-TW', 'Authorization Required', 'Enter username...', 'Login Fail! username or password wrong.',
      'Online Device: 0', 'No devices connected'],
    ['zh', 'Authorization Required', 'Enter username...', 'Login Fail! username or password wrong.',
      'Online Device: 0', 'No devices connected'],
  ];
  for (const [locale, title, placeholder, refused, count, empty] of cases) {
    const context = await world.browser.newContext({ locale });
    const page = await context.newPage();
    await page.goto(`${world.base}/`);
    await page.locator('.login-container', { hasText: title }).waitFor();
    await page.getByPlaceholder(placeholder).fill(userName);
    await page.keyboard.press('Enter');
    await notice(page, refused).waitFor();
    await page.getByPlaceholder(placeholder).fill(userName);
    await page.locator('input[type=password]').fill(userPassword);
    await page.keyboard.press('Enter');
    await page.locator('#home .counter', { hasText: count }).waitFor();
    await page.locator('#home', { hasText: empty }).waitFor();
    await context.close();
  }
});

test('a server restart sends the terminal page, and then every view, to the login page', async () => {
  const device = await ScriptedDevice.connect(world.port, 'restart-dev', 'goes away with the server');
  const page = await world.browser.newPage();
  await logInToList(page, world.base);
  await page.locator('.ivu-table-row', { hasText: 'restart-dev' }).getByRole('button', { name: 'Connect' }).click();
  await waitForSession(page);
  await device.next('LOGIN');
  await world.restartServer();
  await waitForRoute(page, /^#\/login$/, 3000 + 5000);
  await page.locator('.login-container').waitFor();
  await device.close();
  await page.close();
});
