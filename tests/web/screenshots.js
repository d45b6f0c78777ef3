// Takes pictures of the page in typical moments, for looking at by hand:
//   node screenshots.js [folder]   (default /tmp/quorvel-shots)

import fs from 'node:fs/promises';
import { startBrowser, openPage, snapshot, phone, laptop } from './harness.js';

const folder = process.argv[2] ?? '/tmp/quorvel-shots';
const now = Date.now();

const busy = snapshot({
  peers: [laptop, phone, { id: 'bt:AA:BB:CC:DD:EE:FF', name: 'Galaxy Tab', platform: 'android', link: 'bluetooth', address: 'AA:BB:CC:DD:EE:FF', trusted: false }],
  files: [
    { name: 'Отпуск 2024.zip', size: 734003200 },
    { name: 'IMG_2041.HEIC', size: 2411724 },
    { name: 'Договор аренды.pdf', size: 318464 },
  ],
  transfers: [
    { id: 't1', dir: 'out', peer: 'Pixel Анны', title: 'Отпуск 2024.zip', count: 3, total: 736733388, done: 301000000, speed: 48234496, status: 'active', phase: 'sending', from: 75497472, error: '', code: '4827', link: 'wifi', date: now, saved: [] },
    { id: 't3', dir: 'out', peer: 'ThinkPad', title: 'Видео с дачи.mp4', count: 1, total: 936733388, done: 101000000, speed: 0, status: 'active', stalled: true, error: '', code: '7310', link: 'wired', date: now, saved: [] },
    { id: 't2', dir: 'in', peer: 'ThinkPad', title: 'report.pdf', count: 1, total: 5242880, done: 1048576, speed: 0, status: 'waiting', error: '', code: '0193', link: 'wired', date: now, saved: [] },
  ],
  history: [
    { id: 'h1', dir: 'in', peer: 'Pixel Анны', title: 'Ссылка на встречу', count: 1, total: 64, done: 64, speed: 0, status: 'done', error: '', code: '', link: 'wifi', date: now - 600000, saved: [], text: 'https://meet.example.org/abc-defg-hij\nВстреча в 15:00' },
    { id: 'h2', dir: 'in', peer: 'ThinkPad', title: 'IMG_3000.jpg и ещё 60 файлов', count: 61, total: 248234496, done: 248234496, speed: 0, status: 'done', error: '', code: '', link: 'wired', date: now - 3600000, saved: ['/home/anna/Загрузки/Zint/IMG_3000.jpg'] },
    { id: 'h4', dir: 'in', peer: 'ThinkPad', title: 'План.pdf', count: 1, total: 48234, done: 48234, speed: 0, status: 'done', error: '', code: '', link: 'wired', date: now - 3700000, saved: ['/home/anna/Загрузки/Zint/План.pdf'] },
    { id: 'h3', dir: 'out', peer: 'Pixel Анны', title: 'Презентация.key', count: 1, total: 91234496, done: 1000, speed: 0, status: 'error', error: 'Получатель не ответил вовремя', code: '', link: 'wifi', date: now - 86400000 * 1.2, saved: [], sources: ['/home/anna/Презентация.key'] },
    { id: 'h5', dir: 'in', peer: 'Pixel Анны', title: 'Клип.mp4', count: 1, total: 91234496, done: 1000, speed: 0, status: 'cancelled', error: 'Отменено отправителем', code: '', link: 'wifi', date: now - 86400000 * 1.3, saved: [] },
  ],
  trusted: [{ id: laptop.id, name: laptop.name }],
  addresses: ['192.168.1.20', '10.0.0.5'],
});

const offer = {
  ...busy,
  incoming: {
    id: 'p1', peer: 'Pixel Анны', platform: 'android', code: '4827', text: false, total: 1288490188, count: 120,
    files: Array.from({ length: 50 }, (_, index) => ({ name: `IMG_${String(3000 + index)}.jpg`, size: 3145728 + index * 12345 })),
  },
};

const shots = [
  { name: 'default-light-transfer', state: busy, width: 1060, height: 712, colorScheme: 'light' },
  { name: 'wide-light-transfer', state: busy, width: 1280, height: 800, colorScheme: 'light' },
  { name: 'wide-dark-offer', state: { ...offer, settings: { ...busy.settings, theme: 'dark' } }, width: 1280, height: 800, colorScheme: 'dark' },
  { name: 'wide-light-offer', state: offer, width: 1280, height: 800, colorScheme: 'light' },
  { name: 'narrow-light-transfer', state: busy, width: 420, height: 900, colorScheme: 'light', full: true },
  { name: 'narrow-dark-offer', state: { ...offer, settings: { ...busy.settings, theme: 'system', accent: '#e66100' } }, width: 420, height: 800, colorScheme: 'dark' },
  { name: 'wide-dark-empty', state: snapshot({ settings: { ...busy.settings, theme: 'dark' } }), width: 1100, height: 740, colorScheme: 'dark' },
  { name: 'wide-light-settings', state: snapshot({ ...busy, settings: { ...busy.settings, bluetooth: true }, bluetoothOn: false, cableAvailable: false }), width: 1280, height: 900, colorScheme: 'light', settings: true },
  { name: 'narrow-dark-settings', state: snapshot({ ...busy, account: 'anna@example.org', accountDevices: 2, settings: { ...busy.settings, theme: 'dark' } }), width: 420, height: 900, colorScheme: 'dark', settings: true },
  { name: 'wide-light-drag', state: busy, width: 1280, height: 800, colorScheme: 'light', drag: true },
];

await fs.mkdir(folder, { recursive: true });
const session = await startBrowser();
try {
  for (const shot of shots) {
    const view = await openPage(session, shot);
    if (shot.settings) await view.page.click('#open-settings');
    if (shot.drag) await view.drag(true);
    if (shot.name === 'wide-light-transfer') await view.page.click('.device >> nth=1');
    if (shot.name === 'wide-light-transfer') await view.push({ ...shot.state, notice: 'Отправлено на «Pixel Анны»: Договор аренды.pdf' });
    if (shot.name === 'default-light-transfer') {
      await view.page.click('.device >> nth=1');
      await view.page.fill('#connect-address', '192.168.1.77');
      await view.page.press('#connect-address', 'Enter');
      await view.push({ ...shot.state, connecting: { serial: 1, address: '192.168.1.77', state: 'failed', error: 'По адресу 192.168.1.77 не отвечает Zint', peer: '' } });
    }
    await view.page.waitForTimeout(400);
    await view.page.screenshot({ path: `${folder}/${shot.name}.png`, fullPage: Boolean(shot.full) });
    if (view.problems.length) console.log(shot.name, view.problems);
  }
} finally {
  await session.close();
}
console.log(`saved to ${folder}`);
