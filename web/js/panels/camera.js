// Camera panel: JPEG images from /cam0, one request after the other while the
// panel is shown, at most one every 100 ms. A 500 answer "No camera connected"
// means no new image since the last request; it becomes the status only when
// no image has come for a while.

import { request } from '../api.js';
import { setStatus, errorText } from '../ui.js';
import { OPERATOR, hasRole, onRoleChange } from '../session.js';

const MIN_INTERVAL_MS = 100;
const NO_IMAGE_RETRY_MS = 250;
const STALE_MS = 2000;
const OFFLINE_RETRY_MS = 1000;

let root;
let image;
let status;
let rateText;
let toggle;
let shown = false;
let paused = false;
let running = false;
let objectUrl = null;
let lastFrameAt = 0;
const frameTimes = [];

function showRate() {
  const now = performance.now();
  while (frameTimes.length && now - frameTimes[0] > 2000) frameTimes.shift();
  const rate = frameTimes.length > 1
    ? ((frameTimes.length - 1) * 1000) / (frameTimes[frameTimes.length - 1] - frameTimes[0])
    : 0;
  rateText.textContent = `${rate.toFixed(1)} frames/s`;
}

function showFrame(blob) {
  const url = URL.createObjectURL(blob);
  image.onload = () => {
    if (objectUrl && objectUrl !== url) URL.revokeObjectURL(objectUrl);
    objectUrl = url;
  };
  image.onerror = () => {
    URL.revokeObjectURL(url);
    setStatus(status, 'The robot sent an image that cannot be shown.', 'error');
  };
  image.src = url;
  image.hidden = false;
  lastFrameAt = performance.now();
  frameTimes.push(lastFrameAt);
  if (status.dataset.kind) setStatus(status, '');
}

// One fetch; returns the delay before the next one.
async function fetchFrame() {
  if (!hasRole(OPERATOR)) {
    setStatus(status, `Camera: ${document.getElementById('reason-operator').textContent}.`, 'warn');
    return OFFLINE_RETRY_MS;
  }
  const started = performance.now();
  let response;
  try {
    response = await request('/cam0', { timeoutMs: 5000 });
  } catch (error) {
    setStatus(status, errorText(error), 'error');
    return OFFLINE_RETRY_MS;
  }
  const type = response.headers.get('Content-Type') || '';
  if (response.ok && type.startsWith('image/')) {
    showFrame(await response.blob());
    return Math.max(0, MIN_INTERVAL_MS - (performance.now() - started));
  }
  const text = (await response.text()).trim();
  if (response.status === 500 && (text === 'No camera connected' || text === 'No jpeg image available')) {
    if (performance.now() - lastFrameAt > STALE_MS) {
      setStatus(status, `${text}.`, 'info');
    }
    return NO_IMAGE_RETRY_MS;
  }
  setStatus(status, `The camera request failed (HTTP ${response.status}${text ? `: ${text}` : ''}).`, 'error');
  return OFFLINE_RETRY_MS;
}

async function loop() {
  if (running) return;
  running = true;
  try {
    while (shown && !paused) {
      const delay = await fetchFrame();
      showRate();
      if (!shown || paused) break;
      await new Promise((resolve) => setTimeout(resolve, delay));
    }
  } finally {
    running = false;
    showRate();
  }
}

function updateToggle() {
  toggle.textContent = paused ? 'Resume' : 'Pause';
  toggle.setAttribute('aria-pressed', String(paused));
}

export function init(element) {
  root = element;
  image = root.querySelector('#camera-image');
  status = root.querySelector('#camera-status');
  rateText = root.querySelector('#camera-rate');
  toggle = root.querySelector('#camera-toggle');
  toggle.addEventListener('click', () => {
    paused = !paused;
    updateToggle();
    if (paused) {
      frameTimes.length = 0;
      setStatus(status, 'Paused.', 'info');
    } else {
      setStatus(status, '');
      loop();
    }
  });
  onRoleChange(() => {
    if (hasRole(OPERATOR) && status.dataset.kind === 'warn') setStatus(status, '');
  });
  updateToggle();
}

export function show() {
  shown = true;
  if (!paused) loop();
}

export function hide() {
  shown = false;
  frameTimes.length = 0;
}
