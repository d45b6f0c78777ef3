import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageSession, snapshot, fixture } from './harness.js';

const open = pageSession();
const MB = 1024 * 1024;

function job(overrides = {}) {
  // Отпуск.zip, 3 files, 40 of 100 MB at 10 MB/s, code 4827, over Wi-Fi.
  return { ...structuredClone(fixture.transfer), date: Date.now(), ...overrides };
}

test('a running transfer shows progress, bytes, speed, time left and the code', async () => {
  const view = await open({ state: snapshot({ transfers: [job()] }) });
  const row = view.page.locator('.transfer');
  assert.equal(await row.locator('.transfer-title').textContent(), 'Отпуск.zip');
  assert.match(await row.locator('.transfer-peer').textContent(), /^на Pixel Анны · Wi‑Fi · 3\u00a0файла$/);
  assert.equal(await row.locator('.code').textContent(), '4827');
  // The code has one name wherever it shows: the offer sheet, the transfer, the notification.
  assert.equal(await row.locator('.code-label').textContent(), 'Код проверки');
  assert.deepEqual(await row.locator('.transfer-stats span').allTextContents(), ['40\u00a0МБ из 100\u00a0МБ', '10\u00a0МБ/с', 'осталось 6\u00a0с']);
  assert.equal(await row.locator('.progress').getAttribute('aria-valuenow'), '40');
  const ratio = await row.locator('.bar').evaluate((bar) => bar.style.width);
  assert.equal(ratio, '40%');
  assert.equal(await view.page.locator('#transfers-empty').isVisible(), false);
});

test('a transfer says what it waits for and how it stands, in words that tell the cases apart', async () => {
  const cases = [
    { overrides: { dir: 'out', status: 'waiting', phase: 'connecting', code: '' }, text: 'Подключаемся…', code: '····' },
    { overrides: { dir: 'out', status: 'waiting', phase: 'asking' }, text: 'Ждём ответа на том устройстве…', code: '4827' },
    { overrides: { dir: 'out', status: 'waiting', phase: 'reconnecting', code: '' }, text: 'Связь прервалась. Подключаемся снова…', code: '····' },
    { overrides: { dir: 'in', status: 'waiting' }, text: 'Связь прервалась. Ждём, когда отправитель продолжит…', code: '4827' },
    { overrides: { dir: 'out', stalled: true }, text: 'Устройство не отвечает…', code: '4827' },
    { overrides: { dir: 'in', stalled: true }, text: 'Отправитель не отвечает…', code: '4827' },
    { overrides: { dir: 'out', from: 72 * MB }, text: 'Продолжено с 72\u00a0МБ', code: '4827', moving: true },
  ];
  const view = await open();
  for (const { overrides, text, code, moving } of cases) {
    await view.push(snapshot({ transfers: [job({ ...overrides })] }));
    const what = JSON.stringify(overrides);
    assert.equal(await view.page.locator('.transfer-status').textContent(), text, what);
    assert.equal(await view.page.locator('.transfer-status').isVisible(), true, what);
    assert.equal(await view.page.locator('.transfer .code').textContent(), code, what);
    assert.equal(await view.page.locator('.transfer-stats span').nth(1).textContent(), moving ? '10\u00a0МБ/с' : '', `${what}: speed only while bytes move`);
    assert.equal(await view.page.locator('.transfer-stats span').nth(2).textContent() !== '', Boolean(moving), `${what}: time left only while bytes move`);
  }
  await view.push(snapshot({ transfers: [job()] }));
  assert.equal(await view.page.locator('.transfer-status').isVisible(), false, 'a plain running transfer needs no words');
});

test('a screen reader hears a transfer start, what it waits for and each quarter, not every update', async () => {
  const view = await open();
  const heard = [];
  const listen = async () => heard.push(await view.page.locator('#announcer').textContent());
  for (const done of [0, 10, 20, 30, 40, 55, 60, 80]) {
    await view.push(snapshot({ transfers: [job({ done: done * MB })] }));
    await listen();
  }
  await view.push(snapshot({ transfers: [job({ done: 80 * MB, stalled: true })] }));
  await listen();
  assert.deepEqual([...new Set(heard)], [
    'Отправка «Отпуск.zip» начата', '«Отпуск.zip»: 25%', '«Отпуск.zip»: 50%', '«Отпуск.zip»: 75%', '«Отпуск.zip»: Устройство не отвечает…',
  ]);
});

test('cancel sends the transfer\'s id', async () => {
  const view = await open({ state: snapshot({ transfers: [job({ id: 'a' }), job({ id: 'b', title: 'second' })] }) });
  await view.page.getByRole('button', { name: 'Отменить «second»' }).click();
  assert.deepEqual((await view.requests('cancel')).map((request) => request.args), [{ id: 'b' }]);
});

test('a burst of progress snapshots updates rows in place and never moves the button under the pointer', async () => {
  const view = await open({ state: snapshot({ transfers: [job({ id: 'a', done: 0 }), job({ id: 'b', done: 0, title: 'second' })] }) });
  const cancel = view.page.locator('.transfer', { hasText: 'second' }).getByRole('button', { name: 'Отменить' });
  await cancel.hover();
  const before = await cancel.boundingBox();
  await view.page.evaluate(() => {
    window.__rowsReplaced = 0;
    new MutationObserver((records) => { window.__rowsReplaced += records.length; })
      .observe(document.querySelector('#transfer-list'), { childList: true });
    window.__firstRow = document.querySelector('.transfer');
  });
  for (let step = 1; step <= 25; step += 1) {
    const speed = (5 + (step % 7)) * MB;
    await view.push(snapshot({ transfers: [job({ id: 'a', done: step * 3 * MB, speed }), job({ id: 'b', title: 'second', done: step * MB, speed: speed * 13 })] }));
  }
  assert.equal(await view.page.evaluate(() => window.__rowsReplaced), 0);
  assert.equal(await view.page.evaluate(() => window.__firstRow === document.querySelector('.transfer')), true);
  assert.deepEqual(await cancel.boundingBox(), before);
  assert.equal(await view.page.locator('.transfer', { hasText: 'second' }).locator('.progress').getAttribute('aria-valuenow'), '25');

  // A finished transfer leaves the list and the other row stays the same element.
  await view.push(snapshot({ transfers: [job({ id: 'b', title: 'second' })] }));
  assert.equal(await view.page.locator('.transfer').count(), 1);
  await view.push(snapshot());
  assert.equal(await view.page.locator('#transfers-empty').isVisible(), true);
});
