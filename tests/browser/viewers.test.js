// Sharing a terminal read-only, against the real server and agent: the owner makes
// a link from the menu, a second logged-in user opens it and watches, and nothing
// the watcher types reaches the shell.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startWorld, until } from './harness.js';
import {
  userName, userPassword, logInToList, notice, waitForSession, waitForScreen, screenText, run, menu,
  waitForRoute,
} from './pages.js';

const agentId = 'share-dev';
const guest = 'guest';
const guestPassword = 'guest pass';
let world;
let owner;
let viewer;

before(async () => {
  world = await startWorld({ [userName]: userPassword, [guest]: guestPassword });
  await world.addAgent(agentId, 'shell for the sharing tests');
  // two pages of their own: two logins, two cookies
  owner = await world.browser.newPage({ viewport: { width: 1000, height: 640 } });
  viewer = await world.browser.newPage({ viewport: { width: 800, height: 500 } });
  owner.setDefaultTimeout(10000);
  viewer.setDefaultTimeout(10000);
  await logInToList(owner, world.base);
});
after(() => world && world.close());

const watched = (page) => page.evaluate(() => {
  const el = document.querySelector('#watch');
  const term = el && el.__vue__ && el.__vue__.term;
  if (!term) return null;
  const lines = [];
  for (let y = 0; y < term.buffer.length; y++) lines.push(term.buffer.getLine(y).translateToString(true));
  return { text: lines.join('\n'), cols: term.cols, rows: term.rows };
});

async function waitWatched(page, pattern, ms = 10000) {
  await until(`the watcher to see ${pattern}`, async () => {
    const shown = await watched(page);
    return shown && pattern.test(shown.text);
  }, ms).catch(async () => assert.fail(`the watcher never saw ${pattern}; it shows:\n${(await watched(page) || {}).text}`));
}

async function makeLink() {
  await menu(owner, 'Share read-only');
  await owner.locator('.share-dialog .share-create').click();
  const field = owner.locator('.share-dialog .share-link input').last();
  await field.waitFor();
  return field.inputValue();
}

test('a second user opens the link, sees the screen, and the owner sees it watching', async () => {
  await owner.locator('.ivu-table-row', { hasText: agentId }).getByRole('button', { name: 'Connect' }).click();
  await waitForSession(owner);
  assert.equal(await run(owner, 'echo before-$((6 * 7))'), 'before-42');
  const link = await makeLink();
  assert.match(link, /^http:\/\/[^#]*\/#\/watch\?devid=share-dev&invite=[0-9a-f]{32}$/, 'the invitation is in the fragment only');
  await owner.keyboard.press('Escape');

  // not logged in yet: the link goes through the login and comes back
  await viewer.goto(link);
  await viewer.locator('.login-container').waitFor();
  await viewer.locator('.login-container input:not([type=password])').fill(guest);
  await viewer.locator('.login-container input[type=password]').fill(guestPassword);
  await viewer.keyboard.press('Enter');
  await viewer.locator('#watch .xterm').waitFor();
  // the screen as it was before the viewer came: the device redrew it
  await waitWatched(viewer, /^before-42$/m);
  await notice(owner, `${guest} is watching this terminal.`).waitFor();
  const ownerSize = await owner.evaluate(() => {
    const { term } = document.querySelector('#vaku').__vue__;
    return { cols: term.cols, rows: term.rows };
  });
  const shown = await watched(viewer);
  assert.deepEqual({ cols: shown.cols, rows: shown.rows }, ownerSize, "the owner's size rules");

  assert.equal(await run(owner, 'echo after-$((1 + 1))'), 'after-2');
  await waitWatched(viewer, /^after-2$/m);

  // the watcher's keys go nowhere
  await viewer.locator('#watch .xterm').click();
  await viewer.keyboard.type('echo typed-by-$((2 + 2))-guest\n');
  await new Promise((r) => setTimeout(r, 800));
  assert.doesNotMatch(await screenText(owner), /typed-by/);
  assert.equal(await run(owner, 'echo still-$((3 * 3))'), 'still-9');

  // the owner's menu lists the watcher, and revoking the link closes it
  await menu(owner, 'Share read-only');
  await owner.locator('.share-dialog .share-viewers li', { hasText: guest }).waitFor();
  await owner.locator('.share-dialog .share-revoke').first().click();
  await waitForRoute(viewer, /^#\/$/);
  await notice(owner, `${guest} stopped watching.`).waitFor();
  await owner.locator('.share-dialog .share-link').waitFor({ state: 'detached' });

  // a revoked link lets nobody in
  await viewer.goto(link);
  await waitForRoute(viewer, /^#\/$/);
  await notice(viewer, 'The invitation is not valid').waitFor();
  await waitForScreen(owner, /still-9/);
});
