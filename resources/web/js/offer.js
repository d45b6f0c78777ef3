// The incoming offer: a modal sheet with the sender, the code, the files and three answers.

import { request, errorText, haptic } from './bridge.js';
import { el, setText, setHidden, setDisabled, KeyedList } from './dom.js';
import { setIcon, platformIcon, deviceDescription, fileIcon } from './icons.js';
import { formatSize, formatCount } from './format.js';

// The Engine declines an offer nobody answers within this many seconds.
const answerSeconds = 75;

function createFileRow() {
  const kind = el('span', { class: 'file-icon' });
  const name = el('span', { class: 'file-name' });
  const size = el('span', { class: 'file-size' });
  return { root: el('li', { class: 'file-row' }, kind, name, size), kind, name, size };
}

function updateFileRow(row, file) {
  setIcon(row.kind, fileIcon(file.name));
  setText(row.name, file.name);
  setText(row.size, formatSize(file.size));
}

function headline(offer) {
  if (offer.text) return `${offer.peer} отправляет текст`;
  return `${offer.peer} отправляет ${formatCount(offer.count)}`;
}

export function createOffer(dialog, { afterClose, beforeOpen }) {
  const platform = dialog.querySelector('#offer-platform');
  const title = dialog.querySelector('#offer-title');
  const device = dialog.querySelector('#offer-device');
  const code = dialog.querySelector('#offer-code');
  const more = dialog.querySelector('#offer-more');
  const total = dialog.querySelector('#offer-total');
  const error = dialog.querySelector('#offer-error');
  const seconds = dialog.querySelector('#offer-seconds');
  const body = dialog.querySelector('.sheet-body');
  const buttons = ['#offer-accept', '#offer-trust', '#offer-decline'].map((selector) => dialog.querySelector(selector));
  const files = new KeyedList(dialog.querySelector('#offer-files'), {
    key: (file, index) => index,
    create: createFileRow,
    update: updateFileRow,
  });
  const firstSeen = new Map();
  let current = null;
  let timer = 0;

  function tick() {
    if (!current) return;
    const elapsed = (Date.now() - firstSeen.get(current.id)) / 1000;
    const left = Math.max(0, Math.ceil(answerSeconds - elapsed));
    setText(seconds, `Отклонится через ${left}\u00a0с`);
  }

  function answer(accept, trust) {
    if (!current) return;
    buttons.forEach((button) => setDisabled(button, true));
    setText(error, '');
    if (accept) haptic();
    request('answer', { id: current.id, accept, trust }).catch((failure) => {
      setText(error, errorText(failure));
      buttons.forEach((button) => setDisabled(button, false));
    });
  }

  buttons[0].addEventListener('click', () => answer(true, false));
  buttons[1].addEventListener('click', () => answer(true, true));
  buttons[2].addEventListener('click', () => answer(false, false));
  // Escape must not make an offer vanish unanswered; the sheet stays until a button is pressed.
  dialog.addEventListener('cancel', (event) => event.preventDefault());

  function show(offer) {
    const isNew = !current || current.id !== offer.id;
    current = offer;
    if (!firstSeen.has(offer.id)) firstSeen.set(offer.id, Date.now());
    for (const id of firstSeen.keys()) if (id !== offer.id) firstSeen.delete(id);
    if (isNew) {
      buttons.forEach((button) => setDisabled(button, false));
      setText(error, '');
    }
    setIcon(platform, platformIcon(offer.platform));
    setText(title, headline(offer));
    setText(device, deviceDescription(offer.platform));
    setText(code, offer.code);
    const list = offer.files ?? [];
    files.render(offer.text ? [] : list);
    const hidden = offer.text ? 0 : Math.max(0, (offer.count ?? list.length) - list.length);
    setText(more, hidden ? `и ещё ${hidden}` : '');
    setHidden(more, !hidden);
    setText(total, offer.text ? '' : `Всего ${formatSize(offer.total)}`);
    setHidden(total, Boolean(offer.text));
    tick();
    if (!dialog.open) {
      beforeOpen();
      dialog.showModal();
      // Focus the sheet itself: a key press meant for another field must not answer the offer.
      body.focus();
    }
    if (!timer) timer = setInterval(tick, 1000);
  }

  function hide() {
    current = null;
    clearInterval(timer);
    timer = 0;
    if (!dialog.open) return;
    dialog.close();
    // The sheet gives focus back to where it was, often the send button: an
    // Enter meant for the sheet must not send the selection again.
    afterClose();
  }

  return {
    render(state) {
      if (state.incoming && typeof state.incoming.id === 'string') show(state.incoming);
      else hide();
    },
  };
}
