// Resuming a terminal session, against the real server and agent: the page's
// connection goes through a relay that the test cuts, as a network change would.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { startWorld, CuttableProxy, until, tempDir } from './harness.js';
import {
  logInToList, waitForSession, waitForScreen, screenText, termState, run, route, waitForRoute,
} from './pages.js';

const agentId = 'resume-dev';
const graceSeconds = 6;
let world;
let proxy;
let page;
let dir;

before(async () => {
  world = await startWorld({ admin: 'pa$$ word' }, { serverArgs: ['-resume-grace', String(graceSeconds)] });
  await world.addAgent(agentId, 'shell for the resume tests');
  proxy = await CuttableProxy.start(world.port);
  dir = tempDir('didir-resume-');
  page = await world.browser.newPage({ viewport: { width: 1000, height: 640 } });
  page.setDefaultTimeout(10000);
  await logInToList(page, proxy.url);
});
after(async () => {
  if (proxy) await proxy.close();
  if (world) await world.close();
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

// Through the application, as a user goes back to the list: that ends the session
// it leaves (a load of the page would leave it to be resumed).
async function openTerminal() {
  await page.evaluate(() => {
    window.location.hash = '#/';
  });
  await page.locator('#home').waitFor();
  await page.locator('.ivu-table-row', { hasText: agentId }).getByRole('button', { name: 'Connect' }).click();
  await waitForSession(page);
  await run(page, 'true'); // the shell is ready
}

// The screen's text as it shows: blanks at the ends of rows are not told apart
// from cells never written.
const shownText = async () => (await screenText(page)).split('\n').map((l) => l.trimEnd()).join('\n');

const reconnecting = () => page.locator('#vaku .reconnecting');

// Cuts the page's connection and keeps new ones out for `ms`; meanwhile the page's
// own terminal is wiped, so that what shows afterwards can only have come from the device.
async function cutFor(ms) {
  proxy.cut(true);
  await reconnecting().waitFor({ state: 'visible', timeout: 5000 });
  await page.evaluate(() => document.querySelector('#vaku').__vue__.term.reset());
  await new Promise((r) => setTimeout(r, ms));
  proxy.allow();
  await reconnecting().waitFor({ state: 'hidden', timeout: 15000 });
}

const running = (pattern) => {
  try {
    return execFileSync('pgrep', ['-f', pattern]).toString().trim() !== '';
  } catch (e) {
    return false;
  }
};

test('a full-screen program keeps its screen over a cut connection, and keys reach it again', async () => {
  await openTerminal();
  const file = path.join(dir, 'notes.txt');
  fs.writeFileSync(file, 'first line\nsecond line\n');
  fs.chmodSync(dir, 0o777);
  fs.chmodSync(file, 0o666);
  const { sid } = await termState(page);
  await page.keyboard.type(`vi ${file}\n`);
  await waitForScreen(page, /second line[\s\S]*\n~/);
  await new Promise((r) => setTimeout(r, 300)); // vi draws its status line last
  const shown = await shownText();

  await cutFor(800);
  await until('the screen as the device has it', async () => (await shownText()) === shown, 5000)
    .catch(async () => assert.equal(await shownText(), shown));
  assert.equal((await termState(page)).sid, sid, 'the same session');

  // the keys go to vi: delete the first line and write the file
  await page.keyboard.type('ggdd:wq\n');
  await until('vi to write the file', () => fs.readFileSync(file, 'utf8') === 'second line\n', 5000);
  // the shell's screen from before vi came back with it
  await waitForScreen(page, new RegExp(`vi ${file}`));
});

test('output while away is shown after the resume, and a reload resumes too', async () => {
  await openTerminal();
  const { sid } = await termState(page);
  // the shell prints while nobody watches: the device keeps it on its screen
  await page.keyboard.type('(sleep 1; echo "away-$((40 + 2))") &\n');
  await waitForScreen(page, /sleep 1; echo/);
  await cutFor(1500);
  await waitForScreen(page, /away-42$/m, 5000);
  assert.equal(await run(page, 'echo $((6 * 7))'), '42');

  const before = await shownText();
  await page.reload();
  await waitForSession(page);
  await until('the resumed session', async () => (await termState(page)).sid === sid, 10000);
  await until('the screen as it was', async () => (await shownText()) === before, 5000)
    .catch(async () => assert.equal(await shownText(), before));
  assert.equal(await run(page, 'echo resumed-$((1 + 1))'), 'resumed-2');
  assert.ok(!new URL(page.url()).href.match(/[0-9a-f]{32}/), 'nothing of the session in the address');
});

test('after the grace period the program is gone and the page says the session ended', async () => {
  await openTerminal();
  const marker = `sleep ${4000 + Math.floor(Math.random() * 1000)}`;
  await page.keyboard.type(`${marker}\n`);
  await until('the program to run', () => running(marker), 5000);
  proxy.cut(true);
  await reconnecting().waitFor({ state: 'visible', timeout: 5000 });
  await until('the program to end', () => !running(marker), (graceSeconds + 6) * 1000, 200);
  proxy.allow();
  await waitForRoute(page, /^#\/$/, 20000);
  assert.equal(route(page), '#/');
  const saved = await page.evaluate(() => Object.keys(sessionStorage).filter((k) => k.startsWith('didir-resume:')));
  assert.deepEqual(saved, [], 'the spent session is forgotten');
});
