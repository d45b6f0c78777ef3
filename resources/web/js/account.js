// The hub account: sign in, register with an invitation code, sign out.

import { request, errorText } from './bridge.js';
import { setText, setHidden, setDisabled } from './dom.js';
import { pluralWord } from './format.js';

export function createAccount(root) {
  const off = root.querySelector('#account-off');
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
  const hubFile = root.querySelector('#hub-file');
  const modes = [...root.querySelectorAll('input[name="account-mode"]')];
  let busy = false;

  const registering = () => modes.some((input) => input.checked && input.value === 'register');

  function refreshForm() {
    const register = registering();
    setHidden(inviteField, !register);
    password.autocomplete = register ? 'new-password' : 'current-password';
    if (busy) setText(submit, register ? 'Создаём аккаунт…' : 'Входим…');
    else setText(submit, register ? 'Зарегистрироваться' : 'Войти');
    setDisabled(submit, busy);
  }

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
      setText(error, 'Введите почту и пароль');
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

  refreshForm();

  return {
    render(state) {
      const account = typeof state.account === 'string' ? state.account : null;
      setHidden(signedIn, account === null);
      setHidden(form, account !== null || !state.hubReady);
      setHidden(off, account !== null || Boolean(state.hubReady));
      setText(hubFile, state.hubFile || '~/.config/Quorvel/hub.json');
      setHidden(hubWhere, typeof state.hubURL !== 'string');
      setText(hubURL, typeof state.hubURL === 'string' ? state.hubURL : '');
      if (account === null) return;
      setText(login, account || 'аккаунт');
      const count = Number(state.accountDevices) || 0;
      setText(devices, count
        ? `Ещё ${count} ${pluralWord(count, 'устройство', 'устройства', 'устройств')} в аккаунте: им доверяем автоматически.`
        : 'Других устройств в аккаунте пока нет.');
    },
  };
}
