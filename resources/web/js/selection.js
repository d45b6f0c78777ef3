// What to send: the selected files, the text box, and the send action aimed at the chosen device.

import { request, errorText } from './bridge.js';
import { el, setText, setHidden, setAttr, setDisabled, KeyedList } from './dom.js';
import { icon, setIcon, fileIcon } from './icons.js';
import { formatSize, formatCount } from './format.js';
import { distinctions, shownName } from './devices.js';

function createFileRow() {
  const kind = el('span', { class: 'file-icon' });
  const name = el('span', { class: 'file-name' });
  const size = el('span', { class: 'file-size' });
  const remove = el('button', { class: 'icon-button small', attrs: { type: 'button' } }, icon('close'));
  const row = { root: el('li', { class: 'file-row' }, kind, name, size, remove), kind, name, size, remove, index: -1 };
  remove.addEventListener('click', () => request('remove', { index: row.index }).catch(() => {}));
  return row;
}

function updateFileRow(row, file, index) {
  row.index = index;
  setIcon(row.kind, fileIcon(file.name));
  setText(row.name, file.name);
  setText(row.size, formatSize(file.size));
  const label = `Убрать «${file.name}»`;
  if (row.remove.getAttribute('aria-label') !== label) {
    row.remove.setAttribute('aria-label', label);
    row.remove.dataset.tip = label;
  }
}

export function createSelection(root) {
  const targetLine = root.querySelector('#target-line');
  const preparing = root.querySelector('#preparing');
  const summary = root.querySelector('#selection-summary');
  const total = root.querySelector('#selection-total');
  const sendFiles = root.querySelector('#send-files');
  const sendFilesLabel = sendFiles.querySelector('.label');
  const sendError = root.querySelector('#send-error');
  const textForm = root.querySelector('#text-form');
  const textInput = root.querySelector('#text-input');
  const sendText = root.querySelector('#send-text');
  const sendTextLabel = sendText.querySelector('.label');
  const textError = root.querySelector('#text-error');
  const sendResult = root.querySelector('#send-result');
  const files = new KeyedList(root.querySelector('#selection-list'), {
    key: (file) => `${file.name}\u0000${file.size}`,
    create: createFileRow,
    update: updateFileRow,
  });
  let peer = null;
  let sendingText = false;
  // Sends seen running: the one that arrives last is told beside the button,
  // since the files it took leave the selection.
  const watched = new Set();

  function tellOutcome(state) {
    for (const job of state.transfers ?? []) {
      if (job.dir !== 'out' || watched.has(job.id)) continue;
      watched.add(job.id);
      setHidden(sendResult, true);
    }
    for (const entry of state.history ?? []) {
      if (!watched.has(entry.id)) continue;
      watched.delete(entry.id);
      const delivered = entry.status === 'done' && typeof entry.text !== 'string';
      setText(sendResult, delivered ? `Доставлено на «${entry.peer}»: ${entry.title}` : '');
      setHidden(sendResult, !delivered);
    }
    if ((state.files ?? []).length) setHidden(sendResult, true);
  }

  for (const button of root.querySelectorAll('[data-pick]')) {
    button.addEventListener('click', () => {
      setText(sendError, '');
      request('pick', { kind: button.dataset.pick }).catch((failure) => setText(sendError, errorText(failure)));
    });
  }

  root.querySelector('#clear-selection').addEventListener('click', () => request('clear').catch(() => {}));

  sendFiles.addEventListener('click', () => {
    if (!peer) return;
    setText(sendError, '');
    request('send', { peer: peer.id }).catch((failure) => setText(sendError, errorText(failure)));
  });

  function refreshTextButton() {
    setDisabled(sendText, !peer || sendingText || textInput.value.trim() === '');
  }

  function submitText() {
    const text = textInput.value;
    if (!peer || sendingText || text.trim() === '') return;
    sendingText = true;
    refreshTextButton();
    setText(textError, '');
    request('send', { peer: peer.id, text })
      .then(() => {
        if (textInput.value === text) textInput.value = '';
      })
      .catch((failure) => setText(textError, errorText(failure)))
      .finally(() => {
        sendingText = false;
        refreshTextButton();
      });
  }

  textInput.addEventListener('input', refreshTextButton);
  textInput.addEventListener('keydown', (event) => {
    if (event.key === 'Enter' && (event.ctrlKey || event.metaKey)) {
      event.preventDefault();
      submitText();
    }
  });
  textForm.addEventListener('submit', (event) => {
    event.preventDefault();
    submitText();
  });

  root.querySelector('#paste-text').addEventListener('click', () => {
    request('paste')
      .then((text) => {
        if (typeof text !== 'string' || !text) return;
        textInput.setRangeText(text, textInput.selectionStart, textInput.selectionEnd, 'end');
        textInput.focus();
        refreshTextButton();
      })
      .catch((failure) => setText(textError, errorText(failure)));
  });

  return {
    render(state, ui) {
      const selection = state.files ?? [];
      const peers = state.peers ?? [];
      peer = peers.find((entry) => entry.id === ui.target) ?? null;
      const name = peer ? shownName(peer, distinctions(peers)) : '';
      // One line either way, so choosing a device moves nothing under the pointer.
      setText(targetLine, peer ? `Кому: ${name}` : 'Кому: выберите устройство');
      setAttr(targetLine, 'data-tip', peer ? name : null);
      files.render(selection);
      setHidden(preparing, !state.preparing);
      setHidden(summary, selection.length === 0);
      const bytes = selection.reduce((sum, file) => sum + (Number(file.size) || 0), 0);
      setText(total, `${formatCount(selection.length)}, ${formatSize(bytes)}`);
      setText(sendFilesLabel, peer ? `Отправить на «${name}»` : 'Отправить');
      setDisabled(sendFiles, !peer || selection.length === 0 || Boolean(state.preparing));
      setText(sendTextLabel, peer ? `Отправить текст на «${name}»` : 'Отправить текст');
      setAttr(sendText, 'data-tip', peer ? `Отправить текст на «${name}»` : null);
      setAttr(sendFiles, 'data-tip', peer ? `Отправить на «${name}»` : null);
      tellOutcome(state);
      refreshTextButton();
    },
  };
}
