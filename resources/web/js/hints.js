// Hover hints drawn by the page. A title attribute would make WebKit draw a
// native tooltip, which stays over a sheet that opens under a still pointer;
// a hint of the page's own goes as soon as anything else happens.

const delayMs = 600;

export function createHints(bubble) {
  let timer = 0;
  let owner = null;

  function hide() {
    clearTimeout(timer);
    timer = 0;
    owner = null;
    if (bubble.matches(':popover-open')) bubble.hidePopover();
  }

  function place(target) {
    const box = target.getBoundingClientRect();
    const own = bubble.getBoundingClientRect();
    const left = Math.min(Math.max(4, box.left + box.width / 2 - own.width / 2), window.innerWidth - own.width - 4);
    const below = box.bottom + 6;
    const top = below + own.height > window.innerHeight ? box.top - own.height - 6 : below;
    bubble.style.left = `${left}px`;
    bubble.style.top = `${Math.max(4, top)}px`;
  }

  function show(target) {
    const text = target.dataset.tip;
    // Nothing outside an open dialog is the user's to read now.
    const dialog = document.querySelector('dialog[open]');
    if (!text || !target.isConnected || (dialog && !dialog.contains(target))) return;
    bubble.textContent = text;
    if (!bubble.matches(':popover-open')) bubble.showPopover();
    place(target);
  }

  document.addEventListener('pointerover', (event) => {
    const target = event.target instanceof Element ? event.target.closest('[data-tip]') : null;
    if (target === owner) return;
    hide();
    if (!target) return;
    owner = target;
    timer = setTimeout(() => show(target), delayMs);
  });
  for (const type of ['pointerdown', 'keydown', 'scroll', 'blur']) window.addEventListener(type, hide, true);
  document.addEventListener('pointerleave', hide);

  return { hide };
}
