import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageSession, snapshot } from './harness.js';

const open = pageSession();
const now = Date.now();

const history = [
  { id: 'h-text', dir: 'in', peer: 'Pixel Анны', title: 'Ссылка', count: 1, total: 40, done: 40, speed: 0, status: 'done', error: '', code: '', link: 'wifi', date: now, saved: [], text: 'Ссылка\n<b>не разметка</b>' },
  { id: 'h-files', dir: 'in', peer: 'ThinkPad', title: 'Фото.jpg и ещё 1 файл', count: 2, total: 2048, done: 2048, speed: 0, status: 'done', error: '', code: '', link: 'wired', date: now - 86400000, saved: ['/tmp/Фото.jpg', '/tmp/Фото 2.jpg'] },
  { id: 'h-one', dir: 'in', peer: 'ThinkPad', title: 'План.pdf', count: 1, total: 2048, done: 2048, speed: 0, status: 'done', error: '', code: '', link: 'wired', date: now - 86400000, saved: ['/tmp/План.pdf'] },
  { id: 'h-failed', dir: 'out', peer: 'Pixel Анны', title: 'Видео.mp4', count: 1, total: 5000, done: 10, speed: 0, status: 'error', error: 'Получатель не ответил вовремя', code: '', link: 'wifi', date: now - 3 * 86400000, saved: [], sources: ['/home/anna/Видео.mp4'] },
  { id: 'h-cancelled', dir: 'out', peer: 'Pixel Анны', title: 'Архив.zip', count: 1, total: 5000, done: 10, speed: 0, status: 'cancelled', error: 'Отменено', code: '', link: 'wifi', date: now, saved: [] },
  { id: 'h-stopped', dir: 'in', peer: 'Pixel Анны', title: 'Клип.mp4', count: 1, total: 5000, done: 10, speed: 0, status: 'cancelled', error: 'Отменено отправителем', code: '', link: 'wifi', date: now, saved: [] },
];

const argsOf = async (view, method) => (await view.requests(method)).map((request) => request.args);

test('history entries show who, what, when and how they ended; each button names its entry', async () => {
  const view = await open({ state: snapshot({ history }) });
  const entry = (id) => view.page.locator('.history-entry').nth(history.findIndex((item) => item.id === id));
  assert.deepEqual(await view.page.locator('.history-title').allTextContents(), history.map((item) => item.title));
  assert.match(await entry('h-files').locator('.history-meta').textContent(), /^от ThinkPad · 2\u00a0файла, 2\u00a0КБ · вчера, \d\d:\d\d$/);
  assert.match(await entry('h-text').locator('.history-meta').textContent(), /^от Pixel Анны · текст · сегодня, \d\d:\d\d$/);
  const problems = { 'h-failed': 'Получатель не ответил вовремя', 'h-cancelled': 'Отменено', 'h-stopped': 'Отменено отправителем' };
  for (const [id, text] of Object.entries(problems)) assert.equal(await entry(id).locator('.history-problem').textContent(), text, id);

  // Open only where one file came (several open as their folder); reveal wherever files came.
  assert.deepEqual(await view.page.getByRole('button', { name: /^Открыть/ }).evaluateAll((nodes) => nodes.filter((node) => node.checkVisibility()).map((node) => node.getAttribute('aria-label'))), ['Открыть «План.pdf»']);
  assert.equal(await view.page.getByRole('button', { name: /^Показать .* в папке$/ }).evaluateAll((nodes) => nodes.filter((node) => node.checkVisibility()).length), 2);
  const names = await view.page.locator('.history-remove').evaluateAll((nodes) => nodes.map((node) => node.getAttribute('aria-label')));
  assert.equal(new Set(names).size, names.length, 'no two buttons share a name');

  await entry('h-one').getByRole('button', { name: 'Открыть «План.pdf»' }).click();
  await entry('h-files').getByRole('button', { name: 'Показать «Фото.jpg и ещё 1 файл» в папке' }).click();
  await entry('h-failed').getByRole('button', { name: 'Удалить «Видео.mp4» из истории' }).click();
  assert.deepEqual(await argsOf(view, 'open'), [{ id: 'h-one' }]);
  assert.deepEqual(await argsOf(view, 'reveal'), [{ id: 'h-files' }]);
  assert.deepEqual(await argsOf(view, 'history.remove'), [{ id: 'h-failed' }]);
});

test('a send that did not arrive can be sent again while its files are known', async () => {
  const view = await open({ state: snapshot({ history }) });
  const again = view.page.getByRole('button', { name: /ещё раз$/ });
  assert.deepEqual(await again.evaluateAll((nodes) => nodes.filter((node) => node.checkVisibility()).map((node) => node.getAttribute('aria-label'))), ['Отправить «Видео.mp4» ещё раз']);
  await again.filter({ visible: true }).click();
  assert.deepEqual(await argsOf(view, 'resend'), [{ id: 'h-failed' }]);
});

test('clearing the history can be taken back while its notice shows; what arrives meanwhile stays', async () => {
  const view = await open({ state: snapshot({ history }) });
  await view.page.getByRole('button', { name: 'Очистить историю' }).click();
  assert.equal(await view.page.locator('#history-empty').isVisible(), true);
  await view.page.getByRole('button', { name: 'Вернуть' }).click();
  assert.equal(await view.page.locator('.history-entry').count(), history.length);
  assert.equal((await view.requests('history.clear')).length, 0);

  await view.page.getByRole('button', { name: 'Очистить историю' }).click();
  const newcomer = { ...history[2], id: 'h-new', title: 'Новый.pdf' };
  await view.push(snapshot({ history: [newcomer, ...history] }));
  assert.deepEqual(await view.page.locator('.history-title').allTextContents(), ['Новый.pdf']);
  await view.page.locator('.toast:not(.leaving)').getByRole('button', { name: 'Закрыть уведомление' }).click();
  await view.page.waitForFunction(() => window.__bridge.requests.filter((request) => request.method === 'history.remove').length === 6);
  assert.deepEqual((await argsOf(view, 'history.remove')).map((args) => args.id).sort(), history.map((item) => item.id).sort());
  assert.equal((await view.requests('history.clear')).length, 0, 'the newcomer is not cleared with the rest');

  await view.push(snapshot());
  assert.equal(await view.page.locator('#clear-history').isVisible(), false);
});

test('a received text is shown whole as text and copied with its button', async () => {
  const view = await open({ state: snapshot({ history }) });
  const texts = view.page.locator('#text-list .text-entry');
  assert.equal(await texts.count(), 1, 'only received texts that arrived');
  assert.equal(await texts.locator('.text-body').textContent(), 'Ссылка\n<b>не разметка</b>');
  assert.equal(await texts.locator('b').count(), 0);
  await texts.getByRole('button', { name: 'Копировать' }).click();
  await texts.getByRole('button', { name: 'Скопировано' }).waitFor();
  assert.deepEqual(await argsOf(view, 'copy'), [{ text: 'Ссылка\n<b>не разметка</b>' }]);
});

test('a long text shows its start and is copied whole by its entry', async () => {
  const cut = { id: 'h-long', dir: 'in', peer: 'Пиксель', title: 'Длинный', count: 1, total: 900000, done: 900000, speed: 0,
    status: 'done', error: '', code: '', link: 'wifi', date: Date.now(), saved: [], text: 'Начало длинного текста', textCut: true };
  const view = await open({ state: snapshot({ history: [cut] }) });
  const texts = view.page.locator('#text-list .text-entry');
  assert.equal(await texts.locator('.text-body').textContent(), 'Начало длинного текста…');
  await texts.getByRole('button', { name: 'Копировать' }).click();
  await texts.getByRole('button', { name: 'Скопировано' }).waitFor();
  assert.deepEqual(await argsOf(view, 'copy'), [{ id: 'h-long' }]);
});

test('in a narrow window the activity shows transfers and a link that unfolds the history', async () => {
  const view = await open({ state: snapshot({ history }), width: 420, height: 800 });
  const toggle = view.page.locator('#history-toggle');
  assert.equal(await view.page.locator('#history-list').isVisible(), false);
  assert.equal(await toggle.textContent(), 'История (6)');
  await toggle.click();
  assert.equal(await view.page.locator('#history-list').isVisible(), true);
  assert.equal(await toggle.getAttribute('aria-expanded'), 'true');
  assert.equal(await toggle.textContent(), 'Скрыть историю (6)');

  await view.page.setViewportSize({ width: 1200, height: 800 });
  assert.equal(await toggle.isVisible(), false);
  assert.equal(await view.page.locator('#history-list').isVisible(), true);
});
