// Notices from the Engine as toasts at the bottom: each fades after a few seconds or on request.

import { el } from './dom.js';
import { icon } from './icons.js';

const visibleMs = 6000;
const maxToasts = 3;

export function createNotices(box) {
  function raise() {
    // The box lives in the top layer so a notice also shows above an open sheet.
    if (typeof box.showPopover !== 'function') return;
    if (box.matches(':popover-open')) box.hidePopover();
    if (box.childElementCount) box.showPopover();
  }

  function dismiss(toast) {
    if (!toast.isConnected || toast.classList.contains('leaving')) return;
    toast.classList.add('leaving');
    setTimeout(() => {
      toast.remove();
      if (!box.childElementCount && typeof box.hidePopover === 'function' && box.matches(':popover-open')) box.hidePopover();
    }, 250);
  }

  return {
    show(text) {
      const close = el('button', { class: 'icon-button small', attrs: { type: 'button', 'aria-label': 'Закрыть уведомление', title: 'Закрыть' } }, icon('close'));
      const toast = el('div', { class: 'toast', attrs: { role: 'status' } }, el('p', { text }), close);
      close.addEventListener('click', () => dismiss(toast));
      box.append(toast);
      while (box.childElementCount > maxToasts) box.firstElementChild.remove();
      raise();
      let timer = setTimeout(() => dismiss(toast), visibleMs);
      // A toast being read under the pointer stays until the pointer leaves.
      toast.addEventListener('pointerenter', () => clearTimeout(timer));
      toast.addEventListener('pointerleave', () => {
        timer = setTimeout(() => dismiss(toast), visibleMs / 2);
      });
    },
  };
}
