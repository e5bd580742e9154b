// Upload and download through the terminal page, against the real server and a real agent.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { startWorld, until, tempDir, Agent, isRoot } from './harness.js';
import { userName, userPassword, logInToList, notice, waitForSession, waitForRoute, menu } from './pages.js';

const agentId = 'xfer-dev';
const ordinaryId = 'xfer-ordinary'; // its file work runs as an ordinary user
let world;
let page;
let tree; // a directory on the device (this machine) to browse
const uploaded = [];

before(async () => {
  world = await startWorld({ [userName]: userPassword });
  await world.addAgent(agentId, 'shell for the transfer tests');
  await world.addAgent(ordinaryId, 'shell of an ordinary user', true);
  page = await world.browser.newPage({ viewport: { width: 1000, height: 700 } });
  page.setDefaultTimeout(10000);
  await logInToList(page, world.base);
  tree = tempDir('didir-tree-');
  fs.chmodSync(tree, 0o755);
  fs.mkdirSync(path.join(tree, 'sub'));
  fs.writeFileSync(path.join(tree, 'sub', 'inner.txt'), 'inner\n');
  fs.writeFileSync(path.join(tree, 'data.bin'), crypto.randomBytes(300 * 1024 + 1));
  fs.writeFileSync(path.join(tree, 'empty.bin'), '');
  fs.writeFileSync(path.join(tree, 'Data.log'), 'log\n');
  fs.closeSync(fs.openSync(path.join(tree, 'huge.bin'), 'w'));
  fs.truncateSync(path.join(tree, 'huge.bin'), 2 ** 30); // sparse: read fast, never finished in time
  fs.writeFileSync(path.join(tree, 'secret.bin'), 'nobody reads this\n', { mode: 0 });
});
after(async () => {
  if (world) await world.close();
  if (tree) fs.rmSync(tree, { recursive: true, force: true });
  for (const file of uploaded) fs.rmSync(file, { force: true });
});

async function openTerminal(devid = agentId) {
  await page.goto(`${world.base}/#/`);
  await page.locator('.ivu-table-row', { hasText: devid }).getByRole('button', { name: 'Connect' }).click();
  await waitForSession(page);
}

// Notices stay 1.5 s: drop the earlier ones so that each wait sees its own.
const clearNotices = () => page.evaluate(() => document.querySelector('#app').__vue__.$Message.destroy());

const upDialog = () => page.locator('.upfile-dialog');
const downDialog = () => page.locator('.downfile-dialog');

async function chooseUpload(name, bytes, clicked = () => {}) {
  await clearNotices();
  await menu(page, 'Upload file to device');
  await upDialog().locator('.ivu-modal').waitFor();
  // from a file on disk: handing the bytes over the browser's protocol is slow for large files
  const source = path.join(world.dir, name);
  fs.writeFileSync(source, bytes);
  await upDialog().locator('input[type=file]').setInputFiles(source);
  await upDialog().getByText(`The file "${name}" will be saved in the "/tmp/" directory of your device.`).waitFor();
  clicked();
  await upDialog().getByRole('button', { name: 'Click to upload' }).click();
}

function uploadTarget(name) {
  const file = path.join('/tmp', name);
  uploaded.push(file);
  return file;
}

async function expectOnDevice(file, bytes) {
  await until(`${file} with ${bytes.length} bytes`, () => fs.existsSync(file) && fs.readFileSync(file).equals(bytes), 15000, 50);
}

const row = (name) => downDialog().locator('.ivu-table-body .ivu-table-row')
  .filter({ has: page.locator('td:first-child', { hasText: new RegExp(`^\\s*${name.replace(/[.]/g, '\\.')}\\s*$`) }) });
const pathname = () => downDialog().locator('.pathname').innerText();
const filter = () => downDialog().getByPlaceholder('Please enter the filter key...');

async function openDownload(caption = 'Download file from device') {
  await clearNotices();
  await menu(page, caption);
  await downDialog().locator('.ivu-modal').waitFor();
  await row('tmp').waitFor();
  assert.equal(await pathname(), '/');
}

// From the root listing down to `dir`, one double-click per directory.
async function browseTo(dir) {
  for (const part of dir.split('/').filter(Boolean)) {
    await filter().fill(part);
    await row(part).dblclick();
    await until('a double-click to clear the filter', async () => (await filter().inputValue()) === '', 3000);
  }
  const expected = `${dir}/`;
  await until(`the listing of ${expected}`, async () => (await pathname()) === expected);
  await row('data.bin').waitFor();
}

const filesSaved = () => {
  const saved = [];
  const onDownload = (d) => saved.push(d);
  page.on('download', onDownload);
  saved.stop = () => page.off('download', onDownload);
  return saved;
};

test('uploads arrive on the device byte for byte', async () => {
  await openTerminal();
  const sizes = [0, 8192, 8193, 3 * 1024 * 1024 + 123];
  for (const size of sizes) {
    const name = `didir-up-${process.pid}-${size}.bin`;
    const bytes = crypto.randomBytes(size);
    const target = uploadTarget(name);
    await chooseUpload(name, bytes);
    await notice(page, 'Upload success').waitFor({ timeout: 20000 });
    await upDialog().locator('.ivu-modal').waitFor({ state: 'hidden' });
    await expectOnDevice(target, bytes);
  }
});

test('the upload button without a file asks for one and sends nothing', async () => {
  await openTerminal();
  const heard = world.agents[0].output.length;
  await clearNotices();
  await menu(page, 'Upload file to device');
  const button = upDialog().getByRole('button', { name: 'Click to upload' });
  await button.click();
  await button.click();
  await until('two notices', async () => (await notice(page, 'Select the file to upload').count()) === 2, 3000);
  await page.keyboard.press('Escape');
  await upDialog().locator('.ivu-modal').waitFor({ state: 'hidden' });
  assert.equal(await notice(page, 'Upload canceled').count(), 0);
  assert.ok(!/upload/i.test(world.agents[0].output.slice(heard)), 'the device heard of no upload');
});

test('a directory is browsed, and a file downloaded byte for byte', async () => {
  await openTerminal();
  await openDownload();
  await browseTo(tree);

  // the listing: folder mark and name in bold for a directory, the size format, the time
  assert.equal(await row('sub').locator('.ivu-icon-folder').count(), 1);
  assert.equal(await row('sub').locator('strong').innerText(), 'sub');
  assert.equal(await row('data.bin').locator('.ivu-icon-folder').count(), 0);
  assert.equal(await row('data.bin').locator('td:nth-child(2)').innerText(), '300.00 KB');
  assert.equal(await row('empty.bin').locator('td:nth-child(2)').innerText(), '0');
  assert.match(await row('data.bin').locator('td:nth-child(3)').innerText(), /\d/);
  const filterCases = [['Data', ['Data.log']], ['.bin', ['data.bin', 'empty.bin', 'huge.bin', 'secret.bin']]];
  for (const [text, names] of filterCases) {
    await filter().fill(text);
    await until(`filter ${text}`, async () => {
      const shown = await downDialog().locator('.ivu-table-body .ivu-table-row td:first-child').allInnerTexts();
      return JSON.stringify(shown.map((s) => s.trim()).sort()) === JSON.stringify(names);
    }, 3000);
  }

  // down into sub and back up with ".."
  await filter().fill('');
  await row('sub').dblclick();
  await until('the listing of sub/', async () => (await pathname()) === `${tree}/sub/`);
  await row('inner.txt').waitFor();
  await row('..').dblclick();
  await until('the listing again', async () => (await pathname()) === `${tree}/`);
  await row('data.bin').waitFor();

  const cases = [['data.bin'], ['empty.bin']];
  for (const [name] of cases) {
    if (!(await downDialog().locator('.ivu-modal').isVisible())) {
      await openDownload();
      await browseTo(tree);
    }
    const download = page.waitForEvent('download');
    await row(name).dblclick();
    const saved = await download;
    await notice(page, 'Download Finish').waitFor();
    await downDialog().locator('.ivu-modal').waitFor({ state: 'hidden' });
    assert.ok(saved.suggestedFilename().endsWith(name), saved.suggestedFilename());
    assert.ok(fs.readFileSync(await saved.path()).equals(fs.readFileSync(path.join(tree, name))), name);
    await clearNotices();
  }
});

test('a cancelled upload sends no more, and the device keeps no whole file', async () => {
  await openTerminal();
  const name = `didir-up-${process.pid}-cancelled.bin`;
  const bytes = crypto.randomBytes(8 * 1024 * 1024);
  const cancelled = uploadTarget(name);
  await chooseUpload(name, bytes);
  await upDialog().locator('.ivu-progress').waitFor();
  await page.keyboard.press('Escape');
  await notice(page, 'Upload canceled').waitFor();
  await upDialog().locator('.ivu-modal').waitFor({ state: 'hidden' });

  // the session goes on: a later upload arrives, and by then the cancel has been handled
  const after = `didir-up-${process.pid}-after.bin`;
  const small = crypto.randomBytes(1000);
  const target = uploadTarget(after);
  await chooseUpload(after, small);
  await notice(page, 'Upload success').waitFor();
  await expectOnDevice(target, small);
  assert.ok(!fs.existsSync(cancelled) || fs.statSync(cancelled).size < bytes.length, 'no whole file');
});

test('a cancelled download saves nothing, and late data does not mix into the next one', async () => {
  await openTerminal();
  const saved = [];
  const onDownload = (d) => saved.push(d);
  page.on('download', onDownload);
  await openDownload();
  await browseTo(tree);
  await row('huge.bin').dblclick();
  await downDialog().locator('.ivu-progress').waitFor();
  await downDialog().locator('.ivu-modal-close').click();
  await notice(page, 'Download canceled').waitFor();
  await downDialog().locator('.ivu-modal').waitFor({ state: 'hidden' });

  await openDownload();
  await browseTo(tree);
  const next = page.waitForEvent('download');
  await row('data.bin').dblclick();
  const download = await next;
  assert.ok(fs.readFileSync(await download.path()).equals(fs.readFileSync(path.join(tree, 'data.bin'))));
  assert.equal(saved.length, 1, 'only the finished download was saved');
  page.off('download', onDownload);
});

test('a connection lost in the middle of a download ends the page and saves nothing', async () => {
  const agent = await Agent.start(world.server, 'xfer-dying', 'killed mid-download');
  const saved = [];
  const onDownload = (d) => saved.push(d);
  page.on('download', onDownload);
  await openTerminal('xfer-dying');
  await openDownload();
  await browseTo(tree);
  await row('huge.bin').dblclick();
  await downDialog().locator('.ivu-progress').waitFor();
  agent.proc.kill('SIGKILL');
  await waitForRoute(page, /^#\/$/);
  await page.locator('#home').waitFor();
  assert.equal(await downDialog().locator('.ivu-modal').isVisible(), false);
  assert.equal(saved.length, 0);
  page.off('download', onDownload);
  await agent.stop();
});

test('an upload the device refuses shows an error naming the file, and no success', async () => {
  await openTerminal(ordinaryId);
  const name = `didir-refused-${process.pid}.bin`;
  const target = uploadTarget(name);
  // The device cannot put its file there: as root the tests leave a file of that name
  // that the device's ordinary user may not replace, as another user they leave a directory.
  if (isRoot) fs.writeFileSync(target, 'not the upload\n', { mode: 0o644 });
  else fs.mkdirSync(target);
  await chooseUpload(name, crypto.randomBytes(100 * 1024));
  await notice(page, `The device did not store "${name}".`).waitFor();
  assert.equal(await notice(page, 'Upload success').count(), 0);
  // the dialog stops its progress and offers the chooser again
  await upDialog().locator('.ivu-upload-select').waitFor();
  assert.equal(await upDialog().locator('.ivu-progress').count(), 0);
  if (isRoot) assert.equal(fs.readFileSync(target, 'utf8'), 'not the upload\n');
  await page.keyboard.press('Escape');
  await upDialog().locator('.ivu-modal').waitFor({ state: 'hidden' });
  fs.rmSync(target, { recursive: true, force: true });
});

test('a download the device cannot read shows an error naming the file and goes back to its directory', async () => {
  await openTerminal(ordinaryId);
  const saved = filesSaved();
  await openDownload();
  await browseTo(tree);
  await row('secret.bin').dblclick();
  await notice(page, `The device could not send "${tree}/secret.bin".`).waitFor();
  await row('data.bin').waitFor();
  assert.equal(await pathname(), `${tree}/`);
  assert.equal(await downDialog().locator('.ivu-progress').count(), 0);

  // the dialog goes on working
  const next = page.waitForEvent('download');
  await row('Data.log').dblclick();
  const download = await next;
  assert.equal(fs.readFileSync(await download.path(), 'utf8'), 'log\n');
  assert.equal(saved.length, 1, 'only the readable file was saved');
  saved.stop();
});

test('a directory the user cannot read shows ".." and a notice', async () => {
  await openTerminal(ordinaryId);
  await openDownload();
  await row('root').dblclick();
  await notice(page, 'The directory "/root/" cannot be read.').waitFor();
  assert.equal(await pathname(), '/root/');
  await until('the way up alone', async () => {
    const names = await downDialog().locator('.ivu-table-body .ivu-table-row td:first-child').allInnerTexts();
    return JSON.stringify(names.map((n) => n.trim())) === '[".."]';
  }, 3000);
  await row('..').dblclick();
  await row('tmp').waitFor();
  assert.equal(await pathname(), '/');
  await page.keyboard.press('Escape');
});

test("an empty table shows the kit's own text, in English and in Chinese", async () => {
  const cases = [
    // [locale, caption of the menu entry, the kit's text]
    ['en-US', 'Download file from device', 'No Data'],
    ['zh-CN', '从设备下载文件', '暂无数据'],
  ];
  const first = page;
  for (const [locale, caption, text] of cases) {
    const context = await world.browser.newContext({ locale, viewport: { width: 1000, height: 700 } });
    page = await context.newPage();
    try {
      await logInToList(page, world.base);
      await page.locator('.ivu-table-row', { hasText: agentId }).locator('button').click();
      await waitForSession(page);
      await openDownload(caption);
      await downDialog().locator('input').fill('no such name anywhere');
      await downDialog().locator('.ivu-table-tip', { hasText: text }).waitFor({ timeout: 3000 });
    } finally {
      await context.close();
      page = first;
    }
  }
});

test('an upload of 64 MiB arrives whole, at the rate printed here', async () => {
  await openTerminal();
  const name = `didir-up-${process.pid}-64m.bin`;
  const bytes = crypto.randomBytes(64 * 1024 * 1024);
  const target = uploadTarget(name);
  let started;
  await chooseUpload(name, bytes, () => {
    started = Date.now();
  });
  await notice(page, 'Upload success').waitFor({ timeout: 120000 });
  const seconds = (Date.now() - started) / 1000;
  await expectOnDevice(target, bytes);
  console.log(`upload of 64 MiB to a local agent: ${seconds.toFixed(2)} s, ${(64 / seconds).toFixed(1)} MiB/s`);
});
