// What a tab keeps to resume its terminal session (docs/protocol.md, `resume`), and
// when it tries again. The tab's session storage holds it: it is the tab's own, it
// lives through a reload, and it never enters the address.
const prefix = 'didir-resume:';

export function toHex(bytes) {
  return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
}

export function fromHex(text) {
  if (typeof text !== 'string' || !/^([0-9a-f]{2})*$/.test(text)) return null;
  const bytes = new Uint8Array(text.length / 2);
  for (let i = 0; i < bytes.length; i++) bytes[i] = parseInt(text.substr(2 * i, 2), 16);
  return bytes;
}

// { sid, token } of the session this tab had with `devid`, or null.
export function savedSession(storage, devid) {
  try {
    const saved = JSON.parse(storage.getItem(prefix + devid) || 'null');
    const token = saved && typeof saved.sid === 'string' ? fromHex(saved.token) : null;
    return token && token.length > 0 ? { sid: saved.sid, token } : null;
  } catch (e) {
    return null;
  }
}

export function saveSession(storage, devid, sid, token) {
  storage.setItem(prefix + devid, JSON.stringify({ sid, token: toHex(token) }));
}

export function forgetSession(storage, devid) {
  storage.removeItem(prefix + devid);
}

// The pause before reconnect attempt `attempt` (0 first): from 0.5 s doubling up to
// 8 s, each drawn from 80 % to 120 % of that so that the tabs of a server that went
// away do not come back in step. `unit` is in [0, 1).
export function retryDelay(attempt, unit) {
  const base = Math.min(8000, 500 * 2 ** Math.min(Math.max(attempt, 0), 4));
  return Math.round(base * (0.8 + 0.4 * unit));
}
