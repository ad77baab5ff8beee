// Checks and shows readings that more than one panel uses.

import { ApiError } from './api.js';
import { fixed } from './ui.js';

function unexpected(path, what) {
  return new ApiError('json', `Unexpected answer from ${path}: ${what}`);
}

// /data/odometry: [x, y, phi, vx, vy, omega, sequence].
export function parseOdometry(value) {
  if (!Array.isArray(value) || value.length < 7 || !value.every((v) => typeof v === 'number')) {
    throw unexpected('/data/odometry', 'expected an array of 7 numbers');
  }
  const [x, y, phi, vx, vy, omega, seq] = value;
  return { x, y, phi, vx, vy, omega, seq };
}

// Fills every [data-odo=...] element below root.
export function showOdometry(root, odometry) {
  const texts = {
    x: fixed(odometry.x, 3),
    y: fixed(odometry.y, 3),
    phi: fixed((odometry.phi * 180) / Math.PI, 1),
    vx: fixed(odometry.vx, 3),
    vy: fixed(odometry.vy, 3),
    omega: fixed(odometry.omega, 3),
    seq: String(odometry.seq),
  };
  for (const element of root.querySelectorAll('[data-odo]')) {
    element.textContent = texts[element.dataset.odo];
  }
}

// /data/bumper: {"value": boolean}.
export function parseBumper(value) {
  if (!value || typeof value.value !== 'boolean') {
    throw unexpected('/data/bumper', 'expected {"value": boolean}');
  }
  return value.value;
}

export function showBumper(element, pressed) {
  element.textContent = pressed ? 'pressed' : 'free';
  element.dataset.state = pressed ? 'bad' : 'good';
}

export function numberArray(path, value) {
  if (!Array.isArray(value) || !value.every((v) => typeof v === 'number')) {
    throw unexpected(path, 'expected an array of numbers');
  }
  return value;
}
