// What a detached session costs: resident memory of didir per detached session,
// and of didir-agent per session with a full screen, at two terminal sizes.
//   DIDIR_BIN=build/src/didir DIDIR_AGENT_BIN=build/agent/didir-agent \
//     node bench/resume_memory.js [SESSIONS]
// Runs from tests/browser's packages (scripts/setup installs them).
import fs from 'node:fs';
import { createRequire } from 'node:module';
import {
  Server, Agent, ScriptedDevice, makeUsers, tempDir, freePort, codec, until,
} from '../tests/browser/harness.js';

const WebSocket = createRequire(new URL('../tests/browser/package.json', import.meta.url))('ws');
const sessions = Number(process.argv[2] || 256);
const perUser = 16;
const perDevice = 32;

const rssKiB = (pid) => Number(/VmRSS:\s+(\d+)/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))[1]);
const pidOf = (child) => child.proc.pid;
// didir runs under script(1): its pid is the one whose command line names the program
function serverPid(server) {
  for (const entry of fs.readdirSync('/proc').filter((e) => /^\d+$/.test(e))) {
    try {
      const cmd = fs.readFileSync(`/proc/${entry}/cmdline`, 'utf8').split('\0');
      if (cmd[0] === process.env.DIDIR_BIN && cmd.includes(String(server.port))) return Number(entry);
    } catch (e) { /* gone */ }
  }
  throw new Error('no didir process');
}

async function login(base, name, password) {
  const r = await fetch(`${base}/login`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
    body: `username=${encodeURIComponent(name)}&password=${encodeURIComponent(password)}`,
  });
  return `sid=${await r.text()}`;
}

// A page's connection: announces resume, asks for a new session, waits for its token.
function openPage(port, devid, cookie) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(`ws://127.0.0.1:${port}/ws?devid=${devid}&ext=resume`,
      { headers: { Cookie: cookie, Origin: `http://127.0.0.1:${port}` } });
    const page = { ws, sid: '' };
    ws.on('open', () => ws.send(codec.encode('ATTACH', {})));
    ws.on('message', (data) => {
      const m = codec.decode(new Uint8Array(data));
      if (m.type === codec.Type.LOGINACK) page.sid = m.sid;
      if (m.type === codec.Type.TOKEN) resolve(page);
    });
    ws.on('error', reject);
  });
}

const dir = tempDir('didir-resume-bench-');
const users = Object.fromEntries(Array.from({ length: Math.ceil(sessions / perUser) }, (_, i) => [`u${i}`, `p${i}`]));
const usersFile = makeUsers(dir, users);
const port = await freePort();
const server = await Server.start(port, usersFile);
const base = `http://127.0.0.1:${port}`;
const children = [];
try {
  // --- the server: detached sessions of scripted devices that announce resume
  const devices = [];
  for (let d = 0; d < Math.ceil(sessions / perDevice); d++) {
    const dev = new ScriptedDevice();
    dev.inbox = [];
    dev.ws = new WebSocket(`ws://127.0.0.1:${port}/ws?devid=mem-${d}&device=1&ext=flow,resume`);
    dev.ws.on('message', () => {});
    await new Promise((r) => dev.ws.once('open', r));
    devices.push(dev);
  }
  await until('the devices', () => (server.output.match(/New device/g) || []).length === devices.length);
  const cookies = await Promise.all(Object.entries(users).map(([n, p]) => login(base, n, p)));
  const pid = serverPid(server);
  // one page first, so that the first connection's one-time allocations are not counted
  (await openPage(port, 'mem-0', cookies[0])).ws.terminate();
  await until('the warm-up detach', () => /Detached session/.test(server.output));
  const before = rssKiB(pid);
  for (let i = 1; i < sessions; i++) {
    const page = await openPage(port, `mem-${Math.floor(i / perDevice)}`, cookies[Math.floor(i / perUser)]);
    page.ws.terminate();
    await until('the detach', () => (server.output.match(/Detached session/g) || []).length === i + 1);
  }
  const after = rssKiB(pid);
  console.log(`didir: ${sessions - 1} detached sessions, ${after - before} KiB more RSS, `
    + `${(((after - before) * 1024) / (sessions - 1)).toFixed(0)} bytes each`);
  devices.forEach((d) => d.ws.terminate());

  // --- the agent: sessions whose screens are full of coloured text
  for (const [cols, rows] of [[80, 24], [200, 60]]) {
    const agent = new Agent(port, `mem-agent-${cols}`, 'memory');
    children.push(agent);
    await until('the agent', () => server.output.includes(`New device:id('mem-agent-${cols}')`));
    const n = perDevice;
    // one session to warm up, then the rest
    const pages = [await openPage(port, `mem-agent-${cols}`, cookies[0])];
    await new Promise((r) => setTimeout(r, 500));
    const agentBefore = rssKiB(pidOf(agent));
    for (let i = 1; i < n; i++) pages.push(await openPage(port, `mem-agent-${cols}`, cookies[Math.floor(i / perUser)]));
    const fill = `stty cols ${cols} rows ${rows}; i=0; while [ $i -lt ${rows * 2} ]; do `
      + `printf '\\033[3%dm%0${cols - 1}d\\033[0m\\n' $((i % 8)) $i; i=$((i+1)); done\n`;
    for (const p of pages) {
      p.ws.send(codec.encode('WINSIZE', { sid: p.sid, cols, rows }));
      p.ws.send(codec.encode('TTY', { sid: p.sid, data: new TextEncoder().encode(fill) }));
    }
    await new Promise((r) => setTimeout(r, 3000));
    pages.forEach((p) => p.ws.terminate()); // detached: the screens stay
    await new Promise((r) => setTimeout(r, 1000));
    const agentAfter = rssKiB(pidOf(agent));
    console.log(`didir-agent at ${cols}x${rows}: ${n - 1} sessions, ${agentAfter - agentBefore} KiB more RSS, `
      + `${((agentAfter - agentBefore) / (n - 1)).toFixed(0)} KiB each`);
  }
} finally {
  await Promise.all(children.map((c) => c.stop()));
  await server.stop();
  fs.rmSync(dir, { recursive: true, force: true });
}
