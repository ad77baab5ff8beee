// Services panel: the robot's service groups with their state, the status
// text of one service, start and stop (operator), enable and disable (admin).
// The list runs four scripts on the robot, so it is read every 5 s only.

import { getJson, put } from '../api.js';
import { h, setStatus, flashStatus, errorText, Poller } from '../ui.js';
import { OPERATOR, ADMIN, gate, setBusy } from '../session.js';

const LIST_MS = 5000;

let root;
let status;
let poller;
let detailName = null;

// Service names go into the path as they are, except characters that a path
// cannot carry; "@" and ":" stay readable because the robot takes the name
// from the path without decoding it.
function pathName(name) {
  return encodeURIComponent(name).replace(/%40/g, '@').replace(/%3A/gi, ':');
}

function stateKind(service) {
  if (service.active === 'active') return 'good';
  if (service.active === 'failed') return 'bad';
  if (service.active === 'activating' || service.active === 'deactivating' || service.active === 'reloading') return 'warn';
  return 'idle';
}

async function showDetail(name) {
  detailName = name;
  const box = root.querySelector('#service-detail');
  const text = root.querySelector('#service-detail-text');
  root.querySelector('#service-detail-title').textContent = `Status of ${name}`;
  box.hidden = false;
  text.textContent = 'Loading …';
  try {
    const lines = await getJson(`/data/servicestatus/${pathName(name)}`);
    if (!Array.isArray(lines)) throw new Error('Unexpected answer for the service status');
    text.textContent = lines.map((line) => String(line.text ?? '')).join('\n') || '(no status text)';
  } catch (error) {
    text.textContent = errorText(error);
  }
}

async function control(button, path, name, done) {
  setBusy(button, true);
  try {
    await put(path, name, { raw: true, timeoutMs: 5000 });
    flashStatus(status, done);
  } catch (error) {
    setStatus(status, `${errorText(error)} The script did not finish in time, or it is not configured.`, 'error');
  } finally {
    setBusy(button, false);
  }
  await poller.now();
  if (detailName === name) showDetail(name);
}

function serviceRow(service) {
  const name = String(service.name ?? '');
  const isTemplate = name.endsWith('@');
  const hasActivation = typeof service.activation === 'string';
  const enabled = service.activation === 'true';
  const button = (label, path, minRole, done) => {
    const b = h('button', {
      type: 'button', class: 'small', 'aria-label': `${label} ${name}`, dataset: { minRole: String(minRole) },
    }, label);
    b.addEventListener('click', () => control(b, path, name, done));
    return gate(b);
  };
  const stateText = [service.active, service.sub].filter(Boolean).join(' / ') || (isTemplate ? 'template' : 'unknown');
  return h('tr', { dataset: { service: name } },
    h('th', { scope: 'row' }, name),
    h('td', {}, h('span', { class: 'badge', dataset: { state: stateKind(service) } }, stateText)),
    h('td', {}, service.load || '–'),
    h('td', {}, hasActivation ? h('span', { class: 'badge', dataset: { state: enabled ? 'good' : 'idle' } }, enabled ? 'enabled' : 'disabled') : '–'),
    h('td', {}, h('div', { class: 'inline' },
      (() => {
        const b = h('button', { type: 'button', class: 'small', 'aria-label': `Status of ${name}` }, 'Status');
        b.addEventListener('click', () => showDetail(name));
        return b;
      })(),
      isTemplate ? null : button('Start', '/data/startService', OPERATOR, `Start of ${name} requested.`),
      isTemplate ? null : button('Stop', '/data/stopService', OPERATOR, `Stop of ${name} requested.`),
      hasActivation ? (enabled
        ? button('Disable', '/data/deactivateService', ADMIN, `${name} disabled.`)
        : button('Enable', '/data/activateService', ADMIN, `${name} enabled.`)) : null)));
}

async function readServices() {
  const groups = await getJson('/data/services', { timeoutMs: 10000 });
  if (!Array.isArray(groups)) throw new Error('Unexpected answer from /data/services');
  const container = root.querySelector('#service-groups');
  const focused = document.activeElement;
  const focusKey = focused && container.contains(focused)
    ? [focused.closest('tr')?.dataset.service, focused.textContent] : null;
  container.replaceChildren(...groups.map((group) => {
    const title = String(group.name ?? '');
    const services = Array.isArray(group._children) ? group._children : [];
    return h('section', { class: 'card service-group', 'aria-label': title },
      h('h2', {}, title),
      h('div', { class: 'table-wrap' },
        h('table', {},
          h('thead', {}, h('tr', {},
            h('th', { scope: 'col' }, 'Service'), h('th', { scope: 'col' }, 'State'),
            h('th', { scope: 'col' }, 'Unit'), h('th', { scope: 'col' }, 'At boot'),
            h('th', { scope: 'col' }, 'Actions'))),
          h('tbody', {}, services.map(serviceRow)))));
  }));
  if (groups.length === 0) {
    container.append(h('p', { class: 'hint' }, 'The robot lists no services.'));
  }
  // Keep the keyboard focus on the same button across a refresh.
  if (focusKey && focusKey[0]) {
    const row = container.querySelector(`tr[data-service="${CSS.escape(focusKey[0])}"]`);
    const again = row && [...row.querySelectorAll('button')].find((b) => b.textContent === focusKey[1]);
    if (again) again.focus();
  }
}

export function init(element) {
  root = element;
  status = root.querySelector('#services-status');
  poller = new Poller(async () => {
    try {
      await readServices();
      if (status.dataset.source === 'poll') {
        setStatus(status, '');
        status.dataset.source = '';
      }
    } catch (error) {
      setStatus(status, errorText(error), 'error');
      status.dataset.source = 'poll';
      throw error;
    }
  }, LIST_MS, { offlineMs: 2000 });
  root.querySelector('#services-refresh').addEventListener('click', () => poller.now());
}

export function show() {
  poller.start();
}

export function hide() {
  poller.stop();
}
