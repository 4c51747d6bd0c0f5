// Runs the page tests: the real page in Debian's chromium against the given quorin-host.
//   node tests/page/run.mjs <path of quorin-host> [artifacts folder]
// Exits 77 (skipped) when /usr/bin/chromium is not installed.
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const CHROMIUM = '/usr/bin/chromium';
const SKIPPED = 77;
const here = path.dirname(fileURLToPath(import.meta.url));
const [host, artifacts] = process.argv.slice(2);

if (!fs.existsSync(CHROMIUM)) {
  console.log(`SKIPPED: ${CHROMIUM} is not installed (Debian package chromium); the page tests need it.`);
  process.exit(SKIPPED);
}
if (!host || !fs.existsSync(host)) {
  console.error(`quorin-host not found: ${host ?? '(no path given)'}`);
  process.exit(2);
}
const files = fs.readdirSync(here).filter((f) => f.endsWith('.test.mjs')).sort().map((f) => path.join(here, f));
const result = spawnSync(process.execPath, ['--test', '--test-concurrency=2', ...files], {
  stdio: 'inherit',
  env: {
    ...process.env,
    QUORIN_HOST: path.resolve(host),
    QUORIN_UI_ARTIFACTS: path.resolve(artifacts ?? path.join(os.tmpdir(), 'quorin-page-artifacts')),
  },
});
process.exit(result.status ?? 1);
