// Network panel: the Ethernet and WLAN set-up as forms built from the robot's
// trees, applied by the robot's configuration scripts, whose output is shown
// as the result. Read when the panel is shown and on Refresh; after an apply
// the result is polled until the script has answered.
//
// The robot undoes a change that is not confirmed in time
// (/data/networkconfirm). After an apply the panel counts down; once the
// script has ended it confirms from this page, or, when the change moved the
// address this page was loaded from, waits until the robot answers there and
// reloads the page from the new address, which confirms. It says so when the
// robot rolled the change back.

import { adoptSessionKey, getJson, put, sessionKey } from '../api.js';
import { setStatus, errorText, Poller } from '../ui.js';
import { ADMIN, OPERATOR, hasRole, onRoleChange, refreshRole, setBusy } from '../session.js';
import { buildTreeForm } from '../tree.js';

const RESULT_MS = 1000;
const RESULT_TRIES = 30;
const INFO_MS = 10000;
const CONFIRM_PATH = '/data/networkconfirm';
const ROLLED_BACK = 'Rolled back:';
// The fragment that hands the session to the page at the new address:
// #confirm-network=SID. A fragment never reaches a server or its logs.
const ARRIVAL = 'confirm-network=';
const PROBE_MS = 1000;
const PROBE_TIMEOUT_MS = 2000;

let root;
let shown = false;
let infoPoller;
let watch;
let arrival = null; // the session key handed to this page, not yet taken over

function infoText(reply) {
  if (!reply || !Array.isArray(reply.message)) throw new Error('Unexpected connection information');
  return reply.message.map((line) => String(line.text ?? '')).join('\n') || '(nmcli reports nothing)';
}

function resultText(reply) {
  if (!reply || typeof reply.message !== 'string') throw new Error('Unexpected script result');
  return reply.message;
}

// The value of the item named name among nodes ('' when absent).
function valueOf(nodes, name) {
  const node = (Array.isArray(nodes) ? nodes : []).find((n) => n && n.name === name);
  return node && node.value !== undefined && node.value !== null ? String(node.value) : '';
}

function childrenOf(tree, group) {
  const node = (Array.isArray(tree) ? tree : []).find((n) => n && n.name === group);
  return node && Array.isArray(node._children) ? node._children : [];
}

// Where the page must be loaded from after a change from before to after:
// null when the address it was loaded from stays; { host } for a new fixed
// address; { host: null } when the address will be one nobody knows yet (DHCP,
// an alias switched off).
function ethMove(before, after, here) {
  for (const group of ['eth0', 'eth0:1', 'eth0:2']) {
    const old = childrenOf(before, group);
    const next = childrenOf(after, group);
    const active = (nodes) => (group === 'eth0' ? valueOf(nodes, 'method') !== 'auto' : valueOf(nodes, 'enable') === 'true');
    if (!active(old) || valueOf(old, 'address') !== here) continue;
    if (!active(next)) return { host: null };
    const address = valueOf(next, 'address');
    return address === here ? null : { host: address };
  }
  return null;
}

function wlanMove(before, after, here) {
  const fixed = (nodes) => valueOf(nodes, 'type') !== 'master' && valueOf(nodes, 'method') !== 'auto';
  if (!fixed(before) || valueOf(before, 'address') !== here) return null;
  if (!fixed(after)) return { host: null };
  const address = valueOf(after, 'address');
  return address === here ? null : { host: address };
}

// The page's own URL at another host (same scheme and port).
function originAt(host) {
  const port = location.port ? `:${location.port}` : '';
  return `${location.protocol}//${host}${port}`;
}

// True once the robot answers at origin. The answer cannot be read from a
// page of another address, but that one comes at all is enough.
async function answersAt(origin) {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), PROBE_TIMEOUT_MS);
  try {
    await fetch(`${origin}/index.html`, { mode: 'no-cors', cache: 'no-store', signal: controller.signal });
    return true;
  } catch {
    return false;
  } finally {
    clearTimeout(timer);
  }
}

async function confirmState() {
  const state = await getJson(CONFIRM_PATH);
  if (!state || typeof state.timeout !== 'number' || !Array.isArray(state.waiting) || typeof state.remaining !== 'number') {
    throw new Error(`Unexpected answer from ${CONFIRM_PATH}`);
  }
  return state;
}

// The wait for the confirmation of a network change, shown above the forms:
// a countdown, the Keep button, and what came of it.
class ChangeWatch {
  constructor() {
    this.box = root.querySelector('#network-change');
    this.status = root.querySelector('#network-confirm');
    this.keep = root.querySelector('#network-keep');
    this.deadline = 0;
    this.ticker = null;
    this.plan = '';        // what the page does when the script has ended
    this.form = null;      // the form whose change waits (null: any)
    this.rollbackPoller = null;
    this.generation = 0;
    this.keep.addEventListener('click', () => this.confirm('Confirmed: the new network set-up stays.'));
  }

  seconds() {
    return Math.max(0, Math.ceil((this.deadline - Date.now()) / 1000));
  }

  show(text, kind = 'info') {
    this.box.hidden = false;
    setStatus(this.status, text, kind);
  }

  // Counts down from the robot's state; false when changes are not rolled
  // back (or nothing waits).
  async begin(form, move) {
    this.generation += 1;
    const state = await confirmState();
    if (state.timeout === 0 || state.waiting.length === 0) return false;
    this.stopWatching();
    this.form = form;
    this.deadline = Date.now() + state.remaining * 1000;
    // Said at once: the script may take a good part of the countdown.
    if (move && move.host !== null) {
      this.plan = `This page's address changes to ${move.host}: once the script has ended, the page reloads from `
        + 'there as soon as the robot answers.';
    } else {
      this.plan = 'The page confirms the change once the script has ended.';
    }
    this.keep.hidden = false;
    this.startCountdown();
    return true;
  }

  startCountdown() {
    clearInterval(this.ticker);
    this.ticker = setInterval(() => this.tick(), 1000);
    this.tick();
  }

  tick() {
    const left = this.seconds();
    if (left > 0) {
      this.show(`Unconfirmed network change: the robot returns to the previous set-up in ${left} s. ${this.plan}`, 'warn');
      return;
    }
    clearInterval(this.ticker);
    this.ticker = null;
    this.keep.hidden = true;
    this.show('The change was not confirmed in time; waiting for the robot to return to the previous set-up …', 'warn');
    this.watchRollback();
  }

  // The script of the change has ended: confirm from here, or move.
  async scriptEnded(move) {
    if (!this.ticker) return;
    const generation = this.generation;
    if (move && move.host === null) {
      this.plan = 'This page\'s address changes to one the robot has yet to get: open the robot\'s page at its '
        + 'new address and press "Keep this change" there.';
      this.tick();
      return;
    }
    if (move) {
      const target = originAt(move.host);
      this.plan = `This page's address changes to ${move.host}: the page reloads from there as soon as the robot answers.`;
      this.tick();
      while (this.ticker && generation === this.generation) {
        if (await answersAt(target)) {
          location.assign(`${target}/#${ARRIVAL}${sessionKey()}`);
          return;
        }
        await new Promise((resolve) => { setTimeout(resolve, PROBE_MS); });
      }
      return;
    }
    // Confirming from here proves that this page still reaches the robot.
    this.plan = 'Confirming …';
    this.tick();
    while (this.ticker && generation === this.generation) {
      if (await this.confirm('Confirmed: the new network set-up stays.', { quiet: true })) return;
      await new Promise((resolve) => { setTimeout(resolve, PROBE_MS); });
    }
  }

  // Sends the confirmation; true when it was taken or came too late (that
  // is shown), false when the robot could not be reached.
  async confirm(doneText, { quiet = false } = {}) {
    try {
      await put(CONFIRM_PATH, {}, { timeoutMs: 5000 });
    } catch (error) {
      if (error.kind === 'network') {
        if (!quiet) this.show(`Not confirmed: ${errorText(error)}`, 'error');
        return false;
      }
      // Nothing waits any more: confirmed elsewhere, or rolled back.
      this.stopWatching();
      this.keep.hidden = true;
      this.show('The robot no longer waits for a confirmation; looking why …', 'warn');
      this.watchRollback();
      return true;
    }
    this.stopWatching();
    this.keep.hidden = true;
    this.show(doneText, 'ok');
    refreshAll({ force: true });
    return true;
  }

  stopWatching() {
    this.generation += 1;
    clearInterval(this.ticker);
    this.ticker = null;
    if (this.rollbackPoller) this.rollbackPoller.stop();
    this.rollbackPoller = null;
  }

  // Once the robot no longer waits for the change: tells whether it rolled
  // the change back (its result says so) or someone confirmed it.
  watchRollback() {
    if (this.rollbackPoller) this.rollbackPoller.stop();
    const forms = this.form ? [this.form] : [eth, wlan];
    let settled = 0;
    const poller = new Poller(async () => {
      const state = await confirmState();
      const done = forms.filter((form) => !state.waiting.includes(form.kind));
      for (const form of done) {
        const text = await form.loadResult();
        if (text.startsWith(ROLLED_BACK)) {
          poller.stop();
          this.rollbackPoller = null;
          this.show('Rolled back: the change was not confirmed in time, so the robot returned to the network '
            + 'set-up before it. See the result below.', 'error');
          // The result grows by the script's output when it has ended.
          if (text.slice(text.indexOf('\n') + 1).trim() === '') {
            setStatus(form.status, 'The robot runs its configuration script with the set-up before the change.', 'info');
            form.watchResult(text);
          } else {
            form.load({ force: true });
          }
          return;
        }
      }
      // The result of a rollback may follow its end by a moment: look twice.
      settled = done.length === forms.length ? settled + 1 : 0;
      if (settled >= 2) {
        poller.stop();
        this.rollbackPoller = null;
        this.show('The change was confirmed and stays.', 'ok');
      }
    }, RESULT_MS);
    this.rollbackPoller = poller;
    poller.start();
  }

  // A change made elsewhere (another page, or the one that brought this page
  // here) that waits: show its countdown.
  async check() {
    if (this.ticker || this.rollbackPoller) return;
    const generation = this.generation;
    try {
      const state = await confirmState();
      // An apply of this page began to watch in the meantime: it knows more.
      if (generation !== this.generation || this.ticker || this.rollbackPoller) return;
      if (state.waiting.length === 0) {
        if (!this.box.hidden && this.status.dataset.kind === 'warn') this.box.hidden = true;
        return;
      }
      this.form = null;
      this.deadline = Date.now() + state.remaining * 1000;
      this.plan = hasRole(ADMIN) ? 'Press "Keep this change" if the robot is reachable as it should be.' : 'An admin can keep it.';
      this.keep.hidden = false;
      this.startCountdown();
    } catch {
      // The robot is not reached: the connection banner says so.
    }
  }
}

// One of the two forms (Ethernet or WLAN).
class NetworkForm {
  constructor(kind, { configPath, resultPath, infoPath, level, readRole, move }) {
    this.kind = kind;
    this.move = move;
    this.configPath = configPath;
    this.resultPath = resultPath;
    this.infoPath = infoPath;
    this.level = level;
    this.readRole = readRole;
    this.form = null;
    this.loaded = null; // the tree as read, before edits
    this.status = root.querySelector(`#${kind}-status`);
    this.container = root.querySelector(`#${kind}-form`);
    this.apply = root.querySelector(`#${kind}-apply`);
    this.result = root.querySelector(`#${kind}-result`);
    this.info = root.querySelector(`#${kind}-info`);
    this.resultPoller = null;
    this.apply.addEventListener('click', () => this.applyForm());
  }

  // Keeps unsaved edits unless forced (Refresh, role change, after apply).
  async load({ force = false } = {}) {
    if (!force && this.form && this.form.changes() > 0) return;
    if (!hasRole(this.readRole)) {
      this.form = null;
      this.container.replaceChildren();
      setStatus(this.status, `${document.getElementById('reason-operator').textContent} to see the settings.`, 'warn');
      return;
    }
    try {
      const tree = await getJson(this.configPath);
      if (!Array.isArray(tree)) throw new Error(`Unexpected answer from ${this.configPath}`);
      this.loaded = JSON.parse(JSON.stringify(tree));
      this.form = buildTreeForm(this.container, tree, { minRole: ADMIN, level: this.level });
      if (this.status.dataset.kind === 'error' || this.status.dataset.kind === 'warn') setStatus(this.status, '');
    } catch (error) {
      this.form = null;
      this.container.replaceChildren();
      setStatus(this.status, error.kind === 'empty' ? 'The robot does not show these settings to this login.' : errorText(error), error.kind === 'empty' ? 'warn' : 'error');
    }
  }

  async loadResult() {
    const text = resultText(await getJson(this.resultPath));
    this.result.textContent = text.trim() === '' ? '(no result yet)' : text;
    return text;
  }

  async loadInfo() {
    this.info.textContent = infoText(await getJson(this.infoPath));
  }

  async applyForm() {
    if (!this.form) return;
    setBusy(this.apply, true);
    setStatus(this.status, 'Applying …');
    try {
      const before = await this.loadResult().catch(() => null);
      const move = this.move(this.loaded, this.form.tree, location.hostname);
      await put(this.configPath, this.form.tree, { timeoutMs: 10000 });
      setStatus(this.status, 'The robot runs its configuration script; its result follows below.', 'info');
      this.result.textContent = 'Waiting for the script …';
      const waits = await watch.begin(this, move).catch(() => false);
      this.watchResult(before, waits ? () => watch.scriptEnded(move) : null);
    } catch (error) {
      setStatus(this.status, `Not applied: ${errorText(error)}`, 'error');
    } finally {
      setBusy(this.apply, false);
    }
  }

  // Polls the result until it changes (the script ended) or time runs out;
  // then ended() runs, if given.
  watchResult(before, ended = null) {
    if (this.resultPoller) this.resultPoller.stop();
    let tries = 0;
    const poller = new Poller(async () => {
      tries += 1;
      const text = await this.loadResult();
      if (text !== before || tries >= RESULT_TRIES) {
        poller.stop();
        if (text === before) {
          setStatus(this.status, 'The script has not reported a new result yet.', 'warn');
        } else {
          setStatus(this.status, 'The configuration script has finished.', 'ok');
          this.load({ force: true });
          this.loadInfo().catch(() => {});
        }
        if (ended) ended();
      }
    }, RESULT_MS);
    this.resultPoller = poller;
    poller.start();
  }

  async refresh({ force = false } = {}) {
    await Promise.allSettled([
      this.load({ force }),
      this.loadResult().catch((error) => { this.result.textContent = errorText(error); }),
      this.loadInfo().catch((error) => { this.info.textContent = errorText(error); }),
    ]);
  }
}

let eth;
let wlan;

async function readHardware() {
  const element = root.querySelector('#wlan-hw');
  try {
    const reply = await getJson('/data/wlanhwfound');
    if (typeof reply.found !== 'boolean') throw new Error('Unexpected answer from /data/wlanhwfound');
    element.textContent = reply.found ? 'WLAN hardware found.' : 'No WLAN hardware found on this robot.';
    element.dataset.kind = reply.found ? '' : 'warn';
  } catch (error) {
    element.textContent = errorText(error);
  }
}

function refreshAll({ force = false } = {}) {
  eth.refresh({ force });
  wlan.refresh({ force });
  readHardware();
  watch.check();
}

export function init(element) {
  root = element;
  eth = new NetworkForm('eth', {
    configPath: '/data/ethconfig', resultPath: '/data/ethconfigresult', infoPath: '/data/ethinfo',
    level: 'group', readRole: 0, move: ethMove,
  });
  wlan = new NetworkForm('wlan', {
    configPath: '/data/wlanconfig', resultPath: '/data/wlanconfigresult', infoPath: '/data/wlaninfo',
    level: 'flat', readRole: OPERATOR, move: wlanMove,
  });
  watch = new ChangeWatch();
  root.querySelector('#network-refresh').addEventListener('click', () => refreshAll({ force: true }));
  infoPoller = new Poller(() => Promise.all([eth.loadInfo(), wlan.loadInfo()]), INFO_MS);
  onRoleChange(() => {
    if (shown) {
      eth.load({ force: true });
      wlan.load({ force: true });
    }
  });
}

// Called before the page starts: true when it was loaded from the address a
// network change applied, to confirm it. The fragment carries the session
// key of the page that made the change; it is dropped from the address at
// once.
export function arrivedToConfirm() {
  const hash = location.hash.slice(1);
  if (!hash.startsWith(ARRIVAL)) return false;
  history.replaceState(null, '', '#network');
  const key = hash.slice(ARRIVAL.length);
  if (!/^[0-9a-f]{32}$/.test(key)) return false;
  arrival = key;
  return true;
}

// Takes over the handed session only when it is an admin's already: a link
// from anywhere else must not plant a session key in this tab that a login
// here would then raise for whoever planted it.
async function takeOver(key) {
  const response = await fetch(`/data/userrole?sid=${encodeURIComponent(key)}`, { cache: 'no-store' });
  const reply = response.ok ? await response.json() : null;
  if (!reply || reply.role !== 'admin' || !adoptSessionKey(key)) return false;
  await refreshRole();
  return true;
}

async function confirmArrival(key) {
  let taken = false;
  try {
    taken = await takeOver(key);
  } catch {
    taken = false;
  }
  if (!taken) {
    watch.show('This page was opened to confirm a network change, but not with an admin\'s login: log in as '
      + 'admin and press "Keep this change" if a change waits.', 'warn');
    watch.check();
    return;
  }
  if (!await watch.confirm(`Confirmed from ${location.hostname}: the new network set-up stays.`)) watch.check();
}

export function show() {
  shown = true;
  if (arrival) {
    const key = arrival;
    arrival = null;
    confirmArrival(key);
  }
  refreshAll();
  setTimeout(() => { if (shown) infoPoller.start(); }, INFO_MS);
}

export function hide() {
  shown = false;
  infoPoller.stop();
}
