// The demo (scripts/run-demo.sh) in headless Chromium, walked as a new user
// walks it: every panel shows content, a service is stopped and started
// again, an Ethernet address applied shows when the panel reads it again, and
// the sample program runs with its output. Then a change of the address the
// page was loaded from, which cuts the page off, is rolled back by the robot
// (with a short wait for the confirmation, DEMO_ROLLBACK_TIMEOUT). Run by CTest as
// "node demo.test.mjs" with the environment of frontend.test.mjs. Exits with
// 77 (skipped) when Chromium is not installed.
//
// systemctl and nmcli in the PATH of the demo are trip wires: the demo must
// only ever run its own stand-ins.

import { spawnSync } from 'node:child_process';
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { launch, openPanel, prepareBrowserTest, sleep, waitText } from './support/browser.mjs';
import { DemoRun, demoWalk } from './support/demo.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const sourceDir = process.env.KESTRO_SOURCE_DIR || path.resolve(here, '../..');
const binDir = process.env.KESTRO_BIN_DIR || path.join(sourceDir, 'build', 'bin');
const artifacts = process.env.BROWSER_ARTIFACTS || path.join(sourceDir, 'build', 'browser-artifacts');

// Seconds the demo's varnod waits for a network change to be confirmed.
const ROLLBACK_SECONDS = 20;

const playwright = await prepareBrowserTest({ binDir, artifacts, programs: ['callod', 'varnod', 'tessel_interpreter'] });

describe('the demo as a new user walks it', { concurrency: false }, () => {
  const trap = fs.mkdtempSync(path.join(os.tmpdir(), 'kestro-demo-trap-'));
  const trapLog = path.join(trap, 'called.txt');
  let demo;
  let browser;
  let page;
  const pageErrors = [];
  const consoleErrors = []; // { text, url }
  // Origins the page is expected to fail to reach (its errors are no fault).
  const unreachable = [];
  const serverErrors = []; // replies with a 5xx status

  before(async () => {
    for (const program of ['systemctl', 'nmcli']) {
      const file = path.join(trap, program);
      fs.writeFileSync(file, `#!/bin/sh\necho "${program} $*" >> '${trapLog}'\nexit 1\n`);
      fs.chmodSync(file, 0o755);
    }
    demo = new DemoRun({ sourceDir, binDir, extraPath: trap, env: { DEMO_ROLLBACK_TIMEOUT: String(ROLLBACK_SECONDS) } });
    await demo.start();
    browser = await launch(playwright);
    page = await browser.context.newPage();
    page.on('pageerror', (error) => pageErrors.push(error));
    page.on('console', (message) => {
      if (message.type() === 'error') consoleErrors.push({ text: message.text(), url: message.location().url || '' });
    });
    page.on('response', (response) => {
      if (response.status() >= 500) serverErrors.push(`${response.status()} ${response.request().method()} ${response.url()}`);
    });
    await page.goto(demo.url);
  });

  after(async () => {
    if (browser) await browser.close();
    if (demo) {
      await demo.stop();
      demo.cleanup();
    }
    fs.rmSync(trap, { recursive: true, force: true });
  });

  const context = {
    get page() { return page; },
    get demo() { return demo; },
    shot: (name) => page.screenshot({ path: path.join(artifacts, `demo-${name}.png`), fullPage: true }),
  };
  for (const step of demoWalk) {
    test(step.title, () => step.run(context));
  }

  test('a change of the address the page came from, never confirmed from there, is rolled back', async () => {
    await openPanel(page, 'Network');
    const address = page.locator('#eth-form fieldset', { has: page.locator('legend', { hasText: /^eth0$/ }) })
      .getByLabel('address');
    // The robot's eth0 takes the address this page was loaded from ...
    const here = new URL(demo.url).hostname;
    await address.fill(here);
    await page.locator('#eth-apply').click();
    await waitText(page.locator('#network-confirm'), /^Confirmed: the new network set-up stays\.$/, 30000);
    await page.locator('#network-refresh').click();
    await waitText(page.locator('#eth-result'), new RegExp(`addresses: ${here.replaceAll('.', '\\.')}/24`));

    // ... and then one where varnod does not listen: the page waits for the
    // robot to answer there, which it never does, and the robot undoes it.
    const moved = '127.0.0.2';
    unreachable.push(`http://${moved}:`);
    await address.fill(moved);
    await page.locator('#eth-apply').click();
    await waitText(page.locator('#network-confirm'), new RegExp(`This page's address changes to ${moved.replaceAll('.', '\\.')}`), 20000);
    await waitText(page.locator('#network-confirm'), /^Rolled back: the change was not confirmed in time/,
      (ROLLBACK_SECONDS + 30) * 1000);
    await waitText(page.locator('#eth-result'), /^Rolled back: the change was not confirmed within \d+ s/);
    await waitText(page.locator('#eth-result'), /Connection eth0 active\./, 20000);
    assert.equal(new URL(page.url()).hostname, here, 'the page stayed where it was');
    await page.locator('#network-refresh').click();
    let value = '';
    for (let i = 0; i < 100 && value !== here; i += 1) {
      value = await address.inputValue();
      if (value !== here) await sleep(100);
    }
    assert.equal(value, here, 'the form shows the address before the change again');
    const log = fs.readFileSync(path.join(demo.dir, 'varnod', 'varnod_log.txt'), 'utf8');
    assert.match(log, /EthConfigure::on_keeper_expired - the network change was not confirmed within \d+ s; applying the set-up before it again: manual 127\.0\.0\.1 /);
  });

  test('a page loaded from the applied address with an admin session in its fragment confirms the change, another does not take it', async () => {
    // The change is made with this page's admin session, as the page that
    // applied it would; a new tab then comes as the reloaded page does.
    const sid = await page.evaluate(() => sessionStorage.getItem('kestro.sid'));
    const tree = await (await fetch(`${demo.url}/data/ethconfig`)).json();
    const reply = await fetch(`${demo.url}/data/ethconfig?sid=${sid}`, { method: 'PUT', body: JSON.stringify(tree) });
    assert.equal(reply.status, 200);
    const waiting = await (await fetch(`${demo.url}/data/networkconfirm`)).json();
    assert.deepEqual(waiting.waiting, ['eth']);

    const arrival = await browser.context.newPage();
    try {
      await arrival.goto(`${demo.url}/#confirm-network=${sid}`);
      await waitText(arrival.locator('#network-confirm'), /^Confirmed from 127\.0\.0\.1: the new network set-up stays\.$/, 20000);
      assert.equal(new URL(arrival.url()).hash, '#network', 'the session key left the address bar');
      await waitText(arrival.locator('#role-badge'), /^admin$/);
      const after = await (await fetch(`${demo.url}/data/networkconfirm`)).json();
      assert.deepEqual(after.waiting, []);
    } finally {
      await arrival.close();
    }

    // A link from anywhere else with a session key that is no admin's: the
    // tab keeps its own key, so a login there cannot raise the planted one.
    const planted = 'ab'.repeat(16);
    const lured = await browser.context.newPage();
    try {
      await lured.goto(`${demo.url}/#confirm-network=${planted}`);
      await waitText(lured.locator('#network-confirm'), /not with an admin's login/);
      await waitText(lured.locator('#role-badge'), /^guest$/);
      assert.notEqual(await lured.evaluate(() => sessionStorage.getItem('kestro.sid')), planted);
    } finally {
      await lured.close();
    }
  });

  test('no script error, console error or 5xx reply happened on the page', () => {
    assert.deepEqual(pageErrors.map((e) => e.message), []);
    const expected = (error) => unreachable.some((origin) => error.url.startsWith(origin));
    assert.deepEqual(consoleErrors.filter((error) => !expected(error)), []);
    assert.deepEqual(serverErrors, []);
  });

  test('the stand-ins refuse to run without the simulated robot', () => {
    const demoScripts = path.join(sourceDir, 'scripts', 'demo');
    const notARobot = fs.mkdtempSync(path.join(os.tmpdir(), 'kestro-not-a-robot-'));
    const calls = [
      ['systemctl', 'stop', 'drived'], ['nmcli', 'connection', 'show', 'eth0'],
      ['listservices.sh', 'kestro-daemons'], ['servicestate.sh'], ['startstopservice.sh', 'drived', 'stop'],
      ['enableservice.sh', 'drived', 'disable'], ['restartservices.sh', 'drived'],
      ['configure-eth.sh', 'auto', '', '', '0.0.0.0', '', 'no', '', '', '0.0.0.0', 'no', '', '', '0.0.0.0'],
      ['configure-wlan.sh', 'client', 'dhcp', 'lab'],
    ];
    try {
      for (const robot of [undefined, notARobot]) {
        const env = { ...process.env, PATH: `${trap}:${process.env.PATH}` };
        delete env.DEMO_ROBOT_DIR;
        if (robot) env.DEMO_ROBOT_DIR = robot;
        for (const [script, ...args] of calls) {
          const run = spawnSync(path.join(demoScripts, script), args, { env, encoding: 'utf8' });
          assert.notEqual(run.status, 0, `${script} with DEMO_ROBOT_DIR=${robot}`);
          assert.match(run.stderr, /refusing to run/, `${script} with DEMO_ROBOT_DIR=${robot}`);
        }
      }
      assert.deepEqual(fs.readdirSync(notARobot), []);
    } finally {
      fs.rmSync(notARobot, { recursive: true, force: true });
    }
  });

  test('neither the demo nor the stand-ins ran systemctl or nmcli of the machine', () => {
    assert.equal(fs.existsSync(trapLog) ? fs.readFileSync(trapLog, 'utf8') : '', '');
  });

  test('Ctrl+C stops the demo and removes its temporary directory', async () => {
    await browser.close();
    browser = null;
    const dir = demo.dir;
    assert.ok(fs.existsSync(path.join(dir, 'robot', '.demo-robot')), 'the simulated robot lives in the demo directory');
    assert.equal(await demo.stop(), true, `run-demo.sh did not stop:\n${demo.output()}`);
    assert.equal(fs.existsSync(dir), false, `${dir} is left behind`);
  });
});
