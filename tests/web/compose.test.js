import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageSession, snapshot, phone } from './harness.js';

const open = pageSession();
const files = [
  { name: 'Отчёт.pdf', size: 2048 },
  { name: 'IMG_0001.jpg', size: 3 * 1024 * 1024 },
  { name: 'Отпуск.zip', size: 1536 * 1024 * 1024 },
];

const argsOf = async (view, method) => (await view.requests(method)).map((request) => request.args);

test('the three add buttons ask for files, photos and videos, and a folder', async () => {
  const view = await open();
  for (const label of ['Файлы…', 'Фото и видео…', 'Папку…']) await view.page.getByRole('button', { name: label }).click();
  assert.deepEqual(await argsOf(view, 'pick'), [{ kind: 'files' }, { kind: 'media' }, { kind: 'folder' }]);
});

test('the selection lists names and sizes, removes by position and clears', async () => {
  const view = await open({ state: snapshot({ files }) });
  const rows = view.page.locator('#selection-list .file-row');
  assert.deepEqual(await rows.locator('.file-name').allTextContents(), files.map((file) => file.name));
  assert.deepEqual(await rows.locator('.file-size').allTextContents(), ['2\u00a0КБ', '3\u00a0МБ', '1,5\u00a0ГБ']);
  assert.equal(await view.page.locator('#selection-total').textContent(), '3\u00a0файла, 1,5\u00a0ГБ');

  await view.page.getByRole('button', { name: 'Убрать «IMG_0001.jpg»' }).click();
  // After the first entry went away, the row of Отпуск.zip must remove index 1, not 2.
  await view.push(snapshot({ files: [files[0], files[2]] }));
  await view.page.getByRole('button', { name: 'Убрать «Отпуск.zip»' }).click();
  await view.page.getByRole('button', { name: 'Очистить' }).first().click();
  assert.deepEqual(await argsOf(view, 'remove'), [{ index: 1 }, { index: 1 }]);
  assert.equal((await view.requests('clear')).length, 1);

  await view.push(snapshot({ preparing: true }));
  assert.equal(await view.page.locator('#preparing').isVisible(), true);
  assert.equal(await view.page.locator('#selection-summary').isVisible(), false);
});

test('a text goes to the chosen device and the box empties; Ctrl+Enter sends too', async () => {
  const view = await open({ state: snapshot({ peers: [phone], files }) });
  const send = view.page.locator('#send-text');
  await view.page.fill('#text-input', 'Привет');
  assert.equal(await send.isDisabled(), true, 'no device chosen yet');
  await view.page.locator('.device').click();
  assert.equal(await send.isEnabled(), true);

  await send.click();
  await view.page.waitForFunction(() => document.querySelector('#text-input').value === '');
  await view.page.fill('#text-input', 'строка 1\nстрока 2');
  await view.page.press('#text-input', 'Control+Enter');
  await view.page.waitForFunction(() => document.querySelector('#text-input').value === '');
  assert.deepEqual(await argsOf(view, 'send'), [
    { peer: phone.id, text: 'Привет' },
    { peer: phone.id, text: 'строка 1\nстрока 2' },
  ]);

  await view.page.fill('#text-input', '   ');
  assert.equal(await send.isDisabled(), true, 'white space alone is not sent');
});

test('a refused text stays in the box with the reason beside it', async () => {
  const view = await open({ state: snapshot({ peers: [phone] }), replies: { send: { error: 'Нет связи с устройством' } } });
  await view.page.locator('.device').click();
  await view.page.fill('#text-input', 'важное');
  await view.page.click('#send-text');
  await view.page.locator('#text-error', { hasText: 'Нет связи с устройством' }).waitFor();
  assert.equal(await view.page.inputValue('#text-input'), 'важное');
  assert.equal(await view.page.locator('#send-text').isEnabled(), true);
});

test('paste puts the clipboard text into the box', async () => {
  const view = await open({ replies: { paste: { result: 'из буфера' } } });
  await view.page.fill('#text-input', 'Текст: ');
  await view.page.click('#paste-text');
  await view.page.waitForFunction(() => document.querySelector('#text-input').value === 'Текст: из буфера');
});

test('a file drag over the window shows the drop overlay until it leaves', async () => {
  const view = await open();
  const overlay = view.page.locator('#drop-overlay');
  assert.equal(await overlay.isVisible(), false);
  await view.drag(true);
  assert.equal(await overlay.isVisible(), true);
  await view.drag(false);
  assert.equal(await overlay.isVisible(), false);
});

// The window opens 1060 px wide: nothing may run out of its column there, and
// choosing a device must not move what is under the pointer.
test('at the default width long names stay inside their columns and choosing a device moves nothing', async () => {
  const longName = { ...phone, name: 'Телефон Анны Сергеевны Кузнецовой', link: 'wired' };
  const running = { id: 'j', dir: 'out', peer: longName.name, title: 'Отпуск.zip', count: 3, total: 100, done: 40, speed: 10, status: 'active', error: '', code: '4827', link: 'wired', date: Date.now(), saved: [] };
  const view = await open({ state: snapshot({ peers: [longName], files, transfers: [running] }), width: 1060, height: 712 });
  const dropzone = view.page.locator('#dropzone');
  const before = await dropzone.boundingBox();
  await view.page.locator('.device').click();
  assert.deepEqual(await dropzone.boundingBox(), before, 'the panel stays where it was');
  await view.page.fill('#text-input', 'привет');
  for (const column of ['#devices', '#compose', '#activity']) {
    const overflow = await view.page.locator(column).evaluate((node) => node.scrollWidth - node.clientWidth);
    assert.equal(overflow, 0, `${column} scrolls sideways`);
  }
  const inside = async (selector, container) => {
    const [box, outer] = [await view.page.locator(selector).boundingBox(), await view.page.locator(container).boundingBox()];
    return box.x >= outer.x && box.x + box.width <= outer.x + outer.width;
  };
  assert.ok(await inside('#send-text', '#compose'), 'the text button stays in its column');
  assert.ok(await inside('#send-files', '#compose'), 'the send button stays in its column');
  assert.equal(await view.page.locator('#send-text').getAttribute('data-tip'), `Отправить текст на «${longName.name}»`, 'the whole label on hover');
  const cut = await view.page.locator('.transfer-peer').evaluate((node) => node.scrollWidth > node.clientWidth);
  assert.equal(cut, false, 'the link\'s name is not cut');
  assert.match(await view.page.locator('.transfer-peer').textContent(), /Проводная сеть/);
});

test('Ctrl+O chooses files from anywhere on the page, but not under an open sheet or panel', async () => {
  const view = await open({ state: snapshot({ peers: [phone] }) });
  await view.page.keyboard.press('Control+o');
  await view.page.fill('#text-input', 'черновик');
  await view.page.press('#text-input', 'Control+o');
  assert.deepEqual(await argsOf(view, 'pick'), [{ kind: 'files' }, { kind: 'files' }]);
  assert.equal(await view.page.inputValue('#text-input'), 'черновик');
  await view.page.getByRole('button', { name: 'Настройки' }).click();
  await view.page.keyboard.press('Control+o');
  assert.equal((await view.requests('pick')).length, 2, 'the settings panel is open');
});

test('a delivered send says where it went; the selection the state no longer holds is gone', async () => {
  const view = await open({ state: snapshot({ peers: [phone], files }) });
  await view.page.locator('.device').click();
  await view.page.locator('#send-files').click();
  const job = { id: 'j1', dir: 'out', peer: phone.name, title: 'Отчёт.pdf и ещё 2 файла', count: 3, total: 10, done: 0, speed: 0, status: 'waiting', error: '', code: '', link: 'wifi', date: Date.now(), saved: [] };
  await view.push(snapshot({ peers: [phone], files, transfers: [job] }));
  const result = view.page.locator('#send-result');
  assert.equal(await result.isVisible(), false);
  await view.push(snapshot({ peers: [phone], files: [], history: [{ ...job, status: 'done', done: 10 }] }));
  assert.equal(await result.textContent(), 'Доставлено на «Pixel Анны»: Отчёт.pdf и ещё 2 файла');
  assert.equal(await view.page.locator('#selection-list .file-row').count(), 0);
  assert.equal(await view.page.locator('#send-files').isDisabled(), true);
  // The next choice of files starts afresh.
  await view.push(snapshot({ peers: [phone], files: [files[0]], history: [{ ...job, status: 'done', done: 10 }] }));
  assert.equal(await result.isVisible(), false);
});

test('a send that failed or was cancelled keeps the selection and says nothing of delivery', async () => {
  for (const status of ['error', 'cancelled']) {
    const view = await open({ state: snapshot({ peers: [phone], files }) });
    const job = { id: 'j2', dir: 'out', peer: phone.name, title: 'Отчёт.pdf', count: 3, total: 10, done: 1, speed: 0, status: 'active', error: '', code: '1', link: 'wifi', date: Date.now(), saved: [] };
    await view.push(snapshot({ peers: [phone], files, transfers: [job] }));
    await view.push(snapshot({ peers: [phone], files, history: [{ ...job, status, error: 'Связь прервалась' }] }));
    assert.equal(await view.page.locator('#send-result').isVisible(), false, status);
    assert.equal(await view.page.locator('#selection-list .file-row').count(), 3, status);
  }
});
