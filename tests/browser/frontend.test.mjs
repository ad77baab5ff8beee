// The web front end in headless Chromium against a real callod (simulated
// robot) and varnod. Run by CTest as "node frontend.test.mjs" with
//   KESTRO_BIN_DIR     folder of callod, varnod and tessel_interpreter
//   KESTRO_WEB_DIR     the front end (web/)
//   KESTRO_SOURCE_DIR  the source tree (for callod/callod.conf)
//   BROWSER_ARTIFACTS  folder for the screenshots
//   KESTRO_HTTPS=1     the same walk with varnod on HTTPS (a self-signed
//                      certificate made for the run, which Chromium is told
//                      to trust by its key)
// Exits with 77 (skipped) when Chromium is not installed.

import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

import { Daemons, ADMIN_PASSWORD, OPERATOR_PASSWORD, ROBOT_CONF } from './support/daemons.mjs';
import { launch, openPanel, prepareBrowserTest, sleep, waitText } from './support/browser.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(import.meta.url);
const sourceDir = process.env.KESTRO_SOURCE_DIR || path.resolve(here, '../..');
const binDir = process.env.KESTRO_BIN_DIR || path.join(sourceDir, 'build', 'bin');
const webDir = process.env.KESTRO_WEB_DIR || path.join(sourceDir, 'web');
const artifacts = process.env.BROWSER_ARTIFACTS || path.join(sourceDir, 'build', 'browser-artifacts');
const tls = process.env.KESTRO_HTTPS === '1';

const playwright = await prepareBrowserTest({ binDir, artifacts, programs: ['callod', 'varnod', 'tessel_interpreter'] });

// Streams varnod serves at once in this test (Network/maxstreams): room for
// the two pages' streams, also while varnod has not yet noticed that a
// closed one went away; the camera test fills the rest with probes.
const MAX_STREAMS = 8;
// The readings of the Robot panel, by their names in /data/stream and /data/.
const ROBOT_READINGS = ['odometry', 'bumper', 'distancesensorarray', 'analoginputarray', 'digitalinputarray', 'scan0',
  'powermanagement', 'charger0', 'charger1', 'controllerinfo', 'toolcharger'];

async function waitUntil(check, timeoutMs, what) {
  const deadline = Date.now() + timeoutMs;
  while (Date.now() < deadline) {
    if (await check()) return;
    await sleep(100);
  }
  assert.fail(`${what} within ${timeoutMs} ms`);
}

describe(tls ? 'web front end over HTTPS' : 'web front end', { concurrency: false }, () => {
  let daemons;
  let browser;
  let page;
  const pageErrors = [];
  const consoleErrors = []; // { at, text }
  const serverErrors = []; // { at, text }: replies with a 5xx status
  const requests = []; // { at, method, path, search, sid, body }
  let outage = null; // { from, to }: varnod was stopped on purpose

  function watch(target) {
    target.on('pageerror', (error) => pageErrors.push(error));
    target.on('console', (message) => {
      if (message.type() === 'error') consoleErrors.push({ at: Date.now(), text: `${message.text()} (${message.location().url})` });
    });
    target.on('response', (response) => {
      if (response.status() >= 500) serverErrors.push({ at: Date.now(), text: `${response.status()} ${response.request().method()} ${response.url()}` });
    });
  }

  async function shot(name, target = page) {
    await target.screenshot({ path: path.join(artifacts, `${tls ? 'https-' : ''}${name}.png`), fullPage: true });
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

  // The picture the camera image shows, scaled down to 32 x 24, as text.
  function picture() {
    return page.evaluate(() => {
      const image = document.getElementById('camera-image');
      const canvas = document.createElement('canvas');
      canvas.width = 32;
      canvas.height = 24;
      const context = canvas.getContext('2d');
      context.drawImage(image, 0, 0, 32, 24);
      return Array.from(context.getImageData(0, 0, 32, 24).data).join(',');
    });
  }

  // Drive commands from a client of its own (an operator), every 100 ms.
  async function driveFor(command, ms) {
    const sid = 'browser-test-driver';
    await daemons.login(sid, 'operator', OPERATOR_PASSWORD);
    const end = Date.now() + ms;
    while (Date.now() < end) {
      assert.equal((await daemons.request('PUT', `/data/omnidrive?sid=${sid}`, { body: JSON.stringify(command) })).status, 200);
      await sleep(100);
    }
  }

  before(async () => {
    daemons = new Daemons({ binDir, webDir, sourceDir, tls, settings: { Network: { maxstreams: String(MAX_STREAMS) } } });
    await daemons.start();
    browser = await launch(playwright, { args: tls ? [`--ignore-certificate-errors-spki-list=${daemons.spkiHash}`] : [] });
    page = await browser.context.newPage();
    watch(page);
    page.on('request', (request) => {
      const url = new URL(request.url());
      requests.push({ at: Date.now(), method: request.method(), path: url.pathname, search: url.search, sid: url.searchParams.get('sid'), body: request.postData() });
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
    await openPanel(page, 'Drive');
    const forward = page.getByRole('button', { name: /^Forward/ });
    assert.equal(await forward.isDisabled(), true);
    assert.equal(await forward.getAttribute('aria-describedby'), 'reason-operator');
    assert.match(await forward.getAttribute('title'), /operator/);
    await openPanel(page, 'Configuration');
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
    await openPanel(page, 'Drive');
    await page.locator('#panel-drive').focus();
    await sleep(600); // odometry shown
    const start = await odometryOnPage('drive');
    assert.ok(Number.isFinite(start.x), 'odometry is shown before driving');

    const pressed = Date.now();
    await page.keyboard.down('KeyW');
    await sleep(1500);
    await waitText(page.locator('#panel-drive [data-odo="vx"]'), /^0\.[1-9]/, 2000);
    // The page may send its stop before keyboard.up() returns: what was sent
    // while the key was held is what came before the release began.
    const releasing = Date.now();
    await page.keyboard.up('KeyW');
    const released = Date.now();

    const sentWhileHeld = drivesSince(pressed).filter((r) => r.at < releasing);
    assert.ok(sentWhileHeld.length >= 10, `${sentWhileHeld.length} drive commands in 1.5 s`);
    for (const r of sentWhileHeld) assert.deepEqual(JSON.parse(r.body), [0.3, 0, 0]);
    const stop = await waitStop(releasing);
    assert.ok(stop.at - releasing < 250, `stop sent ${stop.at - releasing} ms after release`);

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

  test('the camera panel shows the live stream of /cam0/stream and closes it when hidden', async () => {
    const shownAt = Date.now();
    await openPanel(page, 'Camera');
    await page.waitForFunction(() => {
      const image = document.getElementById('camera-image');
      return !image.hidden && image.complete && image.naturalWidth > 0;
    }, null, { timeout: 15000 });
    assert.match(await page.locator('#camera-image').getAttribute('src'), /\/cam0\/stream\?sid=[0-9a-f]{32}&n=\d+$/);
    assert.equal(await page.locator('#camera-rate').textContent(), 'live stream');
    // The picture follows the robot: turned, the image shows new frames.
    const still = await picture();
    await driveFor([0, 0, 1], 700);
    await waitUntil(async () => (await picture()) !== still, 5000, 'the camera image did not change as the robot turned');
    assert.equal(requests.filter((r) => r.path === '/cam0' && r.at >= shownAt).length, 0, 'no image was polled');
    await shot('panel-camera');

    // Paused, the last frame stays as a still image; resumed, a new stream.
    await page.getByRole('button', { name: 'Pause' }).click();
    await page.waitForFunction(() => {
      const image = document.getElementById('camera-image');
      return image.src.startsWith('data:image/jpeg') && image.complete && image.naturalWidth === 640;
    }, null, { timeout: 2000 });
    assert.equal(await page.locator('#camera-image').isVisible(), true);
    assert.equal(await page.locator('#camera-status').textContent(), 'Paused.');
    await page.getByRole('button', { name: 'Resume' }).click();
    await waitUntil(async () => /\/cam0\/stream\?/.test(await page.locator('#camera-image').getAttribute('src')),
      2000, 'no new stream after resuming');

    // Hidden, the panel closes its stream: beside the Robot panel's stream
    // varnod has room for all the others again. (It notices a viewer that
    // went away within 2 s; the probes close theirs at once.)
    await openPanel(page, 'Robot');
    // Guests may hold only half of the streams: the probes come as an operator.
    assert.match((await daemons.login('browser-test-stream-probe', 'operator', OPERATOR_PASSWORD)).message, /operator/);
    const probe = '/data/stream?topics=odometry&sid=browser-test-stream-probe';
    let statuses = [];
    for (let attempt = 0; attempt < 4; attempt += 1) {
      await sleep(attempt === 0 ? 300 : 1000);
      const replies = await Promise.all(Array.from({ length: MAX_STREAMS - 1 }, () => daemons.request('GET', probe, { stream: true })));
      statuses = replies.map((reply) => reply.status);
      if (statuses.every((status) => status === 200)) break;
    }
    assert.deepEqual(statuses, new Array(MAX_STREAMS - 1).fill(200), 'the camera stream was not closed when the panel was hidden');
    await sleep(1000); // the probes' places are free again
  });

  test('the robot panel shows the readings from the live stream and switches outputs', async () => {
    await openPanel(page, 'Drive');
    await sleep(300);
    const shownAt = Date.now();
    await openPanel(page, 'Robot');
    await waitText(page.locator('#scan-info'), /points in range/);
    await waitText(page.locator('[data-power="voltage"]'), /^\d+\.\d\d$/);
    await waitText(page.locator('#controller-info'), /\S{3}/);
    assert.equal(await page.locator('#distance-list li').count(), 9);
    // One stream of every reading, and no polling.
    const streams = requests.filter((r) => r.path === '/data/stream' && r.at >= shownAt);
    assert.equal(streams.length, 1, `${streams.length} streams opened`);
    assert.deepEqual(new URLSearchParams(streams[0].search).get('topics').split(',').sort(), [...ROBOT_READINGS, 'connection'].sort());
    assert.equal(streams[0].sid, await page.evaluate(() => sessionStorage.getItem('kestro.sid')));
    const seq = await page.locator('#panel-robot [data-odo="seq"]').textContent();
    await waitText(page.locator('#panel-robot [data-odo="seq"]'), new RegExp(`^(?!${seq}$)\\d+$`), 3000);
    const polled = requests.filter((r) => r.at >= shownAt && ROBOT_READINGS.includes(r.path.replace('/data/', '')));
    assert.deepEqual(polled.map((r) => r.path), [], 'readings were polled');

    // The digital inputs are wired to the outputs: the stream brings the change.
    await page.locator('label[for="digital-3"]').click();
    await sleep(300);
    const puts = requests.filter((r) => r.path === '/data/digitaloutputarray');
    assert.deepEqual(JSON.parse(puts.at(-1).body), [0, 0, 0, 1, 0, 0, 0, 0]);
    assert.equal(await page.locator('#digital-3').isChecked(), true);
    assert.equal(await page.locator('#outputs-status').textContent(), '');
    await page.locator('#digital-inputs li[data-on="1"]').waitFor({ timeout: 3000 });
    assert.deepEqual(await page.locator('#digital-inputs li').evaluateAll((items) => items.map((i) => i.dataset.on)),
      ['0', '0', '0', '1', '0', '0', '0', '0']);
    await shot('panel-robot');
  });

  // Pixels of the chart's line colour (--plot-accent) in a canvas.
  function linePixels(target, selector) {
    return target.evaluate((sel) => {
      const canvas = document.querySelector(sel);
      const { data } = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height);
      let count = 0;
      for (let i = 0; i < data.length; i += 4) {
        if (Math.abs(data[i] - 11) < 40 && Math.abs(data[i + 1] - 107) < 40 && Math.abs(data[i + 2] - 203) < 40 && data[i + 3] > 128) count += 1;
      }
      return count;
    }, selector);
  }

  test('the robot panel charts the last minute of speed, battery voltage and charging current from the stream', async () => {
    await openPanel(page, 'Robot');
    const shownAt = Date.now();
    await waitText(page.locator('#voltage-chart-caption'), /^Battery voltage: \d+\.\d\d V now; \d+\.\d\d to \d+\.\d\d V in the last minute\.$/);
    await waitText(page.locator('#current-chart-caption'), /^Charging current: -?\d+\.\d\d A now;/);
    // The robot drives at 0.3 m/s for a while: the speed chart shows it.
    await driveFor([0.3, 0, 0], 1500);
    await waitText(page.locator('#speed-chart-caption'), /^Speed: \d+\.\d\d m\/s now; 0\.\d\d to 0\.(29|30|31) m\/s in the last minute\.$/, 3000);
    assert.ok(Number(await page.locator('#speed-chart').getAttribute('data-points')) >= 2, 'the speed chart holds the changes');
    for (const chart of ['#speed-chart', '#voltage-chart', '#current-chart']) {
      // A value that does not change comes once and is carried on to now:
      // its line grows as the time axis moves on.
      await waitUntil(async () => (await linePixels(page, chart)) > 40, 10000, `${chart} draws no line`);
      assert.match(await page.locator(chart).getAttribute('aria-labelledby'), /-caption$/);
    }
    // The values came from the event stream, none was polled.
    const polled = requests.filter((r) => r.at >= shownAt && ['/data/odometry', '/data/powermanagement', '/data/charger0', '/data/charger1'].includes(r.path));
    assert.deepEqual(polled.map((r) => r.path), [], 'readings were polled');
    await shot('panel-robot-charts');
  });

  test('the robot panel passes axe-core\'s accessibility checks', async () => {
    await openPanel(page, 'Robot');
    await waitText(page.locator('#voltage-chart-caption'), /V now/);
    await page.addScriptTag({ path: require.resolve('axe-core/axe.min.js') });
    const results = await page.evaluate(() => window.axe.run('#panel-robot', { resultTypes: ['violations'] }));
    const found = results.violations.map((v) => `${v.id}: ${v.help} (${v.nodes.map((n) => n.target.join(' ')).join(', ')})`);
    assert.deepEqual(found, []);
  });

  test('a notice tells when the robot connection is lost and when it is back', async () => {
    await openPanel(page, 'Robot');
    await waitText(page.locator('#connection'), /^Connected$/);
    const notice = page.locator('#robot-link');
    await daemons.stopCallod();
    await waitText(notice, /^Robot connection lost: .*not current/, 10000);
    assert.equal(await notice.getAttribute('role'), 'alert');
    assert.equal(await page.locator('#connection').getAttribute('data-state'), 'robot-lost');
    assert.equal(await page.locator('#connection').textContent(), 'Robot connection lost');
    await shot('robot-connection-lost');
    await daemons.startCallod();
    await waitText(notice, /^Robot connection back/, 15000);
    assert.equal(await notice.getAttribute('role'), 'status');
    assert.equal(await page.locator('#connection').textContent(), 'Connected');
    const seq = await page.locator('#panel-robot [data-odo="seq"]').textContent();
    await waitText(page.locator('#panel-robot [data-odo="seq"]'), new RegExp(`^(?!${seq}$)\\d+$`), 3000);
  });

  test('where varnod offers no streams the panels poll as before', async () => {
    const old = await browser.context.newPage();
    // What varnod answered before it had streams: an empty JSON body for
    // /data/stream (as for any unknown /data path), and /cam0/stream was
    // /cam0, which answers "No camera connected" until the camera sends.
    await old.route(/\/data\/stream\?/, (route) => route.fulfill({ status: 200, contentType: 'application/json', body: '' }));
    await old.route(/\/cam0\/stream\?/, (route) => route.fulfill({ status: 500, contentType: 'text/plain', body: 'No camera connected' }));
    const seen = [];
    old.on('request', (request) => seen.push({ at: Date.now(), path: new URL(request.url()).pathname }));
    old.on('pageerror', (error) => pageErrors.push(error));
    await old.goto(`${daemons.url}/#robot`);
    await daemons.login(await old.evaluate(() => sessionStorage.getItem('kestro.sid')), 'operator', OPERATOR_PASSWORD);
    await waitText(old.locator('#scan-info'), /points in range/);
    const since = Date.now();
    await sleep(1000);
    const odometry = seen.filter((r) => r.path === '/data/odometry' && r.at >= since).length;
    assert.ok(odometry >= 3, `${odometry} odometry reads in 1 s`);

    await old.reload(); // shows the operator role at once
    await old.getByRole('tab', { name: 'Camera' }).click();
    await old.waitForFunction(() => {
      const image = document.getElementById('camera-image');
      return !image.hidden && image.complete && image.naturalWidth > 0 && image.src.startsWith('blob:');
    }, null, { timeout: 15000 });
    await sleep(1500);
    const rate = Number((await old.locator('#camera-rate').textContent()).split(' ')[0]);
    assert.ok(rate > 1, `frame rate ${rate}`);
    assert.ok(seen.some((r) => r.path === '/cam0'), 'images were fetched from /cam0');
    await old.close();
  });

  test('a configuration value edited on the page is written to its file with a .bak beside it', async () => {
    await openPanel(page, 'Configuration');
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
    await openPanel(page, 'Programs');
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
    assert.equal(await page.evaluate(async (url) => (await fetch(url)).text(), href), source);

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
    await openPanel(page, 'Services');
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
    await openPanel(page, 'Network');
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
    await openPanel(page, 'Drive');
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
    watch(phone);
    await phone.setViewportSize({ width: 390, height: 844 });
    await phone.goto(daemons.url);
    for (const name of ['Robot', 'Drive', 'Camera', 'Configuration', 'Programs', 'Services', 'Network']) {
      await phone.getByRole('tab', { name }).click();
      await sleep(name === 'Services' || name === 'Robot' ? 1500 : 700);
      const overflow = await phone.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
      assert.ok(overflow <= 0, `${name}: ${overflow} px wider than the screen`);
      if (name === 'Robot') {
        // The charts fit the screen and are drawn at its width.
        await waitText(phone.locator('#voltage-chart-caption'), /V now/);
        const width = await phone.locator('#voltage-chart').evaluate((c) => c.getBoundingClientRect().width);
        assert.ok(width > 200 && width <= 390, `chart ${width} px wide`);
        await waitUntil(async () => (await linePixels(phone, '#voltage-chart')) > 40, 10000,
          'the voltage chart draws no line on a phone');
      }
      await phone.screenshot({ path: path.join(artifacts, `phone-${name.toLowerCase()}.png`), fullPage: true });
    }
    await phone.close();
  });

  test('the page survives a restart of varnod: it reports the lost connection and resumes the stream', async () => {
    await openPanel(page, 'Robot');
    await waitText(page.locator('#connection'), /Connected/);
    outage = { from: Date.now(), to: Infinity };
    await daemons.stopVarnod();
    await waitText(page.locator('#connection'), /retrying/, 10000);
    assert.equal(await page.locator('#connection').getAttribute('data-state'), 'offline');
    assert.match(await page.locator('#global-status').textContent(), /No connection|No answer/);
    await shot('connection-lost');
    // The page may open its stream the moment the port answers, before
    // startVarnod() has returned.
    const restarted = Date.now();
    await daemons.startVarnod();
    await waitText(page.locator('#connection'), /^Connected$/, 15000);
    // varnod forgot the login; the page shows the role it has now.
    await waitText(page.locator('#role-badge'), /^guest$/, 10000);
    const seq = await page.locator('#panel-robot [data-odo="seq"]').textContent();
    await sleep(1000);
    assert.notEqual(await page.locator('#panel-robot [data-odo="seq"]').textContent(), seq, 'odometry updates again');
    outage.to = Date.now();
    assert.ok(requests.some((r) => r.path === '/data/stream' && r.at >= restarted), 'the stream was opened again');
    assert.ok(!requests.some((r) => r.path === '/data/odometry' && r.at >= restarted), 'the readings were polled');
  });

  test('no script error, console error or 5xx reply happened on the page', () => {
    assert.deepEqual(pageErrors.map((e) => e.message), []);
    // While varnod was stopped on purpose, requests could not connect, those
    // that came while it was shutting down were answered 503, one sent on a
    // kept-alive connection as the process ended found it reset, and the
    // event stream open at the stop could end without its closing chunk.
    const duringOutage = (e, pattern) => outage && e.at >= outage.from && e.at <= outage.to && pattern.test(e.text);
    const unexpected = consoleErrors.filter(
      (e) => !duringOutage(e, /net::ERR_CONNECTION_REFUSED|net::ERR_CONNECTION_RESET|net::ERR_EMPTY_RESPONSE|net::ERR_INCOMPLETE_CHUNKED_ENCODING|503 \(Service Unavailable\)/));
    // Times relative to the stop of varnod tell an outage error that came
    // late from one that has nothing to do with it.
    const when = (e) => (outage ? ` [${e.at - outage.from} ms after the stop, outage ${outage.to - outage.from} ms]` : '');
    assert.deepEqual(unexpected.map((e) => e.text + when(e)), []);
    assert.deepEqual(serverErrors.filter((e) => !duringOutage(e, /^503 /)).map((e) => e.text), []);
  });
});
