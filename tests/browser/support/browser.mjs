// Debian's Chromium, headless, driven by playwright-core with a fresh profile.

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
