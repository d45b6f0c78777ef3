// Wires the areas of the page to the bridge. The page draws only from the last
// snapshot; its own state is the chosen device and what is open or being typed.

import { request, onEvent, errorText } from './bridge.js';
import { icon } from './icons.js';
import { createLook } from './look.js';
import { createDevices } from './devices.js';
import { createSelection } from './selection.js';
import { createTransfers } from './transfers.js';
import { createOffer } from './offer.js';
import { createHistory } from './history.js';
import { createSettings } from './settings.js';
import { createAccount } from './account.js';
import { createNotices } from './notices.js';
import { createHints } from './hints.js';

for (const holder of document.querySelectorAll('[data-icon-name]')) holder.append(icon(holder.dataset.iconName));

const ui = { target: '' };
let last = null;

const notices = createNotices(document.getElementById('toasts'));
const hints = createHints(document.getElementById('hint'));
const report = (text) => notices.show(text);
const look = createLook();
const announcer = document.getElementById('announcer');
function announce(text) {
  // A new text node is what makes a live region speak, even for the same words.
  announcer.replaceChildren(document.createTextNode(text));
}
const areas = [
  createDevices(document.getElementById('devices'), {
    onChoose(id) {
      ui.target = id;
      render();
    },
  }),
  createSelection(document.getElementById('compose')),
  createTransfers(document.getElementById('activity'), { announce }),
  createHistory(document.getElementById('activity'), { report, notices }),
  createSettings(document.getElementById('settings'), document.getElementById('open-settings'), { report }),
  createAccount(document.getElementById('account')),
  createOffer(document.getElementById('offer'), {
    beforeOpen: () => hints.hide(),
    afterClose: () => document.getElementById('activity-title').focus(),
  }),
];

function render() {
  if (!last) return;
  look.render(last.settings);
  for (const area of areas) area.render(last, ui);
}

// Every snapshot that carries a notice is a separate delivery: the Engine clears
// the notice once it has been put into a snapshot.
function deliverNotice(snapshot) {
  if (typeof snapshot?.notice === 'string' && snapshot.notice) notices.show(snapshot.notice);
}

let eventArrived = false;

onEvent('state', (snapshot) => {
  if (!snapshot || typeof snapshot !== 'object') return;
  eventArrived = true;
  deliverNotice(snapshot);
  last = snapshot;
  render();
});

// Ctrl+O chooses files wherever the focus is, as in any program that opens
// files; never behind an open sheet or panel. Matched by key position, so a
// Russian keyboard layout works the same.
document.addEventListener('keydown', (event) => {
  if (event.code !== 'KeyO' || !(event.ctrlKey || event.metaKey) || event.altKey || event.repeat) return;
  if (document.querySelector('dialog[open]')) return;
  event.preventDefault();
  request('pick', { kind: event.shiftKey ? 'folder' : 'files' }).catch((failure) => report(errorText(failure)));
});

// The window's menu opens parts of the page.
onEvent('show', (what) => {
  if (what === 'settings') document.getElementById('open-settings').click();
});

const overlay = document.getElementById('drop-overlay');
onEvent('drag', (dragging) => {
  overlay.hidden = dragging !== true;
});

request('state')
  .then((snapshot) => {
    if (!snapshot || typeof snapshot !== 'object') return;
    deliverNotice(snapshot);
    // A pushed snapshot that came in meanwhile is at least as new as this reply.
    if (eventArrived) return;
    last = snapshot;
    render();
  })
  .catch((failure) => report(`Не удалось получить состояние: ${errorText(failure)}`));
