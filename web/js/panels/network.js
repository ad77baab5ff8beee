// Network panel: the Ethernet and WLAN set-up as forms built from the robot's
// trees, applied by the robot's configuration scripts, whose output is shown
// as the result. Read when the panel is shown and on Refresh; after an apply
// the result is polled until the script has answered.

import { getJson, put } from '../api.js';
import { setStatus, errorText, Poller } from '../ui.js';
import { ADMIN, OPERATOR, hasRole, onRoleChange, setBusy } from '../session.js';
import { buildTreeForm } from '../tree.js';

const RESULT_MS = 1000;
const RESULT_TRIES = 30;
const INFO_MS = 10000;

let root;
let shown = false;
let infoPoller;

function infoText(reply) {
  if (!reply || !Array.isArray(reply.message)) throw new Error('Unexpected connection information');
  return reply.message.map((line) => String(line.text ?? '')).join('\n') || '(nmcli reports nothing)';
}

function resultText(reply) {
  if (!reply || typeof reply.message !== 'string') throw new Error('Unexpected script result');
  return reply.message;
}

// One of the two forms (Ethernet or WLAN).
class NetworkForm {
  constructor(kind, { configPath, resultPath, infoPath, level, readRole }) {
    this.kind = kind;
    this.configPath = configPath;
    this.resultPath = resultPath;
    this.infoPath = infoPath;
    this.level = level;
    this.readRole = readRole;
    this.form = null;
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
      await put(this.configPath, this.form.tree, { timeoutMs: 10000 });
      setStatus(this.status, 'The robot runs its configuration script; its result follows below.', 'info');
      this.result.textContent = 'Waiting for the script …';
      this.watchResult(before);
    } catch (error) {
      setStatus(this.status, `Not applied: ${errorText(error)}`, 'error');
    } finally {
      setBusy(this.apply, false);
    }
  }

  // Polls the result until it changes (the script ended) or time runs out.
  watchResult(before) {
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
}

export function init(element) {
  root = element;
  eth = new NetworkForm('eth', {
    configPath: '/data/ethconfig', resultPath: '/data/ethconfigresult', infoPath: '/data/ethinfo',
    level: 'group', readRole: 0,
  });
  wlan = new NetworkForm('wlan', {
    configPath: '/data/wlanconfig', resultPath: '/data/wlanconfigresult', infoPath: '/data/wlaninfo',
    level: 'flat', readRole: OPERATOR,
  });
  root.querySelector('#network-refresh').addEventListener('click', () => refreshAll({ force: true }));
  infoPoller = new Poller(() => Promise.all([eth.loadInfo(), wlan.loadInfo()]), INFO_MS);
  onRoleChange(() => {
    if (shown) {
      eth.load({ force: true });
      wlan.load({ force: true });
    }
  });
}

export function show() {
  shown = true;
  refreshAll();
  setTimeout(() => { if (shown) infoPoller.start(); }, INFO_MS);
}

export function hide() {
  shown = false;
  infoPoller.stop();
}
