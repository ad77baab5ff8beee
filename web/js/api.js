// Talking to varnod: the per-tab session key, requests with it, and the state
// of the connection (which the header shows and the pollers react to).

const SID_KEY = 'kestro.sid';

function newSessionKey() {
  const bytes = new Uint8Array(16);
  crypto.getRandomValues(bytes);
  return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
}

// One key per browser tab: sessionStorage is per tab and survives reloads.
export function sessionKey() {
  let sid = sessionStorage.getItem(SID_KEY);
  if (!sid || !/^[0-9a-f]{32}$/.test(sid)) {
    sid = newSessionKey();
    sessionStorage.setItem(SID_KEY, sid);
  }
  return sid;
}

// Takes over a session key handed from another address of the robot (the
// page reloaded from the address a network change applied keeps its login).
// False when key is no session key.
export function adoptSessionKey(key) {
  if (typeof key !== 'string' || !/^[0-9a-f]{32}$/.test(key)) return false;
  sessionStorage.setItem(SID_KEY, key);
  return true;
}

// The path with the session key added as query parameter sid.
export function withSid(path) {
  const separator = path.includes('?') ? '&' : '?';
  return `${path}${separator}sid=${encodeURIComponent(sessionKey())}`;
}

// Failures of a request. kind: 'network' (varnod not reached), 'status'
// (refused: HTTP status other than 200), 'json' (the reply is not JSON),
// 'empty' (a read answered with nothing: path refused for this role).
export class ApiError extends Error {
  constructor(kind, message, status = 0) {
    super(message);
    this.name = 'ApiError';
    this.kind = kind;
    this.status = status;
  }
}

// Connection state shared by every request: listeners get true when varnod
// answers, false when a request could not reach it.
const connection = {
  online: true,
  listeners: new Set(),
  lastError: '',
};

export function onConnectionChange(listener) {
  connection.listeners.add(listener);
}

export function isOnline() {
  return connection.online;
}

function setOnline(online, error = '') {
  connection.lastError = error;
  if (connection.online === online) return;
  connection.online = online;
  for (const listener of connection.listeners) listener(online, error);
}

// Counts requests per path; the page's cost to the robot can be read with
// window.kestroRequestCounts() in the browser console.
const requestCounts = new Map();
window.kestroRequestCounts = () => Object.fromEntries(requestCounts);

function countRequest(path) {
  const key = path.split('?')[0];
  requestCounts.set(key, (requestCounts.get(key) || 0) + 1);
}

// The URL of a live stream (an EventSource or an image element opens it),
// with the session key; counted like a request.
export function streamUrl(path) {
  countRequest(path);
  return withSid(path);
}

const DEFAULT_TIMEOUT_MS = 8000;

// fetch with the session key and a time limit. Network failures and time-outs
// mark the connection lost; any HTTP answer marks it up.
export async function request(path, { method = 'GET', body, timeoutMs = DEFAULT_TIMEOUT_MS, keepalive = false } = {}) {
  countRequest(path);
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), timeoutMs);
  let response;
  try {
    response = await fetch(withSid(path), {
      method,
      body,
      cache: 'no-store',
      keepalive,
      signal: controller.signal,
      headers: body === undefined ? undefined : { 'Content-Type': 'text/plain;charset=UTF-8' },
    });
  } catch (error) {
    const text = error.name === 'AbortError'
      ? `No answer from the robot within ${Math.round(timeoutMs / 1000)} s`
      : 'No connection to the robot';
    setOnline(false, text);
    throw new ApiError('network', text);
  } finally {
    clearTimeout(timer);
  }
  setOnline(true);
  return response;
}

function parseJson(text, path) {
  try {
    return JSON.parse(text);
  } catch (error) {
    throw new ApiError('json', `The robot's answer to ${path} is not JSON: ${error.message}`);
  }
}

// GET of a /data path. Reads always answer 200; an empty body means the path
// is refused for the current role (or unknown), reported as kind 'empty'.
export async function getJson(path, options) {
  const response = await request(path, options);
  const text = await response.text();
  if (!response.ok) {
    throw new ApiError('status', `${path} answered ${response.status}`, response.status);
  }
  if (text.trim() === '') {
    throw new ApiError('empty', `${path} gave no data for this login`);
  }
  return parseJson(text, path);
}

// GET of a /data path whose body is plain text (information texts).
export async function getText(path, options) {
  const response = await request(path, options);
  const text = await response.text();
  if (!response.ok) {
    throw new ApiError('status', `${path} answered ${response.status}`, response.status);
  }
  return text;
}

// PUT of a body (JSON value, or a text sent as it is). Resolves to the parsed
// reply (null when empty); a status other than 200 is an ApiError 'status'.
export async function put(path, value, { raw = false, ...options } = {}) {
  const body = raw ? String(value) : JSON.stringify(value);
  const response = await request(path, { ...options, method: 'PUT', body });
  const text = await response.text();
  if (!response.ok) {
    throw new ApiError('status', `The robot refused ${path} (HTTP ${response.status})`, response.status);
  }
  return text.trim() === '' ? null : parseJson(text, path);
}
