// Start-up, status pills, the fast-forward button, the badge and the autosave of the real page.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {
  invoke, launchBrowser, loggedOps, openPage, pills, recordRequests, screenshot, settled, startHost, turn, until,
  withPage,
} from './harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

const text = (page, selector) => page.$eval(selector, (el) => el.textContent);

test('a fresh load shows the two start pills, hides the fast-forward button and shows the badge', async () => {
  await withPage(browser, { views: 'full' }, async ({ page, host, errors }) => {
    await until('the first pills', async () => (await pills(page)).length > 0);
    assert.deepEqual(await pills(page), [['台子 -185 °C', 'pill '], ['台子未 Home', 'pill warn']]);
    const button = await page.$eval('#fast-forward', (b) => [b.textContent, getComputedStyle(b).visibility]);
    assert.deepEqual(button, ['⏩ 快进', 'hidden']);
    await until('the badge', async () => (await text(page, '#grpc')) === host.status);
    assert.match(host.status, /^gRPC 127\.0\.0\.1:\d+ · CPU$/);
    assert.equal(await page.$eval('#grpc', (b) => b.scrollWidth <= b.clientWidth), true, 'a short badge text is whole');
    await until('a drawn SEM frame', () => page.$eval('#sem [data-scale]', (el) => el.textContent !== ''));
    const shot = await screenshot(page, 'default-layout');
    assert.ok(fs.statSync(shot).size > 10000);
    assert.deepEqual(errors, []);
  });
});

// A remote-control address that is refused before anything binds: the badge then carries the
// long reason why the server did not start.
const REFUSED_ADDRESS = '10.255.255.1:50051';

/** Where the header's parts lie, and whether each is cut by its box or by the header. */
function headerLayout(page) {
  return page.evaluate(() => {
    const header = document.querySelector('header').getBoundingClientRect();
    const box = (el) => {
      const r = el.getBoundingClientRect();
      return { left: r.left, right: r.right, top: r.top, bottom: r.bottom };
    };
    const status = document.getElementById('status');
    const badge = document.getElementById('grpc');
    return {
      header: box(document.querySelector('header')),
      headerRight: header.right,
      status: { ...box(status), cut: status.scrollWidth > status.clientWidth, title: status.title },
      pills: [...status.querySelectorAll('.pill')].map((p) => ({ text: p.textContent, ...box(p) })),
      reset: box(document.querySelector('[data-reset-layout]')),
      badge: {
        ...box(badge), text: badge.textContent, title: badge.title, cut: badge.scrollWidth > badge.clientWidth,
      },
    };
  });
}

test('with a long badge text every pill, the reset button and the badge stay inside the header', async () => {
  const host = await startHost({ env: { QUORIN_GRPC_ADDR: REFUSED_ADDRESS } });
  try {
    assert.match(host.status, /未启动：.{40,}/, 'the host gives a long reason');
    for (const width of [1440, 1000]) {
      const { context, page, errors } = await openPage(browser, host, { viewport: { width, height: 900 }, frames: false });
      try {
        await until('the first pills', async () => (await pills(page)).length === 2);
        await until('the badge', async () => (await text(page, '#grpc')) === host.status);
        const shown = await headerLayout(page);
        await screenshot(page.locator('header'), `header-long-badge-${width}`);
        const inside = (r, outer) => r.left >= outer.left - 0.5 && r.right <= outer.right + 0.5;
        assert.deepEqual(shown.pills.map((p) => p.text), ['台子 -185 °C', '台子未 Home']);
        for (const pill of shown.pills) {
          assert.ok(inside(pill, shown.status) && inside(pill, shown.header), `${width}: ${JSON.stringify(pill)} cut`);
        }
        assert.equal(shown.status.cut, false, `${width}: the pills overflow their box`);
        assert.equal(shown.status.title, '台子 -185 °C · 台子未 Home');
        assert.ok(inside(shown.reset, shown.header), `${width}: reset button cut`);
        assert.ok(inside(shown.badge, shown.header) && shown.badge.right > shown.reset.right, `${width}: badge outside`);
        assert.ok(shown.badge.cut, `${width}: a text this long is shortened`);
        assert.equal(shown.badge.title, host.status, 'the whole text stays in the title');
        assert.deepEqual(errors, []);
      } finally {
        await context.close();
      }
    }
  } finally {
    await host.stop();
  }
});

test('a failed first state is asked again and the page says so meanwhile', async () => {
  await withPage(browser, {
    images: [],
    init: async (page) => {
      let refused = 0;
      await page.route('**/invoke/operate', (route) => {
        const body = JSON.parse(route.request().postData());
        if (body.op.op === 'get_state' && refused < 2) {
          refused += 1;
          return route.fulfill({ status: 422, contentType: 'text/plain; charset=utf-8', body: '模拟器忙' });
        }
        return route.continue();
      });
    },
  }, async ({ page, errors }) => {
    const retrying = await until('the retry message', async () => {
      const shown = await pills(page);
      return shown.length === 1 && shown[0];
    });
    assert.equal(retrying[1], 'pill alarm');
    assert.match(retrying[0], /^读取模拟器状态失败：模拟器忙（\d+ 秒后重试）$/);
    await until('the pills of the first state', async () => (await pills(page)).some(([t]) => t === '台子未 Home'), 20000);
    await until('a SEM frame', () => page.$eval('#sem [data-scale]', (el) => el.textContent !== ''));
    assert.deepEqual(errors, []);
  });
});

test('the autosave writes 自动保存 after 30 s of the page clock, and only when the log changed', async () => {
  await withPage(browser, { clock: true, images: [] }, async ({ page, host }) => {
    const saves = recordRequests(page, 'recording_save');
    const file = path.join(host.data, 'Quorin', 'recordings', '自动保存.json');
    await until('the first pills', async () => (await pills(page)).length > 0);
    await page.clock.fastForward(20000);
    await settled(page);
    assert.equal(saves.length, 0, 'nothing before 30 s');
    await page.clock.fastForward(10000);
    await until('the autosave file', () => fs.existsSync(file) && saves.length > 0);
    assert.deepEqual(saves, [{ name: '自动保存' }]);

    await page.clock.fastForward(30000);
    await settled(page);
    assert.equal(saves.length, 1, 'an unchanged log is not saved again');

    await invoke(page, 'operate', { op: { op: 'set_beam', beam: 'electron', update: { brightness: 0.4 } } });
    await page.clock.fastForward(30000);
    await until('the second save', () => saves.length === 2);
    await until('the new log in the file', () => {
      const saved = JSON.parse(fs.readFileSync(file, 'utf8'));
      return saved.ops.some((e) => e.op.op === 'set_beam' && e.op.update.brightness === 0.4);
    });
  });
});

test('a failed autosave shows its reason in the header until an autosave succeeds', async () => {
  await withPage(browser, { clock: true, images: [] }, async ({ page, host, errors }) => {
    const saves = recordRequests(page, 'recording_save');
    const folder = path.join(host.data, 'Quorin', 'recordings');
    const file = path.join(folder, '自动保存.json');
    await until('the first pills', async () => (await pills(page)).length > 0);
    assert.equal(await page.$eval('#autosave-alarm', (el) => el.hidden), true);
    // A file where the recordings folder goes: the host refuses the save with the system's reason.
    fs.rmSync(folder, { recursive: true, force: true });
    fs.mkdirSync(path.dirname(folder), { recursive: true });
    fs.writeFileSync(folder, 'in the way');
    await invoke(page, 'operate', { op: { op: 'set_beam', beam: 'electron', update: { brightness: 0.4 } } });
    await page.clock.fastForward(30000);
    await until('the alarm', () => page.$eval('#autosave-alarm', (el) => !el.hidden));
    const alarm = await page.$eval('#autosave-alarm', (el) => [el.textContent, el.title, el.className]);
    assert.match(alarm[0], /^自动保存失败：.*\(os error \d+\)$/);
    assert.equal(alarm[1], alarm[0]);
    assert.equal(alarm[2], 'pill alarm');
    await screenshot(page, 'autosave-failed');

    fs.rmSync(folder);
    await page.clock.fastForward(30000);
    await until('the second save', () => saves.length === 2 && fs.existsSync(file) && fs.statSync(file).isFile());
    await until('the alarm hidden', () => page.$eval('#autosave-alarm', (el) => el.hidden));
    assert.deepEqual(errors, []);
  });
});

test('the badge keeps one request in flight and a late reply never replaces a newer one', async () => {
  const held = [];
  await withPage(browser, {
    clock: true,
    images: [],
    // The page's time stands still from before the load on: only the test moves it.
    init: async (page) => {
      await page.clock.pauseAt(Date.now() + 1000);
      await page.route('**/invoke/grpc_status', (route) => { held.push(route); });
    },
  }, async ({ page }) => {
    const asked = [];
    const finished = [];
    page.on('requestfinished', (r) => { finished.push(r); });
    page.on('request', (r) => { if (new URL(r.url()).pathname === '/invoke/grpc_status') asked.push(r); });
    await until('the first badge request', () => held.length === 1 && asked.length === 1);
    for (let i = 0; i < 2; i += 1) await page.clock.fastForward(3000);
    await turn(page);
    assert.equal(asked.length, 1, 'no second request while the first is in flight');
    await page.clock.fastForward(6000);
    await until('a new request once the first is given up', () => held.length === 2);
    await held[1].fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify('gRPC new') });
    await until('the newer reply', async () => (await text(page, '#grpc')) === 'gRPC new');
    await held[0].fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify('gRPC old') });
    await until('the late reply in the page', () => finished.includes(held[0].request()));
    for (let i = 0; i < 3; i += 1) await turn(page);
    assert.equal(await text(page, '#grpc'), 'gRPC new');
  });
});

test('the fast-forward button offers a running GIS heating and skips it', async () => {
  await withPage(browser, { images: [] }, async ({ page, errors }) => {
    await until('the first pills', async () => (await pills(page)).length > 0);
    await invoke(page, 'operate', { op: { op: 'set_gas', gas: 'pt_dep', update: { heat: true } } });
    const button = page.locator('#fast-forward');
    await until('the button', async () => (await button.evaluate((b) => b.style.visibility)) === 'visible');
    assert.equal(await button.getAttribute('title'), '跳过模拟时间，直接完成：GIS 加热');
    await button.click();
    await until('the skip to be logged', async () => (await loggedOps(page)).some((o) => o.op === 'fast_forward'));
    const skip = (await loggedOps(page)).find((o) => o.op === 'fast_forward');
    assert.deepEqual(skip.which, []);
    await until('the button hidden again', async () => (await button.evaluate((b) => b.style.visibility)) === 'hidden');
    assert.deepEqual(errors, []);
  });
});
