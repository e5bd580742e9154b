import sprintfJs from 'sprintf-js';

const { sprintf } = sprintfJs;

// A unit is carried only when the one below it exceeds its range: 60 s stays "60s".
export function formatUptime(seconds) {
  let s = seconds;
  let m = 0;
  let h = 0;
  let d = 0;
  if (s > 60) {
    m = Math.floor(s / 60);
    s %= 60;
  }
  if (m > 60) {
    h = Math.floor(m / 60);
    m %= 60;
  }
  if (h > 24) {
    d = Math.floor(h / 24);
    h %= 24;
  }
  return d > 0 ? sprintf('%dd %dh %dm %ds', d, h, m, s) : sprintf('%dh %dm %ds', h, m, s);
}

const sizeUnits = ['', 'K', 'M', 'G', 'T', 'P', 'E'];

// A step to the next unit needs more than 1024, not 1024 itself: 1024 shows as "1024.00 B".
export function formatSize(bytes) {
  if (!bytes) return '0';
  let v = bytes;
  let unit = 0;
  while (v > 1024 && unit < sizeUnits.length - 1) {
    v /= 1024;
    unit += 1;
  }
  return sprintf('%.2f %sB', v, sizeUnits[unit]);
}

// Seconds since the epoch as the browser's local date and time; 0 means unknown.
export function formatMtime(seconds) {
  return seconds ? new Date(seconds * 1000).toLocaleString() : '';
}
