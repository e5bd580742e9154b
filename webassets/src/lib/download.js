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

export function addData(down, bytes) {
  down.data.push(bytes);
  down.received += bytes.length;
  down.percent = down.size ? Math.min(100, Math.round((down.received / down.size) * 100)) : 0;
}
