import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageSession, snapshot } from './harness.js';

const open = pageSession();

async function openAccount(view) {
  await view.page.getByRole('button', { name: 'Настройки' }).click();
  await view.page.locator('#account').scrollIntoViewIfNeeded();
}

test('a failed sign-in shows the bridge\'s own message next to the form and lets the user try again', async () => {
  const view = await open({ replies: { 'account.login': { error: 'Неверный логин или пароль', held: true } } });
  await openAccount(view);
  await view.page.getByLabel('Логин').fill('Anna@Example.org');
  await view.page.getByLabel('Пароль').fill('секрет');
  await view.page.getByRole('button', { name: 'Войти' }).click();
  assert.equal(await view.page.locator('#account-submit').textContent(), 'Входим…');
  assert.equal(await view.page.locator('#account-submit').isDisabled(), true);
  await view.release('account.login');
  await view.page.locator('#account-error', { hasText: 'Неверный логин или пароль' }).waitFor();
  assert.equal(await view.page.locator('#account-error').textContent(), 'Неверный логин или пароль');
  assert.equal(await view.page.locator('#account-submit').isEnabled(), true);
  assert.deepEqual((await view.requests('account.login')).map((request) => request.args), [{ login: 'Anna@Example.org', password: 'секрет' }]);
});

test('registering sends the invitation code; an empty form is refused on the page', async () => {
  const view = await open();
  await openAccount(view);
  await view.page.getByRole('radio', { name: 'Регистрация' }).check();
  assert.equal(await view.page.getByLabel('Код приглашения').isVisible(), true);
  await view.page.getByRole('button', { name: 'Зарегистрироваться' }).click();
  assert.equal(await view.page.locator('#account-error').textContent(), 'Введите логин и пароль');
  await view.page.getByLabel('Логин').fill('anna@example.org');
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

test('with a hub the panel shows where it is, signed in or out', async () => {
  for (const account of [null, 'anna@example.org']) {
    const view = await open({ state: snapshot({ account }) });
    await openAccount(view);
    assert.equal(await view.page.locator('#account-off').isVisible(), false);
    assert.equal(await view.page.locator('#hub-where').textContent(), 'Сервер аккаунта: https://hub.example.org:8443');
    assert.equal(await view.page.locator('#hub-where').isVisible(), true);
  }
});

const fingerprint = 'ab'.repeat(32);
const invitation = `https://192.168.1.5:8443 ${fingerprint} ABCDE-FGHJK-MNPQR-STUVW`;

test('without a hub, a pasted invitation connects it and opens registration with the code filled in', async () => {
  const view = await open({
    state: snapshot({ hubReady: false, hubURL: null }),
    replies: { 'account.connect': { result: { invite: 'ABCDE-FGHJK-MNPQR-STUVW' } } },
  });
  await openAccount(view);
  assert.equal(await view.page.locator('#account-form').isVisible(), false);
  assert.match(await view.page.locator('#account-off').textContent(), /quorvel-hub invite/);
  await view.page.getByLabel('Приглашение или адрес сервера').fill(`  ${invitation}\n`);
  await view.page.getByRole('button', { name: 'Подключить сервер' }).click();
  await view.page.waitForFunction(() => document.querySelector('#account-invite').value !== '');
  assert.deepEqual((await view.requests('account.connect')).map((request) => request.args), [{ line: invitation }]);
  await view.push(snapshot({ hubURL: 'https://192.168.1.5:8443', hubOwn: true }));
  assert.equal(await view.page.locator('#account-off').isVisible(), false);
  assert.equal(await view.page.getByRole('radio', { name: 'Регистрация' }).isChecked(), true);
  assert.equal(await view.page.getByLabel('Код приглашения').inputValue(), 'ABCDE-FGHJK-MNPQR-STUVW');
  assert.equal(await view.page.evaluate(() => document.activeElement.id), 'account-login-input');
});

test('a pasted address without a code opens the sign-in; a line that is neither says why beside the field', async () => {
  const view = await open({
    state: snapshot({ hubReady: false, hubURL: null }),
    replies: { 'account.connect': { error: 'Не похоже на приглашение: нужны адрес https://… и отпечаток сервера' } },
  });
  await openAccount(view);
  const field = view.page.getByLabel('Приглашение или адрес сервера');
  await view.page.getByRole('button', { name: 'Подключить сервер' }).click();
  assert.equal(await view.page.locator('#hub-error').textContent(), 'Вставьте строку приглашения или адрес сервера');
  await field.fill('ABCDE-FGHJK');
  await view.page.getByRole('button', { name: 'Подключить сервер' }).click();
  await view.page.locator('#hub-error', { hasText: 'Не похоже' }).waitFor();
  assert.equal(await field.inputValue(), 'ABCDE-FGHJK', 'what was pasted stays to be mended');

  await view.setReply('account.connect', { result: {} });
  await field.fill(`https://192.168.1.5:8443 ${fingerprint}`);
  await view.page.getByRole('button', { name: 'Подключить сервер' }).click();
  await view.page.waitForFunction(() => document.querySelector('#hub-line').value === '');
  await view.push(snapshot({ hubURL: 'https://192.168.1.5:8443', hubOwn: true }));
  assert.equal(await view.page.getByRole('radio', { name: 'Вход' }).isChecked(), true);
  assert.equal(await view.page.locator('#hub-error').textContent(), '');
});

test('the user\'s own hub is disconnected with «Отключить сервер»; one the program came with is not offered', async () => {
  const view = await open({ state: snapshot({ hubOwn: true }) });
  await openAccount(view);
  assert.equal(await view.page.locator('#hub-where').textContent(), 'Сервер аккаунта: https://hub.example.org:8443');
  await view.page.getByRole('button', { name: 'Отключить сервер' }).click();
  assert.equal((await view.requests('account.disconnect')).length, 1);
  await view.push(snapshot({ hubReady: false, hubURL: null }));
  assert.equal(await view.page.getByLabel('Приглашение или адрес сервера').isVisible(), true);

  await view.push(snapshot({ hubOwn: false }));
  assert.equal(await view.page.getByRole('button', { name: 'Отключить сервер' }).isVisible(), false);
});

test('the account is one «логин» throughout: the field, the empty-form message and the sign-in', async () => {
  const view = await open();
  await openAccount(view);
  assert.equal(await view.page.locator('label[for="account-login-input"]').textContent(), 'Логин');
  assert.equal(await view.page.getByLabel('Логин').getAttribute('type'), 'text');
  await view.page.getByRole('button', { name: 'Войти' }).click();
  assert.equal(await view.page.locator('#account-error').textContent(), 'Введите логин и пароль');
  assert.doesNotMatch(await view.page.locator('#account').textContent(), /[Пп]очт/);
});
