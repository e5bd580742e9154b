// Sending a file to the device. The file is read in large slices, since every read
// in the browser costs milliseconds whatever its size, and sent as the protocol's
// 8 KiB chunks, paced by the server's RATELIMIT notices and by the connection's
// own outgoing buffer. The device's answer decides the outcome.

export const chunkSize = 8192;
export const sliceSize = 1024 * 1024;
// The size travels in a 32-bit field: larger files cannot be announced.
export const sizeLimit = 2 ** 32;
// Beyond this much unsent data the browser only buffers; wait for the network instead.
export const bufferLimit = 1024 * 1024;
export const pauseMs = 100;
export const roomCheckMs = 5;
// A device that has not answered this long after the last byte left the browser is
// taken to be one that never answers: the upload then counts as done, unconfirmed.
export const confirmMs = 10000;

export function freshUpload(open) {
  return {
    modal: open,
    file: null,
    step: chunkSize,
    pos: 0,
    percent: 0,
    loading: false, // from the button until the outcome
    sent: false, // every chunk has been handed to the connection
    canceled: false, // stopped: by the user, the device or a failed read
    ratelimit: false,
    outcome: null, // 'confirmed', 'unconfirmed', 'refused', 'unreadable', 'canceled', or 'ended' with the page
  };
}

export function tooLarge(file) {
  return file.size >= sizeLimit;
}

// io: read(file, start, end) -> Promise of the bytes; send(code, fields) with code a FileCode name;
// buffered() -> bytes waiting on the connection; later(fn, ms); finished(up) once `outcome` is set.
export function startUpload(up, io) {
  up.loading = true;
  io.send('START', { name: up.file.name, size: up.file.size });
  readSlice(up, io, 0).then((slice) => sendFrom(up, io, slice, 0), () => {});
}

// The user's cancel. Once every byte is out only the device's answer can tell
// what happened, so that is no longer cancelled: its answer still decides.
export function cancelUpload(up, io) {
  if (!up.loading || up.canceled || up.sent) return false;
  up.canceled = true;
  io.send('CANCELED', {});
  finish(up, io, 'canceled');
  return true;
}

// An UPFILE answer from the device (not the server's RATELIMIT), by its FileCode name
// ('UNKNOWN' for a number without one). END confirms a complete upload; CANCELED or an
// unknown code is a refusal, even after an unconfirmed success: the user is then told
// the truth late rather than never.
export function deviceAnswer(up, io, code) {
  if (code === 'END') {
    if (up.loading && up.sent) finish(up, io, 'confirmed');
  } else if (code === 'CANCELED' || code === 'UNKNOWN') {
    if (!up.loading && up.outcome !== 'unconfirmed') return;
    up.canceled = true;
    finish(up, io, 'refused');
  }
}

function finish(up, io, outcome) {
  up.outcome = outcome;
  up.loading = false;
  io.finished(up);
}

// Resolves with the slice that starts at `start`; a failed or short read ends the upload.
function readSlice(up, io, start) {
  const end = Math.min(start + sliceSize, up.file.size);
  return io.read(up.file, start, end).then((bytes) => {
    if (up.canceled) throw new Error('stopped');
    // a file that changed under us would never reach its announced size
    if (bytes.length !== end - start) throw unreadable(up, io);
    return bytes;
  }, (e) => {
    if (!up.canceled) unreadable(up, io);
    throw e;
  });
}

function unreadable(up, io) {
  if (up.canceled) return new Error('stopped');
  up.canceled = true;
  io.send('CANCELED', {});
  finish(up, io, 'unreadable');
  return new Error('unreadable');
}

// Sends chunks of `slice` from `offset` until the file is done, a pause is due, or the
// slice is used up. The next slice is read while this one is being sent.
function sendFrom(up, io, slice, offset, nextSlice) {
  if (up.canceled) return;
  const sliceStart = up.pos - offset;
  let next = nextSlice;
  if (!next && sliceStart + slice.length < up.file.size) {
    next = readSlice(up, io, sliceStart + slice.length);
    next.catch(() => {});
  }
  let at = offset;
  do {
    const chunk = slice.subarray(at, at + chunkSize);
    io.send('FILEDATA', { data: chunk });
    at += chunk.length;
    up.pos += chunk.length;
    up.percent = up.file.size ? Math.round((up.pos / up.file.size) * 100) : 100;
    if (up.pos >= up.file.size) {
      allSent(up, io);
      return;
    }
    // The notices arrive between tasks: a flag seen here came since the last pause.
    if (up.ratelimit) {
      up.ratelimit = false;
      io.later(() => whenRoom(up, io, slice, at, next), pauseMs);
      return;
    }
    if (io.buffered() > bufferLimit) {
      io.later(() => whenRoom(up, io, slice, at, next), roomCheckMs);
      return;
    }
  } while (at < slice.length);
  next.then((s) => sendFrom(up, io, s, 0), () => {});
}

function whenRoom(up, io, slice, at, next) {
  if (up.canceled) return;
  if (io.buffered() > bufferLimit) io.later(() => whenRoom(up, io, slice, at, next), roomCheckMs);
  else if (at < slice.length) sendFrom(up, io, slice, at, next);
  else next.then((s) => sendFrom(up, io, s, 0), () => {});
}

// The device's answer is awaited from the moment the last byte has left the browser.
function allSent(up, io) {
  up.sent = true;
  const drained = () => {
    if (up.outcome !== null) return;
    if (io.buffered() > 0) {
      io.later(drained, roomCheckMs);
      return;
    }
    io.later(() => {
      if (up.outcome === null) finish(up, io, 'unconfirmed');
    }, confirmMs);
  };
  drained();
}
