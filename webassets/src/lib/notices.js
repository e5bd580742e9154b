// Notices about an ending the user did not ask for. They stay up longer than the
// kit's default, and a text that is still up is not shown again: one ending is
// often seen by two parts of the page (the terminal page, then the device list).
import { calmEndings } from './ending.js';

export const endingSeconds = 5;
let last = { text: '', until: 0 };

export function tellEnding(message, key, text, now = Date.now()) {
  if (text === last.text && now < last.until) return false;
  last = { text, until: now + endingSeconds * 1000 };
  const config = { content: text, duration: endingSeconds };
  if (calmEndings.includes(key)) message.info(config);
  else message.error(config);
  return true;
}
