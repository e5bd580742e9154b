// Credentials from an entry link travel to the terminal page in memory only, never in the address.
let pending = null;

export function handOver(devid, credentials) {
  pending = { devid, credentials };
}

// The page takes them once; they are gone afterwards.
export function takeOver(devid) {
  const found = pending && pending.devid === devid ? pending.credentials : {};
  pending = null;
  return found;
}
