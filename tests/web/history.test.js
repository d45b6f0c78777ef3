import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageSession, snapshot } from './harness.js';

const open = pageSession();
const now = Date.now();

const history = [
  { id: 'h-text', dir: 'in', peer: 'Pixel Анны', title: 'Ссылка', count: 1, total: 40, done: 40, speed: 0, status: 'done', error: '', code: '', link: 'wifi', date: now, saved: [], text: 'Ссылка\n<b>не разметка</b>' },
  { id: 'h-files', dir: 'in', peer: 'ThinkPad', title: 'Фото.jpg', count: 2, total: 2048, done: 2048, speed: 0, status: 'done', error: '', code: '', link: 'wired', date: now - 86400000, saved: ['/tmp/Фото.jpg', '/tmp/Фото 2.jpg'] },
  { id: 'h-failed', dir: 'out', peer: 'Pixel Анны', title: 'Видео.mp4', count: 1, total: 5000, done: 10, speed: 0, status: 'error', error: 'Устройство не отвечает', code: '', link: 'wifi', date: now - 3 * 86400000, saved: [] },
  { id: 'h-cancelled', dir: 'out', peer: 'Pixel Анны', title: 'Архив.zip', count: 1, total: 5000, done: 10, speed: 0, status: 'cancelled', error: 'Отменено', code: '', link: 'wifi', date: now, saved: [] },
];

const argsOf = async (view, method) => (await view.requests(method)).map((request) => request.args);

test('history entries show who, what, when and how they ended; open and reveal only where files were received', async () => {
  const view = await open({ state: snapshot({ history }) });
  const entry = (id) => view.page.locator('.history-entry').nth(history.findIndex((item) => item.id === id));
  assert.deepEqual(await view.page.locator('.history-title').allTextContents(), ['Ссылка', 'Фото.jpg', 'Видео.mp4', 'Архив.zip']);
  assert.match(await entry('h-files').locator('.history-meta').textContent(), /^от ThinkPad · 2\u00a0файла, 2\u00a0КБ · вчера, \d\d:\d\d$/);
  assert.match(await entry('h-text').locator('.history-meta').textContent(), /^от Pixel Анны · текст · сегодня, \d\d:\d\d$/);
  assert.equal(await entry('h-failed').locator('.history-problem').textContent(), 'Устройство не отвечает');
  assert.equal(await entry('h-cancelled').locator('.history-problem').textContent(), 'Отменено');
  assert.equal(await view.page.getByRole('button', { name: 'Открыть' }).count(), 1);
  assert.equal(await view.page.getByRole('button', { name: 'Показать в папке' }).count(), 1);

  await entry('h-files').getByRole('button', { name: 'Открыть' }).click();
  await entry('h-files').getByRole('button', { name: 'Показать в папке' }).click();
  await entry('h-failed').getByRole('button', { name: 'Удалить из истории' }).click();
  await view.page.click('#clear-history');
  assert.deepEqual(await argsOf(view, 'open'), [{ id: 'h-files' }]);
  assert.deepEqual(await argsOf(view, 'reveal'), [{ id: 'h-files' }]);
  assert.deepEqual(await argsOf(view, 'history.remove'), [{ id: 'h-failed' }]);
  assert.equal((await view.requests('history.clear')).length, 1);

  await view.push(snapshot());
  assert.equal(await view.page.locator('#history-empty').isVisible(), true);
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
  assert.equal(await toggle.textContent(), 'История (4)');
  await toggle.click();
  assert.equal(await view.page.locator('#history-list').isVisible(), true);
  assert.equal(await toggle.getAttribute('aria-expanded'), 'true');
  assert.equal(await toggle.textContent(), 'Скрыть историю (4)');

  await view.page.setViewportSize({ width: 1200, height: 800 });
  assert.equal(await toggle.isVisible(), false);
  assert.equal(await view.page.locator('#history-list').isVisible(), true);
});
