import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageSession, snapshot, fixture, phone, laptop } from './harness.js';

const open = pageSession();
const MB = 1024 * 1024;

const running = { ...fixture.transfer, date: Date.now() };
const finished = [
  { id: 'h1', dir: 'in', peer: 'Pixel Анны', title: 'IMG_3000.jpg и ещё 60 файлов', count: 61, total: 90 * MB, status: 'done', error: '', date: Date.now(), saved: ['/tmp/a.jpg'] },
  { id: 'h2', dir: 'in', peer: 'Pixel Анны', title: 'IMG_3005.jpg', count: 1, total: MB, status: 'done', error: '', date: Date.now(), saved: ['/tmp/b.jpg'] },
  { id: 'h3', dir: 'out', peer: 'ThinkPad', title: 'Отчёт.pdf', count: 1, total: MB, status: 'error', error: 'Получатель отклонил', date: Date.now(), saved: [], sources: ['/tmp/Отчёт.pdf'], peerId: laptop.id },
  { id: 'h4', dir: 'in', peer: 'Pixel Анны', title: 'ссылка', text: 'https://example.org', status: 'done', error: '', date: Date.now(), saved: [] },
];
const offer = {
  // Enough files that their list scrolls: a scrolling region must be reachable from the keyboard.
  ...fixture.offer, code: '4827', total: 120 * MB, count: 30,
  files: Array.from({ length: 30 }, (_, index) => ({ name: `IMG_${index}.jpg`, size: 4 * MB })),
};
const chosen = async (view) => view.page.locator('.device', { hasText: phone.name }).click();

// Every state the window reaches, in both themes and at both widths.
const states = {
  empty: { state: snapshot() },
  devices: { state: snapshot({ peers: [phone, laptop] }), then: chosen },
  busy: { state: snapshot({ peers: [phone, laptop], transfers: [running], history: finished, files: [{ name: 'a.txt', size: 10 }] }), then: chosen },
  offer: { state: snapshot({ peers: [phone], incoming: offer }) },
  settings: { state: snapshot({ trusted: [{ id: laptop.id, name: laptop.name }] }), then: (view) => view.page.locator('#open-settings').click() },
};

for (const [name, { state, then }] of Object.entries(states)) {
  for (const colorScheme of ['light', 'dark']) {
    for (const width of [1280, 480]) {
      test(`${name}, ${colorScheme}, ${width} px wide: no serious accessibility violation`, async () => {
        const view = await open({ state: { ...state, settings: { ...state.settings, theme: colorScheme } }, width, colorScheme });
        if (then) await then(view);
        await view.accessible(`${name} ${colorScheme} ${width}`);
      });
    }
  }
}

test('the accessibility check itself catches a violation', async () => {
  const view = await open();
  await view.page.evaluate(() => document.querySelector('#send-files').replaceChildren());
  await assert.rejects(view.accessible('a nameless button'), /button-name/);
});
