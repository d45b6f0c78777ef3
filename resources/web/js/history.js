// Finished transfers and the texts received: open, show in folder, copy, remove.

import { request, errorText } from './bridge.js';
import { el, setText, setHidden, setAttr, setClass, KeyedList } from './dom.js';
import { icon, setIcon, fileIcon } from './icons.js';
import { formatSize, formatCount, formatDate } from './format.js';

const statusWords = { cancelled: 'Отменено', error: 'Ошибка', done: '' };

function smallButton(label, iconName) {
  return el('button', { class: 'icon-button small', attrs: { type: 'button', 'aria-label': label, title: label } }, icon(iconName));
}

function createHistoryRow(report) {
  const kind = el('span', { class: 'file-icon' });
  const title = el('span', { class: 'history-title' });
  const meta = el('span', { class: 'history-meta' });
  const problem = el('span', { class: 'history-problem' });
  const open = el('button', { class: 'button small', attrs: { type: 'button' }, text: 'Открыть' });
  const reveal = el('button', { class: 'button small', attrs: { type: 'button' }, text: 'Показать в папке' });
  const remove = smallButton('Удалить из истории', 'trash');
  remove.classList.add('history-remove');
  const actions = el('div', { class: 'history-actions' }, open, reveal);
  const row = {
    root: el('li', { class: 'history-entry' }, kind, el('div', { class: 'history-text' }, title, meta, problem), remove, actions),
    kind, title, meta, problem, open, reveal, remove, id: '',
  };
  const act = (method) => () => request(method, { id: row.id }).catch((failure) => report(errorText(failure)));
  open.addEventListener('click', act('open'));
  reveal.addEventListener('click', act('reveal'));
  remove.addEventListener('click', act('history.remove'));
  return row;
}

function updateHistoryRow(row, entry) {
  row.id = entry.id;
  const incoming = entry.dir === 'in';
  const isText = typeof entry.text === 'string';
  setIcon(row.kind, isText ? 'text' : entry.count > 1 ? 'file' : fileIcon(entry.title ?? ''));
  setText(row.title, entry.title);
  const what = isText ? 'текст' : `${formatCount(entry.count ?? 0)}, ${formatSize(entry.total)}`;
  setText(row.meta, `${incoming ? 'от' : 'на'} ${entry.peer} · ${what} · ${formatDate(entry.date)}`);
  const word = statusWords[entry.status] ?? '';
  const problem = entry.status === 'error' && entry.error ? entry.error : entry.status === 'cancelled' ? word : '';
  setText(row.problem, problem);
  setHidden(row.problem, !problem);
  setClass(row.problem, 'error', entry.status === 'error');
  const hasFiles = incoming && Array.isArray(entry.saved) && entry.saved.length > 0;
  setHidden(row.open, !hasFiles);
  setHidden(row.reveal, !hasFiles);
  setHidden(row.open.parentElement, !hasFiles);
}

function createTextRow(report) {
  const from = el('span', { class: 'text-from' });
  const body = el('p', { class: 'text-body' });
  const copy = el('button', { class: 'button small', attrs: { type: 'button' } }, icon('copy', 'icon small'), el('span', { text: 'Копировать' }));
  const label = copy.lastChild;
  const row = { root: el('li', { class: 'text-entry' }, el('div', { class: 'row between' }, from, copy), body), from, body, copy, text: '', id: '', cut: false };
  let restore = 0;
  copy.addEventListener('click', () => {
    // A long text arrives cut short; the native side copies it whole by its id.
    request('copy', row.cut ? { id: row.id } : { text: row.text })
      .then(() => {
        setText(label, 'Скопировано');
        clearTimeout(restore);
        restore = setTimeout(() => setText(label, 'Копировать'), 1500);
      })
      .catch((failure) => report(errorText(failure)));
  });
  return row;
}

function updateTextRow(row, entry) {
  row.text = entry.text;
  row.id = entry.id;
  row.cut = entry.textCut === true;
  setText(row.from, `от ${entry.peer} · ${formatDate(entry.date)}`);
  setText(row.body, row.cut ? `${entry.text}…` : entry.text);
}

export function createHistory(root, { report }) {
  const empty = root.querySelector('#history-empty');
  const clear = root.querySelector('#clear-history');
  const textsBlock = root.querySelector('#texts-block');
  const toggle = root.querySelector('#history-toggle');
  const entries = new KeyedList(root.querySelector('#history-list'), {
    key: (entry) => entry.id,
    create: () => createHistoryRow(report),
    update: updateHistoryRow,
  });
  const texts = new KeyedList(root.querySelector('#text-list'), {
    key: (entry) => entry.id,
    create: () => createTextRow(report),
    update: updateTextRow,
  });

  clear.addEventListener('click', () => request('history.clear').catch((failure) => report(errorText(failure))));
  // In a narrow window the history folds away behind this link.
  let count = 0;
  function refreshToggle() {
    const open = root.classList.contains('show-history');
    setAttr(toggle, 'aria-expanded', String(open));
    setText(toggle, `${open ? 'Скрыть историю' : 'История'}${count ? ` (${count})` : ''}`);
  }
  toggle.addEventListener('click', () => {
    root.classList.toggle('show-history');
    refreshToggle();
  });

  return {
    render(state) {
      const history = (state.history ?? []).filter((entry) => entry && typeof entry.id === 'string');
      const received = history.filter((entry) => entry.dir === 'in' && typeof entry.text === 'string' && entry.status === 'done');
      entries.render(history);
      texts.render(received);
      setHidden(textsBlock, received.length === 0);
      setHidden(empty, history.length > 0);
      setHidden(clear, history.length === 0);
      count = history.length;
      refreshToggle();
    },
  };
}
