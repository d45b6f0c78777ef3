// Inline icons: 24-unit line drawings in the current text colour.

// Words such as the platform come from the other device: only a table's own
// words are looked up, so "constructor" or "toString" stay the words they are.
const known = (table, word) => Object.hasOwn(table, word);

const paths = {
  phone: '<rect x="7" y="2.5" width="10" height="19" rx="2.5"/><path d="M11 18.5h2"/>',
  computer: '<rect x="3" y="4" width="18" height="12" rx="2"/><path d="M8 20h8M12 16v4"/>',
  wifi: '<path d="M2.5 9a14 14 0 0 1 19 0M5.5 12.5a9.5 9.5 0 0 1 13 0M8.5 16a5 5 0 0 1 7 0"/><circle cx="12" cy="19.3" r="0.9"/>',
  wired: '<rect x="4" y="8" width="16" height="10" rx="1.5"/><path d="M8 8V5h8v3M8 13v2M11 13v2M13 13v2M16 13v2"/>',
  cable: '<path d="M12 3v13M8.5 7.5 12 4l3.5 3.5M7 11v2l5 3 5-3v-2"/><circle cx="12" cy="19" r="2"/>',
  bluetooth: '<path d="m7 7 10 10-5 4V3l5 4L7 17"/>',
  manual: '<circle cx="12" cy="12" r="9"/><path d="M3 12h18M12 3a14 14 0 0 1 0 18M12 3a14 14 0 0 0 0 18"/>',
  file: '<path d="M14 3H7a2 2 0 0 0-2 2v14a2 2 0 0 0 2 2h10a2 2 0 0 0 2-2V8z"/><path d="M14 3v5h5"/>',
  image: '<rect x="3" y="4" width="18" height="16" rx="2"/><circle cx="9" cy="10" r="1.8"/><path d="m4 18 5-5 4 4 3-3 4 4"/>',
  video: '<rect x="3" y="5" width="13" height="14" rx="2"/><path d="m16 10 5-3v10l-5-3"/>',
  audio: '<path d="M9 18V5l11-2v13"/><circle cx="6.5" cy="18" r="2.5"/><circle cx="17.5" cy="16" r="2.5"/>',
  archive: '<rect x="4" y="3" width="16" height="18" rx="2"/><path d="M12 3v2M12 7v2M12 11v2"/><rect x="10.5" y="14" width="3" height="4" rx="1"/>',
  text: '<path d="M5 5h14M5 10h14M5 15h9M5 20h6"/>',
  gear: '<circle cx="12" cy="12" r="3"/><path d="M12 2.5v3M12 18.5v3M4.6 4.6l2.1 2.1M17.3 17.3l2.1 2.1M2.5 12h3M18.5 12h3M4.6 19.4l2.1-2.1M17.3 6.7l2.1-2.1"/>',
  close: '<path d="M6 6l12 12M18 6 6 18"/>',
  shield: '<path d="M12 3 5 6v5c0 4.5 3 8.3 7 10 4-1.7 7-5.5 7-10V6z"/><path d="m9 12 2 2 4-4"/>',
  incoming: '<path d="M12 4v12M7 11l5 5 5-5M5 20h14"/>',
  outgoing: '<path d="M12 20V8M7 13l5-5 5 5M5 4h14"/>',
  folder: '<path d="M3 6.5A1.5 1.5 0 0 1 4.5 5H9l2 2.5h8.5A1.5 1.5 0 0 1 21 9v9.5a1.5 1.5 0 0 1-1.5 1.5h-15A1.5 1.5 0 0 1 3 18.5z"/>',
  trash: '<path d="M4 7h16M9 7V4h6v3M6 7l1 13h10l1-13"/>',
  copy: '<rect x="8" y="8" width="12" height="12" rx="2"/><path d="M16 8V5a1 1 0 0 0-1-1H5a1 1 0 0 0-1 1v10a1 1 0 0 0 1 1h3"/>',
  send: '<path d="M4 12 20 4l-6 16-3-7z"/><path d="m11 13 9-9"/>',
  plus: '<path d="M12 5v14M5 12h14"/>',
};

const template = document.createElement('template');

export function icon(name, className = 'icon') {
  template.innerHTML = `<svg viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="1.7" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true" focusable="false">${known(paths, name) ? paths[name] : paths.file}</svg>`;
  const svg = template.content.firstElementChild;
  svg.setAttribute('class', className);
  template.content.replaceChildren();
  return svg;
}

// Replaces the icon inside a holder only when its name changes.
export function setIcon(holder, name) {
  if (holder.dataset.icon === name) return;
  holder.dataset.icon = name;
  holder.replaceChildren(icon(name));
}

const phonePlatforms = new Set(['android', 'ios', 'iphone', 'ipad', 'phone', 'tablet']);

export function platformIcon(platform) {
  return phonePlatforms.has(String(platform).toLowerCase()) ? 'phone' : 'computer';
}

// Every computer says "mac" on the wire, whatever it runs: the page names
// the kind of device, and the phone's system where it says one.
const platformNames = {
  android: 'Android',
  ios: 'iPhone',
  iphone: 'iPhone',
  ipad: 'iPad',
};

// "Android", "iPhone"; empty for a computer or a word nobody knows.
export function platformName(platform) {
  const word = String(platform ?? '').toLowerCase();
  return known(platformNames, word) ? platformNames[word] : '';
}

export function deviceKind(platform) {
  return platformIcon(platform) === 'phone' ? 'Телефон' : 'Компьютер';
}

// "Телефон Android", "Компьютер".
export function deviceDescription(platform) {
  const name = platformName(platform);
  return name ? `${deviceKind(platform)} ${name}` : deviceKind(platform);
}

const linkNames = {
  wifi: 'Wi‑Fi',
  wired: 'Проводная сеть',
  cable: 'USB-кабель',
  bluetooth: 'Bluetooth',
  manual: 'По адресу',
};

export function linkName(link) {
  return known(linkNames, link) ? linkNames[link] : 'Сеть';
}

export function linkIcon(link) {
  return known(linkNames, link) ? link : 'wifi';
}

const kinds = [
  ['image', /\.(jpe?g|png|gif|heic|heif|webp|bmp|tiff?|svg|raw|dng)$/i],
  ['video', /\.(mp4|mov|m4v|mkv|avi|webm|3gp)$/i],
  ['audio', /\.(mp3|m4a|aac|flac|wav|ogg|opus)$/i],
  ['archive', /\.(zip|rar|7z|tar|gz|bz2|xz|tgz)$/i],
  ['text', /\.(txt|md|rtf|csv|log)$/i],
];

export function fileIcon(name) {
  return kinds.find(([, pattern]) => pattern.test(name))?.[0] ?? 'file';
}
