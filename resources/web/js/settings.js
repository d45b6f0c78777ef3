// The settings panel: this computer, look, receiving, links and trusted devices.

import { request, errorText } from './bridge.js';
import { el, setText, setHidden, setAttr, KeyedList } from './dom.js';

// A changed setting comes back in a snapshot up to 80 ms later; until then an
// older snapshot must not flip the control back under the user's hand.
const settleMs = 1500;

function createTrustedRow(report) {
  const name = el('span', { class: 'trusted-name' });
  const untrust = el('button', { class: 'button small', attrs: { type: 'button' }, text: 'Не доверять' });
  const row = { root: el('li', { class: 'trusted-entry' }, name, untrust), name, untrust, id: '' };
  untrust.addEventListener('click', () => request('untrust', { id: row.id }).catch((failure) => report(errorText(failure))));
  return row;
}

function updateTrustedRow(row, device) {
  row.id = device.id;
  setText(row.name, device.name || device.id);
  const label = `Не доверять «${device.name || device.id}»`;
  if (row.untrust.getAttribute('aria-label') !== label) row.untrust.setAttribute('aria-label', label);
}

export function createSettings(dialog, opener, { report }) {
  const pending = new Map();
  const nameInput = dialog.querySelector('#device-name');
  const accent = dialog.querySelector('#accent');
  const themeInputs = [...dialog.querySelectorAll('input[name="theme"]')];
  const switches = [...dialog.querySelectorAll('input[data-setting]')];
  const folder = dialog.querySelector('#folder-path');
  const addresses = dialog.querySelector('#address-list');
  const bluetoothState = dialog.querySelector('#bluetooth-state');
  const cableState = dialog.querySelector('#cable-state');
  const trustedEmpty = dialog.querySelector('#trusted-empty');
  const trusted = new KeyedList(dialog.querySelector('#trusted-list'), {
    key: (device) => device.id,
    create: () => createTrustedRow(report),
    update: updateTrustedRow,
  });
  const addressRows = new KeyedList(addresses, {
    key: (address) => address,
    create: (address) => ({ root: el('li', { class: 'numbers', text: address }) }),
    update: () => {},
  });

  function set(key, value) {
    pending.set(key, { value, until: Date.now() + settleMs });
    return request('set', { key, value }).catch((failure) => {
      pending.delete(key);
      report(errorText(failure));
    });
  }

  // The value to show: the snapshot's, unless the user has just changed it.
  function shown(settings, key) {
    const change = pending.get(key);
    if (change && Date.now() < change.until && settings[key] !== change.value) return change.value;
    pending.delete(key);
    return settings[key];
  }

  function saveName() {
    const name = nameInput.value.trim();
    if (!name || name === nameInput.dataset.saved) return;
    // Enter both submits and fires "change": the name goes out once.
    nameInput.dataset.saved = name;
    set('name', name);
  }

  dialog.querySelector('#name-form').addEventListener('submit', (event) => {
    event.preventDefault();
    saveName();
  });
  nameInput.addEventListener('change', saveName);
  accent.addEventListener('change', () => set('accent', accent.value));
  for (const input of themeInputs) input.addEventListener('change', () => input.checked && set('theme', input.value));
  for (const input of switches) input.addEventListener('change', () => set(input.dataset.setting, input.checked));
  dialog.querySelector('#choose-folder').addEventListener('click', () => request('folder').catch((failure) => report(errorText(failure))));

  opener.addEventListener('click', () => {
    if (!dialog.open) dialog.showModal();
  });
  dialog.querySelector('#close-settings').addEventListener('click', () => dialog.close());
  dialog.addEventListener('click', (event) => {
    if (event.target === dialog) dialog.close();
  });
  dialog.addEventListener('close', () => opener.focus());

  return {
    render(state) {
      const settings = state.settings ?? {};
      const name = shown(settings, 'name') ?? '';
      setAttr(nameInput, 'data-saved', name);
      if (document.activeElement !== nameInput && nameInput.value !== name) nameInput.value = name;
      const color = shown(settings, 'accent');
      if (document.activeElement !== accent && typeof color === 'string' && /^#[0-9a-f]{6}$/i.test(color) && accent.value !== color.toLowerCase()) {
        accent.value = color;
      }
      const theme = shown(settings, 'theme');
      for (const input of themeInputs) input.checked = input.value === theme;
      for (const input of switches) input.checked = Boolean(shown(settings, input.dataset.setting));
      setText(folder, settings.folder ?? '');
      setAttr(folder, 'data-tip', settings.folder || null);
      const list = state.addresses ?? [];
      addressRows.render(list.length ? list : ['Нет подключения к сети']);
      setHidden(bluetoothState, !(settings.bluetooth && state.bluetoothOn === false));
      setText(cableState, state.cableAvailable ? 'Программа adb найдена.' : 'Программа adb не найдена: установите пакет adb, чтобы работал кабель.');
      const devices = (state.trusted ?? []).slice().sort((a, b) => String(a.name).localeCompare(String(b.name), 'ru'));
      trusted.render(devices);
      setHidden(trustedEmpty, devices.length > 0);
    },
  };
}
