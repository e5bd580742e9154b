// Steps on the application's pages, shared by the browser tests.
export const userName = 'admin';
export const userPassword = 'pa$$ word';

// From wherever the tab is: the login page is open to everyone.
export async function logIn(page, base, name = userName, password = userPassword) {
  await page.goto(`${base}/#/login`);
  await page.locator('.login-container').waitFor();
  // by position, not by the placeholder: the page may be in either language
  await page.locator('.login-container input:not([type=password])').fill(name);
  await page.locator('.login-container input[type=password]').fill(password);
  await page.keyboard.press('Enter');
}

export async function logInToList(page, base) {
  await logIn(page, base);
  await page.locator('#home').waitFor();
}

export function route(page) {
  return decodeURIComponent(new URL(page.url()).hash);
}

export async function waitForRoute(page, pattern, ms = 10000) {
  await page.waitForFunction(([source, flags]) => new RegExp(source, flags).test(decodeURIComponent(window.location.hash)),
    [pattern.source, pattern.flags], { timeout: ms });
}

export function notice(page, text) {
  return page.locator('.ivu-message-notice-content', { hasText: text });
}

// The terminal page's component is reached through its root element (Vue 2 keeps it there).
// The lines of the terminal's active buffer, trailing blanks cut.
export function screenText(page) {
  return page.evaluate(() => {
    const { term } = document.querySelector('#vaku').__vue__;
    if (!term) return '';
    const buf = term.buffer;
    const lines = [];
    for (let y = 0; y < buf.length; y++) lines.push(buf.getLine(y).translateToString(true));
    return lines.join('\n').replace(/\n+$/, '');
  });
}

export async function waitForScreen(page, pattern, ms = 10000) {
  try {
    await page.waitForFunction(([source, flags]) => {
      const { term } = document.querySelector('#vaku').__vue__;
      if (!term) return false;
      const buf = term.buffer;
      const lines = [];
      for (let y = 0; y < buf.length; y++) lines.push(buf.getLine(y).translateToString(true));
      return new RegExp(source, flags).test(lines.join('\n'));
    }, [pattern.source, pattern.flags], { timeout: ms, polling: 50 });
  } catch (e) {
    throw new Error(`terminal never showed ${pattern}; it shows:\n${await screenText(page)}`);
  }
}

export function termState(page) {
  return page.evaluate(() => {
    const { term, sid } = document.querySelector('#vaku').__vue__;
    return term && {
      cols: term.cols,
      rows: term.rows,
      fontSize: term.getOption('fontSize'),
      focused: document.activeElement === term.textarea,
      sid,
    };
  });
}

// The terminal is open and the session set up: typed keys now reach the device.
export async function waitForSession(page) {
  await page.locator('#vaku .xterm').waitFor();
  await page.waitForFunction(() => {
    const el = document.querySelector('#vaku');
    return el && el.__vue__ && el.__vue__.sid !== '' && el.__vue__.term;
  }, null, { timeout: 10000 });
}

// Types a shell command and waits for a marker that only its output holds.
let serial = 0;
export async function run(page, command) {
  serial += 1;
  const mark = `done${serial}x`;
  // the marker is split in the typed text, so that only the shell's output joins it
  await page.keyboard.type(`${command}; echo "${mark.slice(0, 3)}""${mark.slice(3)}"\n`);
  await waitForScreen(page, new RegExp(`^${mark}$`, 'm'));
  const text = await screenText(page);
  const lines = text.split('\n');
  const end = lines.lastIndexOf(mark);
  const start = lines.slice(0, end).findLastIndex((l) => l.includes(mark.slice(3)));
  return lines.slice(start + 1, end).join('\n');
}

export async function menu(page, caption) {
  await page.locator('#vaku > .terminal').click({ button: 'right', position: { x: 200, y: 150 } });
  const item = page.locator('.v-context a', { hasText: caption });
  await item.waitFor();
  await item.click();
}

