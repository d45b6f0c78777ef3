// The window opens 1060 × 712; it may be made as narrow as 420 px. In both,
// nothing may be cut, covered or pushed out of reach.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageSession, snapshot, phone, laptop } from './harness.js';

const open = pageSession();
const MB = 1024 * 1024;
const now = Date.now();
const files = [
  { name: 'Отчёт.pdf', size: 2048 },
  { name: 'IMG_0001.jpg', size: 3 * MB },
  { name: 'Отпуск.zip', size: 1536 * MB },
];
const running = {
  id: 'j1', dir: 'out', peer: phone.name, title: 'Видео с дачи.mp4', count: 1, total: 200 * MB, done: 24 * MB,
  speed: 3 * MB, status: 'active', error: '', code: '4827', link: 'wifi', date: now, saved: [],
};

function overlaps(a, b) {
  return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

test('at 1060 × 712 the notices leave the column headings readable', async () => {
  const view = await open({ state: snapshot({ peers: [phone] }), width: 1060, height: 712 });
  await view.push(snapshot({ peers: [phone], notice: 'Не удалось подключиться к 192.168.1.77: никто не ответил' }));
  await view.push(snapshot({ peers: [phone], notice: 'Отправлено на «Pixel Анны»: Отчёт.pdf' }));
  const toasts = await view.page.locator('.toast').evaluateAll((nodes) => nodes.map((node) => node.getBoundingClientRect().toJSON()));
  assert.equal(toasts.length, 2);
  for (const heading of ['#devices-title', '#compose-title', '#activity-title']) {
    const box = await view.page.locator(heading).boundingBox();
    for (const toast of toasts) assert.equal(overlaps(toast, box), false, `a notice covers ${heading}`);
  }
  for (const button of ['#send-files', '#send-text', '#connect-form button']) {
    const box = await view.page.locator(button).boundingBox();
    for (const toast of toasts) assert.equal(overlaps(toast, box), false, `a notice covers ${button}`);
  }
});

test('at 1060 × 712 the send button names the whole device, and a running transfer\'s numbers stay on one line', async () => {
  // The longest name a device may give itself is 40 characters.
  const long = { ...phone, name: 'Ноутбук в переговорной на третьем этаже' };
  const busy = { ...running, peer: long.name, total: 1500 * MB, done: 824 * MB, speed: 1.5 * MB };
  const view = await open({ state: snapshot({ peers: [long], files, transfers: [busy] }), width: 1060, height: 712 });
  await view.page.locator('.device').click();
  const label = view.page.locator('#send-files .label');
  assert.equal(await label.textContent(), `Отправить на «${long.name}»`);
  const cut = await label.evaluate((node) => node.scrollWidth > node.clientWidth || node.scrollHeight > node.clientHeight);
  assert.equal(cut, false, 'the label is cut');
  const inside = await view.page.evaluate(() => {
    const [button, column] = ['#send-files', '#compose'].map((selector) => document.querySelector(selector).getBoundingClientRect());
    return button.left >= column.left && button.right <= column.right;
  });
  assert.ok(inside, 'the send button stays in its column');
  for (const numbers of await view.page.locator('.transfer-stats span').all()) {
    const lines = await numbers.evaluate((node) => node.getClientRects().length);
    const height = await numbers.evaluate((node) => node.getBoundingClientRect().height / parseFloat(getComputedStyle(node).lineHeight));
    assert.ok(lines <= 1 && height < 1.5, `«${await numbers.textContent()}» wraps`);
  }
});

test('at 1060 × 712 a received text\'s copy button stays inside its card, whoever sent it', async () => {
  const text = {
    id: 'h-text', dir: 'in', peer: 'Телефон Анны Сергеевны Кузнецовой', title: 'Ссылка', count: 1, total: 40, done: 40,
    speed: 0, status: 'done', error: '', code: '', link: 'wifi', date: now, saved: [], text: 'https://example.org/встреча',
  };
  const view = await open({ state: snapshot({ history: [text] }), width: 1060, height: 712 });
  const geometry = await view.page.locator('.text-entry').evaluate((card) => {
    const button = card.querySelector('button');
    return {
      card: card.getBoundingClientRect().toJSON(),
      button: button.getBoundingClientRect().toJSON(),
      overflow: button.scrollWidth - button.clientWidth,
    };
  });
  assert.equal(geometry.overflow, 0, '«Копировать» runs out of its button');
  assert.ok(geometry.button.right <= geometry.card.right, '«Копировать» runs out of its card');
});

// WebKit draws a title attribute's tooltip natively, and it stays drawn over a
// sheet that opens under a still pointer: the page shows its own hints instead.
test('hints are the page\'s own: no title attributes, and an open offer sheet hides a hint', async () => {
  const state = snapshot({ peers: [phone, laptop], files, transfers: [running], trusted: [{ id: laptop.id, name: laptop.name }] });
  const view = await open({ state, width: 1060, height: 712 });
  await view.page.locator('.device').first().click();
  await view.page.getByRole('button', { name: 'Настройки' }).click();
  assert.deepEqual(await view.page.evaluate(() => [...document.querySelectorAll('[title]')].map((node) => node.outerHTML.slice(0, 80))), []);
  await view.page.keyboard.press('Escape');

  await view.page.locator('#send-files').hover();
  const hint = view.page.locator('#hint');
  await hint.waitFor({ state: 'visible' });
  assert.equal(await hint.textContent(), `Отправить на «${phone.name}»`);
  const incoming = { id: 'o1', peer: 'ThinkPad', platform: 'linux', code: '0193', text: false, total: 10, files: [{ name: 'a.txt', size: 10 }], count: 1 };
  await view.push({ ...state, incoming });
  assert.equal(await view.page.locator('#offer').isVisible(), true);
  assert.equal(await hint.isVisible(), false, 'the hint stays over the sheet');
});

test('at 480 px a running transfer shows on the first screen and leads to the transfers', async () => {
  const view = await open({ state: snapshot({ peers: [phone, laptop], files, transfers: [running] }), width: 480, height: 712 });
  const shown = await view.page.evaluate((title) => [...document.querySelectorAll('body *')].some((node) => {
    const box = node.getBoundingClientRect();
    const own = [...node.childNodes].some((child) => child.nodeType === Node.TEXT_NODE && child.textContent.includes(title));
    return own && node.checkVisibility() && box.top >= 0 && box.bottom <= window.innerHeight;
  }), running.title);
  assert.ok(shown, 'the running transfer is below the fold');
  const dock = view.page.locator('#transfer-dock');
  assert.match(await dock.textContent(), /12\s?%/);
  await dock.click();
  await view.page.waitForFunction(() => {
    const box = document.querySelector('#transfer-list').getBoundingClientRect();
    return box.top >= 0 && box.top < window.innerHeight;
  });
  assert.equal(await view.page.evaluate(() => document.activeElement.id), 'activity-title');
  await view.page.waitForFunction(() => document.querySelector('#transfer-dock').hidden);

  await view.push(snapshot({ peers: [phone, laptop], files }));
  await view.page.evaluate(() => window.scrollTo(0, 0));
  assert.equal(await dock.isVisible(), false, 'nothing runs, no dock');
});
