// Small DOM helpers. Snapshots arrive up to twelve times a second, so every
// helper here changes the document only when a value really differs.

export function el(tag, options = {}, ...children) {
  const node = document.createElement(tag);
  if (options.class) node.className = options.class;
  if (options.text !== undefined) node.textContent = options.text;
  for (const [name, value] of Object.entries(options.attrs ?? {})) node.setAttribute(name, value);
  for (const [type, handler] of Object.entries(options.on ?? {})) node.addEventListener(type, handler);
  for (const child of children) if (child) node.append(child);
  return node;
}

export function setText(node, text) {
  const value = String(text ?? '');
  if (node.textContent !== value) node.textContent = value;
}

export function setHidden(node, hidden) {
  if (node.hidden !== Boolean(hidden)) node.hidden = Boolean(hidden);
}

export function setAttr(node, name, value) {
  if (value === null || value === undefined || value === false) {
    if (node.hasAttribute(name)) node.removeAttribute(name);
    return;
  }
  const text = value === true ? '' : String(value);
  if (node.getAttribute(name) !== text) node.setAttribute(name, text);
}

export function setClass(node, name, on) {
  if (node.classList.contains(name) !== Boolean(on)) node.classList.toggle(name, Boolean(on));
}

export function setDisabled(node, disabled) {
  if (node.disabled !== Boolean(disabled)) node.disabled = Boolean(disabled);
}

// A list whose rows are kept by key: rows are created once, updated in place,
// and moved only when their position really changes.
export class KeyedList {
  constructor(container, { key, create, update }) {
    this.container = container;
    this.keyOf = key;
    this.create = create;
    this.update = update;
    this.rows = new Map();
  }

  render(items) {
    const seen = new Map();
    const ordered = items.map((item, index) => {
      const base = String(this.keyOf(item, index));
      const occurrence = seen.get(base) ?? 0;
      seen.set(base, occurrence + 1);
      const key = occurrence ? `${base}#${occurrence}` : base;
      let row = this.rows.get(key);
      if (!row) {
        row = this.create(item, index);
        this.rows.set(key, row);
      }
      this.update(row, item, index);
      return [key, row];
    });

    const wanted = new Set(ordered.map(([key]) => key));
    for (const [key, row] of this.rows) {
      if (!wanted.has(key)) {
        row.root.remove();
        this.rows.delete(key);
      }
    }

    ordered.forEach(([, row], index) => {
      const current = this.container.children[index];
      if (current !== row.root) this.container.insertBefore(row.root, current ?? null);
    });
  }
}
