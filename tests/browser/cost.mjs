// What the web front end costs the robot (a measurement, not a test; CTest
// does not run it):
//   1. requests per second that one open page sends, per panel;
//   2. varnod's CPU time (from /proc/PID/stat) over 30 s with no page, and
//      with four pages open on the Robot panel and on the Camera panel.
// Usage: node tests/browser/cost.mjs [--seconds N]   (N: CPU window, default 30)
// Environment as for frontend.test.mjs (KESTRO_BIN_DIR, KESTRO_WEB_DIR).

import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { execFileSync } from 'node:child_process';

import { Daemons, ADMIN_PASSWORD } from './support/daemons.mjs';
import { chromiumMissing, loadPlaywright, launch, SKIP } from './support/browser.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const sourceDir = process.env.KESTRO_SOURCE_DIR || path.resolve(here, '../..');
const binDir = process.env.KESTRO_BIN_DIR || path.join(sourceDir, 'build', 'bin');
const webDir = process.env.KESTRO_WEB_DIR || path.join(sourceDir, 'web');
const secondsArg = process.argv.indexOf('--seconds');
const cpuSeconds = secondsArg > 0 ? Number(process.argv[secondsArg + 1]) : 30;
const RATE_SECONDS = 10;
const PANELS = ['Robot', 'Drive', 'Camera', 'Configuration', 'Programs', 'Services', 'Network'];

const missing = chromiumMissing();
if (missing) {
  console.log(`SKIPPED: ${missing}`);
  process.exit(SKIP);
}
const playwright = await loadPlaywright();
if (!playwright) {
  console.error('playwright-core is missing: run "npm ci" in tests/browser');
  process.exit(1);
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const ticksPerSecond = Number(execFileSync('getconf', ['CLK_TCK']).toString().trim()) || 100;

// utime + stime of a process, in seconds.
function cpuTime(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return (Number(fields[11]) + Number(fields[12])) / ticksPerSecond;
}

async function cpuOver(pid, seconds) {
  const before = cpuTime(pid);
  const started = performance.now();
  await sleep(seconds * 1000);
  const wall = (performance.now() - started) / 1000;
  return (100 * (cpuTime(pid) - before)) / wall;
}

async function openPage(context, url) {
  const page = await context.newPage();
  await page.goto(url);
  await page.getByRole('button', { name: 'Log in' }).click();
  await page.getByLabel('Role').selectOption('admin');
  await page.getByLabel('Password').fill(ADMIN_PASSWORD);
  await page.locator('#login-submit').click();
  await page.locator('#role-badge', { hasText: 'admin' }).waitFor();
  return page;
}

const daemons = new Daemons({ binDir, webDir, sourceDir });
let browser;
try {
  await daemons.start();
  browser = await launch(playwright);
  const page = await openPage(browser.context, daemons.url);
  const requests = [];
  page.on('request', (r) => {
    // Object URLs of camera frames are no requests to the robot.
    if (!r.url().startsWith('blob:')) requests.push({ at: performance.now(), path: new URL(r.url()).pathname });
  });

  console.log(`Requests per second of one open page (${RATE_SECONDS} s per panel, after 3 s):`);
  for (const name of PANELS) {
    await page.getByRole('tab', { name }).click();
    await sleep(3000);
    const from = performance.now();
    await sleep(RATE_SECONDS * 1000);
    const counted = requests.filter((r) => r.at >= from);
    const perPath = new Map();
    for (const r of counted) perPath.set(r.path, (perPath.get(r.path) || 0) + 1);
    const detail = [...perPath].sort((a, b) => b[1] - a[1])
      .map(([p, n]) => `${p} ${(n / RATE_SECONDS).toFixed(1)}`).join(', ');
    console.log(`  ${name.padEnd(14)} ${(counted.length / RATE_SECONDS).toFixed(1).padStart(5)} req/s   ${detail}`);
  }
  await page.close();

  const pid = daemons.varnod.pid;
  console.log(`\nvarnod CPU (utime+stime from /proc/${pid}/stat, ${cpuSeconds} s each, ${os.cpus().length} cores; 100 % = one core):`);
  console.log(`  no page open                    ${(await cpuOver(pid, cpuSeconds)).toFixed(1)} %`);
  const pages = [];
  for (let i = 0; i < 4; i += 1) pages.push(await openPage(browser.context, daemons.url));
  const states = await Promise.all(pages.map((p) => p.evaluate(() => document.visibilityState)));
  for (const panel of ['Robot', 'Camera']) {
    for (const p of pages) await p.getByRole('tab', { name: panel }).click();
    await sleep(3000);
    console.log(`  four pages on ${panel.padEnd(8)} (${states.join('/')})  ${(await cpuOver(pid, cpuSeconds)).toFixed(1)} %`);
  }
} finally {
  if (browser) await browser.close();
  await daemons.stop();
  daemons.cleanup();
}
