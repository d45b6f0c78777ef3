import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageSession, snapshot, phone } from './harness.js';

const open = pageSession();
const toasts = (view) => view.page.locator('#toasts .toast p').allTextContents();

test('a notice is shown once, however often the page redraws afterwards', async () => {
  const view = await open({ state: snapshot({ peers: [phone] }) });
  await view.push(snapshot({ peers: [phone], notice: 'Устройство пропало' }));
  await view.push(snapshot({ peers: [phone] }));
  await view.page.locator('.device').click();
  await view.push(snapshot({ peers: [phone] }));
  assert.deepEqual(await toasts(view), ['Устройство пропало']);
});

test('the same notice in two snapshots was delivered twice and shows twice', async () => {
  const view = await open();
  await view.push(snapshot({ notice: 'Нужен адрес вида 192.168.0.5' }));
  await view.push(snapshot({ notice: 'Нужен адрес вида 192.168.0.5' }));
  assert.deepEqual(await toasts(view), ['Нужен адрес вида 192.168.0.5', 'Нужен адрес вида 192.168.0.5']);
});

test('a notice in the reply to the first request for state is shown too', async () => {
  const view = await open({ state: snapshot({ notice: 'Порт занят' }) });
  assert.deepEqual(await toasts(view), ['Порт занят']);
});

test('a notice can be dismissed and fades by itself', async () => {
  const view = await open();
  await view.page.clock.install();
  await view.push(snapshot({ notice: 'первое' }));
  await view.page.getByRole('button', { name: 'Закрыть уведомление' }).click();
  await view.page.clock.runFor(300);
  assert.deepEqual(await toasts(view), []);
  // A toast under the pointer waits to be read; this one is left alone.
  await view.page.mouse.move(5, 5);
  await view.push(snapshot({ notice: 'второе' }));
  assert.deepEqual(await toasts(view), ['второе']);
  await view.page.clock.runFor(7000);
  assert.deepEqual(await toasts(view), []);
});
