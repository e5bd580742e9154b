// The terminal page's decisions, kept apart from the view so that they can be checked alone.

// The page is a user connection: it passes the device id and the extensions it speaks;
// which session it wants goes in its first message, never in the address.
export function wsAddress(location, devid) {
  const scheme = location.protocol === 'https:' ? 'wss://' : 'ws://';
  return `${scheme}${location.host}/ws?devid=${encodeURIComponent(devid)}&ext=resume,view`;
}

// Only the first three TTY messages (count 1 to 3) are looked at; the prompts are
// case-sensitive substrings of that message's own text, and "login:" wins.
// Returns the text to send, or null when the message is to be shown.
export function autoAnswer(count, text, username, password) {
  if (count < 1 || count > 3) return null;
  if (username && text.includes('login:')) return `${username}\n`;
  if (password && text.includes('Password:')) return `${password}\n`;
  return null;
}

// Copy is offered only while the terminal holds a selection.
export const menuEntries = [
  { name: 'copy', caption: 'Copy', step: 0, needsSelection: true },
  { name: 'paste', caption: 'Paste', step: 0 },
  { name: 'upfile', caption: 'Upload file to device', step: 0 },
  { name: 'downfile', caption: 'Download file from device', step: 0 },
  { name: 'share', caption: 'Share read-only', step: 0 },
  { name: 'increasefontsize', caption: 'Increase font size', step: 1 },
  { name: 'decreasefontsize', caption: 'Decrease font size', step: -1 },
];

export const minFontSize = 6;
export const maxFontSize = 72;

// Below a few pixels the character cells have no width and fitting breaks.
export function nextFontSize(size, step) {
  return Math.min(maxFontSize, Math.max(minFontSize, size + step));
}

export function menuFor(hasSelection) {
  return menuEntries.filter((e) => hasSelection || !e.needsSelection).map(({ name, caption }) => ({ name, caption }));
}

// A touch held this long without moving opens the menu, as a right-click does.
export const longPressMs = 500;
export const longPressSlack = 10; // px a finger may drift
