// The device list: who is reachable now, by which link, and which one is the target.

import { request, errorText } from './bridge.js';
import { el, setText, setHidden, setAttr, setClass, KeyedList } from './dom.js';
import { icon, setIcon, platformIcon, platformName, linkIcon, linkName } from './icons.js';

function createRow(onChoose) {
  const platform = el('span', { class: 'device-icon' });
  const name = el('span', { class: 'device-name' });
  const linkIconHolder = el('span', { class: 'link-icon' });
  const link = el('span', { class: 'device-link' });
  const trusted = el('span', { class: 'badge', attrs: { title: 'Доверенное устройство' } }, icon('shield', 'icon small'), el('span', { text: 'доверенное' }));
  const meta = el('span', { class: 'device-meta' }, linkIconHolder, link, trusted);
  const button = el('button', { class: 'device', attrs: { type: 'button' } }, platform, el('span', { class: 'device-text' }, name, meta));
  const row = { root: el('li', {}, button), button, platform, name, linkIconHolder, link, trusted, id: '' };
  button.addEventListener('click', () => onChoose(row.id));
  return row;
}

function updateRow(row, peer, target) {
  row.id = peer.id;
  setIcon(row.platform, platformIcon(peer.platform));
  setText(row.name, peer.name);
  setIcon(row.linkIconHolder, linkIcon(peer.link));
  const platform = platformName(peer.platform);
  setText(row.link, platform ? `${linkName(peer.link)} · ${platform}` : linkName(peer.link));
  setHidden(row.trusted, !peer.trusted);
  const chosen = peer.id === target;
  setAttr(row.button, 'aria-pressed', chosen ? 'true' : 'false');
  setClass(row.button, 'chosen', chosen);
}

export function createDevices(root, { onChoose }) {
  const myName = root.querySelector('#my-name');
  const empty = root.querySelector('#devices-empty');
  const emptyAddresses = root.querySelector('#empty-addresses');
  const bluetoothOff = root.querySelector('#bluetooth-off');
  const form = root.querySelector('#connect-form');
  const address = root.querySelector('#connect-address');
  const error = root.querySelector('#connect-error');
  let target = '';
  const rows = new KeyedList(root.querySelector('#device-list'), {
    key: (peer) => peer.id,
    create: () => createRow(onChoose),
    update: (row, peer) => updateRow(row, peer, target),
  });

  form.addEventListener('submit', (event) => {
    event.preventDefault();
    const text = address.value.trim();
    if (!text) {
      setText(error, 'Введите адрес, например 192.168.0.5');
      return;
    }
    setText(error, '');
    request('connect', { address: text }).catch((failure) => setText(error, errorText(failure)));
  });

  return {
    render(state, ui) {
      target = ui.target;
      const peers = state.peers ?? [];
      setText(myName, state.me?.name ?? '');
      rows.render(peers);
      setHidden(empty, peers.length > 0);
      const addresses = state.addresses ?? [];
      setText(emptyAddresses, addresses.length ? `Адрес этого компьютера: ${addresses.join(', ')}` : 'Этот компьютер сейчас не подключён к сети.');
      setHidden(bluetoothOff, !(state.settings?.bluetooth && state.bluetoothOn === false));
    },
  };
}
