// The terminal page's one WebSocket to the server. It reports its end once, and
// nothing at all after the page closed it itself: the user's own leaving is no event.
import Socket from 'simple-websocket';

// handlers: opened(), message(bytes), ended({ failed, wasOpen }).
export function openConnection(url, handlers) {
  const ws = new Socket({ url, readableObjectMode: true });
  let live = true;
  let wasOpen = false;
  const end = (failed) => {
    if (!live) return;
    live = false;
    ws.destroy();
    handlers.ended({ failed, wasOpen });
  };
  ws.on('connect', () => {
    if (!live) return;
    wasOpen = true;
    handlers.opened();
  });
  ws.on('data', (bytes) => {
    if (live) handlers.message(bytes);
  });
  ws.on('error', () => end(true));
  ws.on('close', () => end(false));
  return {
    send(bytes) {
      if (!live) return;
      try {
        ws.send(bytes);
      } catch (e) {
        // a connection that is going away: its close event follows
      }
    },
    // bytes handed to the connection and not yet sent
    buffered() {
      return live && ws._ws ? ws._ws.bufferedAmount : 0;
    },
    close() {
      if (!live) return;
      live = false;
      ws.destroy();
    },
  };
}
