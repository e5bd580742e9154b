// What the browser tests run against: the real server, real agents, scripted
// devices and the system's Chromium. Every child is tied to this process, so
// that nothing outlives a test run, and every wait has a bound.
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import WebSocket from 'ws';
import { generateCodec } from '../../webassets/tools/gen-codec.js';
import { makeCodec } from '../../webassets/src/lib/codec.js';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.join(here, '..', '..');

function required(name) {
  const value = process.env[name];
  if (!value || !fs.existsSync(value)) {
    throw new Error(`${name} must name the built program (got ${JSON.stringify(value)}); run the tests through ctest`);
  }
  return value;
}

export const didirBin = () => required('DIDIR_BIN');
export const agentBin = () => required('DIDIR_AGENT_BIN');

function onPath(name) {
  for (const dir of (process.env.PATH || '').split(':')) {
    const file = path.join(dir, name);
    if (dir && fs.existsSync(file)) return file;
  }
  return null;
}

export function chromiumPath() {
  const found = process.env.CHROMIUM || onPath('chromium') || onPath('chromium-browser');
  if (!found) throw new Error('no chromium on PATH (scripts/setup installs it; CHROMIUM=... names another)');
  return found;
}

export const codec = (() => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'didir-codec-'));
  const file = generateCodec(path.join(root, 'src', 'vaku', 'vaku.proto'), dir);
  const made = makeCodec(createRequire(import.meta.url)(file));
  fs.rmSync(dir, { recursive: true, force: true });
  return made;
})();

export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.on('error', reject);
    // every address, as the server listens
    srv.listen(0, () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

function accepts(port) {
  return new Promise((resolve) => {
    const socket = net.connect(port, '127.0.0.1');
    socket.once('connect', () => {
      socket.destroy();
      resolve(true);
    });
    socket.once('error', () => resolve(false));
  });
}

// Resolves when check() returns a truthy value, polling; rejects after ms.
export async function until(what, check, ms = 10000, every = 25) {
  const end = Date.now() + ms;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out after ${ms} ms waiting for ${what}`);
    await new Promise((r) => setTimeout(r, every));
  }
}

const shellQuote = (s) => `'${String(s).replace(/'/g, "'\\''")}'`;

// A child that is killed when this process dies, its output kept for messages.
class Child {
  constructor(argv, what) {
    this.what = what;
    this.output = '';
    this.exited = null;
    this.proc = spawn('setpriv', ['--pdeathsig', 'KILL', ...argv], { stdio: ['pipe', 'pipe', 'pipe'] });
    const keep = (d) => {
      this.output += d.toString();
    };
    this.proc.stdout.on('data', keep);
    this.proc.stderr.on('data', keep);
    this.exitPromise = new Promise((resolve) => {
      this.proc.on('exit', (code, signal) => {
        this.exited = { code, signal };
        resolve(this.exited);
      });
    });
  }

  async stop() {
    if (this.exited) return;
    this.proc.kill('SIGTERM');
    const timer = setTimeout(() => this.proc.kill('SIGKILL'), 3000);
    await this.exitPromise;
    clearTimeout(timer);
  }
}

export function makeUsers(dir, users) {
  const file = path.join(dir, 'users');
  const lines = Object.entries(users).map(([name, password]) => {
    const hash = execFileSync('openssl', ['passwd', '-6', '-stdin'], { input: password }).toString().trim();
    return `${name}:${hash}\n`;
  });
  fs.writeFileSync(file, lines.join(''), { mode: 0o600 });
  return file;
}

// The server runs under script(1) so that its standard output is a terminal:
// its log lines then come here (as the terminal's output) instead of going to /var/log.
export class Server extends Child {
  constructor(port, usersFile, extraArgs = []) {
    const extra = extraArgs.map(shellQuote).join(' ');
    const cmd = `exec setpriv --pdeathsig KILL ${shellQuote(didirBin())} -port ${port} -users ${shellQuote(usersFile)} ${extra}`;
    super(['script', '-qfec', cmd, '/dev/null'], 'didir');
    this.port = port;
    this.url = `http://127.0.0.1:${port}`;
  }

  static async start(port, usersFile, extraArgs = []) {
    const server = new Server(port, usersFile, extraArgs);
    // the line comes before the bind: only a connection shows that the port is ours
    await until(`didir to accept on port ${port}`, async () => {
      if (server.exited) throw new Error(`didir exited (${JSON.stringify(server.exited)}):\n${server.output}`);
      return /Listen on/.test(server.output) && accepts(port);
    });
    return server;
  }
}

export const isRoot = process.getuid() === 0;

// The agent's program where an ordinary user may run it: the build tree may lie
// under a directory that only root can enter.
let ordinaryAgentBin = null;
function agentForOrdinaryUser() {
  if (!ordinaryAgentBin) {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'didir-agent-'));
    fs.chmodSync(dir, 0o755);
    ordinaryAgentBin = path.join(dir, 'didir-agent');
    fs.copyFileSync(agentBin(), ordinaryAgentBin);
    fs.chmodSync(ordinaryAgentBin, 0o755);
    process.on('exit', () => fs.rmSync(dir, { recursive: true, force: true }));
  }
  return ordinaryAgentBin;
}

// Where an agent makes its device key: a fresh folder that `nobody` may write too.
function agentKeyPath() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'didir-key-'));
  fs.chmodSync(dir, 0o777);
  process.on('exit', () => fs.rmSync(dir, { recursive: true, force: true }));
  return path.join(dir, 'device.key');
}

// A real device agent running a plain shell per session. With `ordinary`, its file
// work runs as an ordinary user: `nobody` when the tests run as root, else the tests' own.
export class Agent extends Child {
  constructor(port, devid, description, ordinary = false) {
    // a change of user clears the parent-death signal: it is set again after it
    const asNobody = ordinary && isRoot
      ? ['setpriv', '--reuid=nobody', '--regid=nogroup', '--clear-groups', 'setpriv', '--pdeathsig', 'KILL'] : [];
    super([...asNobody, ordinary ? agentForOrdinaryUser() : agentBin(), '-host', '127.0.0.1', '-port', String(port),
      '-devid', devid, '-description', description, '-program', '/bin/sh', '-key', agentKeyPath()],
    `didir-agent ${devid}`);
    this.devid = devid;
  }

  static async start(server, devid, description = 'test agent', ordinary = false) {
    const agent = new Agent(server.port, devid, description, ordinary);
    await until(`device ${devid} to register`, () => {
      if (agent.exited) throw new Error(`agent exited (${JSON.stringify(agent.exited)}):\n${agent.output}`);
      return server.output.includes(`New device:id('${devid}')`);
    });
    return agent;
  }
}

// A device played by the test: it connects like an agent and sends what it is told.
export class ScriptedDevice {
  static async connect(port, devid, description = '') {
    const dev = new ScriptedDevice();
    const query = new URLSearchParams({ devid, device: '1', description });
    dev.ws = new WebSocket(`ws://127.0.0.1:${port}/ws?${query}`);
    dev.inbox = [];
    dev.waiters = [];
    dev.closed = new Promise((resolve) => dev.ws.on('close', resolve));
    dev.ws.on('message', (data) => {
      dev.inbox.push(codec.decode(new Uint8Array(data)));
      dev.waiters.forEach((w) => w());
    });
    await new Promise((resolve, reject) => {
      dev.ws.once('open', resolve);
      dev.ws.once('error', reject);
    });
    return dev;
  }

  // The next message (in arrival order) of the given type name, taken from the inbox.
  next(typeName, ms = 10000) {
    const type = codec.Type[typeName];
    return new Promise((resolve, reject) => {
      const look = () => {
        const i = this.inbox.findIndex((m) => m.type === type);
        if (i < 0) return;
        this.waiters = this.waiters.filter((w) => w !== look);
        clearTimeout(timer);
        resolve(this.inbox.splice(i, 1)[0]);
      };
      const timer = setTimeout(() => {
        this.waiters = this.waiters.filter((w) => w !== look);
        reject(new Error(`no ${typeName} message within ${ms} ms`));
      }, ms);
      this.waiters.push(look);
      look();
    });
  }

  send(typeName, fields) {
    this.ws.send(codec.encode(typeName, fields));
  }

  sendRaw(bytes) {
    this.ws.send(bytes);
  }

  async close() {
    if (this.ws.readyState !== WebSocket.CLOSED) this.ws.terminate();
    await this.closed;
  }
}

export async function launchBrowser() {
  return chromium.launch({
    executablePath: chromiumPath(),
    headless: true,
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
}

export function tempDir(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

// A TCP relay in front of the server whose connections the test can cut, as a
// network change or a closed laptop lid cuts a browser's.
export class CuttableProxy {
  static async start(targetPort) {
    const proxy = new CuttableProxy();
    proxy.sockets = new Set();
    proxy.refusing = false;
    proxy.server = net.createServer((client) => {
      if (proxy.refusing) {
        client.destroy();
        return;
      }
      const up = net.connect(targetPort, '127.0.0.1');
      for (const [a, b] of [[client, up], [up, client]]) {
        proxy.sockets.add(a);
        a.pipe(b);
        a.on('error', () => b.destroy());
        a.on('close', () => {
          proxy.sockets.delete(a);
          b.destroy();
        });
      }
    });
    await new Promise((resolve) => proxy.server.listen(0, '127.0.0.1', resolve));
    proxy.port = proxy.server.address().port;
    proxy.url = `http://127.0.0.1:${proxy.port}`;
    return proxy;
  }

  // Resets every connection; with `refuse`, new ones too until allow().
  cut(refuse = false) {
    this.refusing = refuse;
    for (const s of this.sockets) s.resetAndDestroy();
  }

  allow() {
    this.refusing = false;
  }

  async close() {
    this.cut(true);
    await new Promise((resolve) => this.server.close(resolve));
  }
}

// One server with one user, and one browser, for the tests of one file.
export async function startWorld(users, { serverArgs = [] } = {}) {
  const dir = tempDir('didir-browser-');
  const usersFile = makeUsers(dir, users);
  const world = { dir, usersFile, agents: [] };
  try {
    // a port found free can be taken by another program before the server binds it
    for (let attempt = 1; !world.server; attempt++) {
      world.port = await freePort();
      try {
        world.server = await Server.start(world.port, usersFile, serverArgs);
      } catch (e) {
        if (attempt === 3 || !/address already in use/.test(e.message)) throw e;
      }
    }
    world.base = world.server.url;
    world.browser = await launchBrowser();
  } catch (e) {
    if (world.server) await world.server.stop();
    fs.rmSync(dir, { recursive: true, force: true });
    throw e;
  }
  const { port } = world;
  world.addAgent = async (devid, description, ordinary = false) => {
    const agent = await Agent.start(world.server, devid, description, ordinary);
    world.agents.push(agent);
    return agent;
  };
  // The same port, a new process: every login session is gone.
  world.restartServer = async () => {
    await world.server.stop();
    world.server = await Server.start(port, usersFile, serverArgs);
  };
  world.close = async () => {
    await world.browser.close();
    await Promise.all(world.agents.map((a) => a.stop()));
    await world.server.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  };
  return world;
}
