// Accent colour and light or dark scheme, from the settings; the window follows through "theme".

import { request } from './bridge.js';

const defaultAccent = '#4f6bed';
const systemDark = window.matchMedia('(prefers-color-scheme: dark)');

function validAccent(value) {
  return typeof value === 'string' && /^#[0-9a-f]{6}$/i.test(value) ? value.toLowerCase() : defaultAccent;
}

// White or near-black text, whichever reads better on the accent.
function textOn(hex) {
  const channel = (offset) => {
    const value = parseInt(hex.slice(offset, offset + 2), 16) / 255;
    return value <= 0.03928 ? value / 12.92 : ((value + 0.055) / 1.055) ** 2.4;
  };
  const luminance = 0.2126 * channel(1) + 0.7152 * channel(3) + 0.0722 * channel(5);
  return luminance > 0.4 ? '#1b1b1f' : '#ffffff';
}

export function createLook() {
  const root = document.documentElement;
  let theme = 'system';
  let told = '';

  // The window is told the choice itself, not the scheme it gives: a window
  // told "dark" makes the page's system preference read dark, so "system"
  // must hand the choice back rather than repeat what it reads.
  function tellWindow() {
    const args = theme === 'system' ? { system: true } : { dark: theme === 'dark' };
    const key = JSON.stringify(args);
    if (told === key) return;
    told = key;
    request('theme', args).catch(() => {});
  }

  function applyScheme() {
    const dark = theme === 'dark' || (theme !== 'light' && systemDark.matches);
    root.dataset.scheme = dark ? 'dark' : 'light';
  }

  systemDark.addEventListener('change', applyScheme);
  applyScheme();

  return {
    render(settings = {}) {
      const accent = validAccent(settings.accent);
      if (root.style.getPropertyValue('--accent') !== accent) {
        root.style.setProperty('--accent', accent);
        root.style.setProperty('--accent-text', textOn(accent));
      }
      theme = ['light', 'dark', 'system'].includes(settings.theme) ? settings.theme : 'system';
      tellWindow();
      applyScheme();
    },
  };
}
