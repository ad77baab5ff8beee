// Programs panel: the program folder with state, upload, rename, remove,
// start and stop, download, and the running program's output and variables.
//
// Request rate while shown: the list at 1 Hz, output and variables at 2 Hz.

import { getJson, put } from '../api.js';
import { h, setStatus, flashStatus, errorText, confirmDialog, Poller } from '../ui.js';
import { OPERATOR, gate, setBusy } from '../session.js';

const LIST_MS = 1000;
const OUTPUT_MS = 500;

let root;
let status;
let listPoller;
let outputPoller;
const rows = new Map(); // file name -> { tr, program, ... }

function fileName(program) {
  return program.suffix ? `${program.name}.${program.suffix}` : program.name;
}

function isProgram(p) {
  return p && typeof p.name === 'string' && typeof p.suffix === 'string' && typeof p.action === 'string';
}

async function command(button, task, doneText) {
  setBusy(button, true);
  try {
    await task();
    if (doneText) flashStatus(status, doneText);
    await listPoller.now();
  } catch (error) {
    setStatus(status, errorText(error), 'error');
  } finally {
    setBusy(button, false);
  }
}

function buildRow(program) {
  const file = fileName(program);
  const nameInput = h('input', {
    type: 'text', value: program.name, class: 'name-input', spellcheck: 'false',
    'aria-label': `New name for ${file}`, dataset: { minRole: String(OPERATOR) },
  });
  const renameButton = h('button', { type: 'button', class: 'small', dataset: { minRole: String(OPERATOR), off: '1' } }, 'Rename');
  const state = h('span', { class: 'badge' });
  const startStop = h('button', { type: 'button', class: 'small', dataset: { minRole: String(OPERATOR) } });
  const download = h('a', { class: 'button small', href: `/download/program/${encodeURIComponent(file)}`, download: file }, 'Download');
  const remove = h('button', { type: 'button', class: 'small danger', dataset: { minRole: String(OPERATOR) } }, 'Remove');

  const row = { program, state, startStop };
  nameInput.addEventListener('input', () => {
    renameButton.dataset.off = nameInput.value.trim() === '' || nameInput.value.trim() === row.program.name ? '1' : '';
    gate(renameButton);
  });
  nameInput.addEventListener('keydown', (event) => {
    if (event.key === 'Enter' && !renameButton.disabled) renameButton.click();
    if (event.key === 'Escape') {
      nameInput.value = row.program.name;
      nameInput.dispatchEvent(new Event('input'));
    }
  });
  renameButton.addEventListener('click', () => {
    const newName = nameInput.value.trim();
    if (/[/\\]/.test(newName)) {
      setStatus(status, 'A program name cannot contain / or \\.', 'error');
      return;
    }
    command(renameButton, () => put('/data/renameprogram', [{ name: newName, old: row.program.old, suffix: row.program.suffix }]),
      `Renamed ${file} to ${newName}${row.program.suffix ? `.${row.program.suffix}` : ''}.`);
  });
  startStop.addEventListener('click', () => {
    const running = row.program.action === 'running';
    command(startStop, () => put('/data/startStopProgram', { name: row.program.name, suffix: row.program.suffix }),
      running ? `Stopping ${file} …` : `Starting ${file} …`);
  });
  remove.addEventListener('click', async () => {
    const running = row.program.action === 'running';
    const question = running ? `${file} is running. Remove it anyway?` : `Remove ${file} from the robot?`;
    if (!(await confirmDialog(question, 'Remove'))) return;
    command(remove, () => put('/data/remove', { name: row.program.name, suffix: row.program.suffix }), `Removed ${file}.`);
  });

  row.tr = h('tr', { dataset: { file } },
    h('td', {}, h('div', { class: 'inline' }, nameInput, renameButton)),
    h('td', {}, program.suffix || '–'),
    h('td', {}, state),
    h('td', {}, h('div', { class: 'inline' }, startStop, download, remove)));
  for (const element of row.tr.querySelectorAll('[data-min-role]')) gate(element);
  return row;
}

function updateRow(row, program) {
  row.program = program;
  const running = program.action === 'running';
  row.state.textContent = running ? 'running' : 'stopped';
  row.state.dataset.state = running ? 'good' : 'idle';
  row.startStop.textContent = running ? 'Stop' : 'Start';
  row.startStop.setAttribute('aria-label', `${running ? 'Stop' : 'Start'} ${fileName(program)}`);
}

async function readList() {
  const list = await getJson('/data/program');
  if (!Array.isArray(list) || !list.every(isProgram)) throw new Error('Unexpected answer from /data/program');
  const tbody = root.querySelector('#program-table tbody');
  const seen = new Set();
  list.forEach((program, index) => {
    const file = fileName(program);
    seen.add(file);
    let row = rows.get(file);
    if (!row) {
      row = buildRow(program);
      rows.set(file, row);
    }
    updateRow(row, program);
    if (tbody.children[index] !== row.tr) tbody.insertBefore(row.tr, tbody.children[index] || null);
  });
  for (const [file, row] of rows) {
    if (!seen.has(file)) {
      row.tr.remove();
      rows.delete(file);
    }
  }
  root.querySelector('#program-empty').hidden = list.length > 0;
}

async function readOutput() {
  const [lines, vars] = await Promise.all([getJson('/data/tesselout'), getJson('/data/globalvars')]);
  if (!Array.isArray(lines) || !Array.isArray(vars)) throw new Error('Unexpected answer for the program output');
  const output = root.querySelector('#program-output');
  const text = lines.map((line) => String(line.value ?? '')).join('\n') || '(no output)';
  if (output.textContent !== text) {
    const atBottom = output.scrollTop + output.clientHeight >= output.scrollHeight - 4;
    output.textContent = text;
    if (atBottom) output.scrollTop = output.scrollHeight;
  }
  const tbody = root.querySelector('#program-vars tbody');
  tbody.replaceChildren(...(vars.length === 0
    ? [h('tr', {}, h('td', { colspan: '2', class: 'hint' }, 'No variables reported.'))]
    : vars.map((v) => h('tr', {}, h('th', { scope: 'row' }, String(v.name ?? '')), h('td', {}, String(v.value ?? ''))))));
}

function readFileAsDataUrl(file) {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(reader.result);
    reader.onerror = () => reject(new Error(`Could not read ${file.name}: ${reader.error?.message || 'unknown error'}`));
    reader.readAsDataURL(file);
  });
}

async function upload(event) {
  event.preventDefault();
  const input = root.querySelector('#upload-file');
  const button = root.querySelector('#upload-button');
  const file = input.files[0];
  if (!file) {
    setStatus(status, 'Choose a file to upload first.', 'warn');
    input.focus();
    return;
  }
  if (/[/\\]/.test(file.name) || /^\.+$/.test(file.name)) {
    setStatus(status, `${file.name} is no valid program name.`, 'error');
    return;
  }
  setBusy(button, true);
  setStatus(status, `Uploading ${file.name} …`);
  try {
    const data = await readFileAsDataUrl(file);
    const reply = await put('/data/uploadProgram', { name: file.name, size: file.size, data }, { timeoutMs: 60000 });
    if (!reply || typeof reply.success !== 'boolean') throw new Error('The robot answered the upload without a result');
    setStatus(status, reply.message || (reply.success ? 'Uploaded.' : 'Upload failed.'), reply.success ? 'ok' : 'error');
    if (reply.success) input.value = '';
    await listPoller.now();
  } catch (error) {
    setStatus(status, `Upload failed: ${errorText(error)}`, 'error');
  } finally {
    setBusy(button, false);
  }
}

function reporting(task) {
  return async () => {
    try {
      await task();
      if (status.dataset.source === 'poll') {
        setStatus(status, '');
        status.dataset.source = '';
      }
    } catch (error) {
      setStatus(status, errorText(error), 'error');
      status.dataset.source = 'poll';
      throw error;
    }
  };
}

export function init(element) {
  root = element;
  status = root.querySelector('#programs-status');
  root.querySelector('#upload-form').addEventListener('submit', upload);
  listPoller = new Poller(reporting(readList), LIST_MS);
  outputPoller = new Poller(reporting(readOutput), OUTPUT_MS);
}

export function show() {
  listPoller.start();
  outputPoller.start();
}

export function hide() {
  listPoller.stop();
  outputPoller.stop();
}
