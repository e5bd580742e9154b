// The router's guard as a pure decision, so that its rules can be checked without a browser.
import { watchPath } from './share.js';

// A query key given twice arrives as a list; its first value counts.
function first(value) {
  const v = Array.isArray(value) ? value[0] : value;
  return typeof v === 'string' ? v : '';
}

// to: { path, query }; loggedIn: whether this tab holds the login mark.
// Returns { next: true }, or { redirect, replace, credentials } for the router to follow.
export function decide(to, loggedIn) {
  const query = to.query || {};
  if (to.path === '/vaku' && first(query.devid) !== '') return { next: true };
  if (to.path === '/' && first(query.id) !== '') {
    const credentials = {};
    if (query.username !== undefined) credentials.username = first(query.username);
    if (query.password !== undefined) credentials.password = first(query.password);
    return { redirect: { path: '/vaku', query: { devid: first(query.id) } }, replace: true, credentials };
  }
  // an invitation opened before the login is followed after it
  if (to.path === '/watch' && !loggedIn) return { redirect: { path: '/login', query: { then: watchPath(query) } }, replace: true };
  if (to.path === '/login' || loggedIn) return { next: true };
  return { redirect: { path: '/login' }, replace: false };
}
