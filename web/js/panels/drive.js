// Drive panel: an on-screen pad and the keyboard. While a direction is held
// the command [vx, vy, omega] goes to /data/omnidrive every 100 ms (the robot
// stops by itself half a second after the last one); letting go, leaving the
// panel, the window losing focus or the page being hidden sends [0, 0, 0] at
// once. Odometry and bumper come from varnod's event stream (polled every
// 200 ms where varnod offers none).

import { put, ApiError } from '../api.js';
import { h, setStatus, errorText } from '../ui.js';
import { OPERATOR, hasRole, gate, onRoleChange } from '../session.js';
import { LiveReadings } from '../livereadings.js';
import { parseOdometry, showOdometry, parseBumper, showBumper } from '../readings.js';

const SEND_MS = 100;
const ODOMETRY_MS = 200;
const OMEGA_PER_SPEED = 2; // rad/s of turning per m/s of the speed limit

// Directions and what they add to the command, in units of the limit.
const DIRECTIONS = {
  ccw: { label: 'Turn left', keys: 'Q', icon: '↺', vector: [0, 0, 1] },
  forward: { label: 'Forward', keys: 'W or ↑', icon: '↑', vector: [1, 0, 0] },
  cw: { label: 'Turn right', keys: 'E', icon: '↻', vector: [0, 0, -1] },
  left: { label: 'Left', keys: 'A or ←', icon: '←', vector: [0, 1, 0] },
  right: { label: 'Right', keys: 'D or →', icon: '→', vector: [0, -1, 0] },
  back: { label: 'Back', keys: 'S or ↓', icon: '↓', vector: [-1, 0, 0] },
};

const KEY_DIRECTIONS = {
  ArrowUp: 'forward', KeyW: 'forward',
  ArrowDown: 'back', KeyS: 'back',
  ArrowLeft: 'left', KeyA: 'left',
  ArrowRight: 'right', KeyD: 'right',
  KeyQ: 'ccw', KeyE: 'cw',
};

let root;
let status;
let active = false;
const heldKeys = new Map(); // event.code -> direction
const heldPointers = new Map(); // pointerId or 'key:...' -> direction
let sendTimer = null;
let inFlight = false;
let moving = false; // a non-zero command was sent since the last stop
let readings;
const readingErrors = new Map(); // topic -> text of its last failure

function speedLimit() {
  return Number(root.querySelector('#speed-limit').value);
}

function heldDirections() {
  return new Set([...heldKeys.values(), ...heldPointers.values()]);
}

function currentCommand() {
  const limit = speedLimit();
  const scale = [limit, limit, limit * OMEGA_PER_SPEED];
  const sum = [0, 0, 0];
  for (const direction of heldDirections()) {
    DIRECTIONS[direction].vector.forEach((v, i) => { sum[i] += v; });
  }
  return sum.map((v, i) => Math.max(-1, Math.min(1, v)) * scale[i]).map((v) => Math.round(v * 1000) / 1000 + 0);
}

function showCommand(command) {
  root.querySelector('#drive-command').textContent = `[${command.join(', ')}]`;
  for (const button of root.querySelectorAll('.pad [data-direction]')) {
    button.setAttribute('aria-pressed', String(heldDirections().has(button.dataset.direction)));
  }
}

async function send(command, { keepalive = false } = {}) {
  try {
    await put('/data/omnidrive', command, { keepalive, timeoutMs: 2000 });
    if (status.dataset.source === 'drive') {
      setStatus(status, '');
      status.dataset.source = '';
    }
  } catch (error) {
    const text = error instanceof ApiError && error.kind === 'status'
      ? `The robot refused the drive command ${JSON.stringify(command)} (HTTP ${error.status}).`
      : errorText(error);
    setStatus(status, text, 'error');
    status.dataset.source = 'drive';
  }
}

// Regular sending while something is held; one request at a time.
async function tick() {
  if (inFlight) return;
  const command = currentCommand();
  inFlight = true;
  try {
    await send(command);
  } finally {
    inFlight = false;
  }
  // A stop sent while this command was on its way may have reached the robot
  // first: repeat it.
  if (!moving && command.some((v) => v !== 0)) send([0, 0, 0]);
}

function stop({ keepalive = false } = {}) {
  heldKeys.clear();
  heldPointers.clear();
  update({ keepalive });
}

// Called after every change of what is held.
function update({ keepalive = false } = {}) {
  const command = currentCommand();
  showCommand(command);
  const anyHeld = heldDirections().size > 0;
  if (anyHeld && !hasRole(OPERATOR)) {
    heldKeys.clear();
    heldPointers.clear();
    showCommand([0, 0, 0]);
    setStatus(status, `Driving: ${document.getElementById('reason-operator').textContent}.`, 'warn');
    return;
  }
  if (anyHeld) {
    moving = true;
    tick();
    if (!sendTimer) sendTimer = setInterval(tick, SEND_MS);
  } else {
    clearInterval(sendTimer);
    sendTimer = null;
    if (moving) {
      moving = false;
      send([0, 0, 0], { keepalive });
    }
  }
}

function isTextEntry(target) {
  if (!(target instanceof Element)) return false;
  if (target.matches('textarea, select, [contenteditable=""], [contenteditable="true"]')) return true;
  return target.matches('input') && !['range', 'checkbox', 'radio', 'button', 'submit'].includes(target.type);
}

function onKeyDown(event) {
  if (!active || event.ctrlKey || event.altKey || event.metaKey) return;
  if (document.querySelector('dialog[open]')) return;
  const direction = KEY_DIRECTIONS[event.code] || KEY_DIRECTIONS[event.key];
  if (!direction || isTextEntry(event.target)) return;
  // The tab list uses the arrow keys to move between panels.
  if (event.target instanceof Element && event.target.closest('[role="tablist"]')) return;
  // The slider keeps its own arrow keys.
  if (event.target.type === 'range' && event.key.startsWith('Arrow')) return;
  event.preventDefault();
  if (event.repeat || heldKeys.has(event.code)) return;
  heldKeys.set(event.code, direction);
  update();
}

function onKeyUp(event) {
  if (!heldKeys.has(event.code)) return;
  event.preventDefault();
  heldKeys.delete(event.code);
  update();
}

function buildPad() {
  const pad = root.querySelector('#drive-pad');
  const cell = (name) => {
    const d = DIRECTIONS[name];
    const button = h('button', {
      type: 'button',
      class: 'pad-button',
      dataset: { direction: name, minRole: String(OPERATOR) },
      'aria-label': `${d.label} (${d.keys})`,
      'aria-pressed': 'false',
    }, h('span', { 'aria-hidden': 'true' }, d.icon));
    const release = (event) => {
      if (heldPointers.delete(event.pointerId)) update();
    };
    button.addEventListener('pointerdown', (event) => {
      if (button.disabled) return;
      event.preventDefault();
      button.setPointerCapture(event.pointerId);
      heldPointers.set(event.pointerId, name);
      update();
    });
    button.addEventListener('pointerup', release);
    button.addEventListener('pointercancel', release);
    button.addEventListener('lostpointercapture', release);
    // Space or Enter on a focused pad button holds its direction.
    button.addEventListener('keydown', (event) => {
      if ((event.key === ' ' || event.key === 'Enter') && !event.repeat) {
        event.preventDefault();
        heldPointers.set(`key:${event.key}`, name);
        update();
      }
    });
    button.addEventListener('keyup', (event) => {
      if (heldPointers.delete(`key:${event.key}`)) update();
    });
    button.addEventListener('blur', () => {
      let changed = false;
      for (const key of [...heldPointers.keys()]) {
        if (String(key).startsWith('key:')) changed = heldPointers.delete(key) || changed;
      }
      if (changed) update();
    });
    return gate(button);
  };
  const stopButton = h('button', {
    type: 'button', class: 'pad-button stop', dataset: { minRole: String(OPERATOR) },
    'aria-label': 'Stop', onclick: () => { moving = true; stop(); },
  }, h('span', { 'aria-hidden': 'true' }, '■'));
  pad.append(
    cell('ccw'), cell('forward'), cell('cw'),
    cell('left'), gate(stopButton), cell('right'),
    h('span'), cell('back'), h('span'),
  );
}

function showLimit() {
  const limit = speedLimit();
  root.querySelector('#speed-limit-value').textContent =
    `${limit.toFixed(2)} m/s, ${(limit * OMEGA_PER_SPEED).toFixed(2)} rad/s`;
  if (heldDirections().size > 0) showCommand(currentCommand());
}

export function init(element) {
  root = element;
  status = root.querySelector('#drive-status');
  buildPad();
  const slider = root.querySelector('#speed-limit');
  slider.addEventListener('input', showLimit);
  showLimit();
  document.addEventListener('keydown', onKeyDown);
  document.addEventListener('keyup', onKeyUp);
  window.addEventListener('blur', () => stop());
  window.addEventListener('pagehide', () => stop({ keepalive: true }));
  onRoleChange(() => {
    if (!hasRole(OPERATOR)) stop();
  });
  readings = new LiveReadings([
    { topic: 'odometry', everyMs: ODOMETRY_MS, show: (v) => showOdometry(root, parseOdometry(v)) },
    { topic: 'bumper', everyMs: ODOMETRY_MS, show: (v) => showBumper(root.querySelector('[data-bumper]'), parseBumper(v)) },
  ], {
    report: (topic, error) => {
      if (error) readingErrors.set(topic, errorText(error));
      else readingErrors.delete(topic);
      if (readingErrors.size > 0) {
        setStatus(status, readingErrors.values().next().value, 'error');
        status.dataset.source = 'readings';
      } else if (status.dataset.source === 'readings') {
        setStatus(status, '');
        status.dataset.source = '';
      }
    },
  });
}

export function show() {
  active = true;
  readings.start();
}

export function hide() {
  active = false;
  stop({ keepalive: true });
  readings.stop();
}
