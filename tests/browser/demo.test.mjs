// The demo (scripts/run-demo.sh) in headless Chromium, walked as a new user
// walks it: every panel shows content, a service is stopped and started
// again, an Ethernet address applied shows when the panel reads it again, and
// the sample program runs with its output. Run by CTest as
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

const playwright = await prepareBrowserTest({ binDir, artifacts, programs: ['callod', 'varnod', 'tessel_interpreter'] });

describe('the demo as a new user walks it', { concurrency: false }, () => {
  const trap = fs.mkdtempSync(path.join(os.tmpdir(), 'kestro-demo-trap-'));
  const trapLog = path.join(trap, 'called.txt');
  let demo;
  let browser;
  let page;
  const pageErrors = [];
  const consoleErrors = [];
  const serverErrors = []; // replies with a 5xx status

  before(async () => {
    for (const program of ['systemctl', 'nmcli']) {
      const file = path.join(trap, program);
      fs.writeFileSync(file, `#!/bin/sh\necho "${program} $*" >> '${trapLog}'\nexit 1\n`);
      fs.chmodSync(file, 0o755);
    }
    demo = new DemoRun({ sourceDir, binDir, extraPath: trap });
    await demo.start();
    browser = await launch(playwright);
    page = await browser.context.newPage();
    page.on('pageerror', (error) => pageErrors.push(error));
    page.on('console', (message) => {
      if (message.type() === 'error') consoleErrors.push(message.text());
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

  test('no script error, console error or 5xx reply happened on the page', () => {
    assert.deepEqual(pageErrors.map((e) => e.message), []);
    assert.deepEqual(consoleErrors, []);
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
