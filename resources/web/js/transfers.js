// Running transfers. Rows are updated in place: a transfer reports up to twelve
// times a second and nothing under the pointer may jump or be rebuilt.

import { request, errorText } from './bridge.js';
import { el, setText, setHidden, setAttr, setClass, setDisabled, KeyedList } from './dom.js';
import { icon, setIcon, linkIcon, linkName } from './icons.js';
import { formatSize, formatSpeed, formatDuration, formatCount } from './format.js';

// What a transfer is doing when it is not simply moving bytes.
export function statusText(job) {
  if (job.status === 'waiting') {
    if (job.dir === 'in') return 'Связь прервалась. Ждём, когда отправитель продолжит…';
    if (job.phase === 'reconnecting') return 'Связь прервалась. Подключаемся снова…';
    if (job.phase === 'asking' && job.code) return 'Ждём ответа на том устройстве…';
    return 'Подключаемся…';
  }
  if (job.stalled) return job.dir === 'in' ? 'Отправитель не отвечает…' : 'Устройство не отвечает…';
  if (job.dir === 'out' && Number(job.from) > 0) return `Продолжено с ${formatSize(job.from)}`;
  return '';
}

function createRow() {
  const direction = el('span', { class: 'direction' });
  const title = el('span', { class: 'transfer-title' });
  const cancel = el('button', { class: 'button small', attrs: { type: 'button' }, text: 'Отменить' });
  const peer = el('span', { class: 'transfer-peer' });
  const linkHolder = el('span', { class: 'link-icon' });
  const bar = el('div', { class: 'bar' });
  const progress = el('div', { class: 'progress', attrs: { role: 'progressbar', 'aria-valuemin': '0', 'aria-valuemax': '100' } }, bar);
  const bytes = el('span', { class: 'numbers' });
  const speed = el('span', { class: 'numbers' });
  const left = el('span', { class: 'numbers' });
  const status = el('p', { class: 'transfer-status' });
  const code = el('span', { class: 'code' });
  const codeBox = el('div', { class: 'transfer-code', attrs: { 'data-tip': 'Код проверки: он же на другом устройстве' } }, el('span', { class: 'code-label', text: 'Код проверки' }), code);
  const error = el('p', { class: 'form-error', attrs: { role: 'alert' } });
  const root = el('li', { class: 'transfer' },
    el('div', { class: 'transfer-head' }, direction, el('div', { class: 'transfer-names' }, title, el('span', { class: 'transfer-sub' }, linkHolder, peer)), codeBox),
    progress,
    el('div', { class: 'transfer-stats' }, bytes, speed, left),
    status,
    el('div', { class: 'row end' }, error, cancel));
  const row = { root, direction, title, cancel, peer, linkHolder, bar, progress, bytes, speed, left, status, code, codeBox, error, id: '' };
  cancel.addEventListener('click', () => {
    setDisabled(cancel, true);
    request('cancel', { id: row.id }).catch((failure) => {
      setText(error, errorText(failure));
      setDisabled(cancel, false);
    });
  });
  return row;
}

function updateRow(row, job) {
  row.id = job.id;
  const incoming = job.dir === 'in';
  setIcon(row.direction, incoming ? 'incoming' : 'outgoing');
  setText(row.title, job.title);
  setAttr(row.cancel, 'aria-label', `Отменить «${job.title}»`);
  const count = job.count > 1 ? ` · ${formatCount(job.count)}` : '';
  setText(row.peer, `${incoming ? 'от' : 'на'} ${job.peer} · ${linkName(job.link)}${count}`);
  setIcon(row.linkHolder, linkIcon(job.link));

  const total = Number(job.total) || 0;
  const done = Math.min(Number(job.done) || 0, total);
  const percent = total > 0 ? Math.floor((done / total) * 100) : 0;
  const width = `${total > 0 ? (done / total) * 100 : 0}%`;
  if (row.bar.style.width !== width) row.bar.style.width = width;
  setAttr(row.progress, 'aria-valuenow', String(percent));
  setAttr(row.progress, 'aria-label', `${job.title}: ${percent}%`);
  setClass(row.root, 'waiting', job.status === 'waiting');

  setText(row.bytes, `${formatSize(done)} из ${formatSize(total)}`);
  const moving = job.status === 'active' && !job.stalled && job.speed > 0;
  setText(row.speed, moving ? formatSpeed(job.speed) : '');
  setText(row.left, moving && total > done ? `осталось ${formatDuration((total - done) / job.speed)}` : '');
  const status = statusText(job);
  setText(row.status, status);
  setHidden(row.status, !status);
  setClass(row.status, 'calm', job.status === 'active' && !job.stalled);
  setText(row.code, job.code || '····');
  setClass(row.codeBox, 'unknown', !job.code);
}

// What a screen reader hears of a transfer: its start, what it waits for,
// and every quarter of the way. Never the twelve updates a second.
function announcement(job, before) {
  const percent = job.total > 0 ? Math.floor((Math.min(job.done, job.total) / job.total) * 4) * 25 : 0;
  const said = { status: statusText(job), quarter: percent };
  let text = '';
  if (!before) text = `${job.dir === 'in' ? 'Приём' : 'Отправка'} «${job.title}» начата`;
  else if (said.status && said.status !== before.status) text = `«${job.title}»: ${said.status}`;
  else if (said.quarter > before.quarter && said.quarter < 100) text = `«${job.title}»: ${said.quarter}%`;
  return { said, text };
}

// In a narrow window the transfers come last, below the fold: a bar at the
// bottom shows how they go while the list is out of sight, and leads to it.
function createDock(root) {
  const dock = root.querySelector('#transfer-dock');
  const text = dock.querySelector('.dock-text');
  const bar = dock.querySelector('.dock-bar');
  const list = root.querySelector('#transfer-list');
  const wide = window.matchMedia('(min-width: 900px)');
  let listInView = false;
  let jobs = [];

  function refresh() {
    const hidden = wide.matches || listInView || jobs.length === 0;
    setHidden(dock, hidden);
    document.body.classList.toggle('docked', !hidden);
    if (hidden) return;
    const total = jobs.reduce((sum, job) => sum + (Number(job.total) || 0), 0);
    const done = jobs.reduce((sum, job) => sum + Math.min(Number(job.done) || 0, Number(job.total) || 0), 0);
    const percent = total > 0 ? Math.floor((done / total) * 100) : 0;
    const what = jobs.length === 1 ? jobs[0].title : `Передачи: ${jobs.length}`;
    setText(text, `${what} · ${percent}\u00a0%`);
    const width = `${percent}%`;
    if (bar.style.width !== width) bar.style.width = width;
  }

  new IntersectionObserver((entries) => {
    listInView = entries.some((entry) => entry.isIntersecting);
    refresh();
  }).observe(list);
  wide.addEventListener('change', refresh);
  dock.addEventListener('click', () => {
    const title = root.querySelector('#activity-title');
    title.scrollIntoView({ block: 'start' });
    title.focus({ preventScroll: true });
  });
  return {
    render(running) {
      jobs = running;
      refresh();
    },
  };
}

export function createTransfers(root, { announce }) {
  const heard = new Map();
  const dock = createDock(root);
  const empty = root.querySelector('#transfers-empty');
  const rows = new KeyedList(root.querySelector('#transfer-list'), {
    key: (job) => job.id,
    create: createRow,
    update: updateRow,
  });
  return {
    render(state) {
      const jobs = state.transfers ?? [];
      rows.render(jobs);
      const now = new Map();
      for (const job of jobs) {
        const { said, text } = announcement(job, heard.get(job.id));
        now.set(job.id, said);
        if (text) announce(text);
      }
      heard.clear();
      for (const [id, said] of now) heard.set(id, said);
      setHidden(empty, jobs.length > 0);
      dock.render(jobs);
    },
  };
}
