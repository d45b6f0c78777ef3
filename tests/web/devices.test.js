import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageSession, snapshot, fixture, phone, laptop } from './harness.js';

const open = pageSession();

const paired = { id: 'bt:AA:BB:CC:DD:EE:FF', name: 'Galaxy Tab', platform: 'android', link: 'bluetooth', address: 'AA:BB:CC:DD:EE:FF', trusted: false };

test('with nobody around the list explains how to be found and shows this computer\'s addresses', async () => {
  const view = await open({ state: snapshot({ addresses: ['192.168.1.20', '10.0.0.5'] }) });
  const empty = view.page.locator('#devices-empty');
  assert.equal(await empty.isVisible(), true);
  assert.match(await empty.textContent(), /та же|той же сети/);
  assert.match(await empty.textContent(), /192\.168\.1\.20, 10\.0\.0\.5/);
  assert.equal(await view.page.locator('#my-name').textContent(), 'Рабочий ноутбук');

  await view.push(snapshot({ peers: [phone] }));
  assert.equal(await empty.isVisible(), false);
});

test('each device shows its name, link, platform and trusted mark; paired Bluetooth devices too', async () => {
  const view = await open({ state: snapshot({ peers: [paired, phone, laptop] }) });
  const rows = view.page.locator('#device-list .device');
  assert.deepEqual(await rows.locator('.device-name').allTextContents(), ['Galaxy Tab', 'Pixel Анны', 'ThinkPad']);
  assert.deepEqual(await rows.locator('.device-link').allTextContents(), ['Bluetooth · Телефон Android', 'Wi‑Fi · Телефон Android', 'Проводная сеть · Компьютер']);
  assert.deepEqual(await rows.locator('.badge').evaluateAll((nodes) => nodes.map((node) => !node.hidden)), [false, false, true]);
});

test('the Bluetooth hint shows only when the setting is on and the controller is off', async () => {
  const cases = [
    { bluetooth: true, bluetoothOn: false, shown: true },
    { bluetooth: true, bluetoothOn: true, shown: false },
    { bluetooth: false, bluetoothOn: true, shown: false },
  ];
  const view = await open();
  for (const { bluetooth, bluetoothOn, shown } of cases) {
    const state = snapshot();
    await view.push({ ...state, bluetoothOn, settings: { ...state.settings, bluetooth } });
    assert.equal(await view.page.locator('#bluetooth-off').isVisible(), shown, `bluetooth ${bluetooth}, powered ${bluetoothOn}`);
  }
});

test('selected files go to the chosen device, and only when one is chosen and nothing is being prepared', async () => {
  const files = [{ name: 'a.pdf', size: 1000 }];
  const view = await open({ state: snapshot({ peers: [phone, laptop], files }) });
  const send = view.page.locator('#send-files');
  assert.equal(await send.isDisabled(), true);

  await view.page.locator('.device', { hasText: 'ThinkPad' }).click();
  assert.equal(await view.page.locator('.device', { hasText: 'ThinkPad' }).getAttribute('aria-checked'), 'true');
  assert.equal(await view.page.locator('#target-line').textContent(), 'Кому: ThinkPad');

  await view.push(snapshot({ peers: [phone, laptop], files, preparing: true }));
  assert.equal(await send.isDisabled(), true);
  await view.push(snapshot({ peers: [phone, laptop], files }));
  await send.click();
  assert.deepEqual((await view.requests('send')).map((request) => request.args), [{ peer: laptop.id }]);

  // A device that drops out of the list can no longer be the target.
  await view.push(snapshot({ peers: [phone], files }));
  assert.equal(await send.isDisabled(), true);
});

test('a typed address is sent trimmed; an empty one is refused next to the field', async () => {
  const view = await open();
  await view.page.click('#connect-form button');
  assert.match(await view.page.locator('#connect-error').textContent(), /Введите адрес/);
  await view.page.fill('#connect-address', '  192.168.1.77 ');
  await view.page.press('#connect-address', 'Enter');
  assert.deepEqual((await view.requests('connect')).map((request) => request.args), [{ address: '192.168.1.77' }]);
  assert.equal(await view.page.locator('#connect-error').textContent(), '');
});

test('device names from peers are shown as text, never as markup', async () => {
  const hostile = { ...phone, name: '<img src=x id=injected>' };
  const view = await open({ state: snapshot({ peers: [hostile] }) });
  assert.equal(await view.page.locator('.device-name').textContent(), '<img src=x id=injected>');
  assert.equal(await view.page.locator('#injected').count(), 0);
});

test('every computer is a computer whatever word it sends, even one naming a built-in object member', async () => {
  const peers = ['constructor', 'toString', '__proto__'].map((platform, index) => ({ ...phone, id: `peer${index}`, name: `Устройство ${index}`, platform }));
  const view = await open({ state: snapshot({ peers }) });
  assert.deepEqual(await view.page.locator('.device-link').allTextContents(), ['Wi‑Fi · Компьютер', 'Wi‑Fi · Компьютер', 'Wi‑Fi · Компьютер']);

  const incoming = { id: 'p1', peer: 'Чужой', platform: 'valueOf', code: '0042', text: true, total: 5, files: [{ name: 'Текст.txt', size: 5 }], count: 1 };
  await view.push(snapshot({ peers, incoming }));
  await view.page.locator('#offer').waitFor();
  assert.equal(await view.page.locator('#offer-device').textContent(), 'Компьютер');
});

test('a repeated snapshot changes nothing on the page, and a new device leaves the others\' rows in place', async () => {
  const state = snapshot({ peers: [phone, laptop], files: [{ name: 'a.pdf', size: 1 }] });
  const view = await open({ state });
  await view.page.locator('.device', { hasText: 'ThinkPad' }).click();
  await view.page.evaluate(() => {
    document.querySelector('.device').dataset.marked = 'yes';
    window.__mutations = 0;
    new MutationObserver((records) => { window.__mutations += records.length; })
      .observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
  });
  await view.push(state);
  await view.push(state);
  assert.equal(await view.page.evaluate(() => window.__mutations), 0);

  const newcomer = { ...phone, id: '9999888877776666', name: 'Android TV' };
  await view.push({ ...state, peers: [newcomer, phone, laptop] });
  assert.equal(await view.page.locator('.device', { hasText: 'Pixel Анны' }).getAttribute('data-marked'), 'yes');
  assert.equal(await view.page.locator('.device', { hasText: 'ThinkPad' }).getAttribute('aria-checked'), 'true');
});

test('the devices are one choice: Tab enters at the chosen one and the arrow keys move the choice', async () => {
  const view = await open({ state: snapshot({ peers: [phone, laptop] }) });
  const radios = view.page.getByRole('radiogroup', { name: 'Устройства рядом' }).getByRole('radio');
  assert.equal(await radios.count(), 2);
  assert.deepEqual(await radios.evaluateAll((nodes) => nodes.map((node) => node.tabIndex)), [0, -1], 'one tab stop');
  await radios.first().focus();
  await view.page.keyboard.press('ArrowDown');
  assert.equal(await view.page.getByRole('radio', { name: /ThinkPad/, checked: true }).count(), 1);
  assert.equal(await view.page.evaluate(() => document.activeElement.textContent.includes('ThinkPad')), true);
  assert.deepEqual(await radios.evaluateAll((nodes) => nodes.map((node) => node.tabIndex)), [-1, 0]);
  await view.page.keyboard.press('ArrowDown');
  assert.equal(await view.page.getByRole('radio', { name: /Pixel/, checked: true }).count(), 1, 'wraps around');
});

test('connecting by address says what happens beside the field, and picks the device that answered', async () => {
  const view = await open({ state: snapshot({ peers: [laptop] }) });
  const status = view.page.locator('#connect-status');
  const error = view.page.locator('#connect-error');
  await view.page.fill('#connect-address', '192.168.1.31');
  await view.page.press('#connect-address', 'Enter');
  assert.equal(await status.textContent(), 'Подключаемся к 192.168.1.31…', 'at once, before any answer');
  const dial = (serial, state, extra = {}) => ({ ...fixture.connecting, serial, state, ...extra });
  await view.push(snapshot({ peers: [laptop], connecting: dial(1, 'trying') }));
  assert.equal(await status.textContent(), 'Подключаемся к 192.168.1.31…');
  await view.push(snapshot({ peers: [laptop, phone], connecting: dial(1, 'found', { peer: phone.id }) }));
  assert.equal(await status.textContent(), 'Подключено: «Pixel Анны»');
  assert.equal(await view.page.locator('#target-line').textContent(), 'Кому: Pixel Анны');

  await view.page.fill('#connect-address', '10.0.0.9');
  await view.page.press('#connect-address', 'Enter');
  await view.push(snapshot({ peers: [laptop, phone], connecting: dial(2, 'failed', { address: '10.0.0.9', error: 'По адресу 10.0.0.9 не отвечает Zint' }) }));
  assert.equal(await error.textContent(), 'По адресу 10.0.0.9 не отвечает Zint');
  assert.equal(await status.textContent(), '');
  assert.equal(await view.page.locator('.toast').count(), 0, 'not in a toast');

  // A device already listed under that address is chosen at once.
  await view.page.fill('#connect-address', laptop.address);
  assert.equal(await error.textContent(), '', 'typing clears the old answer');
  await view.page.press('#connect-address', 'Enter');
  assert.equal(await status.textContent(), '«ThinkPad» уже в списке и выбрано');
  assert.equal(await view.page.locator('#target-line').textContent(), 'Кому: ThinkPad');
  assert.equal((await view.requests('connect')).length, 2);
});

test('devices of one name are told apart by what differs: the address, or else the link', async () => {
  const vm = (id, address, link = 'wired') => ({ id, name: 'vm', platform: 'linux', link, address, trusted: false });
  const peers = [vm('a1', '10.0.0.11'), vm('a2', '10.0.0.12'), vm('a3', '10.0.0.13'), phone,
    { ...laptop, id: 'b1', link: 'wired' }, { ...laptop, id: 'b2', link: 'manual' }];
  const view = await open({ state: snapshot({ peers }) });
  const detail = async (name) => view.page.locator('.device', { has: view.page.locator('.device-name', { hasText: name }) })
    .locator('.device-detail').evaluateAll((nodes) => nodes.map((node) => (node.hidden ? '' : node.textContent)));
  assert.deepEqual(await detail('vm'), ['10.0.0.11', '10.0.0.12', '10.0.0.13']);
  assert.deepEqual(await detail('Pixel Анны'), [''], 'a name of its own needs nothing more');
  assert.deepEqual(await detail('ThinkPad'), ['Проводная сеть', 'По адресу']);
  await view.page.locator('.device').nth(1).click();
  assert.equal(await view.page.locator('#target-line').textContent(), 'Кому: vm (10.0.0.12)');
  // The names are compared as the user reads them.
  await view.push(snapshot({ peers: [vm('a1', '10.0.0.11'), { ...vm('a2', '10.0.0.12'), name: 'VM ' }] }));
  assert.deepEqual(await view.page.locator('.device-detail').evaluateAll((nodes) => nodes.map((node) => node.textContent)), ['10.0.0.11', '10.0.0.12']);
});
