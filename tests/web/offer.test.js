import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageSession, snapshot, fixture, phone } from './harness.js';

const open = pageSession();

function offer(overrides = {}) {
  const files = Array.from({ length: 120 }, (_, index) => ({ name: `IMG_${1000 + index}.jpg`, size: 10 * 1024 * 1024 }));
  return {
    ...fixture.offer,
    total: files.reduce((sum, file) => sum + file.size, 0), files: files.slice(0, 50), count: files.length, ...overrides,
  };
}

test('an offer of 120 files opens a sheet with sender, code, the first 50 files, "и ещё 70" and the total', async () => {
  const view = await open({ state: snapshot({ incoming: offer() }) });
  const sheet = view.page.locator('#offer');
  assert.equal(await sheet.isVisible(), true);
  assert.equal(await view.page.locator('#offer-title').textContent(), 'Pixel Анны отправляет 120\u00a0файлов');
  assert.equal(await view.page.locator('#offer-device').textContent(), 'Телефон Android');
  assert.equal(await view.page.locator('#offer-code').textContent(), '0193');
  assert.equal(await view.page.locator('#offer-files li').count(), 50);
  assert.equal(await view.page.locator('#offer-files li').last().locator('.file-name').textContent(), 'IMG_1049.jpg');
  assert.equal(await view.page.locator('#offer-more').textContent(), 'и ещё 70');
  assert.equal(await view.page.locator('#offer-total').textContent(), 'Всего 1,2\u00a0ГБ');
  assert.match(await view.page.locator('#offer-seconds').textContent(), /^Отклонится через \d+\u00a0с$/);
  // The sheet holds focus itself, so a key meant for another field does not answer it.
  assert.equal(await view.page.evaluate(() => document.activeElement.classList.contains('sheet-body')), true);
});

test('a text offer names no files; a small offer shows no "и ещё"', async () => {
  const view = await open({ state: snapshot({ incoming: offer({ text: true, files: [{ name: 'Текст.txt', size: 12 }], count: 1, total: 12 }) }) });
  assert.equal(await view.page.locator('#offer-title').textContent(), 'Pixel Анны отправляет текст');
  assert.equal(await view.page.locator('#offer-files li').count(), 0);
  assert.equal(await view.page.locator('#offer-more').isVisible(), false);
  await view.push(snapshot({ incoming: offer({ id: 'offer-2', files: [{ name: 'a.pdf', size: 5 }], count: 1, total: 5 }) }));
  assert.equal(await view.page.locator('#offer-files li').count(), 1);
  assert.equal(await view.page.locator('#offer-more').isVisible(), false);
});

test('each answer sends the offer id with its accept and trust values', async () => {
  const cases = [
    { button: 'Принять', args: { id: 'offer-1', accept: true, trust: false }, haptics: 1 },
    { button: 'Принять и доверять', args: { id: 'offer-1', accept: true, trust: true }, haptics: 1 },
    { button: 'Отклонить', args: { id: 'offer-1', accept: false, trust: false }, haptics: 0 },
  ];
  for (const { button, args, haptics } of cases) {
    const view = await open({ state: snapshot({ incoming: offer() }) });
    await view.page.getByRole('button', { name: button, exact: true }).click();
    assert.deepEqual((await view.requests('answer')).map((request) => request.args), [args], button);
    assert.equal(await view.page.evaluate(() => window.__bridge.haptics), haptics, button);
    // No second answer while the first is on its way.
    assert.equal(await view.page.getByRole('button', { name: 'Принять', exact: true }).isDisabled(), true);
  }
});

test('the sheet stays on Escape, closes when the offer is gone and shows the next one fresh', async () => {
  const view = await open({ state: snapshot({ incoming: offer() }) });
  await view.page.keyboard.press('Escape');
  assert.equal(await view.page.locator('#offer').isVisible(), true);
  await view.page.getByRole('button', { name: 'Отклонить' }).click();
  await view.push(snapshot());
  assert.equal(await view.page.locator('#offer').isVisible(), false);

  await view.push(snapshot({ incoming: offer({ id: 'offer-2', peer: 'ThinkPad', platform: 'linux', code: '7777' }) }));
  assert.equal(await view.page.locator('#offer').isVisible(), true);
  assert.equal(await view.page.locator('#offer-device').textContent(), 'Компьютер');
  assert.equal(await view.page.locator('#offer-code').textContent(), '7777');
  assert.equal(await view.page.getByRole('button', { name: 'Принять', exact: true }).isEnabled(), true);
});

// Accepting with Enter and pressing it once more must not send the selection
// again: when the sheet closes, focus goes where no key starts a send.
test('after an offer sheet closes, Enter does not send anything', async () => {
  const files = [{ name: 'big.iso', size: 400 * 1024 * 1024 }];
  const view = await open({ state: snapshot({ peers: [phone], files }) });
  await view.page.locator('.device', { hasText: phone.name }).click();
  await view.page.locator('#send-files').focus();
  await view.push(snapshot({ peers: [phone], files, incoming: offer() }));
  await view.page.keyboard.press('Tab');
  await view.page.getByRole('button', { name: 'Принять', exact: true }).focus();
  await view.page.keyboard.press('Enter');
  await view.push(snapshot({ peers: [phone], files }));
  assert.equal(await view.page.locator('#offer').isVisible(), false);
  assert.equal(await view.page.evaluate(() => document.activeElement.id), 'activity-title');
  await view.page.keyboard.press('Enter');
  await view.page.keyboard.press('Space');
  assert.equal((await view.requests('send')).length, 0);
});

test('the long list of offered files can be reached and scrolled from the keyboard', async () => {
  const view = await open({ state: snapshot({ incoming: offer() }) });
  await view.page.keyboard.press('Tab');
  assert.equal(await view.page.evaluate(() => document.activeElement.id), 'offer-files');
  const ring = await view.page.locator('#offer-files').evaluate((node) => getComputedStyle(node).outlineStyle);
  assert.notEqual(ring, 'none', 'a visible focus ring');
  await view.page.keyboard.press('PageDown');
  await view.page.waitForFunction(() => document.querySelector('#offer-files').scrollTop > 0, null, { timeout: 3000 });
});

// Kept last in this file: the fake clock stays installed in the shared tab.
test('the seconds left count down from 75 and do not restart when the same offer arrives again', async () => {
  const view = await open();
  await view.page.clock.install();
  await view.push(snapshot({ incoming: offer() }));
  const seconds = view.page.locator('#offer-seconds');
  assert.equal(await seconds.textContent(), 'Отклонится через 75\u00a0с');
  await view.page.clock.runFor(10_000);
  await view.push(snapshot({ incoming: offer() }));
  assert.equal(await seconds.textContent(), 'Отклонится через 65\u00a0с');
  await view.page.clock.runFor(70_000);
  assert.equal(await seconds.textContent(), 'Отклонится через 0\u00a0с');
});
