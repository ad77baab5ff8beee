// scripts/run-demo.sh as a new user starts it, and the walk through its
// panels that the demo test (demo.test.mjs) checks and the screenshot script
// (screenshots.mjs) takes its pictures from.

import { spawn } from 'node:child_process';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { openPanel, sleep, waitText } from './browser.mjs';
import { freePort } from './daemons.mjs';

export { sleep };

// The demo's default login passwords (scripts/run-demo.sh, README).
export const DEMO_ADMIN_PASSWORD = 'admin';

// scripts/run-demo.sh with DEMO_SKIP_BUILD=1 on free loopback ports; its
// output goes to a file in a temporary folder of its own. env: further
// environment of run-demo.sh (such as DEMO_ROLLBACK_TIMEOUT).
export class DemoRun {
  constructor({ sourceDir, binDir, extraPath = null, env = {} }) {
    this.sourceDir = sourceDir;
    this.binDir = binDir;
    this.extraPath = extraPath;
    this.env = env;
    this.logDir = fs.mkdtempSync(path.join(os.tmpdir(), 'kestro-demo-test-'));
    this.outputFile = path.join(this.logDir, 'run-demo.txt');
    this.child = null;
    this.dir = null; // the demo's temporary directory, as run-demo.sh prints it
  }

  get url() {
    return `http://127.0.0.1:${this.varnodPort}`;
  }

  output() {
    return fs.existsSync(this.outputFile) ? fs.readFileSync(this.outputFile, 'utf8') : '';
  }

  async start(timeoutMs = 30000) {
    this.varnodPort = await freePort();
    this.callodPort = await freePort();
    const out = fs.openSync(this.outputFile, 'a');
    const env = {
      ...process.env,
      DEMO_SKIP_BUILD: '1',
      BUILD_DIR: path.dirname(this.binDir),
      VARNOD_PORT: String(this.varnodPort),
      CALLOD_PORT: String(this.callodPort),
      ...this.env,
    };
    if (this.extraPath) env.PATH = `${this.extraPath}:${env.PATH}`;
    // A process group of its own, so that a run-demo.sh that does not stop
    // can be ended together with the daemons it started.
    this.child = spawn('bash', [path.join(this.sourceDir, 'scripts', 'run-demo.sh')], {
      env, stdio: ['ignore', out, out], detached: true,
    });
    fs.closeSync(out);
    const deadline = Date.now() + timeoutMs;
    while (Date.now() < deadline) {
      if (this.child.exitCode !== null || this.child.signalCode !== null) {
        throw new Error(`run-demo.sh ended at start:\n${this.output()}`);
      }
      const text = this.output();
      const settings = /^Settings and logs: (.+)$/m.exec(text);
      if (settings && /Press Ctrl\+C to stop/.test(text)) {
        this.dir = settings[1];
        return;
      }
      await sleep(100);
    }
    throw new Error(`run-demo.sh did not start within ${timeoutMs} ms:\n${this.output()}`);
  }

  // Ctrl+C as a user would press it; true when run-demo.sh ended by itself.
  async stop(timeoutMs = 20000) {
    const child = this.child;
    if (!child || child.exitCode !== null || child.signalCode !== null) return true;
    const ended = new Promise((resolve) => child.once('exit', resolve));
    child.kill('SIGINT');
    let timer;
    const late = new Promise((resolve) => { timer = setTimeout(() => resolve('timeout'), timeoutMs); });
    const outcome = await Promise.race([ended, late]);
    clearTimeout(timer);
    if (outcome !== 'timeout') return true;
    process.kill(-child.pid, 'SIGKILL');
    await ended;
    return false;
  }

  cleanup() {
    fs.rmSync(this.logDir, { recursive: true, force: true });
  }
}


async function waitValue(locator, expected, timeout = 10000) {
  const deadline = Date.now() + timeout;
  let value = '';
  while (Date.now() < deadline) {
    value = await locator.inputValue();
    if (value === expected) return;
    await sleep(100);
  }
  assert.fail(`value ${JSON.stringify(value)} is not ${JSON.stringify(expected)} after ${timeout} ms`);
}

const groupOf = (page, name) => page.locator('section.service-group', { has: page.locator('h2', { hasText: new RegExp(`^${name}$`) }) });
const ethGroup = (page, name) => page.locator('#eth-form fieldset', { has: page.locator('legend', { hasText: new RegExp(`^${name}$`) }) });

// The walk, one step per panel. run(ctx) acts through the page as a user
// would and checks what the page shows; ctx holds page, demo (a DemoRun)
// and shot(name), which takes the panel's picture.
export const demoWalk = [
  {
    name: 'robot',
    title: 'an admin login with the demo password; the Robot panel shows the readings',
    async run({ page, shot }) {
      await waitText(page.locator('#connection'), /Connected/);
      await waitText(page.locator('#role-badge'), /^guest$/);
      await page.getByRole('button', { name: 'Log in' }).click();
      await page.getByLabel('Role').selectOption('admin');
      await page.getByLabel('Password').fill(DEMO_ADMIN_PASSWORD);
      await page.locator('#login-submit').click();
      await waitText(page.locator('#role-badge'), /^admin$/);
      await openPanel(page, 'Robot');
      await waitText(page.locator('#scan-info'), /points in range/);
      await waitText(page.locator('[data-power="voltage"]'), /^\d+\.\d\d$/);
      await waitText(page.locator('#controller-info'), /\S{3}/);
      assert.equal(await page.locator('#distance-list li').count(), 9);
      await sleep(500); // plots drawn from a few readings
      await shot('robot');
    },
  },
  {
    name: 'drive',
    title: 'the Drive panel moves the robot with the keyboard',
    async run({ page, shot }) {
      await openPanel(page, 'Drive');
      await page.locator('#panel-drive').focus();
      await waitText(page.locator('#panel-drive [data-odo="x"]'), /\d/);
      const x0 = Number(await page.locator('#panel-drive [data-odo="x"]').textContent());
      await page.keyboard.down('KeyW');
      await waitText(page.locator('#panel-drive [data-odo="vx"]'), /^0\.[1-9]/, 5000);
      await sleep(700);
      await page.keyboard.up('KeyW');
      await waitText(page.locator('#panel-drive [data-odo="vx"]'), /^-?0(\.0+)?$/, 3000);
      const x1 = Number(await page.locator('#panel-drive [data-odo="x"]').textContent());
      assert.ok(Math.abs(x1 - x0) > 0.1, `x went from ${x0} to ${x1}`);
      await shot('drive');
    },
  },
  {
    name: 'camera',
    title: 'the Camera panel shows the live stream',
    async run({ page, shot }) {
      await openPanel(page, 'Camera');
      await page.waitForFunction(() => {
        const image = document.getElementById('camera-image');
        return !image.hidden && image.complete && image.naturalWidth > 0;
      }, null, { timeout: 15000 });
      assert.match(await page.locator('#camera-image').getAttribute('src'), /\/cam0\/stream\?/);
      assert.equal(await page.locator('#camera-rate').textContent(), 'live stream');
      await sleep(1500);
      await shot('camera');
    },
  },
  {
    name: 'configuration',
    title: 'the Configuration panel shows the sample files; a saved change restarts the simulated daemon',
    async run({ page, demo, shot }) {
      await openPanel(page, 'Configuration');
      const profile = page.getByLabel('profile', { exact: true });
      await profile.waitFor();
      assert.equal(await profile.inputValue(), 'medium');
      await shot('configuration');

      const unitState = path.join(demo.dir, 'robot', 'run', 'systemd', 'units', 'drived.service');
      const startedBefore = fs.readFileSync(unitState, 'utf8');
      await profile.selectOption('fast');
      await page.getByRole('button', { name: 'Save changes' }).click();
      await waitText(page.locator('#config-restart-text'), /drived/);
      assert.match(fs.readFileSync(path.join(demo.dir, 'etc-kestro', 'drived.conf'), 'utf8'), /^profile=fast$/m);
      await page.getByRole('button', { name: 'Restart them' }).click();
      await waitText(page.locator('#config-status'), /Restart of drived requested/);
      // The restart reaches the simulated drived (its start time changes).
      const deadline = Date.now() + 5000;
      while (fs.readFileSync(unitState, 'utf8') === startedBefore && Date.now() < deadline) await sleep(100);
      assert.match(fs.readFileSync(unitState, 'utf8'), /^active running \d+$/m);
      assert.notEqual(fs.readFileSync(unitState, 'utf8'), startedBefore, 'drived was restarted');
    },
  },
  {
    name: 'programs',
    title: 'the sample program runs on the Programs panel and shows its output and variables',
    async run({ page, shot }) {
      await openPanel(page, 'Programs');
      const row = page.locator('#program-table tr[data-file="patrol.tsl"]');
      await waitText(row.locator('.badge'), /stopped/);
      await page.getByRole('button', { name: 'Start patrol.tsl' }).click();
      await waitText(row.locator('.badge'), /running/);
      await waitText(page.locator('#program-output'), /lap 1, side 2: 3 m driven/);
      await waitText(page.locator('#program-vars tbody'), /distance/);
      await sleep(1000);
      await shot('programs');
      // It ends by itself after about five seconds.
      await waitText(page.locator('#program-output'), /Patrol done: 3 laps, 18 m/, 15000);
      await waitText(row.locator('.badge'), /stopped/);
      await waitText(page.locator('#program-vars tbody'), /state\s*done/);
    },
  },
  {
    name: 'services',
    title: 'the Services panel lists the simulated units; a service is stopped and started again',
    async run({ page, shot }) {
      await openPanel(page, 'Services');
      const drived = page.locator('tr[data-service="drived"]');
      await drived.waitFor({ timeout: 15000 });
      for (const group of ['kestro-daemons', 'smartsoft-master', 'smartsoft-slave']) {
        assert.ok(await groupOf(page, group).count() === 1, `group ${group} is shown`);
      }
      const daemons = groupOf(page, 'kestro-daemons');
      for (const name of ['callod', 'varnod', 'drived', 'camerad', 'laserd', 'recorder@', 'recorder@odometry', 'recorder@scan']) {
        assert.equal(await daemons.locator(`tr[data-service="${name}"]`).count(), 1, `${name} is listed`);
      }
      assert.match(await page.locator('tr[data-service="smartsoft-navigator"]').textContent(), /disabled/);
      const state = drived.locator('.badge').first();
      await waitText(state, /^active \/ running$/);

      await page.getByRole('button', { name: 'Stop drived' }).click();
      await waitText(page.locator('#services-status'), /Stop of drived requested/);
      await waitText(state, /^inactive \/ dead$/);
      await page.getByRole('button', { name: 'Status of drived' }).click();
      await waitText(page.locator('#service-detail-text'), /Active: inactive \(dead\)/);

      await page.getByRole('button', { name: 'Start drived' }).click();
      await waitText(page.locator('#services-status'), /Start of drived requested/);
      await waitText(state, /^active \/ running$/);
      await waitText(page.locator('#service-detail-text'), /Active: active \(running\) since .*; \d+s ago/);
      await shot('services');
    },
  },
  {
    name: 'network',
    title: 'the Network panel applies an Ethernet address that shows when it is read again',
    async run({ page, shot }) {
      await openPanel(page, 'Network');
      const address = ethGroup(page, 'eth0').getByLabel('address');
      await waitValue(address, '192.168.0.10');
      await waitValue(page.locator('#wlan-form').getByLabel('ssid'), 'robot-lab');
      await waitText(page.locator('#wlan-hw'), /WLAN hardware found/);
      await waitText(page.locator('#eth-info'), /IP4\.ADDRESS\[1\]:\s+192\.168\.0\.10\/24/);

      await address.fill('192.168.0.42');
      await page.locator('#eth-apply').click();
      await waitText(page.locator('#network-confirm'), /Unconfirmed network change: the robot returns to the previous set-up in \d+ s/);
      await waitText(page.locator('#eth-result'), /Connection eth0 active\./, 20000);
      // This page was not loaded from the address that changed: it confirms from here.
      await waitText(page.locator('#network-confirm'), /^Confirmed: the new network set-up stays\.$/, 20000);
      assert.match(await page.locator('#eth-result').textContent(), /addresses: 192\.168\.0\.42\/24/);
      await waitText(page.locator('#eth-status'), /finished/);
      // Read again: the form and what nmcli reports show the new address.
      await page.locator('#network-refresh').click();
      await waitValue(address, '192.168.0.42');
      await page.locator('#panel-network details', { has: page.locator('#eth-info') }).locator('summary').click();
      await waitText(page.locator('#eth-info'), /IP4\.ADDRESS\[1\]:\s+192\.168\.0\.42\/24/);
      await shot('network');
    },
  },
];
