// A dashboard served by another web site (another port of 127.0.0.1) uses
// varnod from Chromium: with its origin in Network/alloworigins it reads a
// reading, receives the event stream, logs in and drives (a write with a
// preflight); a page of a site that is not listed reads nothing. Run by CTest
// as "node crossorigin.test.mjs" with KESTRO_BIN_DIR, KESTRO_SOURCE_DIR and
// BROWSER_ARTIFACTS (see frontend.test.mjs). Exits with 77 (skipped) when
// Chromium is not installed.

import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { Daemons, OPERATOR_PASSWORD, freePort } from './support/daemons.mjs';
import { launch, prepareBrowserTest } from './support/browser.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const sourceDir = process.env.KESTRO_SOURCE_DIR || path.resolve(here, '../..');
const binDir = process.env.KESTRO_BIN_DIR || path.join(sourceDir, 'build', 'bin');
const artifacts = process.env.BROWSER_ARTIFACTS || path.join(sourceDir, 'build', 'browser-artifacts');

const playwright = await prepareBrowserTest({ binDir, artifacts, programs: ['callod', 'varnod'] });

// A web site of its own: one empty page, on a free port of 127.0.0.1.
async function startSite() {
  const port = await freePort();
  const server = http.createServer((request, response) => {
    response.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    response.end('<!doctype html><title>dashboard</title><p>dashboard</p>');
  });
  await new Promise((resolve) => server.listen(port, '127.0.0.1', resolve));
  return { origin: `http://127.0.0.1:${port}`, close: () => new Promise((resolve) => server.close(resolve)) };
}

// What a dashboard page does with varnod at base, run in the page. Every
// step reports what it got, or the error the browser raised.
async function useVarnod(page, base, password) {
  return page.evaluate(async ({ base, password }) => {
    const report = {};
    const attempt = async (name, step) => {
      try {
        report[name] = await step();
      } catch (error) {
        report[name] = { error: String(error) };
      }
    };
    await attempt('odometry', async () => (await fetch(`${base}/data/odometry`)).json());
    await attempt('event', () => new Promise((resolve, reject) => {
      const source = new EventSource(`${base}/data/stream?topics=odometry`);
      const timer = setTimeout(() => { source.close(); reject(new Error('no event within 10 s')); }, 10000);
      source.addEventListener('odometry', (event) => {
        clearTimeout(timer);
        source.close();
        resolve({ data: JSON.parse(event.data), id: event.lastEventId });
      });
      source.onerror = () => {
        clearTimeout(timer);
        source.close();
        reject(new Error('the stream failed'));
      };
    }));
    const put = async (pathname, body) => {
      const response = await fetch(`${base}${pathname}`, {
        method: 'PUT',
        headers: { 'Content-Type': 'application/json' }, // not a "simple" request: preflight first
        body: JSON.stringify(body),
      });
      return { status: response.status, body: await response.text() };
    };
    await attempt('login', () => put('/data/login?sid=dashboard', { role: 'operator', password }));
    await attempt('drive', () => put('/data/omnidrive?sid=dashboard', [0.2, 0, 0]));
    return report;
  }, { base, password });
}

describe('a dashboard on another web site', { concurrency: false }, () => {
  let listed;
  let stranger;
  let daemons;
  let browser;

  before(async () => {
    listed = await startSite();
    stranger = await startSite();
    daemons = new Daemons({ binDir, webDir: path.join(sourceDir, 'web'), sourceDir,
      settings: { Network: { alloworigins: listed.origin } } });
    await daemons.start();
    browser = await launch(playwright);
  });

  after(async () => {
    await browser?.close();
    await daemons?.stop();
    daemons?.cleanup();
    await listed?.close();
    await stranger?.close();
  });

  test('of a listed origin reads, streams, logs in and drives', async () => {
    const page = await browser.context.newPage();
    await page.goto(listed.origin);
    const report = await useVarnod(page, daemons.url, OPERATOR_PASSWORD);
    assert.ok(Array.isArray(report.odometry), JSON.stringify(report));
    assert.ok(Array.isArray(report.event?.data), JSON.stringify(report));
    assert.match(report.event.id, /^\d+$/);
    assert.equal(report.login?.status, 200, JSON.stringify(report));
    assert.match(report.login.body, /Logged in as operator/);
    assert.deepEqual(report.drive, { status: 200, body: '' });
    // The command reached the robot: it moves forward (vx, the fourth value).
    let odometry = [];
    const deadline = Date.now() + 5000;
    while (Date.now() < deadline && !(odometry[3] > 0)) {
      odometry = await daemons.getJson('/data/odometry');
    }
    assert.ok(odometry[3] > 0, JSON.stringify(odometry));
    await page.close();
  });

  test('of any other origin reads nothing and drives nothing', async () => {
    const page = await browser.context.newPage();
    await page.goto(stranger.origin);
    const report = await useVarnod(page, daemons.url, OPERATOR_PASSWORD);
    for (const step of ['odometry', 'event', 'login', 'drive']) {
      assert.ok(report[step]?.error, `${step}: ${JSON.stringify(report[step])}`);
    }
    await page.close();
  });
});
