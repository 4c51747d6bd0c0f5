// Runs the page tests: the real page in Debian's chromium against the test host.
//   node tests/page/run.mjs <path of quorin-host> [artifacts folder] [test file ...]
// Without test files it runs every tests/page/*.test.mjs. Each test starts its own quorin-host
// (harness.mjs: --http 0, a temporary data folder, stopped by its process id), so a test file
// added beside the others is all a new page test needs.
// Exits 77 (skipped) when /usr/bin/chromium is not installed.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const CHROMIUM = '/usr/bin/chromium';
const SKIPPED = 77;
const here = path.dirname(fileURLToPath(import.meta.url));
const [host, artifacts, ...named] = process.argv.slice(2);

if (!fs.existsSync(CHROMIUM)) {
  console.log(`SKIPPED: ${CHROMIUM} is not installed (Debian package chromium); the page tests need it.`);
  process.exit(SKIPPED);
}
if (!host || !fs.existsSync(host)) {
  console.error(`quorin-host not found: ${host ?? '(no path given)'}`);
  process.exit(2);
}
const files = named.length > 0
  ? named.map((f) => path.resolve(f))
  : fs.readdirSync(here).filter((f) => f.endsWith('.test.mjs')).sort().map((f) => path.join(here, f));
for (const file of files) {
  if (!fs.existsSync(file)) {
    console.error(`no such page test: ${file}`);
    process.exit(2);
  }
}

// One test file at a time: every test runs a browser and a simulator of its own.
const child = spawn(process.execPath, ['--test', '--test-concurrency=1', ...files], {
  stdio: 'inherit',
  detached: true,
  env: {
    ...process.env,
    QUORIN_HOST: path.resolve(host),
    QUORIN_UI_ARTIFACTS: path.resolve(artifacts ?? path.join(os.tmpdir(), 'quorin-page-artifacts')),
  },
});
// A runner that is stopped stops its tests (the test runner and the file it runs, as one process
// group); their hosts end with their standard input.
for (const signal of ['SIGTERM', 'SIGINT', 'SIGHUP']) {
  process.on(signal, () => {
    if (child.exitCode === null) process.kill(-child.pid, signal);
  });
}
child.on('exit', (code, signal) => {
  process.exit(code ?? (signal ? 1 : 0));
});
