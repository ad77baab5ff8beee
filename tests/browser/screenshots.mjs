// Takes the README's pictures of the demo: starts scripts/run-demo.sh with
// the programs of a build, walks its panels the way demo.test.mjs does (with
// the same checks) and saves one picture per panel, 1000 px wide, as
// docs/screenshot-PANEL.png. Run by hand after the front end changed:
//
//   node tests/browser/screenshots.mjs [--out DIR]
//
// Environment: KESTRO_BIN_DIR (default build/bin), CHROMIUM.

import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { chromiumMissing, loadPlaywright, launch } from './support/browser.mjs';
import { DemoRun, demoWalk } from './support/demo.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const sourceDir = path.resolve(here, '../..');
const binDir = process.env.KESTRO_BIN_DIR || path.join(sourceDir, 'build', 'bin');
const outArg = process.argv.indexOf('--out');
const outDir = outArg > 0 ? path.resolve(process.argv[outArg + 1]) : path.join(sourceDir, 'docs');
const WIDTH = 1000;

const missing = chromiumMissing();
if (missing) {
  console.error(missing);
  process.exit(1);
}
const playwright = await loadPlaywright();
if (!playwright) {
  console.error('playwright-core is missing: run "npm ci" in tests/browser');
  process.exit(1);
}
fs.mkdirSync(outDir, { recursive: true });

const demo = new DemoRun({ sourceDir, binDir });
let browser = null;
let failed = false;
try {
  await demo.start();
  browser = await launch(playwright, { viewport: { width: WIDTH, height: 720 } });
  const page = await browser.context.newPage();
  await page.goto(demo.url);
  const context = {
    page,
    demo,
    async shot(name) {
      // Without the notice of the login, which stays for 5 s, and without
      // the focus ring of the last control used.
      await page.waitForFunction(() => document.getElementById('global-status').textContent === '', null, { timeout: 10000 });
      await page.evaluate(() => document.activeElement?.blur());
      const file = path.join(outDir, `screenshot-${name}.png`);
      await page.screenshot({ path: file, fullPage: true });
      console.log(`${path.relative(process.cwd(), file)}  ${fs.statSync(file).size} bytes`);
    },
  };
  for (const step of demoWalk) {
    try {
      await step.run(context);
    } catch (error) {
      failed = true;
      console.error(`${step.name}: ${error.message}`);
    }
  }
} finally {
  if (browser) await browser.close();
  await demo.stop();
  if (failed) console.error(`run-demo.sh output:\n${demo.output()}`);
  demo.cleanup();
}
process.exit(failed ? 1 : 0);
