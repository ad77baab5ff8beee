// The web front end in headless Chromium against a real callod (simulated
// robot) and varnod. Run by CTest as "node frontend.test.mjs" with
//   KESTRO_BIN_DIR     folder of callod, varnod and tessel_interpreter
//   KESTRO_WEB_DIR     the front end (web/)
//   KESTRO_SOURCE_DIR  the source tree (for callod/callod.conf)
//   BROWSER_ARTIFACTS  folder for the screenshots
// Exits with 77 (skipped) when Chromium is not installed.

import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { Daemons, ADMIN_PASSWORD, ROBOT_CONF } from './support/daemons.mjs';
import { chromiumMissing, loadPlaywright, launch, SKIP } from './support/browser.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const sourceDir = process.env.KESTRO_SOURCE_DIR || path.resolve(here, '../..');
const binDir = process.env.KESTRO_BIN_DIR || path.join(sourceDir, 'build', 'bin');
const webDir = process.env.KESTRO_WEB_DIR || path.join(sourceDir, 'web');
const artifacts = process.env.BROWSER_ARTIFACTS || path.join(sourceDir, 'build', 'browser-artifacts');

const missing = chromiumMissing();
if (missing) {
  console.log(`SKIPPED: browser tests need Chromium: ${missing}`);
  process.exit(SKIP);
}
const playwright = await loadPlaywright();
if (!playwright) {
  console.error('playwright-core is missing: run "npm ci" in tests/browser (scripts/install-deps.sh does)');
  process.exit(1);
}
for (const program of ['callod', 'varnod', 'tessel_interpreter']) {
  if (!fs.existsSync(path.join(binDir, program))) {
    console.error(`${path.join(binDir, program)} is missing; build it first`);
    process.exit(1);
  }
}
fs.mkdirSync(artifacts, { recursive: true });

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

describe('web front end', { concurrency: false }, () => {
  let daemons;
  let browser;
  let page;
  const pageErrors = [];
  const requests = []; // { at, method, path, body }

  async function shot(name, target = page) {
    await target.screenshot({ path: path.join(artifacts, `${name}.png`), fullPage: true });
  }

  async function openPanel(name) {
    await page.getByRole('tab', { name }).click();
    await page.locator(`[role="tabpanel"][aria-labelledby="${await page.getByRole('tab', { name }).getAttribute('id')}"]`).waitFor({ state: 'visible' });
  }

  async function waitText(locator, pattern, timeout = 10000) {
    const deadline = Date.now() + timeout;
    let text = '';
    while (Date.now() < deadline) {
      text = (await locator.textContent()) ?? '';
      if (pattern.test(text)) return text;
      await sleep(100);
    }
    assert.fail(`text ${JSON.stringify(text)} does not match ${pattern} after ${timeout} ms`);
  }

  async function odometryOnPage(panel) {
    const read = (key) => page.locator(`#panel-${panel} [data-odo="${key}"]`).textContent();
    return { x: Number(await read('x')), y: Number(await read('y')), vx: Number(await read('vx')) };
  }

  function drivesSince(at) {
    return requests.filter((r) => r.path === '/data/omnidrive' && r.at >= at);
  }

  // The first [0, 0, 0] sent at or after a moment (a move that was already on
  // its way may be reported just after it).
  function firstStop(at) {
    return drivesSince(at).find((r) => JSON.parse(r.body).every((v) => v === 0));
  }

  async function waitStop(at, timeoutMs = 1000) {
    const deadline = Date.now() + timeoutMs;
    while (Date.now() < deadline) {
      const stop = firstStop(at);
      if (stop) return stop;
      await sleep(10);
    }
    assert.fail(`no [0, 0, 0] sent within ${timeoutMs} ms`);
  }

  function movesAfter(stop) {
    return requests.filter((r) => r.path === '/data/omnidrive' && requests.indexOf(r) > requests.indexOf(stop))
      .map((r) => JSON.parse(r.body)).filter((command) => command.some((v) => v !== 0));
  }

  before(async () => {
    daemons = new Daemons({ binDir, webDir, sourceDir });
    await daemons.start();
    browser = await launch(playwright);
    page = await browser.context.newPage();
    page.on('pageerror', (error) => pageErrors.push(error));
    page.on('request', (request) => {
      const url = new URL(request.url());
      requests.push({ at: Date.now(), method: request.method(), path: url.pathname, sid: url.searchParams.get('sid'), body: request.postData() });
    });
    await page.goto(daemons.url);
  });

  after(async () => {
    if (browser) await browser.close();
    if (daemons) {
      await daemons.stop();
      daemons.cleanup();
    }
  });

  test('a guest sees the role and controls that need a login are disabled with the reason', async () => {
    await waitText(page.locator('#role-badge'), /^guest$/);
    await waitText(page.locator('#connection'), /Connected/);
    await openPanel('Drive');
    const forward = page.getByRole('button', { name: /^Forward/ });
    assert.equal(await forward.isDisabled(), true);
    assert.equal(await forward.getAttribute('aria-describedby'), 'reason-operator');
    assert.match(await forward.getAttribute('title'), /operator/);
    await openPanel('Configuration');
    await waitText(page.locator('#config-status'), /admin/);
    assert.equal(await page.locator('#config-save').getAttribute('aria-describedby'), 'reason-admin');
    // Every request carries this tab's random session key.
    const sids = new Set(requests.map((r) => r.sid).filter((s) => s !== null));
    assert.equal(sids.size, 1);
    assert.match([...sids][0], /^[0-9a-f]{32}$/);
  });

  test('login: a wrong password is reported, the configured admin password gives admin', async () => {
    await page.getByRole('button', { name: 'Log in' }).click();
    await page.getByLabel('Role').selectOption('admin');
    await page.getByLabel('Password').fill('not-the-password');
    await page.locator('#login-submit').click();
    await waitText(page.locator('#login-status'), /Wrong password: you are guest/);
    await shot('login-dialog');
    await page.getByLabel('Password').fill(ADMIN_PASSWORD);
    await page.locator('#login-submit').click();
    await waitText(page.locator('#role-badge'), /^admin$/);
    assert.equal(await page.locator('#login-dialog').isVisible(), false);
    const role = await daemons.getJson('/data/userrole', requests.at(-1).sid);
    assert.deepEqual(role, { role: 'admin' });
  });

  test('driving with the keyboard moves the odometry on the page and the robot stops on release', async () => {
    await openPanel('Drive');
    await page.locator('#panel-drive').focus();
    await sleep(600); // odometry shown
    const start = await odometryOnPage('drive');
    assert.ok(Number.isFinite(start.x), 'odometry is shown before driving');

    const pressed = Date.now();
    await page.keyboard.down('KeyW');
    await sleep(1500);
    await waitText(page.locator('#panel-drive [data-odo="vx"]'), /^0\.[1-9]/, 2000);
    await page.keyboard.up('KeyW');
    const released = Date.now();

    const sentWhileHeld = drivesSince(pressed).filter((r) => r.at < released);
    assert.ok(sentWhileHeld.length >= 10, `${sentWhileHeld.length} drive commands in 1.5 s`);
    for (const r of sentWhileHeld) assert.deepEqual(JSON.parse(r.body), [0.3, 0, 0]);
    const stop = await waitStop(released);
    assert.ok(stop.at - released < 250, `stop sent ${stop.at - released} ms after release`);

    // Before varnod's watchdog would stop it (400 to 500 ms) the robot reports no speed.
    await sleep(Math.max(0, released + 300 - Date.now()));
    const checked = Date.now() - released;
    const stopped = await daemons.getJson('/data/odometry');
    assert.ok(checked < 400, `checked ${checked} ms after release, before the watchdog could act`);
    assert.equal(stopped[3], 0, `vx ${stopped[3]} ${checked} ms after release`);
    await sleep(700);
    const later = await daemons.getJson('/data/odometry');
    assert.ok(Math.abs(later[0] - stopped[0]) < 0.01, 'the robot stays where it stopped');
    assert.deepEqual(movesAfter(stop), [], 'no move is sent after the stop');

    await sleep(400);
    const end = await odometryOnPage('drive');
    assert.ok(Math.hypot(end.x - start.x, end.y - start.y) > 0.2, `moved from ${JSON.stringify(start)} to ${JSON.stringify(end)}`);
    assert.equal(end.vx, 0);
    await shot('panel-drive');
  });

  test('losing the window focus while a key is held stops the robot at once', async () => {
    await page.keyboard.down('KeyQ');
    await sleep(400);
    const blurred = Date.now();
    await page.evaluate(() => window.dispatchEvent(new Event('blur')));
    const stop = await waitStop(blurred);
    assert.ok(stop.at - blurred < 250, `stop sent ${stop.at - blurred} ms after the blur`);
    await sleep(300);
    const releasedLater = Date.now();
    await page.keyboard.up('KeyQ');
    await sleep(300);
    assert.deepEqual(movesAfter(stop), [], 'no move is sent after the stop');
    assert.equal(drivesSince(releasedLater).length, 0, 'the key released after the blur sends nothing');
  });

  test('the camera panel shows frames and stops fetching when hidden', async () => {
    await openPanel('Camera');
    await page.waitForFunction(() => {
      const image = document.getElementById('camera-image');
      return !image.hidden && image.complete && image.naturalWidth > 0;
    }, null, { timeout: 15000 });
    await sleep(2000);
    const rate = Number((await page.locator('#camera-rate').textContent()).split(' ')[0]);
    assert.ok(rate > 1, `frame rate ${rate}`);
    await shot('panel-camera');
    await openPanel('Robot');
    await sleep(300);
    const hiddenAt = Date.now();
    await sleep(1500);
    assert.equal(requests.filter((r) => r.path === '/cam0' && r.at > hiddenAt).length, 0);
  });

  test('the robot panel shows the readings and switches outputs', async () => {
    await openPanel('Robot');
    await waitText(page.locator('#scan-info'), /points in range/);
    await waitText(page.locator('[data-power="voltage"]'), /^\d+\.\d\d$/);
    assert.equal(await page.locator('#distance-list li').count(), 9);
    await page.locator('label[for="digital-3"]').click();
    await sleep(300);
    const puts = requests.filter((r) => r.path === '/data/digitaloutputarray');
    assert.deepEqual(JSON.parse(puts.at(-1).body), [0, 0, 0, 1, 0, 0, 0, 0]);
    assert.equal(await page.locator('#digital-3').isChecked(), true);
    assert.equal(await page.locator('#outputs-status').textContent(), '');
    await shot('panel-robot');
  });

  test('a configuration value edited on the page is written to its file with a .bak beside it', async () => {
    await openPanel('Configuration');
    const name = page.getByLabel('name', { exact: true });
    await name.waitFor();
    await name.fill('robo2');
    await page.getByLabel('speed', { exact: true }).selectOption('fast');
    await waitText(page.locator('#config-changes'), /2 unsaved changes/);
    await shot('panel-config-edited');
    await page.getByRole('button', { name: 'Save changes' }).click();
    await waitText(page.locator('#config-status'), /Saved/);
    const file = daemons.path('etc-kestro', 'robot.conf');
    const written = fs.readFileSync(file, 'utf8');
    assert.match(written, /^name=robo2$/m);
    assert.match(written, /^speed=fast$/m);
    assert.match(written, /^plain=unannotated$/m);
    assert.equal(fs.readFileSync(`${file}.bak`, 'utf8'), ROBOT_CONF);
    await waitText(page.locator('#config-restart-text'), /drived/);
    assert.equal(await page.locator('#config-changes').textContent(), '');
    await page.getByRole('button', { name: 'Restart them' }).click();
    await waitText(page.locator('#config-status'), /drived/);
    await shot('panel-config');
  });

  test('a program is uploaded, started, shows its output and variables, is stopped, downloaded and removed', async () => {
    await openPanel('Programs');
    const source = 'set count 0\nrepeat forever\nadd count 1\nprint tick $count\nwait 100\nend\n';
    await page.locator('#upload-file').setInputFiles({ name: 'ticker.tsl', mimeType: 'text/plain', buffer: Buffer.from(source) });
    await page.getByRole('button', { name: 'Upload', exact: true }).click();
    await waitText(page.locator('#programs-status'), new RegExp(`Wrote ${source.length} bytes to file`));
    assert.equal(fs.readFileSync(daemons.path('programs', 'ticker.tsl'), 'utf8'), source);

    const row = page.locator('#program-table tr[data-file="ticker.tsl"]');
    await waitText(row.locator('.badge'), /stopped/);
    await page.getByRole('button', { name: 'Start ticker.tsl' }).click();
    await waitText(row.locator('.badge'), /running/);
    await waitText(page.locator('#program-output'), /tick \d+/);
    await waitText(page.locator('#program-vars tbody'), /count/);
    await shot('panel-programs');
    await page.getByRole('button', { name: 'Stop ticker.tsl' }).click();
    await waitText(row.locator('.badge'), /stopped/);

    const href = await row.getByRole('link', { name: 'Download' }).getAttribute('href');
    const download = await page.request.get(`${daemons.url}${href}`);
    assert.equal(await download.text(), source);

    await page.getByLabel('New name for ticker.tsl').fill('counter');
    await page.keyboard.press('Enter');
    const renamed = page.locator('#program-table tr[data-file="counter.tsl"]');
    await renamed.waitFor();
    await row.waitFor({ state: 'detached' });
    assert.equal(fs.readFileSync(daemons.path('programs', 'counter.tsl'), 'utf8'), source);

    await renamed.getByRole('button', { name: 'Remove', exact: true }).click();
    const dialog = page.locator('dialog.confirm');
    await dialog.waitFor();
    assert.match(await dialog.textContent(), /Remove counter\.tsl/);
    await dialog.getByRole('button', { name: 'Remove' }).click();
    await renamed.waitFor({ state: 'detached' });
    assert.deepEqual(fs.readdirSync(daemons.path('programs')), []);
  });

  test('service actions call the service scripts', async () => {
    await openPanel('Services');
    const row = page.locator('tr[data-service="drived"]');
    await row.waitFor({ timeout: 15000 });
    assert.match(await row.locator('.badge').first().textContent(), /active \/ running/);
    assert.match(await page.locator('tr[data-service="smartsoft-naming"] .badge').first().textContent(), /failed/);
    await page.getByRole('button', { name: 'Start drived' }).click();
    await waitText(page.locator('#services-status'), /Start of drived requested/);
    assert.equal(daemons.readLog('startstop.log'), 'drived start\n');
    await page.getByRole('button', { name: 'Disable drived' }).click();
    await waitText(page.locator('#services-status'), /drived disabled/);
    assert.equal(daemons.readLog('enable.log'), 'drived disable\n');
    await page.getByRole('button', { name: 'Status of drived' }).click();
    await page.locator('#service-detail').waitFor();
    await waitText(page.locator('#service-detail-text'), /\S/);
    await shot('panel-services');
  });

  test('network forms show fields by their tags and apply through the scripts', async () => {
    await openPanel('Network');
    const eth = page.locator('#eth-form');
    const alias = eth.locator('fieldset', { has: page.locator('legend', { hasText: /^eth0:1$/ }) });
    await alias.waitFor();
    assert.equal(await eth.locator('fieldset', { has: page.locator('legend', { hasText: /^eth0$/ }) }).getByLabel('address').inputValue(), '192.168.10.20');
    assert.equal(await alias.getByLabel('address').isVisible(), false);
    await alias.getByLabel('enable').selectOption('true');
    assert.equal(await alias.getByLabel('address').isVisible(), true);
    await alias.getByLabel('address').fill('10.1.1.5');

    const wlan = page.locator('#wlan-form');
    await wlan.getByLabel('type').waitFor();
    await wlan.getByLabel('type').selectOption('client');
    assert.equal(await wlan.getByLabel('ssid').isVisible(), true);
    assert.equal(await wlan.getByLabel('cipher').isVisible(), false);
    await wlan.getByLabel('method').selectOption('auto');
    assert.equal(await wlan.getByLabel('address').isVisible(), false);
    await wlan.getByLabel('method').selectOption('manual');
    assert.equal(await wlan.getByLabel('address').isVisible(), true);
    await wlan.getByLabel('type').selectOption('master');
    assert.equal(await wlan.getByLabel('cipher').isVisible(), true);
    assert.equal(await wlan.getByLabel('method').isVisible(), false);

    await page.locator('#eth-apply').click();
    await waitText(page.locator('#eth-result'), /eth configured: manual 192\.168\.10\.20 24 192\.168\.10\.1 192\.168\.10\.1; yes 10\.1\.1\.5 24 0\.0\.0\.0 no/, 15000);
    await waitText(page.locator('#eth-status'), /finished/);
    assert.match(daemons.readLog('eth.log'), /^manual 192\.168\.10\.20/);
    await shot('panel-network');
  });

  test('the arrow keys move between the tabs without driving', async () => {
    await openPanel('Drive');
    await page.getByRole('tab', { name: 'Drive' }).focus();
    const before = Date.now();
    await page.keyboard.press('ArrowRight');
    assert.equal(await page.getByRole('tab', { name: 'Camera' }).getAttribute('aria-selected'), 'true');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'tab-camera');
    await page.keyboard.press('ArrowLeft');
    assert.equal(await page.getByRole('tab', { name: 'Drive' }).getAttribute('aria-selected'), 'true');
    await sleep(200);
    assert.equal(drivesSince(before).length, 0);
  });

  test('controls are labelled for screen readers', async () => {
    const unlabelled = await page.evaluate(() => {
      const missing = [];
      for (const element of document.querySelectorAll('button, input, select, a[href], [role="tab"]')) {
        const name = element.getAttribute('aria-label')
          || (element.labels && [...element.labels].map((l) => l.textContent).join(' '))
          || (element.matches('button, a, [role="tab"]') && element.textContent);
        if (!name || !name.trim()) missing.push(element.outerHTML.slice(0, 120));
      }
      return missing;
    });
    assert.deepEqual(unlabelled, []);
  });

  test('each panel is readable on a phone-width screen (no sideways scrolling)', async () => {
    const phone = await browser.context.newPage();
    phone.on('pageerror', (error) => pageErrors.push(error));
    await phone.setViewportSize({ width: 390, height: 844 });
    await phone.goto(daemons.url);
    for (const name of ['Robot', 'Drive', 'Camera', 'Configuration', 'Programs', 'Services', 'Network']) {
      await phone.getByRole('tab', { name }).click();
      await sleep(name === 'Services' || name === 'Robot' ? 1500 : 700);
      const overflow = await phone.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
      assert.ok(overflow <= 0, `${name}: ${overflow} px wider than the screen`);
      await phone.screenshot({ path: path.join(artifacts, `phone-${name.toLowerCase()}.png`), fullPage: true });
    }
    await phone.close();
  });

  test('the page survives a restart of varnod: it reports the lost connection and resumes polling', async () => {
    await openPanel('Robot');
    await waitText(page.locator('#connection'), /Connected/);
    await daemons.stopVarnod();
    await waitText(page.locator('#connection'), /retrying/, 10000);
    assert.equal(await page.locator('#connection').getAttribute('data-state'), 'offline');
    assert.match(await page.locator('#global-status').textContent(), /No connection|No answer/);
    await shot('connection-lost');
    await daemons.startVarnod();
    await waitText(page.locator('#connection'), /^Connected$/, 15000);
    // varnod forgot the login; the page shows the role it has now.
    await waitText(page.locator('#role-badge'), /^guest$/, 10000);
    const seq = await page.locator('#panel-robot [data-odo="seq"]').textContent();
    await sleep(1000);
    assert.notEqual(await page.locator('#panel-robot [data-odo="seq"]').textContent(), seq, 'odometry updates again');
  });

  test('no script error happened on the page', () => {
    assert.deepEqual(pageErrors.map((e) => e.message), []);
  });
});
