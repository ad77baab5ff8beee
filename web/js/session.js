// The login of this tab: the current role (from /data/userrole), the login
// dialog, and the gating of controls that need a higher role.

import { getJson, put, ApiError } from './api.js';
import { setStatus, flashStatus, errorText, Poller } from './ui.js';

export const GUEST = 0;
export const OPERATOR = 1;
export const ADMIN = 2;

const ROLE_NAMES = ['guest', 'operator', 'admin'];
const ROLE_REASONS = {
  [OPERATOR]: 'reason-operator',
  [ADMIN]: 'reason-admin',
};

let currentRole = null; // null until the first answer
const listeners = new Set();

export function role() {
  return currentRole;
}

export function roleName(value = currentRole) {
  return value === null ? 'unknown' : ROLE_NAMES[value] || 'unknown';
}

export function hasRole(minimum) {
  return currentRole !== null && currentRole >= minimum;
}

// listener(role) runs on every change of the role.
export function onRoleChange(listener) {
  listeners.add(listener);
}

function setRole(value) {
  if (value === currentRole) return;
  currentRole = value;
  const badge = document.getElementById('role-badge');
  badge.textContent = roleName(value);
  badge.dataset.role = roleName(value);
  applyRoleGates(document);
  for (const listener of listeners) listener(value);
}

// Controls marked with data-min-role="1" (operator) or "2" (admin) are
// disabled while the role is lower, with the reason as title and through
// aria-describedby. A control may also be held disabled by its panel with
// data-busy="1" (a command in progress) or data-off="1" (not applicable).
export function applyRoleGates(root) {
  for (const element of root.querySelectorAll('[data-min-role]')) {
    gate(element);
  }
}

export function gate(element) {
  const minimum = Number(element.dataset.minRole);
  const allowed = hasRole(minimum);
  const busy = element.dataset.busy === '1' || element.dataset.off === '1';
  element.disabled = !allowed || busy;
  const reasonId = ROLE_REASONS[minimum];
  if (!allowed && reasonId) {
    element.title = document.getElementById(reasonId).textContent;
    element.setAttribute('aria-describedby', reasonId);
  } else if (element.getAttribute('aria-describedby') === reasonId) {
    element.removeAttribute('title');
    element.removeAttribute('aria-describedby');
  }
  return element;
}

// Marks a control busy (disabled while a command runs) or free again.
export function setBusy(element, busy) {
  element.dataset.busy = busy ? '1' : '';
  gate(element);
}

export async function refreshRole() {
  try {
    const reply = await getJson('/data/userrole');
    const index = ROLE_NAMES.indexOf(reply.role);
    setRole(index < 0 ? null : index);
  } catch (error) {
    if (error instanceof ApiError && error.kind !== 'network') {
      setRole(null);
    }
    throw error;
  }
  return currentRole;
}

// Login: {"role", "password"} to /data/login. The reply's message names the
// role the robot reports; the role actually held is read back afterwards,
// so a wrong password shows as such.
export async function login(requestedRole, password) {
  const reply = await put('/data/login', { role: requestedRole, password });
  if (!reply || typeof reply.message !== 'string') {
    throw new ApiError('json', 'The robot answered the login without a message');
  }
  const held = await refreshRole();
  return { message: reply.message, success: reply.success === true, held };
}

export function initSession() {
  const dialog = document.getElementById('login-dialog');
  const form = document.getElementById('login-form');
  const status = document.getElementById('login-status');
  const roleSelect = document.getElementById('login-role');
  const password = document.getElementById('login-password');
  const passwordRow = document.getElementById('login-password-row');
  const submit = document.getElementById('login-submit');

  const updatePasswordRow = () => {
    const guest = roleSelect.value === 'guest';
    passwordRow.hidden = guest;
    password.required = !guest;
  };
  roleSelect.addEventListener('change', updatePasswordRow);

  document.getElementById('login-open').addEventListener('click', () => {
    setStatus(status, '');
    roleSelect.value = currentRole === ADMIN ? 'admin' : currentRole === OPERATOR ? 'operator' : 'admin';
    password.value = '';
    updatePasswordRow();
    dialog.showModal();
    (roleSelect.value === 'guest' ? roleSelect : password).focus();
  });
  document.getElementById('login-cancel').addEventListener('click', () => dialog.close());

  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    const requested = roleSelect.value;
    submit.disabled = true;
    setStatus(status, 'Logging in …');
    try {
      const result = await login(requested, requested === 'guest' ? '' : password.value);
      if (!result.success) {
        setStatus(status, result.message, 'error');
      } else if (requested !== 'guest' && roleName(result.held) !== requested) {
        setStatus(status, `Wrong password: you are ${roleName(result.held)}.`, 'error');
        password.select();
      } else {
        setStatus(status, '');
        dialog.close();
        flashStatus(document.getElementById('global-status'), `Logged in as ${roleName(result.held)}.`);
      }
    } catch (error) {
      setStatus(status, errorText(error), 'error');
    } finally {
      submit.disabled = false;
    }
  });

  // The role may change behind the page's back (varnod restarted and forgot
  // the login, or another tab without sid rules): check it every 5 s.
  const poller = new Poller(refreshRole, 5000);
  poller.start();
  return poller;
}
