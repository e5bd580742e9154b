// Takes pictures of the pages against the real server and agent, for a person to look at.
//   DIDIR_BIN=... DIDIR_AGENT_BIN=... node screenshots.js OUTDIR [--docs]
// --docs also refreshes the pictures that the README shows (docs/).
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startWorld, ScriptedDevice, CuttableProxy } from './harness.js';
import {
  userName, userPassword, logIn, logInToList, waitForSession, waitForScreen, run, menu,
} from './pages.js';

const outDir = path.resolve(process.argv[2] || '.');
const docs = process.argv.includes('--docs');
const docsDir = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', '..', 'docs');
fs.mkdirSync(outDir, { recursive: true });

// Dialogs and notices fade in: wait until nothing on the page moves.
const settled = (page) => page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== 'running'));

const guest = 'guest';
const guestPassword = 'guest pass';
const world = await startWorld({ [userName]: userPassword, [guest]: guestPassword });
const devices = [];
try {
  await world.addAgent('lab-gateway-01', 'this machine (didir-agent)');
  for (const [id, description] of [['cam-garage', 'Garage camera, armv7'], ['sensor-attic', 'Attic climate sensor']]) {
    devices.push(await ScriptedDevice.connect(world.port, id, description));
  }
  for (const locale of ['en-US', 'zh-CN']) {
    const suffix = locale === 'en-US' ? '' : '-zh';
    const context = await world.browser.newContext({ locale, viewport: { width: 1200, height: 700 } });
    const page = await context.newPage();
    const shot = async (name) => {
      const file = path.join(outDir, `${name}${suffix}.png`);
      await page.screenshot({ path: file });
      if (docs && !suffix && (name === 'device-list' || name === 'terminal-dialog')) {
        fs.copyFileSync(file, path.join(docsDir, `${name}.png`));
      }
    };
    await page.goto(`${world.base}/`);
    await page.locator('.login-container').waitFor();
    await shot('login');
    await logInToList(page, world.base);
    await page.locator('.ivu-table-row', { hasText: 'sensor-attic' }).waitFor();
    await settled(page);
    await shot('device-list');

    await page.locator('.ivu-table-row', { hasText: 'lab-gateway-01' }).locator('button').click();
    await waitForSession(page);
    await run(page, 'uname -sm; stty size; ls /');
    await page.locator('.size-overlay').waitFor({ state: 'detached' });
    await shot('terminal');
    await page.locator('#vaku > .terminal').click({ button: 'right', position: { x: 600, y: 300 } });
    await page.locator('.v-context').waitFor();
    await shot('menu');
    await page.keyboard.press('Escape');

    await menu(page, locale === 'en-US' ? 'Upload file to device' : '上传文件到设备');
    await page.locator('.upfile-dialog input[type=file]').setInputFiles({
      name: 'firmware-2.1.1.bin', mimeType: 'application/octet-stream', buffer: Buffer.alloc(1000),
    });
    await page.locator('.upfile-dialog .upfile-info').waitFor();
    await settled(page);
    await shot('upload');
    await page.keyboard.press('Escape');

    // a transfer under way: a large file, taken while its progress shows
    const big = path.join(world.dir, 'rootfs.img');
    if (!fs.existsSync(big)) fs.writeFileSync(big, Buffer.alloc(16 * 1024 * 1024));
    await menu(page, locale === 'en-US' ? 'Upload file to device' : '上传文件到设备');
    await page.locator('.upfile-dialog input[type=file]').setInputFiles(big);
    await page.locator('.upfile-dialog .ivu-modal-footer button').click();
    await page.waitForFunction(() => document.querySelector('#vaku').__vue__.$refs.upload.upfile.percent >= 20);
    await shot('uploading');
    await page.keyboard.press('Escape');
    fs.rmSync('/tmp/rootfs.img', { force: true });

    await menu(page, locale === 'en-US' ? 'Download file from device' : '从设备下载文件');
    await page.locator('.downfile-dialog .ivu-table-row', { hasText: 'tmp' }).first().waitFor();
    await page.evaluate((file) => {
      const vaku = document.querySelector('#vaku').__vue__;
      vaku.$refs.download.openEntry({ name: file.slice(1), dir: false, size: 16 * 1024 * 1024 });
    }, big);
    await page.waitForFunction(() => document.querySelector('#vaku').__vue__.$refs.download.downfile.percent >= 50);
    await shot('downloading');
    await page.keyboard.press('Escape');

    await menu(page, locale === 'en-US' ? 'Download file from device' : '从设备下载文件');
    await page.locator('.downfile-dialog .ivu-table-row', { hasText: 'etc' }).first().dblclick();
    await page.locator('.downfile-dialog .pathname', { hasText: '/etc/' }).waitFor();
    await page.locator('.downfile-dialog .ivu-table-row', { hasText: 'passwd' }).first().waitFor();
    await page.mouse.move(5, 5); // no row under the pointer
    await page.evaluate(() => document.querySelector('#app').__vue__.$Message.destroy());
    await settled(page);
    await shot('terminal-dialog');
    await context.close();
  }

  // a terminal running top whose connection was cut, while it reconnects
  const proxy = await CuttableProxy.start(world.port);
  const resuming = await world.browser.newContext({ viewport: { width: 1200, height: 700 } });
  const rpage = await resuming.newPage();
  await logInToList(rpage, proxy.url);
  await rpage.locator('.ivu-table-row', { hasText: 'lab-gateway-01' }).locator('button').click();
  await waitForSession(rpage);
  await run(rpage, 'true');
  await rpage.locator('.size-overlay').waitFor({ state: 'detached' });
  await rpage.keyboard.type('top -d 1\n');
  await waitForScreen(rpage, /load average/);
  await new Promise((r) => setTimeout(r, 1500));
  proxy.cut(true);
  await rpage.locator('#vaku .reconnecting').waitFor();
  await settled(rpage);
  const resumeFile = path.join(outDir, 'resuming.png');
  await rpage.screenshot({ path: resumeFile });
  if (docs) fs.copyFileSync(resumeFile, path.join(docsDir, 'resuming.png'));
  proxy.allow();
  await rpage.locator('#vaku .reconnecting').waitFor({ state: 'detached', timeout: 15000 });
  await rpage.keyboard.type('q');
  await resuming.close();
  await proxy.close();

  // a terminal shared read-only: the owner's dialog with its link, and a second user watching
  const sharing = await world.browser.newContext({ viewport: { width: 1200, height: 700 } });
  const spage = await sharing.newPage();
  await logInToList(spage, world.base);
  await spage.locator('.ivu-table-row', { hasText: 'lab-gateway-01' }).locator('button').click();
  await waitForSession(spage);
  await run(spage, 'uname -sm; uptime');
  await spage.locator('.size-overlay').waitFor({ state: 'detached' });
  await menu(spage, 'Share read-only');
  await spage.locator('.share-dialog .share-create').click();
  const link = await spage.locator('.share-dialog .share-link input').last().inputValue();
  const watching = await world.browser.newContext({ viewport: { width: 900, height: 560 } });
  const wpage = await watching.newPage();
  await logIn(wpage, world.base, guest, guestPassword);
  await wpage.locator('#home').waitFor();
  await wpage.goto(link);
  await wpage.locator('#watch .xterm').waitFor();
  await spage.locator('.share-dialog .share-viewers li', { hasText: guest }).waitFor();
  await settled(spage);
  const shareFile = path.join(outDir, 'sharing.png');
  await spage.screenshot({ path: shareFile });
  if (docs) fs.copyFileSync(shareFile, path.join(docsDir, 'sharing.png'));
  await new Promise((r) => setTimeout(r, 500));
  await wpage.screenshot({ path: path.join(outDir, 'watching.png') });
  await watching.close();
  await sharing.close();

  // the device list on a phone
  const phone = await world.browser.newContext({ viewport: { width: 375, height: 667 }, hasTouch: true, isMobile: true });
  const page = await phone.newPage();
  await logInToList(page, world.base);
  await page.locator('.ivu-table-row', { hasText: 'sensor-attic' }).waitFor();
  await settled(page);
  const file = path.join(outDir, 'device-list-phone.png');
  await page.screenshot({ path: file });
  if (docs) fs.copyFileSync(file, path.join(docsDir, 'device-list-phone.png'));
  await phone.close();
} finally {
  await Promise.all(devices.map((d) => d.close()));
  await world.close();
}
console.log(`pictures in ${outDir}${docs ? ` and ${docsDir}` : ''}`);
