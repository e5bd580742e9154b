// The login mark of this browser tab.
const key = 'vaku-sid';

export function isLoggedIn() {
  return !!sessionStorage.getItem(key);
}

export function markLoggedIn(sid) {
  sessionStorage.setItem(key, sid);
}
