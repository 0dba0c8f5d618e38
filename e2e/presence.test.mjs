// What the status section says goes by the nodes, says when it no longer
// knows, and what the owner changes is kept at once: the badge's word and
// the duration box through a drop and a recovery, a status that cannot be
// read any more, the two boxes saved when ticked, and the page after the
// owner's stop. At phone and desktop widths, light and dark.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import fsp from 'node:fs/promises';
import path from 'node:path';
import { auditAccessibility, openPage, screenshot, until, useSite } from './harness.mjs';

const it = useSite({ supervisor: true, env: { QUORVELAN_SAMPLE_INTERVAL: '0.5' }, connect: true });

const looks = [
  { width: 375, colorScheme: 'light' },
  { width: 375, colorScheme: 'dark' },
  { width: 1280, colorScheme: 'light' },
  { width: 1280, colorScheme: 'dark' },
];

function shown(page) {
  return page.evaluate(() => {
    const text = (selector) => document.querySelector(selector)?.textContent ?? null;
    return {
      badge: text('.badge'),
      note: text('#statusNote'),
      stale: text('#statusStale'),
      duration: document.querySelector('.duration')?.className ?? null,
      label: text('.duration-label'),
      value: text('.duration .value'),
      counting: document.getElementById('connectDuration') !== null,
      addressNote: text('#addressNote'),
      links: Array.from(document.querySelectorAll('.address-link'), (a) => a.hasAttribute('href')),
      stopDisabled: document.getElementById('stopButton')?.disabled ?? null,
    };
  });
}

async function open(look) {
  const page = await openPage(it.browser, { viewport: { width: look.width, height: 800 }, colorScheme: look.colorScheme });
  await page.goto(it.site.url());
  return page;
}

describe('the badge and the duration go by the nodes', () => {
  for (const look of looks) {
    test(`no node up reads 连接异常 and how long ago, and up again counts afresh (${look.width} px, ${look.colorScheme})`, async () => {
      const page = await open(look);
      await until(page, async () => {
        const v = await shown(page);
        return { ok: v.badge === '已连接' && v.counting && v.links.every(Boolean), ...v };
      }, 'connected and counting');
      // The supervisor has recorded a node up, so that the drop is one.
      await until(page, async () => {
        const history = await fsp.readFile(path.join(it.site.varDir, 'link_history'), 'utf8').catch(() => '');
        return { ok: /\tup\t/.test(history) };
      }, 'a node recorded up');
      const nodes = it.site.standin.nodes.length;
      try {
        for (let i = 0; i < nodes; i++) await it.site.setNodeMode(i, 'down');
        const down = await until(page, async () => {
          const v = await shown(page);
          return { ok: v.badge === '连接异常' && v.duration === 'duration trouble', ...v };
        }, 'the badge says no node is up');
        assert.equal(down.label, '已断开');
        assert.match(down.value, /^(不到 1 分钟|\d+ 分钟)$/);
        assert.equal(down.counting, false);
        assert.equal(down.addressNote, '没有节点在线，地址暂不可用');
        assert.ok(down.links.length > 0 && down.links.every((live) => !live), 'the addresses are no links');
        await screenshot(page, `presence-trouble-${look.width}-${look.colorScheme}`);
        assert.deepEqual(await auditAccessibility(page), []);
      } finally {
        for (let i = 0; i < nodes; i++) await it.site.setNodeMode(i, 'up');
      }
      const back = await until(page, async () => {
        const v = await shown(page);
        return { ok: v.badge === '已连接' && v.counting, ...v };
      }, 'connected again');
      assert.match(back.value, /^0分钟 \d+秒$/, 'the count starts at the recovery');
      assert.equal(back.addressNote, '');
      assert.ok(back.links.every(Boolean), 'the addresses are links again');
      assert.deepEqual(page.seen, { dialogs: [], errors: [] });
      await page.context().close();
    });
  }
});

describe('a status that cannot be read', () => {
  for (const look of [looks[0], looks[3]]) {
  test(`says it is stale, retries less often each time and comes back by itself (${look.width} px, ${look.colorScheme})`, async () => {
    const page = await openPage(it.browser, { viewport: { width: look.width, height: 800 }, colorScheme: look.colorScheme });
    const asked = [];
    let failing = true;
    await page.clock.install();
    await page.route((url) => url.search.includes('view=status'), (route) => {
      asked.push(Date.now());
      // What an expired NAS session answers: its own login page.
      if (failing) return route.fulfill({ status: 200, contentType: 'text/html', body: '<!DOCTYPE html><title>登录</title>' });
      return route.continue();
    });
    await page.goto(it.site.url());
    const fresh = await shown(page);
    const askedAfter = async (ms, count) => {
      await page.clock.runFor(ms);
      await until(page, async () => ({ ok: asked.length >= count, asked: asked.length }), `request ${count}`);
      // Its answer handled and the next request set: the clock may move on.
      await until(page, async () => ({
        ok: await page.evaluate(() => window.statusTimer !== null && !window.statusPolling),
      }), `the request after ${count} set`);
    };
    await askedAfter(5000, 1);
    const stale = await until(page, async () => {
      const v = await shown(page);
      return { ok: v.badge === '状态未知', ...v };
    }, 'the badge says it does not know');
    assert.match(stale.stale, /^最后更新 \d\d:\d\d:\d\d，正在重试$/);
    assert.equal(await page.locator('#statusStale').getAttribute('aria-live'), 'polite');
    assert.equal(await page.evaluate(() => document.getElementById('statusSection').classList.contains('stale')), true);
    // The retries come after 5, 10, 20 and then 60 s.
    for (const [wait, count] of [[5000, 2], [10000, 3], [20000, 4], [60000, 5], [60000, 6]]) {
      await page.clock.runFor(wait - 1000);
      await page.waitForTimeout(300);
      assert.equal(asked.length, count - 1, `no request before ${wait} ms`);
      await askedAfter(1000, count);
    }
    // Still stale: as it looks, and no finding (the audit and the picture
    // take real time, which the next retry, a minute off, does not mind).
    await screenshot(page, `presence-stale-${look.width}-${look.colorScheme}`);
    assert.deepEqual(await auditAccessibility(page), []);
    failing = false;
    await askedAfter(60000, 7);
    const back = await until(page, async () => {
      const v = await shown(page);
      return { ok: v.badge === fresh.badge && v.stale === '', ...v };
    }, 'fresh again');
    assert.equal(await page.evaluate(() => document.getElementById('statusSection').classList.contains('stale')), false);
    // And polls every 5 s again.
    await askedAfter(5000, 8);
    assert.deepEqual(page.seen, { dialogs: [], errors: [] });
    assert.ok(back);
    await page.context().close();
  });
  }
});

describe('the two boxes', () => {
  for (const look of looks) {
    test(`a ticked or unticked box is saved at once (${look.width} px, ${look.colorScheme})`, async () => {
      const page = await open(look);
      const box = page.locator('#mainForm input[name="auto_daemon"]');
      await box.uncheck();
      await until(page, async () => ({ ok: (await page.locator('#settingsStatus').textContent()) === '已保存' }),
        'saved');
      assert.equal((await it.site.readConfig()).auto_daemon, false);
      await screenshot(page, `settings-saved-${look.width}-${look.colorScheme}`);
      assert.deepEqual(await auditAccessibility(page), []);
      await page.reload();
      assert.equal(await box.isChecked(), false, 'still unticked after a reload');
      await box.check();
      await until(page, async () => ({ ok: (await page.locator('#settingsStatus').textContent()) === '已保存' }),
        'saved again');
      const stored = await it.site.readConfig();
      assert.deepEqual([stored.auto_daemon, stored.auto_start], [true, true]);
      // Nothing else of the page was posted: the tunnel still runs.
      assert.equal((await shown(page)).badge, '已连接');
      assert.deepEqual(page.seen, { dialogs: [], errors: [] });
      await page.context().close();
    });
  }
});

describe('after the owner stops', () => {
  test('连接 while connected asks first', async () => {
    const page = await open(looks[0]);
    let posted = 0;
    page.on('request', (r) => { if (r.method() === 'POST') posted += 1; });
    await page.getByRole('button', { name: '连接', exact: true }).click();
    assert.deepEqual(page.seen.dialogs, ['confirm: 重新连接会中断当前连接，确定要重新连接吗？']);
    assert.equal(posted, 0, 'declined: nothing posted');
    await page.context().close();
  });

  for (const look of looks) {
    test(`the page says when it stopped, that the supervisor is paused, and offers only what works (${look.width} px, ${look.colorScheme})`, async () => {
      await it.site.connect();
      const page = await open(look);
      page.answersDialogs = true;
      page.on('dialog', (dialog) => dialog.accept());
      await Promise.all([page.waitForNavigation(), page.getByRole('button', { name: '停止连接' }).click()]);
      const v = await shown(page);
      assert.equal(v.badge, '已手动停止');
      assert.match(v.note, /^于 \d\d:\d\d 停止，进程守护已暂停；点击“连接”恢复$/);
      assert.equal(v.duration, 'duration stopped');
      assert.deepEqual([v.label, v.value], ['已手动停止', '刚刚']);
      assert.equal(v.stopDisabled, true);
      assert.equal(v.addressNote, '隧道已手动停止，地址暂不可用');
      assert.ok(v.links.length > 0 && v.links.every((live) => !live));
      await screenshot(page, `presence-stopped-${look.width}-${look.colorScheme}`);
      assert.deepEqual(await auditAccessibility(page), []);
      // A poll later the page still says so.
      await page.waitForTimeout(6000);
      assert.deepEqual(await shown(page), v);
      await page.context().close();
    });
  }
});

describe('the activity log', () => {
  for (const look of [looks[0], looks[3]]) {
  test(`says in Chinese what the owner did and what the nodes did (${look.width} px, ${look.colorScheme})`, async () => {
    await it.site.connect();
    const page = await open(look);
    page.answersDialogs = true;
    page.on('dialog', (dialog) => dialog.accept());
    const box = page.locator('#mainForm input[name="auto_start"]');
    await box.setChecked(!(await box.isChecked()));
    await until(page, async () => ({ ok: (await page.locator('#settingsStatus').textContent()) === '已保存' }), 'saved');
    await Promise.all([page.waitForNavigation(), page.getByRole('button', { name: '停止连接' }).click()]);
    await Promise.all([page.waitForNavigation(), page.getByRole('button', { name: '连接', exact: true }).click()]);
    await page.getByRole('button', { name: '📄 运行日志' }).click();
    const activity = page.locator('.log-section', { has: page.locator('h3', { hasText: '活动日志' }) });
    await activity.locator('li').first().waitFor();
    const lines = (await activity.locator('li').allTextContents()).map((l) => l.replace(/^\[?[\d-]+ [\d:]+\]? ?/, ''));
    for (const want of [/已保存设置：开机自动启动[开关]，进程守护开$/, /已手动停止连接$/, /已手动连接 \d+ 个节点$/,
      /节点 127\.0\.0\.1:\d+ 断线：/, /节点 127\.0\.0\.1:\d+ 恢复在线（中断 /]) {
      assert.ok(lines.some((l) => want.test(l)), `${want} in ${JSON.stringify(lines.slice(-30))}`);
    }
    await activity.scrollIntoViewIfNeeded();
    await screenshot(page, `activity-log-${look.width}-${look.colorScheme}`, { fullPage: false });
    assert.deepEqual(await auditAccessibility(page), []);
    await page.context().close();
  });
  }
});
