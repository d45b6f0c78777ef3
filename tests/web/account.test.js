import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageSession, snapshot } from './harness.js';

const open = pageSession();

async function openAccount(view) {
  await view.page.getByRole('button', { name: 'Настройки' }).click();
  await view.page.locator('#account').scrollIntoViewIfNeeded();
}

test('a failed sign-in shows the bridge\'s own message next to the form and lets the user try again', async () => {
  const view = await open({ replies: { 'account.login': { error: 'Неверная почта или пароль', held: true } } });
  await openAccount(view);
  await view.page.getByLabel('Почта').fill('Anna@Example.org');
  await view.page.getByLabel('Пароль').fill('секрет');
  await view.page.getByRole('button', { name: 'Войти' }).click();
  assert.equal(await view.page.locator('#account-submit').textContent(), 'Входим…');
  assert.equal(await view.page.locator('#account-submit').isDisabled(), true);
  await view.release('account.login');
  await view.page.locator('#account-error', { hasText: 'Неверная почта или пароль' }).waitFor();
  assert.equal(await view.page.locator('#account-error').textContent(), 'Неверная почта или пароль');
  assert.equal(await view.page.locator('#account-submit').isEnabled(), true);
  assert.deepEqual((await view.requests('account.login')).map((request) => request.args), [{ login: 'Anna@Example.org', password: 'секрет' }]);
});

test('registering sends the invitation code; an empty form is refused on the page', async () => {
  const view = await open();
  await openAccount(view);
  await view.page.getByRole('radio', { name: 'Регистрация' }).check();
  assert.equal(await view.page.getByLabel('Код приглашения').isVisible(), true);
  await view.page.getByRole('button', { name: 'Зарегистрироваться' }).click();
  assert.equal(await view.page.locator('#account-error').textContent(), 'Введите почту и пароль');
  await view.page.getByLabel('Почта').fill('anna@example.org');
  await view.page.getByLabel('Пароль').fill('пароль');
  await view.page.getByLabel('Код приглашения').fill(' INV-42 ');
  await view.page.getByRole('button', { name: 'Зарегистрироваться' }).click();
  await view.page.waitForFunction(() => document.querySelector('#account-password').value === '');
  assert.deepEqual((await view.requests('account.register')).map((request) => request.args), [{ login: 'anna@example.org', password: 'пароль', invite: 'INV-42' }]);
  assert.equal((await view.requests('account.login')).length, 0);
  assert.equal(await view.page.locator('#account-error').textContent(), '');
});

test('signed in, the panel shows the login and the account\'s devices, and signs out', async () => {
  const view = await open({ state: snapshot({ account: 'anna@example.org', accountDevices: 3 }) });
  await openAccount(view);
  assert.equal(await view.page.locator('#account-form').isVisible(), false);
  assert.equal(await view.page.locator('#account-login').textContent(), 'anna@example.org');
  assert.equal(await view.page.locator('#account-devices').textContent(), 'Ещё 3 устройства в аккаунте: им доверяем автоматически.');
  await view.page.getByRole('button', { name: 'Выйти' }).click();
  assert.equal((await view.requests('account.logout')).length, 1);
  await view.push(snapshot());
  assert.equal(await view.page.locator('#account-form').isVisible(), true);
});

test('without a hub the panel says how to connect one, in the user\'s own hub.json', async () => {
  const view = await open({ state: snapshot({ hubReady: false, hubURL: null }) });
  await openAccount(view);
  assert.equal(await view.page.locator('#account-form').isVisible(), false);
  assert.equal(await view.page.locator('#account-off').isVisible(), true);
  assert.equal(await view.page.locator('#hub-file').textContent(), '/home/anna/.config/Quorvel/hub.json');
  assert.match(await view.page.locator('#account-off').textContent(), /"url": "https:\/\/…", "fingerprint": "…"/);
  assert.equal(await view.page.locator('#hub-where').isVisible(), false);
});

test('with a hub the panel shows where it is, signed in or out', async () => {
  for (const account of [null, 'anna@example.org']) {
    const view = await open({ state: snapshot({ account }) });
    await openAccount(view);
    assert.equal(await view.page.locator('#account-off').isVisible(), false);
    assert.equal(await view.page.locator('#hub-where').textContent(), 'Сервер аккаунта: https://hub.example.org:8443');
    assert.equal(await view.page.locator('#hub-where').isVisible(), true);
  }
});
