// Finished transfers and the texts received: open, show in folder, copy, remove.

import { request, errorText } from './bridge.js';
import { el, setText, setHidden, setAttr, setClass, KeyedList } from './dom.js';
import { icon, setIcon, fileIcon } from './icons.js';
import { formatSize, formatCount, formatDate } from './format.js';

function smallButton(label, iconName) {
  return el('button', { class: 'icon-button small', attrs: { type: 'button', 'aria-label': label, 'data-tip': label } }, icon(iconName));
}

function createHistoryRow(report) {
  const kind = el('span', { class: 'file-icon' });
  const title = el('span', { class: 'history-title' });
  const meta = el('span', { class: 'history-meta' });
  const problem = el('span', { class: 'history-problem' });
  const open = el('button', { class: 'button small', attrs: { type: 'button' }, text: 'Открыть' });
  const reveal = el('button', { class: 'button small', attrs: { type: 'button' }, text: 'Показать в папке' });
  const again = el('button', { class: 'button small', attrs: { type: 'button' }, text: 'Отправить ещё раз' });
  const remove = smallButton('Удалить из истории', 'trash');
  remove.classList.add('history-remove');
  const actions = el('div', { class: 'history-actions' }, open, reveal, again);
  const row = {
    root: el('li', { class: 'history-entry' }, kind, el('div', { class: 'history-text' }, title, meta, problem), remove, actions),
    kind, title, meta, problem, open, reveal, again, remove, actions, id: '',
  };
  const act = (method) => () => request(method, { id: row.id }).catch((failure) => report(errorText(failure)));
  open.addEventListener('click', act('open'));
  reveal.addEventListener('click', act('reveal'));
  again.addEventListener('click', act('resend'));
  remove.addEventListener('click', act('history.remove'));
  return row;
}

// What went wrong, in the words the Engine chose; a plain cancel says so.
function problemText(entry) {
  if (entry.status === 'error') return entry.error || 'Ошибка';
  if (entry.status === 'cancelled') return entry.error && entry.error !== 'Отменено' ? entry.error : 'Отменено';
  return '';
}

function updateHistoryRow(row, entry) {
  row.id = entry.id;
  const incoming = entry.dir === 'in';
  const isText = typeof entry.text === 'string';
  setIcon(row.kind, isText ? 'text' : entry.count > 1 ? 'file' : fileIcon(entry.title ?? ''));
  setText(row.title, entry.title);
  const what = isText ? 'текст' : `${formatCount(entry.count ?? 0)}, ${formatSize(entry.total)}`;
  setText(row.meta, `${incoming ? 'от' : 'на'} ${entry.peer} · ${what} · ${formatDate(entry.date)}`);
  const problem = problemText(entry);
  setText(row.problem, problem);
  setHidden(row.problem, !problem);
  setClass(row.problem, 'error', entry.status === 'error');
  const saved = incoming && Array.isArray(entry.saved) ? entry.saved.length : 0;
  // Several files open as their folder: ten viewers at once help nobody.
  setHidden(row.open, saved !== 1 || entry.count > 1);
  setHidden(row.reveal, saved === 0);
  const again = !incoming && entry.status !== 'done' && Array.isArray(entry.sources) && entry.sources.length > 0;
  setHidden(row.again, !again);
  setHidden(row.actions, saved === 0 && !again);
  // Each button says which entry it acts on.
  const name = `«${entry.title}»`;
  setAttr(row.open, 'aria-label', `Открыть ${name}`);
  setAttr(row.reveal, 'aria-label', `Показать ${name} в папке`);
  setAttr(row.again, 'aria-label', `Отправить ${name} ещё раз`);
  setAttr(row.remove, 'aria-label', `Удалить ${name} из истории`);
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

// How long a cleared history can still be brought back.
const undoMs = 8000;

export function createHistory(root, { report, notices }) {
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

  // Clearing takes effect only once the notice that offers it back has gone;
  // what arrives meanwhile is not cleared with it.
  let clearing = new Set();
  let last = null;
  const shownIds = () => (last?.history ?? []).map((entry) => entry?.id).filter((id) => typeof id === 'string');
  clear.addEventListener('click', () => {
    const ids = new Set(shownIds());
    clearing = ids;
    if (last) draw(last);
    const restore = () => {
      if (clearing === ids) clearing = new Set();
      if (last) draw(last);
    };
    notices.show('История очищена', {
      action: { label: 'Вернуть', run: restore },
      onExpire() {
        const everything = shownIds().every((id) => ids.has(id));
        const done = everything
          ? request('history.clear')
          : Promise.all([...ids].map((id) => request('history.remove', { id })));
        // Once cleared they stay hidden: the state that drops them follows the reply.
        done.catch((failure) => {
          report(errorText(failure));
          restore();
        });
      },
      duration: undoMs,
    });
  });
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

  function draw(state) {
    last = state;
    const history = (state.history ?? []).filter((entry) => entry && typeof entry.id === 'string' && !clearing.has(entry.id));
    const received = history.filter((entry) => entry.dir === 'in' && typeof entry.text === 'string' && entry.status === 'done');
    entries.render(history);
    texts.render(received);
    setHidden(textsBlock, received.length === 0);
    setHidden(empty, history.length > 0);
    setHidden(clear, history.length === 0);
    count = history.length;
    refreshToggle();
  }

  return { render: draw };
}
