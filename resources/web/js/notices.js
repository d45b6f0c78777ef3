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
    toast.dispatchEvent(new Event('expire'));
    if (!toast.isConnected || toast.classList.contains('leaving')) return;
    toast.classList.add('leaving');
    setTimeout(() => {
      toast.remove();
      if (!box.childElementCount && typeof box.hidePopover === 'function' && box.matches(':popover-open')) box.hidePopover();
    }, 250);
  }

  return {
    // `action` ({ label, run }) adds a button that runs it and closes the
    // notice; `onExpire` runs when the notice goes without it, after
    // `duration` ms or when closed.
    show(text, { action, onExpire, duration = visibleMs } = {}) {
      const close = el('button', { class: 'icon-button small', attrs: { type: 'button', 'aria-label': 'Закрыть уведомление', 'data-tip': 'Закрыть' } }, icon('close'));
      const button = action ? el('button', { class: 'button small toast-action', attrs: { type: 'button' }, text: action.label }) : null;
      const toast = el('div', { class: 'toast', attrs: { role: 'status' } }, el('p', { text }), button, close);
      let settled = false;
      const settle = (run) => {
        if (settled) return;
        settled = true;
        run?.();
      };
      button?.addEventListener('click', () => {
        settle(action.run);
        dismiss(toast);
      });
      close.addEventListener('click', () => {
        settle(onExpire);
        dismiss(toast);
      });
      toast.addEventListener('expire', () => settle(onExpire));
      box.append(toast);
      while (box.childElementCount > maxToasts) {
        box.firstElementChild.dispatchEvent(new Event('expire'));
        box.firstElementChild.remove();
      }
      raise();
      let timer = setTimeout(() => dismiss(toast), duration);
      // A toast being read under the pointer stays until the pointer leaves.
      toast.addEventListener('pointerenter', () => clearTimeout(timer));
      toast.addEventListener('pointerleave', () => {
        timer = setTimeout(() => dismiss(toast), duration / 2);
      });
    },
  };
}
