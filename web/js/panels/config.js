// Configuration panel: the annotated values of the robot's configuration
// files (/data/config, admin only), edited in place and saved as a whole
// tree; the reply names the daemons whose files changed, which can then be
// restarted.

import { getJson, put } from '../api.js';
import { setStatus, errorText, confirmDialog } from '../ui.js';
import { ADMIN, hasRole, onRoleChange, gate, setBusy } from '../session.js';
import { buildTreeForm } from '../tree.js';

let root;
let status;
let form;
let saveButton;
let changesText;
let shown = false;
let loaded = false;
let loading = false;
let restartNames = [];

function updateChanges() {
  const count = form ? form.changes() : 0;
  changesText.textContent = count === 0 ? '' : `${count} unsaved change${count === 1 ? '' : 's'}`;
  saveButton.dataset.off = count === 0 ? '1' : '';
  gate(saveButton);
}

async function load() {
  if (loading) return;
  loading = true;
  const container = root.querySelector('#config-tree');
  setStatus(status, 'Loading the configuration …');
  try {
    const tree = await getJson('/data/config');
    if (!Array.isArray(tree)) throw new Error('Unexpected answer from /data/config: expected an array of files');
    form = buildTreeForm(container, tree, { minRole: ADMIN, level: 'file', onChange: updateChanges });
    loaded = true;
    setStatus(status, tree.length === 0 ? 'No configuration file has values that can be edited here.' : '');
  } catch (error) {
    form = null;
    container.replaceChildren();
    loaded = false;
    if (error.kind === 'empty') {
      setStatus(status, 'The configuration is shown to an admin only. Log in as admin.', 'warn');
    } else {
      setStatus(status, errorText(error), 'error');
    }
  } finally {
    loading = false;
    updateChanges();
  }
}

function showRestart(names) {
  restartNames = names;
  const box = root.querySelector('#config-restart');
  box.hidden = names.length === 0;
  root.querySelector('#config-restart-text').textContent =
    `The changed files belong to ${[...new Set(names)].join(', ')}, which read${names.length === 1 ? 's' : ''} them at start.`;
}

async function save() {
  if (!form || form.changes() === 0) return;
  setBusy(saveButton, true);
  setStatus(status, 'Saving …');
  try {
    const reply = await put('/data/config', form.tree, { timeoutMs: 20000 });
    const names = reply && Array.isArray(reply.daemons) ? reply.daemons.map(String) : [];
    await load();
    showRestart(names);
    const remaining = form ? form.changes() : 0;
    setStatus(status, names.length > 0
      ? `Saved. Restart ${[...new Set(names)].join(', ')} for the change to take effect.`
      : 'Saved; no daemon has to be restarted.', 'ok');
    if (reply && reply.success === false) {
      setStatus(status, `Not all saved: ${String(reply.message || 'see the robot\'s log')}`, 'error');
    } else if (remaining > 0) {
      setStatus(status, 'Some values were not written; see the robot\'s log.', 'error');
    }
  } catch (error) {
    setStatus(status, `Not saved: ${errorText(error)}`, 'error');
  } finally {
    setBusy(saveButton, false);
  }
}

async function restart() {
  const button = root.querySelector('#config-restart-button');
  setBusy(button, true);
  try {
    await put('/data/restartdaemons', { daemons: restartNames }, { timeoutMs: 20000 });
    setStatus(status, `Restart of ${[...new Set(restartNames)].join(', ')} requested.`, 'ok');
    showRestart([]);
  } catch (error) {
    setStatus(status, `The robot could not restart them: ${errorText(error)}`, 'error');
  } finally {
    setBusy(button, false);
  }
}

export function init(element) {
  root = element;
  status = root.querySelector('#config-status');
  saveButton = root.querySelector('#config-save');
  changesText = root.querySelector('#config-changes');
  saveButton.addEventListener('click', save);
  root.querySelector('#config-restart-button').addEventListener('click', restart);
  root.querySelector('#config-reload').addEventListener('click', async () => {
    if (form && form.changes() > 0 && !(await confirmDialog('Discard the unsaved changes?', 'Discard'))) return;
    load();
  });
  onRoleChange(() => {
    if (!shown) {
      loaded = false;
    } else if (hasRole(ADMIN) && !loaded) {
      load();
    } else if (!hasRole(ADMIN)) {
      load();
    }
  });
  updateChanges();
}

export function show() {
  shown = true;
  if (!loaded) load();
}

export function hide() {
  shown = false;
}
