// A short text over the middle of the terminal, used for its size after a change.
// showOverlay(text, ms): fades out after ms (1500 when left out); null keeps it shown.
export function addOverlay(Terminal) {
  Terminal.prototype.showOverlay = function showOverlay(text, timeout) {
    if (!this.overlayNode) {
      const node = document.createElement('div');
      node.className = 'size-overlay';
      node.style.borderRadius = '15px';
      node.style.fontSize = 'xx-large';
      node.style.opacity = '0.75';
      node.style.padding = '0.2em 0.5em 0.2em 0.5em';
      node.style.position = 'absolute';
      node.style.userSelect = 'none';
      node.style.transition = 'opacity 180ms ease-in';
      node.addEventListener('mousedown', (e) => {
        e.preventDefault();
        e.stopPropagation();
      }, true);
      this.overlayNode = node;
    }
    const node = this.overlayNode;
    const host = this.element;
    node.style.color = '#101010';
    node.style.backgroundColor = '#f0f0f0';
    node.textContent = text;
    node.style.opacity = '0.75';
    if (!node.parentNode) host.appendChild(node);
    node.style.top = `${(host.clientHeight - node.offsetHeight) / 2}px`;
    node.style.left = `${(host.clientWidth - node.offsetWidth) / 2}px`;

    clearTimeout(this.overlayTimer);
    clearTimeout(this.overlayFadeTimer);
    if (timeout === null) return;
    this.overlayTimer = setTimeout(() => {
      node.style.opacity = '0';
      this.overlayFadeTimer = setTimeout(() => {
        if (node.parentNode) node.parentNode.removeChild(node);
        node.style.opacity = '0.75';
      }, 200);
    }, timeout === undefined ? 1500 : timeout);
  };
}
