// Read-only sharing (docs/protocol.md, `view`): the invitation link and the viewer's
// connection. The whole link after the "#" is the page's own route: the browser
// sends none of it to any server, in a request or in a Referer.
import { toHex, fromHex } from './resume.js';

export const shareMinutes = [5, 15, 60, 240];
export const defaultShareMinutes = 15;

// The router decodes its query with decodeURIComponent: no "+" for a blank.
function watchRoute(devid, token) {
  return `/watch?devid=${encodeURIComponent(devid)}&invite=${toHex(token)}`;
}

export function inviteLink(location, devid, token) {
  return `${location.origin}${location.pathname}#${watchRoute(devid, token)}`;
}

// { devid, token } that a /watch route names, or null.
export function invitationOf(query) {
  const first = (v) => (Array.isArray(v) ? v[0] : v);
  const devid = first(query && query.devid);
  const token = fromHex(first(query && query.invite));
  if (typeof devid !== 'string' || devid === '' || !token || token.length === 0) return null;
  return { devid, token };
}

// The route a /watch target goes to after the login, as one path.
export function watchPath(query) {
  const invitation = invitationOf(query);
  if (!invitation) return '/';
  return watchRoute(invitation.devid, invitation.token);
}

// A viewer announces `view` alone: its connection is never a session of its own.
export function watchAddress(location, devid) {
  const scheme = location.protocol === 'https:' ? 'wss://' : 'ws://';
  return `${scheme}${location.host}/ws?devid=${encodeURIComponent(devid)}&ext=view`;
}

// The owner's list of invitations after a SHARE or UNSHARE from the server.
// An invitation: { id, link (null when this page did not make it), until (ms) }.
export function invitationsAfter(list, msg, link, now) {
  if (msg.type === 'SHARE') {
    if (!msg.id) return list;
    // after a resume the server names the invitations again, without their tokens
    const known = list.find((i) => i.id === msg.id);
    const kept = link || (known ? known.link : null);
    return list.filter((i) => i.id !== msg.id).concat([{ id: msg.id, link: kept, until: now + (msg.size || 0) * 1000 }]);
  }
  return list.filter((i) => i.id !== msg.id);
}
