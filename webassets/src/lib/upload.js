// Sending a file to the device: one chunk read at a time, paced by the server's
// RATELIMIT notices and by the connection's own outgoing buffer.

export const chunkSize = 8192;
// The size travels in a 32-bit field: larger files cannot be announced.
export const sizeLimit = 2 ** 32;
// Beyond this much unsent data the browser only buffers; wait for the network instead.
export const bufferLimit = 1024 * 1024;
export const pauseMs = 100;
const roomCheckMs = 20;

export function freshUpload(open) {
  return { modal: open, file: null, step: chunkSize, pos: 0, percent: 0, loading: false, canceled: false, ratelimit: false };
}

export function tooLarge(file) {
  return file.size >= sizeLimit;
}

// io: read(file, start, end) -> Promise of the bytes; send(code, fields) with code a FileCode name;
// buffered() -> bytes waiting on the connection; later(fn, ms); done(); failed().
export function startUpload(up, io) {
  up.loading = true;
  io.send('START', { name: up.file.name, size: up.file.size });
  readChunk(up, io);
}

export function cancelUpload(up, io) {
  if (!up.loading || up.canceled) return false;
  up.canceled = true;
  io.send('CANCELED', {});
  return true;
}

function readChunk(up, io) {
  const end = Math.min(up.pos + up.step, up.file.size);
  io.read(up.file, up.pos, end).then(
    (chunk) => {
      if (up.canceled) return;
      // a file that changed under us would never reach its announced size
      if (chunk.length !== end - up.pos) return abandon(up, io);
      sendChunk(up, io, chunk);
    },
    () => abandon(up, io),
  );
}

function sendChunk(up, io, chunk) {
  io.send('FILEDATA', { data: chunk });
  up.pos += chunk.length;
  up.percent = up.file.size ? Math.round((up.pos / up.file.size) * 100) : 100;
  if (up.pos >= up.file.size) {
    io.done();
  } else if (up.ratelimit) {
    // several notices since the last look make one pause
    up.ratelimit = false;
    io.later(() => whenRoom(up, io), pauseMs);
  } else {
    whenRoom(up, io);
  }
}

function whenRoom(up, io) {
  if (up.canceled) return;
  if (io.buffered() > bufferLimit) io.later(() => whenRoom(up, io), roomCheckMs);
  else readChunk(up, io);
}

function abandon(up, io) {
  if (up.canceled) return;
  cancelUpload(up, io);
  io.failed();
}
