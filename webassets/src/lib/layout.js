// Sizes that follow the window, so that nothing is wider than a phone's screen.
export const phoneWidth = 576;
const dialogMargin = 16;

// A dialog as wide as asked, or as the window allows.
export function dialogWidth(wanted, windowWidth = window.innerWidth) {
  return Math.max(200, Math.min(wanted, windowWidth - 2 * dialogMargin));
}

export function isNarrow(windowWidth = window.innerWidth) {
  return windowWidth < phoneWidth;
}
