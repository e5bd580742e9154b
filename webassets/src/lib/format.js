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
