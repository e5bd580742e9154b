// Browsing the device's directories and collecting one file.

export function freshDownload(open) {
  return {
    modal: open,
    loading: open,
    path: [],
    pathname: '/',
    filelist: [],
    filelistFiltered: [],
    filter: '',
    downing: false,
    size: 0,
    received: 0,
    data: [],
    percent: 0,
  };
}

// Case-sensitive substring of the name; listing order kept.
export function filterListing(filelist, text) {
  return filelist.filter((entry) => entry.name.includes(text));
}

// A double-click on a listing entry. Returns null when nothing is to be asked
// (".." at the root), else the new path, the name to ask for and whether it is a directory.
export function openEntry(path, entry) {
  const up = entry.name === '..';
  if (up && path.length === 0) return null;
  const next = up ? path.slice(0, -1) : path.concat(entry.name);
  let pathname = `/${next.join('/')}`;
  const dir = up || !!entry.dir;
  if (dir && !pathname.endsWith('/')) pathname += '/';
  return { path: next, pathname, dir };
}

// The path and name of the directory that holds the file at the end of `path`.
export function directoryOf(path) {
  const dir = path.slice(0, -1);
  return { path: dir, pathname: dir.length ? `/${dir.join('/')}/` : '/' };
}

// A listing as the page shows it. A device that cannot read a directory sends no
// entries at all, where a readable one below the root sends at least ".."; the way
// up is kept in either case, so that the user is never stuck.
export function showListing(path, filelist) {
  const unreadable = filelist.length === 0;
  const up = filelist.some((e) => e.name === '..');
  const shown = path.length > 0 && !up ? [{ name: '..', dir: true, mtime: 0, size: 0 }].concat(filelist) : filelist;
  return { filelist: shown, unreadable };
}

export function addData(down, bytes) {
  down.data.push(bytes);
  down.received += bytes.length;
  down.percent = down.size ? Math.min(100, Math.round((down.received / down.size) * 100)) : 0;
}
