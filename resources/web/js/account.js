// The hub account: connect a hub from a pasted invitation or address, sign
// in, register with an invitation code, sign out, disconnect the hub.

import { request, errorText } from './bridge.js';
import { setText, setHidden, setDisabled } from './dom.js';
import { pluralWord } from './format.js';

// The hub form: what `quorvel-hub invite` prints (address, fingerprint and a
// code), or the address and fingerprint alone. The native side reads it.
function createHubForm(root, { connected }) {
  const form = root.querySelector('#hub-form');
  const line = root.querySelector('#hub-line');
  const error = root.querySelector('#hub-error');
  const submit = root.querySelector('#hub-connect');
  let busy = false;

  form.addEventListener('submit', (event) => {
    event.preventDefault();
    const text = line.value.trim();
    if (busy) return;
    if (!text) return setText(error, 'Вставьте строку приглашения или адрес сервера');
    busy = true;
    setDisabled(submit, true);
    setText(error, '');
    request('account.connect', { line: text })
      .then((result) => {
        line.value = '';
        connected(typeof result?.invite === 'string' ? result.invite : null);
      })
      .catch((failure) => setText(error, errorText(failure)))
      .finally(() => {
        busy = false;
        setDisabled(submit, false);
      });
  });
  // A pasted line ends in a line break more often than not: Enter connects.
  line.addEventListener('keydown', (event) => {
    if (event.key !== 'Enter' || event.shiftKey) return;
    event.preventDefault();
    form.requestSubmit();
  });
  root.querySelector('#hub-paste').addEventListener('click', () => {
    request('paste')
      .then((text) => {
        if (typeof text !== 'string' || !text.trim()) return;
        line.value = text.trim();
        line.focus();
      })
      .catch((failure) => setText(error, errorText(failure)));
  });
  return form;
}

export function createAccount(root) {
  const signedIn = root.querySelector('#account-in');
  const login = root.querySelector('#account-login');
  const devices = root.querySelector('#account-devices');
  const form = root.querySelector('#account-form');
  const loginInput = root.querySelector('#account-login-input');
  const password = root.querySelector('#account-password');
  const invite = root.querySelector('#account-invite');
  const inviteField = root.querySelector('#invite-field');
  const error = root.querySelector('#account-error');
  const submit = root.querySelector('#account-submit');
  const hubWhere = root.querySelector('#hub-where');
  const hubURL = root.querySelector('#hub-url');
  const disconnect = root.querySelector('#hub-disconnect');
  const modes = [...root.querySelectorAll('input[name="account-mode"]')];
  let busy = false;
  // Set by a connected hub: the form opens on it once the state shows the hub.
  let opening = null;

  const registering = () => modes.some((input) => input.checked && input.value === 'register');

  function refreshForm() {
    const register = registering();
    setHidden(inviteField, !register);
    password.autocomplete = register ? 'new-password' : 'current-password';
    if (busy) setText(submit, register ? 'Создаём аккаунт…' : 'Входим…');
    else setText(submit, register ? 'Зарегистрироваться' : 'Войти');
    setDisabled(submit, busy);
  }

  function chooseMode(mode) {
    for (const input of modes) input.checked = input.value === mode;
    setText(error, '');
    refreshForm();
  }

  const hubForm = createHubForm(root, {
    connected(code) {
      opening = { code };
      chooseMode(code === null ? 'login' : 'register');
      if (code !== null) invite.value = code;
    },
  });

  for (const input of modes) {
    input.addEventListener('change', () => {
      setText(error, '');
      refreshForm();
    });
  }

  form.addEventListener('submit', (event) => {
    event.preventDefault();
    if (busy) return;
    if (!loginInput.value.trim() || !password.value) {
      setText(error, 'Введите логин и пароль');
      return;
    }
    const register = registering();
    const args = { login: loginInput.value, password: password.value };
    if (register) args.invite = invite.value.trim();
    busy = true;
    setText(error, '');
    refreshForm();
    request(register ? 'account.register' : 'account.login', args)
      .then(() => {
        password.value = '';
        invite.value = '';
      })
      .catch((failure) => setText(error, errorText(failure)))
      .finally(() => {
        busy = false;
        refreshForm();
      });
  });

  root.querySelector('#sign-out').addEventListener('click', () => {
    request('account.logout').catch((failure) => setText(devices, errorText(failure)));
  });
  disconnect.addEventListener('click', () => {
    request('account.disconnect').catch((failure) => setText(error, errorText(failure)));
  });

  refreshForm();

  return {
    render(state) {
      const account = typeof state.account === 'string' ? state.account : null;
      const hub = Boolean(state.hubReady);
      setHidden(signedIn, account === null);
      setHidden(form, account !== null || !hub);
      setHidden(hubForm, account !== null || hub);
      setHidden(hubWhere, typeof state.hubURL !== 'string');
      setText(hubURL, typeof state.hubURL === 'string' ? state.hubURL : '');
      // Only the user's own hub.json is the user's to remove.
      setHidden(disconnect, account !== null || !hub || state.hubOwn !== true);
      if (hub && opening && !form.hidden) {
        opening = null;
        loginInput.focus();
      }
      if (account === null) return;
      setText(login, account || 'аккаунт');
      const count = Number(state.accountDevices) || 0;
      setText(devices, count
        ? `Ещё ${count} ${pluralWord(count, 'устройство', 'устройства', 'устройств')} в аккаунте: им доверяем автоматически.`
        : 'Других устройств в аккаунте пока нет.');
    },
  };
}
