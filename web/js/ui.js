// Small DOM helpers shared by the panels.

// h('button', {class: 'x', onclick: f}, 'Text', child...) builds an element.
// Attributes whose value is null, undefined or false are left out; 'on...'
// functions become event listeners; 'dataset' and 'style' objects are merged.
export function h(tag, attributes = {}, ...children) {
  const element = document.createElement(tag);
  for (const [name, value] of Object.entries(attributes || {})) {
    if (value === null || value === undefined || value === false) continue;
    if (name.startsWith('on') && typeof value === 'function') {
      element.addEventListener(name.slice(2), value);
    } else if (name === 'dataset' || name === 'style') {
      Object.assign(element[name], value);
    } else if (name === 'class') {
      element.className = value;
    } else if (name in element && typeof value !== 'string') {
      element[name] = value;
    } else {
      element.setAttribute(name, value === true ? '' : value);
    }
  }
  append(element, children);
  return element;
}

function append(element, children) {
  for (const child of children.flat(Infinity)) {
    if (child === null || child === undefined || child === false) continue;
    element.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
}

export function clear(element) {
  element.replaceChildren();
  return element;
}

// A status line: text with a kind ('info', 'ok', 'warn', 'error', or '' to
// clear). Status lines carry role="status" (or "alert" for errors) in the
// markup so screen readers announce them.
export function setStatus(element, text, kind = 'info') {
  if (!element) return;
  element.textContent = text || '';
  element.dataset.kind = text ? kind : '';
  element.setAttribute('role', kind === 'error' ? 'alert' : 'status');
}

// A status that clears itself after ms unless replaced in the meantime.
export function flashStatus(element, text, kind = 'ok', ms = 5000) {
  setStatus(element, text, kind);
  clearTimeout(element.flashTimer);
  element.flashTimer = setTimeout(() => {
    if (element.textContent === text) setStatus(element, '');
  }, ms);
}

// Formats a number with a fixed count of decimals; '–' for anything else.
export function fixed(value, decimals = 2) {
  return typeof value === 'number' && Number.isFinite(value) ? value.toFixed(decimals) : '–';
}

// A unique id for aria references.
let idCounter = 0;
export function uniqueId(prefix = 'id') {
  idCounter += 1;
  return `${prefix}-${idCounter}`;
}

// The message of an error for the user.
export function errorText(error) {
  if (!error) return '';
  return error.message || String(error);
}

// A modal question with two buttons, built on <dialog>. Resolves to true when
// the user confirms.
export function confirmDialog(question, confirmLabel = 'OK') {
  return new Promise((resolve) => {
    const message = h('p', { id: uniqueId('confirm-text') }, question);
    const dialog = h('dialog', { class: 'confirm', 'aria-describedby': message.id },
      h('form', { method: 'dialog' },
        message,
        h('div', { class: 'actions' },
          h('button', { value: 'cancel', type: 'submit' }, 'Cancel'),
          h('button', { value: 'ok', type: 'submit', class: 'danger' }, confirmLabel))));
    dialog.addEventListener('close', () => {
      resolve(dialog.returnValue === 'ok');
      dialog.remove();
    });
    document.body.append(dialog);
    dialog.showModal();
    dialog.querySelector('button[value="cancel"]').focus();
  });
}

// A repeating task: runs task() and waits until intervalMs have passed since
// it started, while started. When varnod cannot be reached (an ApiError of
// kind 'network') it slows down to offlineMs until varnod answers again.
export class Poller {
  constructor(task, intervalMs, { offlineMs = 1000 } = {}) {
    this.task = task;
    this.intervalMs = intervalMs;
    this.offlineMs = offlineMs;
    this.timer = null;
    this.running = false;
    this.generation = 0;
  }

  start() {
    if (this.running) return;
    this.running = true;
    this.generation += 1;
    this.tick(this.generation);
  }

  stop() {
    this.running = false;
    this.generation += 1;
    clearTimeout(this.timer);
    this.timer = null;
  }

  // Runs the task once at once (for instance after a command), keeping the rhythm.
  async now() {
    if (!this.running) {
      try { await this.task(); } catch { /* the task shows its own errors */ }
      return;
    }
    clearTimeout(this.timer);
    this.generation += 1;
    await this.tick(this.generation);
  }

  async tick(generation) {
    const started = performance.now();
    let delay = this.intervalMs;
    try {
      await this.task();
    } catch (error) {
      if (error && error.kind === 'network') delay = Math.max(this.offlineMs, this.intervalMs);
    }
    if (!this.running || generation !== this.generation) return;
    const wait = Math.max(0, delay - (performance.now() - started));
    this.timer = setTimeout(() => this.tick(generation), wait);
  }
}
