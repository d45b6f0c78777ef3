// The only door to the native side. Requests go to the "zint" script message
// handler and settle with its reply; events come back as window.__zint(name, payload).

const listeners = new Map();

window.__zint = (name, payload) => {
  for (const listener of listeners.get(name) ?? []) listener(payload);
};

export function onEvent(name, listener) {
  if (!listeners.has(name)) listeners.set(name, []);
  listeners.get(name).push(listener);
}

export function request(method, args = {}) {
  const handler = window.webkit?.messageHandlers?.zint;
  if (!handler) return Promise.reject(new Error('Нет связи с программой'));
  try {
    return Promise.resolve(handler.postMessage({ method, args }));
  } catch (error) {
    return Promise.reject(error);
  }
}

// WebKit rejects with the error text, sometimes wrapped in an Error.
export function errorText(error) {
  if (typeof error === 'string') return error;
  if (error && typeof error.message === 'string' && error.message) return error.message;
  return 'Что-то пошло не так';
}

export function haptic() {
  if (typeof window.__haptic !== 'function') return;
  try {
    window.__haptic();
  } catch {
    // A missing tap is not worth bothering the user about.
  }
}
