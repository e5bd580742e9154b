// Why a session ended that the user did not end. The server closes the page's
// connection the same way whatever the cause, so the device list is asked
// afterwards: it tells a server that is gone, a login that is gone, a device
// that is gone, and a device that is still there and so ended the session itself.

// answer: { status } of the "/devs" call, status null when no answer came,
// and `devices` with a 2xx status. Returns the key of the notice.
export function endingNotice(devid, answer, loggedIn) {
  const { status } = answer;
  if (status === null || status === undefined || status >= 500) return 'server-unreachable';
  if (status < 200 || status >= 300) return loggedIn ? 'login-expired' : 'session-ended';
  const listed = Array.isArray(answer.devices) && answer.devices.some((d) => d && d.id === devid);
  return listed ? 'session-closed' : 'device-gone';
}

// The same for a failed "/devs" poll of the device list.
export function pollFailureNotice(status) {
  return status === 403 ? 'login-expired' : 'server-unreachable';
}

// A failed login: wrong credentials, or no server to ask.
export function loginFailureNotice(status) {
  return status === null || status === undefined || status >= 500
    ? 'login-unreachable'
    : 'Login Fail! username or password wrong.';
}

// Ending notices are read once: errors but a session the device closed.
export const calmEndings = ['session-closed', 'session-ended'];
