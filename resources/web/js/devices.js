// The device list: who is reachable now, by which link, and which one is the
// target. The rows are one choice among many (a radio group): Tab enters the
// group at the chosen device, the arrow keys move the choice.

import { request, errorText } from './bridge.js';
import { el, setText, setHidden, setAttr, setClass, KeyedList } from './dom.js';
import { icon, setIcon, platformIcon, deviceDescription, linkIcon, linkName } from './icons.js';

// Devices may share a name (three machines called «vm»): for those the row
// shows what tells them apart, the address, or the link where the address is
// shared too. Names count as the same as the user reads them.
export function distinctions(peers) {
  const groups = new Map();
  for (const peer of peers) {
    const key = String(peer.name ?? '').trim().toLocaleLowerCase('ru');
    if (!groups.has(key)) groups.set(key, []);
    groups.get(key).push(peer);
  }
  const details = new Map();
  for (const group of groups.values()) {
    if (group.length < 2) continue;
    for (const peer of group) {
      const others = group.filter((other) => other !== peer);
      let detail = String(peer.address ?? '');
      if (others.some((other) => other.address === peer.address)) detail = linkName(peer.link);
      if (others.some((other) => other.address === peer.address && other.link === peer.link)) detail = `${peer.address} · ${String(peer.id).slice(0, 6)}`;
      details.set(peer.id, detail);
    }
  }
  return details;
}

// The name with what tells it apart, for lines that name the chosen device.
export function shownName(peer, details) {
  const detail = details.get(peer.id);
  return detail ? `${peer.name} (${detail})` : peer.name;
}

function createRow(onChoose, onArrow) {
  const platform = el('span', { class: 'device-icon' });
  const name = el('span', { class: 'device-name' });
  const linkIconHolder = el('span', { class: 'link-icon' });
  const link = el('span', { class: 'device-link' });
  const trusted = el('span', { class: 'badge', attrs: { 'data-tip': 'Доверенное устройство' } }, icon('shield', 'icon small'), el('span', { text: 'доверенное' }));
  const meta = el('span', { class: 'device-meta' }, linkIconHolder, link, trusted);
  const detail = el('span', { class: 'device-detail numbers', attrs: { hidden: '' } });
  const button = el('button', { class: 'device', attrs: { type: 'button', role: 'radio', 'aria-checked': 'false' } }, platform, el('span', { class: 'device-text' }, name, detail, meta));
  const row = { root: el('li', { attrs: { role: 'none' } }, button), button, platform, name, detail, linkIconHolder, link, trusted, id: '' };
  button.addEventListener('click', () => onChoose(row.id));
  button.addEventListener('keydown', (event) => {
    const step = { ArrowDown: 1, ArrowRight: 1, ArrowUp: -1, ArrowLeft: -1 }[event.key];
    if (!step) return;
    event.preventDefault();
    onArrow(row, step);
  });
  return row;
}

function updateRow(row, peer, target, tabStop, detail) {
  row.id = peer.id;
  setIcon(row.platform, platformIcon(peer.platform));
  setText(row.name, peer.name);
  setText(row.detail, detail);
  setHidden(row.detail, !detail);
  setIcon(row.linkIconHolder, linkIcon(peer.link));
  setText(row.link, `${linkName(peer.link)} · ${deviceDescription(peer.platform)}`);
  setHidden(row.trusted, !peer.trusted);
  const chosen = peer.id === target;
  setAttr(row.button, 'aria-checked', chosen ? 'true' : 'false');
  setAttr(row.button, 'tabindex', peer.id === tabStop ? '0' : '-1');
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
  const progress = root.querySelector('#connect-status');
  const list = root.querySelector('#device-list');
  let target = '';
  let tabStop = '';
  let peers = [];
  let details = new Map();
  // The connection the user asked for last, as the Engine reports it.
  let asked = { serial: -1, listed: new Set() };
  let shownSerial = -1;

  const rows = new KeyedList(list, {
    key: (peer) => peer.id,
    create: () => createRow(onChoose, (row, step) => {
      const index = peers.findIndex((peer) => peer.id === row.id);
      const next = peers[(index + step + peers.length) % peers.length];
      if (!next) return;
      onChoose(next.id);
      rows.rows.get(next.id)?.button.focus();
    }),
    update: (row, peer) => updateRow(row, peer, target, tabStop, details.get(peer.id) ?? ''),
  });

  function say(text, isError) {
    setText(progress, isError ? '' : text);
    setText(error, isError ? text : '');
  }

  form.addEventListener('submit', (event) => {
    event.preventDefault();
    const text = address.value.trim();
    if (!text) return say('Введите адрес, например 192.168.0.5', true);
    const listed = peers.find((peer) => peer.address === text);
    if (listed) {
      onChoose(listed.id);
      return say(`«${listed.name}» уже в списке и выбрано`, false);
    }
    asked = { serial: null, listed: new Set(peers.map((peer) => peer.id)) };
    say(`Подключаемся к ${text}…`, false);
    request('connect', { address: text }).catch((failure) => say(errorText(failure), true));
  });
  address.addEventListener('input', () => say('', false));

  // The Engine's report of the typed address: shown beside the field.
  function showConnecting(connecting) {
    if (!connecting || typeof connecting.serial !== 'number' || connecting.serial === shownSerial) return;
    if (asked.serial === null) asked.serial = connecting.serial;
    if (connecting.serial !== asked.serial) return;
    if (connecting.state === 'trying') return say(`Подключаемся к ${connecting.address}…`, false);
    if (connecting.state === 'failed') {
      shownSerial = connecting.serial;
      return say(connecting.error || `По адресу ${connecting.address} никто не ответил`, true);
    }
    const peer = peers.find((entry) => entry.id === connecting.peer);
    if (connecting.state !== 'found' || !peer) return;
    shownSerial = connecting.serial;
    onChoose(peer.id);
    say(asked.listed.has(peer.id) ? `«${peer.name}» уже в списке и выбрано` : `Подключено: «${peer.name}»`, false);
  }

  return {
    render(state, ui) {
      target = ui.target;
      peers = state.peers ?? [];
      details = distinctions(peers);
      tabStop = peers.some((peer) => peer.id === target) ? target : peers[0]?.id ?? '';
      setText(myName, state.me?.name ?? '');
      rows.render(peers);
      setHidden(empty, peers.length > 0);
      const addresses = state.addresses ?? [];
      setText(emptyAddresses, addresses.length ? `Адрес этого компьютера: ${addresses.join(', ')}` : 'Этот компьютер сейчас не подключён к сети.');
      setHidden(bluetoothOff, !(state.settings?.bluetooth && state.bluetoothOn === false));
      showConnecting(state.connecting);
    },
  };
}
