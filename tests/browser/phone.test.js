// The pages on a phone: 375 x 667 with touch. Nothing may be wider than the screen;
// the pictures are kept for a person to look at (DIDIR_SCREENSHOTS names the folder).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startWorld, ScriptedDevice } from './harness.js';
import { userName, userPassword, logIn, waitForSession, run } from './pages.js';

const shots = path.resolve(process.env.DIDIR_SCREENSHOTS || path.join(os.tmpdir(), 'didir-phone'));
const viewport = { width: 375, height: 667 };
let world;
let context;
let page;
const devices = [];

before(async () => {
  fs.mkdirSync(shots, { recursive: true });
  world = await startWorld({ [userName]: userPassword });
  await world.addAgent('lab-gateway-01', 'this machine (didir-agent)');
  devices.push(await ScriptedDevice.connect(world.port, 'cam-garage', 'Garage camera, armv7, firmware 2.1.1 (rack 4)'));
  context = await world.browser.newContext({ viewport, hasTouch: true, isMobile: true, deviceScaleFactor: 2 });
  page = await context.newPage();
  page.setDefaultTimeout(10000);
});
after(async () => {
  await Promise.all(devices.map((d) => d.close()));
  if (world) await world.close();
  console.log(`pictures at phone width in ${shots}`);
});

// The document, and every scrolling box in it, no wider than what shows of it.
async function expectNoOverflow(what) {
  const wide = await page.evaluate(() => {
    const found = [];
    const { scrollWidth } = document.documentElement;
    if (scrollWidth > window.innerWidth) found.push(`document ${scrollWidth} > ${window.innerWidth}`);
    for (const el of document.querySelectorAll('#app *, .ivu-modal *')) {
      const box = el.getBoundingClientRect();
      if (box.width === 0 || getComputedStyle(el).position === 'fixed') continue;
      if (box.right > window.innerWidth + 0.5) found.push(`${el.className || el.tagName} ends at ${box.right}`);
    }
    return found.slice(0, 5);
  });
  assert.deepEqual(wide, [], what);
}

const shot = (name) => page.screenshot({ path: path.join(shots, `${name}.png`) });
const settled = () => page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== 'running'));

test('the login page, the device list and the terminal fit a phone', async () => {
  await page.goto(`${world.base}/`);
  await page.locator('.login-container').waitFor();
  await expectNoOverflow('login');
  await shot('login');

  await logIn(page, world.base);
  await page.locator('.ivu-table-row', { hasText: 'lab-gateway-01' }).waitFor();
  await settled();
  await expectNoOverflow('device list');
  const counter = await page.locator('#home .counter').boundingBox();
  assert.ok(counter.height < 30, `the count stays on one line (${counter.height} px high)`);
  await shot('device-list');

  await page.locator('.ivu-table-row', { hasText: 'lab-gateway-01' }).locator('button').tap();
  await waitForSession(page);
  await run(page, 'uname -s; stty size');
  await page.locator('.size-overlay').waitFor({ state: 'detached' });
  await expectNoOverflow('terminal');
  await shot('terminal');
});

test('a long touch opens the terminal menu, and the dialogs fit the phone', async () => {
  const box = await page.locator('#vaku > .terminal').boundingBox();
  const at = { x: Math.round(box.x + box.width / 2), y: Math.round(box.y + 120) };
  const cdp = await context.newCDPSession(page);
  await cdp.send('Input.dispatchTouchEvent', { type: 'touchStart', touchPoints: [at] });
  await page.locator('.v-context').waitFor({ timeout: 3000 });
  await cdp.send('Input.dispatchTouchEvent', { type: 'touchEnd', touchPoints: [] });
  const menuBox = await page.locator('.v-context').boundingBox();
  assert.ok(Math.abs(menuBox.y - at.y) <= 1, 'the menu opens where the finger was');
  await expectNoOverflow('menu');
  await shot('menu');

  // a short touch opens nothing
  await page.locator('.v-context a', { hasText: 'Download file from device' }).tap();
  await page.locator('.downfile-dialog .ivu-table-row', { hasText: 'tmp' }).first().waitFor();
  await settled();
  await expectNoOverflow('download dialog');
  await shot('download');
  await page.locator('.downfile-dialog .ivu-modal-close').tap();
  await page.locator('.downfile-dialog .ivu-modal').waitFor({ state: 'hidden' });
  await page.locator('#vaku > .terminal').tap({ position: { x: 100, y: 100 } });
  assert.equal(await page.locator('.v-context').isVisible(), false, 'a tap opens no menu');
});
