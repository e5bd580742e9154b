// The terminal keeps the focus while a dialog is open and would swallow Escape
// (and send it to the device): an open dialog takes it first, on the way down.
// A watcher of the dialog's open flag that calls the component's `method` then.
export function escapeWhileOpen(method) {
  return function watchOpen(open) {
    if (open) document.addEventListener('keydown', this[method], true);
    else document.removeEventListener('keydown', this[method], true);
  };
}
