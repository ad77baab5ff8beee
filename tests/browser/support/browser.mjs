// Debian's Chromium, headless, driven by playwright-core with a fresh profile.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

export const CHROMIUM = process.env.CHROMIUM || '/usr/bin/chromium';

export const CHROMIUM_FLAGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

// Exit status that CTest reads as "skipped" (SKIP_RETURN_CODE).
export const SKIP = 77;

export function chromiumMissing() {
  try {
    fs.accessSync(CHROMIUM, fs.constants.X_OK);
    return null;
  } catch {
    return `${CHROMIUM} is not installed (scripts/install-deps.sh installs Debian's chromium)`;
  }
}

// Loads playwright-core from tests/browser/node_modules; null when missing.
export async function loadPlaywright() {
  try {
    return await import('playwright-core');
  } catch {
    return null;
  }
}

// A browser context with its own, fresh --user-data-dir. Returns
// { context, close() }. args: Chromium flags beside CHROMIUM_FLAGS.
export async function launch(playwright, { viewport = { width: 1024, height: 768 }, args = [] } = {}) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'kestro-chromium-'));
  const context = await playwright.chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: [...CHROMIUM_FLAGS, ...args],
    viewport,
    acceptDownloads: true,
  });
  return {
    context,
    async close() {
      await context.close().catch(() => {});
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// What every browser test needs first: Chromium (else the process exits as
// skipped), playwright-core and the built programs (else it fails), and the
// folder for its screenshots. Returns playwright-core.
export async function prepareBrowserTest({ binDir, artifacts, programs }) {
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
  for (const program of programs) {
    if (!fs.existsSync(path.join(binDir, program))) {
      console.error(`${path.join(binDir, program)} is missing; build it first`);
      process.exit(1);
    }
  }
  fs.mkdirSync(artifacts, { recursive: true });
  return playwright;
}

// Clicks the panel's tab and waits until its panel shows.
export async function openPanel(page, name) {
  const tab = page.getByRole('tab', { name });
  await tab.click();
  await page.locator(`[role="tabpanel"][aria-labelledby="${await tab.getAttribute('id')}"]`).waitFor({ state: 'visible' });
}

// Waits until the element's text matches pattern; returns the text.
export async function waitText(locator, pattern, timeout = 10000) {
  const deadline = Date.now() + timeout;
  let text = '';
  while (Date.now() < deadline) {
    text = (await locator.textContent()) ?? '';
    if (pattern.test(text)) return text;
    await sleep(100);
  }
  assert.fail(`text ${JSON.stringify(text)} does not match ${pattern} after ${timeout} ms`);
}
