import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageSession, snapshot } from './harness.js';

const open = pageSession();
const MB = 1024 * 1024;

function job(overrides = {}) {
  return {
    id: 'job-1', dir: 'out', peer: 'Pixel Анны', title: 'Отпуск.zip', count: 3, total: 100 * MB, done: 40 * MB,
    speed: 10 * MB, status: 'active', error: '', code: '4827', link: 'wifi', date: Date.now(), saved: [], ...overrides,
  };
}

test('a running transfer shows progress, bytes, speed, time left and the code', async () => {
  const view = await open({ state: snapshot({ transfers: [job()] }) });
  const row = view.page.locator('.transfer');
  assert.equal(await row.locator('.transfer-title').textContent(), 'Отпуск.zip');
  assert.match(await row.locator('.transfer-peer').textContent(), /^на Pixel Анны · Wi‑Fi · 3\u00a0файла$/);
  assert.equal(await row.locator('.code').textContent(), '4827');
  assert.deepEqual(await row.locator('.transfer-stats span').allTextContents(), ['40\u00a0МБ из 100\u00a0МБ', '10\u00a0МБ/с', 'осталось 6\u00a0с']);
  assert.equal(await row.locator('.progress').getAttribute('aria-valuenow'), '40');
  const ratio = await row.locator('.bar').evaluate((bar) => bar.style.width);
  assert.equal(ratio, '40%');
  assert.equal(await view.page.locator('#transfers-empty').isVisible(), false);
});

test('waiting transfers say what they wait for; the code is a placeholder until known', async () => {
  const cases = [
    { overrides: { dir: 'out', status: 'waiting', code: '' }, text: 'Подключаемся…', code: '····' },
    { overrides: { dir: 'out', status: 'waiting' }, text: 'Ждём ответа на том устройстве…', code: '4827' },
    { overrides: { dir: 'in', status: 'waiting' }, text: 'Связь прервалась. Ждём, когда отправитель продолжит…', code: '4827' },
  ];
  const view = await open();
  for (const { overrides, text, code } of cases) {
    await view.push(snapshot({ transfers: [job({ ...overrides, speed: 0 })] }));
    assert.equal(await view.page.locator('.transfer-status').textContent(), text);
    assert.equal(await view.page.locator('.transfer .code').textContent(), code);
    assert.equal(await view.page.locator('.transfer-stats span').nth(1).textContent(), '', 'no speed while waiting');
  }
});

test('cancel sends the transfer\'s id', async () => {
  const view = await open({ state: snapshot({ transfers: [job({ id: 'a' }), job({ id: 'b', title: 'second' })] }) });
  await view.page.locator('.transfer', { hasText: 'second' }).getByRole('button', { name: 'Отменить' }).click();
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
