import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageSession, snapshot } from './harness.js';

const open = pageSession();
const setArgs = async (view) => (await view.requests('set')).map((request) => request.args);

async function openSettings(view) {
  await view.page.getByRole('button', { name: 'Настройки' }).click();
  await view.page.locator('#settings').waitFor();
}

test('each switch sends "set" with its key and the new value', async () => {
  const view = await open();
  await openSettings(view);
  const cases = [
    ['Виден в сети', 'visible', false],
    ['Принимать от доверенных', 'autoTrusted', false],
    ['Принимать всё', 'acceptAll', true],
    ['Bluetooth', 'bluetooth', true],
    ['USB-кабель', 'cable', true],
  ];
  for (const [label] of cases) await view.page.getByRole('switch', { name: label }).click();
  assert.deepEqual(await setArgs(view), cases.map(([, key, value]) => ({ key, value })));
});

test('a switch just changed is not flipped back by an older snapshot, and follows the next one', async () => {
  const state = snapshot();
  const view = await open({ state });
  await openSettings(view);
  const acceptAll = view.page.getByRole('switch', { name: 'Принимать всё' });
  await acceptAll.click();
  await view.push(state);
  assert.equal(await acceptAll.isChecked(), true);
  await view.push(snapshot({ settings: { ...state.settings, acceptAll: true } }));
  await view.push(snapshot({ settings: { ...state.settings, acceptAll: false } }));
  assert.equal(await acceptAll.isChecked(), false, 'once confirmed, the snapshot rules again');
});

test('name, theme, accent and folder send their settings; the device name is trimmed and never empty', async () => {
  const view = await open();
  await openSettings(view);
  await view.page.fill('#device-name', '  Ноутбук на кухне ');
  await view.page.press('#device-name', 'Enter');
  await view.page.fill('#device-name', '   ');
  await view.page.press('#device-name', 'Enter');
  await view.page.getByRole('radio', { name: 'Тёмная' }).check();
  await view.page.locator('#accent').evaluate((input) => {
    input.value = '#e66100';
    input.dispatchEvent(new Event('change', { bubbles: true }));
  });
  await view.page.getByRole('button', { name: 'Изменить…' }).click();
  assert.deepEqual(await setArgs(view), [
    { key: 'name', value: 'Ноутбук на кухне' },
    { key: 'theme', value: 'dark' },
    { key: 'accent', value: '#e66100' },
  ]);
  assert.equal((await view.requests('folder')).length, 1);
});

test('the theme setting colours the page and tells the window whether to be dark', async () => {
  const cases = [
    { theme: 'dark', system: 'light', dark: true },
    { theme: 'light', system: 'dark', dark: false },
    { theme: 'system', system: 'dark', dark: true },
    { theme: 'system', system: 'light', dark: false },
  ];
  for (const { theme, system, dark } of cases) {
    const state = snapshot();
    const view = await open({ state: { ...state, settings: { ...state.settings, theme } }, colorScheme: system });
    assert.equal(await view.page.evaluate(() => document.documentElement.dataset.scheme), dark ? 'dark' : 'light', `${theme} on ${system}`);
    const themes = (await view.requests('theme')).map((request) => request.args);
    assert.deepEqual(themes.at(-1), theme === 'system' ? { system: true } : { dark }, `${theme} on ${system}`);
  }
});

test('the accent colour comes from the settings; an unusable value falls back to the default', async () => {
  const view = await open();
  const accent = () => view.page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--accent').trim());
  const state = snapshot();
  await view.push({ ...state, settings: { ...state.settings, accent: '#E66100' } });
  assert.equal(await accent(), '#e66100');
  await view.push({ ...state, settings: { ...state.settings, accent: 'red; background: url(x)' } });
  assert.equal(await accent(), '#4f6bed');
});

test('the panel shows folder, addresses, link state and trusted devices, and untrusts one', async () => {
  const state = snapshot({
    addresses: ['192.168.1.20', '10.0.0.5'],
    cableAvailable: false,
    bluetoothOn: false,
    trusted: [{ id: 'b1', name: 'Pixel' }, { id: 'a1', name: 'Айпад' }],
  });
  const view = await open({ state: { ...state, settings: { ...state.settings, bluetooth: true } } });
  await openSettings(view);
  assert.equal(await view.page.locator('#folder-path').textContent(), '/home/anna/Загрузки/Zint');
  assert.deepEqual(await view.page.locator('#address-list li').allTextContents(), ['192.168.1.20', '10.0.0.5']);
  assert.equal(await view.page.locator('#bluetooth-state').isVisible(), true);
  assert.match(await view.page.locator('#cable-state').textContent(), /adb не найдена/);
  await view.push(snapshot({ cableAvailable: true }));
  assert.equal(await view.page.locator('#cable-state').textContent(), 'Программа adb найдена.');
  await view.push(state);
  await view.page.getByRole('button', { name: 'Не доверять «Pixel»' }).click();
  assert.deepEqual((await view.requests('untrust')).map((request) => request.args), [{ id: 'b1' }]);
  await view.push(snapshot());
  assert.equal(await view.page.locator('#trusted-empty').isVisible(), true);
});

test('the panel opens and closes by keyboard, giving focus back to the gear', async () => {
  const view = await open();
  await view.page.getByRole('button', { name: 'Настройки' }).focus();
  await view.page.keyboard.press('Enter');
  assert.equal(await view.page.locator('#settings').isVisible(), true);
  await view.page.keyboard.press('Escape');
  assert.equal(await view.page.locator('#settings').isVisible(), false);
  assert.equal(await view.page.evaluate(() => document.activeElement.id), 'open-settings');
});

// The window's own dark preference is what the page reads as the system's:
// after «Тёмная», «Как в системе» must hand the choice back to the system.
test('«Как в системе» after «Тёмная» follows the system again, without a restart', async () => {
  const state = snapshot();
  const view = await open({ state: { ...state, settings: { ...state.settings, theme: 'dark' } }, colorScheme: 'light' });
  // What the window does with the request: a dark window makes the page's
  // system preference read dark; following the system brings the real one back.
  const windowDoes = async () => {
    const last = (await view.requests('theme')).at(-1).args;
    await view.page.emulateMedia({ colorScheme: last.system ? 'light' : last.dark ? 'dark' : 'light' });
  };
  await windowDoes();
  assert.equal(await view.page.evaluate(() => document.documentElement.dataset.scheme), 'dark');
  await view.push({ ...state, settings: { ...state.settings, theme: 'system' } });
  await windowDoes();
  await view.page.waitForFunction(() => document.documentElement.dataset.scheme === 'light');
  assert.deepEqual((await view.requests('theme')).at(-1).args, { system: true });
});
