// Readings over the last minute: a history of timed values and its chart on
// a canvas, time on the horizontal axis (seconds before now), the value in
// its unit on the vertical one. A reading holds its value until the next one
// arrives (the event stream sends a value only when it changes), so the
// chart draws steps and carries the newest value on to now.

import { styleOf, niceStep } from './plots.js';
import { fixed } from './ui.js';

export const WINDOW_MS = 60000;

export class History {
  constructor(windowMs = WINDOW_MS) {
    this.windowMs = windowMs;
    this.samples = []; // [time in ms (performance.now()), value], oldest first
  }

  // A value that is no finite number is left out.
  add(value, at = performance.now()) {
    if (typeof value !== 'number' || !Number.isFinite(value)) return;
    this.samples.push([at, value]);
    this.prune(at);
  }

  // Keeps what the window shows: the samples within it and the last one
  // before it, which holds the value at the window's left edge.
  prune(now = performance.now()) {
    const start = now - this.windowMs;
    let firstInside = this.samples.findIndex(([at]) => at >= start);
    if (firstInside === -1) firstInside = this.samples.length;
    if (firstInside > 1) this.samples.splice(0, firstInside - 1);
  }

  latest() {
    return this.samples.length ? this.samples[this.samples.length - 1][1] : null;
  }

  // Lowest and highest value shown at the moment now; null when empty.
  range(now = performance.now()) {
    this.prune(now);
    if (!this.samples.length) return null;
    const values = this.samples.map(([, v]) => v);
    return { min: Math.min(...values), max: Math.max(...values) };
  }
}

// The text that says what a chart shows, for its caption and for screen
// readers: "Speed: 0.20 m/s now; 0.00 to 0.30 m/s in the last minute."
export function describe(history, { title, unit, digits = 2 }, now = performance.now()) {
  const range = history.range(now);
  if (!range) return `${title}: no readings in the last minute.`;
  return `${title}: ${fixed(history.latest(), digits)} ${unit} now; `
    + `${fixed(range.min, digits)} to ${fixed(range.max, digits)} ${unit} in the last minute.`;
}

// Axis bounds with nice ticks around the values; zero: always include 0;
// minSpan: the smallest span shown, so that noise does not fill the chart.
function valueAxis(range, { zero = false, minSpan = 1 }) {
  let low = range ? range.min : 0;
  let high = range ? range.max : minSpan;
  if (zero) {
    low = Math.min(low, 0);
    high = Math.max(high, 0);
  }
  if (high - low < minSpan) {
    const middle = (high + low) / 2;
    low = zero && low >= 0 ? 0 : middle - minSpan / 2;
    high = low + minSpan;
  }
  const step = niceStep(high - low);
  return { low: Math.floor(low / step) * step, high: Math.ceil(high / step) * step, step };
}

// Sizes the canvas's pixels to its size on the page, for sharp lines on every
// screen; returns the drawing context in CSS pixels, or null while the canvas
// is not shown.
function fitCanvas(canvas) {
  if (!canvas.clientWidth || !canvas.clientHeight) return null;
  const ratio = window.devicePixelRatio || 1;
  const width = Math.max(120, Math.round(canvas.clientWidth));
  const height = Math.max(80, Math.round(canvas.clientHeight));
  if (canvas.width !== Math.round(width * ratio) || canvas.height !== Math.round(height * ratio)) {
    canvas.width = Math.round(width * ratio);
    canvas.height = Math.round(height * ratio);
  }
  const ctx = canvas.getContext('2d');
  ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
  return { ctx, width, height };
}

// Draws the history as it stands at the moment now. options: title, unit,
// zero, minSpan. Returns the number of values drawn (0 while the canvas is
// not shown).
export function drawTimeChart(canvas, history, options, now = performance.now()) {
  const fitted = fitCanvas(canvas);
  if (!fitted) return 0;
  const { ctx, width, height } = fitted;
  const colours = styleOf(canvas);
  ctx.clearRect(0, 0, width, height);
  const axis = valueAxis(history.range(now), options);
  const left = 48;
  const right = 10;
  const top = 20;
  const bottom = 34;
  const plotWidth = width - left - right;
  const plotHeight = height - top - bottom;
  const x = (at) => left + plotWidth * (1 - (now - at) / history.windowMs);
  const y = (value) => top + plotHeight * (1 - (value - axis.low) / (axis.high - axis.low));

  ctx.font = '11px system-ui, sans-serif';
  ctx.lineWidth = 1;
  // Value axis: grid lines with their values, the unit above.
  ctx.strokeStyle = colours.grid;
  ctx.fillStyle = colours.ink;
  ctx.textAlign = 'right';
  ctx.textBaseline = 'middle';
  const tickDigits = Math.max(0, -Math.floor(Math.log10(axis.step) + 1e-9));
  for (let value = axis.low; value <= axis.high + axis.step / 1000; value += axis.step) {
    ctx.beginPath();
    ctx.moveTo(left, y(value));
    ctx.lineTo(left + plotWidth, y(value));
    ctx.stroke();
    ctx.fillText(value.toFixed(tickDigits), left - 6, y(value));
  }
  ctx.textAlign = 'left';
  ctx.textBaseline = 'alphabetic';
  ctx.fillText(`${options.title} (${options.unit})`, 4, 12);
  // Time axis: every 15 s, with its title below.
  ctx.textAlign = 'center';
  ctx.textBaseline = 'top';
  const seconds = history.windowMs / 1000;
  for (let ago = seconds; ago >= 0; ago -= 15) {
    const at = x(now - ago * 1000);
    ctx.beginPath();
    ctx.moveTo(at, top);
    ctx.lineTo(at, top + plotHeight);
    ctx.stroke();
    ctx.fillText(ago === 0 ? 'now' : `−${ago}`, at, top + plotHeight + 3);
  }
  ctx.textBaseline = 'alphabetic';
  ctx.fillText('time (s)', left + plotWidth / 2, height - 3);
  ctx.textAlign = 'start';

  // The values as steps, carried on to now.
  const samples = history.samples;
  if (!samples.length) return 0;
  ctx.save();
  ctx.beginPath();
  ctx.rect(left, top - 1, plotWidth, plotHeight + 2);
  ctx.clip();
  ctx.strokeStyle = colours.accent;
  ctx.lineWidth = 2;
  ctx.beginPath();
  let points = 0;
  samples.forEach(([at, value], i) => {
    const px = Math.max(left, x(at));
    if (i === 0) {
      ctx.moveTo(px, y(value));
    } else {
      ctx.lineTo(px, y(samples[i - 1][1]));
      ctx.lineTo(px, y(value));
    }
    points += 1;
  });
  ctx.lineTo(x(now), y(samples[samples.length - 1][1]));
  ctx.stroke();
  ctx.restore();
  return points;
}
