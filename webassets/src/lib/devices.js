// The device list's filter: a case-sensitive substring of the id or the description; list order kept.
export function filterDevices(devices, text) {
  return devices.filter((d) => d.id.includes(text) || d.description.includes(text));
}
