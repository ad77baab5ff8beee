// Camera panel: the live stream /cam0/stream (one JPEG part per camera frame)
// shown in the image element while the panel is shown. The stream is closed
// when the panel is hidden or paused: varnod serves only a few at a time.
//
// When the stream does not load (varnod offers none, or refuses it because
// too many streams are open) the panel fetches JPEG images from /cam0 instead,
// one request after the other, at most one every 100 ms. A 500 answer "No
// camera connected" means no new image since the last request; it becomes the
// status only when no image has come for a while. The stream is tried again
// the next time the panel is shown, or when the connection to varnod comes
// back.

import { request, streamUrl, onConnectionChange } from '../api.js';
import { setStatus, errorText } from '../ui.js';
import { OPERATOR, hasRole, onRoleChange, refreshRole } from '../session.js';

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
let mode = 'off'; // 'stream', 'polling' or 'off'
let running = false; // the polling loop runs
let streamCount = 0;
let objectUrl = null;
let lastFrameAt = 0;
const frameTimes = [];

function active() {
  return shown && !paused;
}

function showRate() {
  if (mode === 'stream') {
    rateText.textContent = 'live stream';
    return;
  }
  const now = performance.now();
  while (frameTimes.length && now - frameTimes[0] > 2000) frameTimes.shift();
  const rate = frameTimes.length > 1
    ? ((frameTimes.length - 1) * 1000) / (frameTimes[frameTimes.length - 1] - frameTimes[0])
    : 0;
  rateText.textContent = `${rate.toFixed(1)} frames/s`;
}

function forgetObjectUrl() {
  if (objectUrl) URL.revokeObjectURL(objectUrl);
  objectUrl = null;
}

function roleMissing() {
  if (hasRole(OPERATOR)) return false;
  setStatus(status, `Camera: ${document.getElementById('reason-operator').textContent}.`, 'warn');
  return true;
}

// ---- the stream ----------------------------------------------------------

function openStream() {
  mode = 'stream';
  streamCount += 1;
  const count = streamCount;
  image.onload = () => {
    if (count !== streamCount) return;
    // The first frame is in: the element shows the ones that follow.
    forgetObjectUrl();
    image.hidden = false;
    if (status.dataset.kind) setStatus(status, '');
    showRate();
  };
  image.onerror = async () => {
    if (count !== streamCount) return;
    closeStream();
    // Refused for want of the role (varnod may have restarted and forgotten
    // the login)? Then the role change opens it again; else poll.
    await refreshRole().catch(() => {});
    if (!active() || mode !== 'off' || roleMissing()) return;
    startPolling();
  };
  // A new URL each time, so that the browser opens a new stream rather than
  // showing a cached frame.
  image.src = `${streamUrl('/cam0/stream')}&n=${count}`;
  showRate();
}

// Ends the stream; with keepFrame the last frame stays on the page (as a
// still image, which is what ends the stream's request).
function closeStream({ keepFrame = false } = {}) {
  if (mode !== 'stream') return;
  mode = 'off';
  streamCount += 1;
  image.onload = null;
  image.onerror = null;
  if (keepFrame && !image.hidden && image.naturalWidth > 0) {
    const canvas = document.createElement('canvas');
    canvas.width = image.naturalWidth;
    canvas.height = image.naturalHeight;
    canvas.getContext('2d').drawImage(image, 0, 0);
    image.src = canvas.toDataURL('image/jpeg', 0.9);
  } else {
    image.removeAttribute('src');
    image.hidden = true;
  }
}

// ---- polling -------------------------------------------------------------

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
  if (roleMissing()) return OFFLINE_RETRY_MS;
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
    const blob = await response.blob();
    if (mode === 'polling') showFrame(blob);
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

function startPolling() {
  mode = 'polling';
  loop();
}

async function loop() {
  if (running) return;
  running = true;
  try {
    while (active() && mode === 'polling') {
      const delay = await fetchFrame();
      showRate();
      if (!active() || mode !== 'polling') break;
      await new Promise((resolve) => setTimeout(resolve, delay));
    }
  } finally {
    running = false;
    showRate();
  }
  // Polling was asked for again while this loop was ending.
  if (active() && mode === 'polling') loop();
}

// ---- panel ---------------------------------------------------------------

function start() {
  if (!active() || mode !== 'off') return;
  if (roleMissing()) return;
  openStream();
}

function stop({ keepFrame = false } = {}) {
  closeStream({ keepFrame });
  mode = 'off';
  frameTimes.length = 0;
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
      stop({ keepFrame: true });
      showRate();
      setStatus(status, 'Paused.', 'info');
    } else {
      setStatus(status, '');
      start();
    }
  });
  onRoleChange(() => {
    if (hasRole(OPERATOR)) {
      if (status.dataset.kind === 'warn') setStatus(status, '');
      start();
    } else if (mode === 'stream') {
      stop();
      roleMissing();
    }
  });
  // After varnod was out of reach its streams have ended: open a new one
  // (also when the panel polls because the last one did not load).
  onConnectionChange((online) => {
    if (!online || !active()) return;
    if (mode === 'stream' || mode === 'polling') {
      stop();
      start();
    }
  });
  updateToggle();
}

export function show() {
  shown = true;
  start();
}

export function hide() {
  shown = false;
  stop();
  showRate();
}
