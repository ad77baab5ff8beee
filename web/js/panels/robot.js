// Robot panel: live readings, charts of the last minute (speed, battery
// voltage, charging current), the laser scan, digital outputs and relays.
//
// The readings come from varnod's event stream while the panel is shown
// (each as it changes, at most 20 a second). Where varnod offers no stream,
// the panel polls: six fast readings at 5 Hz (odometry, bumper, distances,
// analog and digital inputs, scan), battery and chargers at 1 Hz, the two
// information texts every 5 s.

import { put } from '../api.js';
import { h, clear, setStatus, fixed, errorText } from '../ui.js';
import { OPERATOR, gate, setBusy } from '../session.js';
import { LiveReadings } from '../livereadings.js';
import { parseOdometry, showOdometry, parseBumper, showBumper, numberArray } from '../readings.js';
import { drawDistances, drawScan } from '../plots.js';
import { History, describe, drawTimeChart } from '../timechart.js';

const FAST_MS = 200;
const SLOW_MS = 1000;
const INFO_MS = 5000;

let root;
let status;
let live;
// Errors per reading; the status line shows the first one.
const errors = new Map();

function report(name, error) {
  if (error) errors.set(name, errorText(error));
  else errors.delete(name);
  const first = errors.values().next();
  setStatus(status, first.done ? '' : first.value, 'error');
}

function yesNo(value) {
  return typeof value === 'boolean' ? (value ? 'yes' : 'no') : '–';
}

// ---- fast readings -------------------------------------------------------

function showMotion(value) {
  const odometry = parseOdometry(value);
  showOdometry(root, odometry);
  record('speed', Math.hypot(odometry.vx, odometry.vy));
}

function showDistances(value) {
  const distances = numberArray('/data/distancesensorarray', value);
  drawDistances(root.querySelector('#distance-plot'), distances);
  const list = root.querySelector('#distance-list');
  if (list.children.length !== distances.length) {
    clear(list).append(...distances.map((_, i) => h('li', {}, `Sensor ${i}: `, h('span'), ' m')));
  }
  distances.forEach((d, i) => {
    list.children[i].querySelector('span').textContent = fixed(d, 3);
  });
}

function showAnalog(value) {
  const values = numberArray('/data/analoginputarray', value);
  const list = root.querySelector('#analog-inputs');
  if (list.children.length !== values.length) {
    clear(list).append(...values.map((_, i) => h('li', {}, h('span', { class: 'label' }, `AIN ${i}`), h('span', { class: 'value' }))));
  }
  values.forEach((v, i) => {
    list.children[i].querySelector('.value').textContent = fixed(v, 2);
  });
}

function showDigital(values) {
  if (!Array.isArray(values) || !values.every((v) => typeof v === 'boolean')) {
    throw new Error('Unexpected answer from /data/digitalinputarray: expected an array of booleans');
  }
  const list = root.querySelector('#digital-inputs');
  if (list.children.length !== values.length) {
    clear(list).append(...values.map((_, i) => h('li', {}, h('span', { class: 'led', 'aria-hidden': 'true' }), h('span', { class: 'led-label' }, `DI ${i}`), h('span', { class: 'visually-hidden state' }))));
  }
  values.forEach((on, i) => {
    const item = list.children[i];
    item.dataset.on = on ? '1' : '0';
    item.querySelector('.state').textContent = on ? ' on' : ' off';
  });
}

function showScan(scan) {
  if (!scan || !Array.isArray(scan.ranges) || typeof scan.angle_min !== 'number') {
    throw new Error('Unexpected answer from /data/scan0: expected a scan object');
  }
  const points = drawScan(root.querySelector('#scan-plot'), scan);
  const degrees = (a) => fixed((a * 180) / Math.PI, 0);
  root.querySelector('#scan-info').textContent = scan.ranges.length === 0
    ? 'No scan yet (the scanner is starting).'
    : `Scan ${scan.seq}: ${points} of ${scan.ranges.length} points in range, ${degrees(scan.angle_min)}° to ${degrees(scan.angle_max)}°, ${fixed(scan.range_min, 2)} m to ${fixed(scan.range_max, 1)} m.`;
}

// ---- charts of the last minute --------------------------------------------

const CHARTS = {
  speed: { canvas: '#speed-chart', title: 'Speed', unit: 'm/s', digits: 2, zero: true, minSpan: 0.2 },
  voltage: { canvas: '#voltage-chart', title: 'Battery voltage', unit: 'V', digits: 2, minSpan: 1 },
  current: { canvas: '#current-chart', title: 'Charging current', unit: 'A', digits: 2, zero: true, minSpan: 0.5 },
};
const histories = Object.fromEntries(Object.keys(CHARTS).map((name) => [name, new History()]));
// The charging current of each charger as last reported; the chart shows
// their sum.
const chargingCurrents = [null, null];
const CHART_REDRAW_MS = 1000; // the time axis moves on while no value changes
let chartTimer = 0;

function drawChart(name, now = performance.now()) {
  const chart = CHARTS[name];
  const canvas = root.querySelector(chart.canvas);
  canvas.dataset.points = String(drawTimeChart(canvas, histories[name], chart, now));
  root.querySelector(`${chart.canvas}-caption`).textContent = describe(histories[name], chart, now);
}

function drawCharts() {
  const now = performance.now();
  for (const name of Object.keys(CHARTS)) drawChart(name, now);
}

function record(name, value) {
  histories[name].add(value);
  drawChart(name);
}

// ---- slow readings -------------------------------------------------------

function showPower(power) {
  if (!power || typeof power !== 'object') throw new Error('Unexpected answer from /data/powermanagement');
  const texts = {
    voltage: fixed(power.voltage, 2),
    ext_power: yesNo(power.ext_power),
    batteryType: power.batteryType || '–',
    batteryLow: yesNo(power.batteryLow),
    batteryLowShutdownCounter: String(power.batteryLowShutdownCounter ?? '–'),
    num_chargers: String(power.num_chargers ?? '–'),
  };
  for (const element of root.querySelectorAll('[data-power]')) {
    element.textContent = texts[element.dataset.power];
  }
  root.querySelector('[data-power="batteryLow"]').dataset.warn = power.batteryLow ? '1' : '';
  record('voltage', power.voltage);
}

const CHARGER_FIELDS = [
  ['state', 'State', (c) => `${c.state || '–'} (${c.state_number ?? '–'})`],
  ['batteryVoltage', 'Battery', (c) => `${fixed(c.batteryVoltage, 2)} V`],
  ['chargingCurrent', 'Current', (c) => `${fixed(c.chargingCurrent, 2)} A`],
  ['temps', 'Temperatures', (c) => `${fixed(c.bat1temp, 1)} °C, ${fixed(c.bat2temp, 1)} °C`],
  ['time', 'Time', (c) => `${c.time ?? '–'} s`],
  ['version', 'Version', (c) => c.version || '–'],
];

function showCharger(number, charger) {
  if (!charger || typeof charger !== 'object') throw new Error(`Unexpected answer from /data/charger${number}`);
  const box = root.querySelector(`#charger-${number}`);
  for (const [key, , format] of CHARGER_FIELDS) {
    box.querySelector(`[data-charger="${key}"]`).textContent = format(charger);
  }
  if (typeof charger.chargingCurrent === 'number' && Number.isFinite(charger.chargingCurrent)) {
    chargingCurrents[number] = charger.chargingCurrent;
    record('current', chargingCurrents.reduce((sum, current) => sum + (current ?? 0), 0));
  }
}

// The information texts are shown as received; a JSON object is shown one
// member per line.
function infoLines(text) {
  try {
    const value = JSON.parse(text);
    if (value && typeof value === 'object' && !Array.isArray(value)) {
      return Object.entries(value)
        .map(([key, v]) => `${key}: ${typeof v === 'object' ? JSON.stringify(v) : v}`).join('\n');
    }
  } catch {
    // not JSON: as it is
  }
  return text;
}

function showInfo(id, text) {
  root.querySelector(id).textContent = text.trim() === '' ? '(no information yet)' : infoLines(text);
}

// ---- outputs -------------------------------------------------------------

const outputs = { digital: new Array(8).fill(false), relays: new Array(2).fill(false) };

function buildSwitches(container, kind, count, label, path) {
  for (let i = 0; i < count; i += 1) {
    const input = h('input', {
      type: 'checkbox',
      role: 'switch',
      id: `${kind}-${i}`,
      dataset: { minRole: String(OPERATOR) },
      onchange: () => setOutputs(kind, path, i, input),
    });
    container.append(h('label', { class: 'switch', for: input.id }, input, h('span', { class: 'switch-track', 'aria-hidden': 'true' }), `${label} ${i}`));
    gate(input);
  }
}

async function setOutputs(kind, path, index, input) {
  const wanted = outputs[kind].slice();
  wanted[index] = input.checked;
  const switches = root.querySelectorAll(`[id^="${kind}-"]`);
  switches.forEach((s) => setBusy(s, true));
  const outputsStatus = root.querySelector('#outputs-status');
  try {
    await put(path, wanted.map((on) => (on ? 1 : 0)));
    outputs[kind] = wanted;
    setStatus(outputsStatus, '');
  } catch (error) {
    input.checked = outputs[kind][index];
    setStatus(outputsStatus, errorText(error), 'error');
  } finally {
    switches.forEach((s) => setBusy(s, false));
  }
}

// ---- panel ---------------------------------------------------------------

function buildChargers() {
  const container = root.querySelector('#chargers');
  for (const number of [0, 1]) {
    container.append(h('div', { id: `charger-${number}` },
      h('h3', { id: `charger-${number}-title` }, `Charger ${number}`),
      h('dl', { class: 'readings', 'aria-labelledby': `charger-${number}-title` },
        CHARGER_FIELDS.map(([key, label]) => [h('dt', {}, label), h('dd', { dataset: { charger: key } }, '–')]))));
  }
}

export function init(element) {
  root = element;
  status = root.querySelector('#robot-status');
  buildSwitches(root.querySelector('#digital-outputs'), 'digital', 8, 'DO', '/data/digitaloutputarray');
  buildSwitches(root.querySelector('#relays'), 'relays', 2, 'Relay', '/data/relayarray');
  buildChargers();
  live = new LiveReadings([
    { topic: 'odometry', everyMs: FAST_MS, show: showMotion },
    { topic: 'bumper', everyMs: FAST_MS, show: (v) => showBumper(root.querySelector('#bumper'), parseBumper(v)) },
    { topic: 'distancesensorarray', everyMs: FAST_MS, show: showDistances },
    { topic: 'analoginputarray', everyMs: FAST_MS, show: showAnalog },
    { topic: 'digitalinputarray', everyMs: FAST_MS, show: showDigital },
    { topic: 'scan0', everyMs: FAST_MS, show: showScan },
    { topic: 'powermanagement', everyMs: SLOW_MS, show: showPower },
    { topic: 'charger0', everyMs: SLOW_MS, show: (v) => showCharger(0, v) },
    { topic: 'charger1', everyMs: SLOW_MS, show: (v) => showCharger(1, v) },
    { topic: 'controllerinfo', everyMs: INFO_MS, text: true, show: (t) => showInfo('#controller-info', t) },
    { topic: 'toolcharger', everyMs: INFO_MS, text: true, show: (t) => showInfo('#toolcharger-info', t) },
  ], { report });
}

export function show() {
  live.start();
  drawCharts();
  clearInterval(chartTimer);
  chartTimer = setInterval(drawCharts, CHART_REDRAW_MS);
}

export function hide() {
  live.stop();
  clearInterval(chartTimer);
  chartTimer = 0;
}
