// The status section keeps itself current: with the supervisor sampling the
// links, a node that the stand-in drops turns "连接中" in its row and in its
// bar without a reload, at phone and desktop widths, under the page's
// content policy. (A status that cannot be read: presence.test.mjs.) A
// day's history written beforehand reads by touch and by keyboard, its
// events newest first with their reasons, in the light and the dark scheme,
// and its outages stay apart for a colour-blind eye.
import assert from 'node:assert/strict';
import { before, describe, test } from 'node:test';
import fsp from 'node:fs/promises';
import path from 'node:path';
import { artifactsDir, auditAccessibility, openPage, screenshot, until, useSite } from './harness.mjs';

const it = useSite({ supervisor: true, env: { QUORVELAN_SAMPLE_INTERVAL: '0.5' }, connect: true });

// A page that records every content-policy report and marks its document,
// so that a reload would show.
async function watchedPage(width) {
  const page = await openPage(it.browser, { viewport: { width, height: 900 } });
  await page.addInitScript(() => {
    window.cspReports = [];
    document.addEventListener('securitypolicyviolation', (event) => {
      window.cspReports.push(`${event.violatedDirective} ${event.blockedURI}`);
    });
  });
  await page.goto(it.site.url());
  await page.evaluate(() => { window.sameDocument = true; });
  return page;
}

// The row and the bar of a node as shown.
async function nodeView(page, node) {
  return page.evaluate((name) => {
    const row = Array.from(document.querySelectorAll('.link-row')).find((r) => r.dataset.node === name);
    const item = Array.from(document.querySelectorAll('.hist-node'))
      .find((li) => li.querySelector('.node').textContent === name);
    return {
      link: row?.dataset.link ?? null,
      label: row?.querySelector('.link').textContent ?? null,
      barStates: item ? Array.from(item.querySelectorAll('rect.seg'), (r) => r.classList[1]) : null,
      barLabel: item?.querySelector('svg').getAttribute('aria-label') ?? null,
    };
  }, node);
}

describe('self-updating status', () => {
  for (const width of [375, 1280]) {
    test(`a dropped node turns connecting in its row and bar without a reload at ${width} px`, async () => {
      const [first] = it.site.standin.nodes;
      const page = await watchedPage(width);
      await until(page, async () => {
        const v = await nodeView(page, first);
        return { ok: v.link === 'up' && v.barStates?.includes('up'), ...v };
      }, 'the node is up in its row and its bar');
      const button = page.locator('[data-action="start"]');
      await button.focus();

      await it.site.setNode(0, false);
      try {
        const seen = await until(page, async () => {
          const v = await nodeView(page, first);
          return { ok: v.link === 'connecting' && v.barStates?.includes('connecting'), ...v };
        }, 'the row and the bar turn connecting');
        assert.equal(seen.label, '连接中');
        assert.match(seen.barLabel, /最近 24 小时：在线率 [\d.]+%(（记录 [^）]+）)?，断线 \d+ 次，最长中断 /);
        const state = await page.evaluate(() => ({
          sameDocument: window.sameDocument === true,
          focused: document.activeElement?.getAttribute('data-action'),
          announced: document.getElementById('statusAnnounce').textContent,
          summary: document.querySelector('.link-summary').textContent,
          reconnects: document.querySelector('.hist-reconnects').textContent,
          stale: document.getElementById('statusStale').textContent,
          overflow: Array.from(document.querySelectorAll('body *')).filter((el) => {
            const box = el.getBoundingClientRect();
            return box.width > 0 && box.right > document.documentElement.clientWidth + 0.5;
          }).map((el) => `${el.tagName}.${el.className?.baseVal ?? el.className}`),
        }));
        assert.deepEqual(state, {
          sameDocument: true, focused: 'start', announced: '1/2 个节点在线', summary: '1/2 个节点在线',
          reconnects: '自动重连（重启客户端）：无', stale: '', overflow: [],
        });
        await screenshot(page, `history-${width}`);
        await fsp.mkdir(artifactsDir, { recursive: true });
        await page.locator('.history').screenshot({ path: path.join(artifactsDir, `history-bars-${width}.png`) });
        assert.deepEqual(await auditAccessibility(page), []);
      } finally {
        await it.site.setNode(0, true);
      }
      await until(page, async () => {
        const v = await nodeView(page, first);
        return { ok: v.link === 'up', ...v };
      }, 'the node is up again');
      assert.deepEqual(await page.evaluate(() => window.cspReports), []);
      assert.deepEqual(page.seen, { dialogs: [], errors: [] });
      await page.context().close();
    });
  }

  test('a hidden page asks nothing, and asks at once when it is shown again', async () => {
    const page = await openPage(it.browser, { viewport: { width: 1000, height: 900 } });
    let asked = 0;
    await page.route((url) => url.search.includes('view=status'), (route) => {
      asked += 1;
      return route.continue();
    });
    await page.goto(it.site.url());
    // What the browser does when the tab goes to the background.
    const setHidden = (hidden) => page.evaluate((h) => {
      Object.defineProperty(document, 'hidden', { configurable: true, get: () => h });
      Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => (h ? 'hidden' : 'visible') });
      document.dispatchEvent(new Event('visibilitychange'));
    }, hidden);
    await setHidden(true);
    const before = asked;
    await page.waitForTimeout(12000);
    assert.equal(asked, before, 'no request while hidden');
    await setHidden(false);
    await until(page, async () => ({ ok: asked > before, asked }), 'a request once shown', 2000);
    assert.deepEqual(page.seen, { dialogs: [], errors: [] });
    await page.context().close();
  });

  test('polls answered 304 keep the page fresh, and the next change still shows', async () => {
    const page = await watchedPage(1000);
    const polls = [];
    page.on('response', (response) => {
      if (!response.url().includes('view=status')) { return; }
      polls.push({ status: response.status(), tag: response.request().headers()['if-none-match'] ?? null });
    });
    const [first] = it.site.standin.nodes;
    // Nothing changes while the nodes stay up: within a minute the polls
    // are answered without a body, each sending the tag it holds.
    await until(page, async () => ({ ok: polls.filter((p) => p.status === 304).length >= 2, polls }),
      'two polls answered 304', 90000);
    assert.ok(polls.every((p) => p.status === 200 || p.status === 304), JSON.stringify(polls));
    assert.ok(polls.slice(1).every((p) => p.tag !== null), JSON.stringify(polls));
    assert.equal(await page.evaluate(() => document.getElementById('statusStale').textContent), '');
    const answered = polls.length;

    await it.site.setNode(0, false);
    try {
      await until(page, async () => {
        const v = await nodeView(page, first);
        return { ok: v.link === 'connecting' && v.barStates?.includes('connecting'), ...v };
      }, 'the row and the bar turn connecting after the 304s');
      assert.ok(polls.slice(answered).some((p) => p.status === 200), JSON.stringify(polls));
      assert.equal(await page.evaluate(() => document.querySelector('.link-summary').textContent), '1/2 个节点在线');
    } finally {
      await it.site.setNode(0, true);
    }
    await until(page, async () => ({ ok: (await nodeView(page, first)).link === 'up' }), 'the node is up again');
    assert.equal(await page.evaluate(() => window.sameDocument === true), true, 'no reload');
    assert.deepEqual(await page.evaluate(() => window.cspReports), []);
    assert.deepEqual(page.seen, { dialogs: [], errors: [] });
    await page.context().close();
  });
});

// A day as the sampler and the supervisor write it, in minutes before now,
// stamped with this boot and its clock as they stamp it: B's key refused
// for an hour, one failed restart, the owner's stop and start, B dropping
// again and back.
async function fixedHistory() {
  const boot = (await fsp.readFile('/proc/sys/kernel/random/boot_id', 'utf8')).replace(/[^0-9a-f]/g, '').slice(0, 8);
  const mono = Number.parseFloat(await fsp.readFile('/proc/uptime', 'utf8'));
  const nowSeconds = Date.now() / 1000;
  const at = (minutes) => `${Math.floor(nowSeconds - minutes * 60)}+${boot}:${Math.floor(mono - minutes * 60)}`;
  const a = '127.0.0.1:22081';
  const b = '127.0.0.1:22082';
  return [
    [at(180), 'sampling', '5'], [at(180), 'up', a], [at(180), 'up', b],
    [at(120), 'connecting', b], [at(120), 'cause', `key-refused ${b}`],
    [at(119), 'reconnect', `the node ${b} refused the connection key`],
    [at(119), 'reconnect-failed', 'the clients did not stay up'],
    [at(60), 'up', b],
    // A's five-minute round trips, written with the stop's lines.
    [at(30), 'rtt', `12 3600 ${a}`], [at(30), 'rtt', `12 3300 ${a}`], [at(30), 'rtt', `85 3000 ${a}`],
    [at(30), 'stop'], [at(30), 'gone', a], [at(30), 'gone', b], [at(30), 'sampling-end'],
    [at(29), 'start'], [at(29), 'sampling', '5'], [at(29), 'up', a], [at(29), 'up', b],
    [at(6), 'connecting', b], [at(6), 'cause', `timed-out ${b}`], [at(4), 'up', b],
  ].map((fields) => `${fields.join('\t')}\n`).join('');
}

describe('the bars and the day\'s events', () => {
  const fixed = useSite({ browser: false });
  before(async () => {
    await fixed.site.writeConfig();
    await fixed.site.writeVarFile('link_history', await fixedHistory());
  });

  // The line under B's bar, its chosen segment and where the focus is.
  const barState = (page) => page.evaluate(() => {
    const item = Array.from(document.querySelectorAll('.hist-node'))
      .find((li) => li.querySelector('.node').textContent === '127.0.0.1:22082');
    const chosen = item.querySelector('rect.seg.chosen');
    const focused = document.activeElement;
    return {
      detail: item.querySelector('.hist-detail').textContent,
      chosen: chosen ? `${chosen.classList[1]} ${chosen.querySelector('title').textContent}` : null,
      chosenStart: chosen?.getAttribute('data-s') ?? null,
      focusedStart: focused?.classList?.contains('seg') ? focused.getAttribute('data-s') : null,
      tabStops: item.querySelectorAll('rect.seg[tabindex="0"]').length,
    };
  });

  for (const [width, colorScheme] of [[375, 'light'], [375, 'dark'], [1280, 'light'], [1280, 'dark']]) {
    test(`a tap or the keyboard tells a segment's times, the events read newest first (${width} px, ${colorScheme})`, async () => {
      const page = await openPage(it.browser, { viewport: { width, height: 900 }, colorScheme, hasTouch: width < 600 });
      await page.goto(fixed.site.url());
      const bar = page.locator('.hist-node', { hasText: '127.0.0.1:22082' }).locator('svg.hist-bar');
      await bar.waitFor();

      // A tap (a click on a desktop) on the hour B's key was refused.
      const outage = bar.locator('rect.seg.connecting').first();
      if (width < 600) await outage.tap(); else await outage.click();
      let state = await barState(page);
      assert.match(state.detail, /^\d\d:\d\d–\d\d:\d\d 连接中 1 小时$/);
      assert.equal(state.chosen, `connecting ${state.detail}`);
      assert.equal(state.tabStops, 1, 'a bar is one tab stop');

      // The keyboard: to the segment before it, then the bar's end.
      await page.keyboard.press('ArrowLeft');
      state = await barState(page);
      assert.match(state.detail, /^\d\d:\d\d–\d\d:\d\d 在线 1 小时$/);
      assert.equal(state.focusedStart, state.chosenStart);
      await page.keyboard.press('End');
      state = await barState(page);
      assert.match(state.detail, /^\d\d:\d\d–\d\d:\d\d (在线|无记录) /);

      // The events, newest first, with their reasons.
      const events = await page.locator('.hist-events li').allTextContents();
      const expected = [
        /节点 127\.0\.0\.1:22082 恢复在线（中断 2 分钟）$/,
        /节点 127\.0\.0\.1:22082 断线：节点无应答（超时）$/,
        /节点 127\.0\.0\.1:22082 已连上$/,
        /节点 127\.0\.0\.1:22081 已连上$/,
        /已连接（手动）$/,
        /已手动停止$/,
        /节点 127\.0\.0\.1:22082 恢复在线（中断 1 小时）$/,
        /自动重连失败：客户端未能保持连接（起因：节点 127\.0\.0\.1:22082 拒绝了连接密钥）$/,
        /节点 127\.0\.0\.1:22082 断线：连接密钥被拒绝$/,
        /节点 127\.0\.0\.1:22082 已连上$/,
        /节点 127\.0\.0\.1:22081 已连上$/,
      ];
      assert.equal(events.length, expected.length, events.join('\n'));
      expected.forEach((re, i) => assert.match(events[i], re));
      assert.equal(await page.locator('.hist-reconnects').textContent(),
        `自动重连（重启客户端）：成功 0 次，失败 1 次，最近 ${events[7].slice(0, 5)}`);
      // A never-up node is not on this day; the rates say what they cover.
      assert.match(await page.locator('.hist-node', { hasText: '127.0.0.1:22082' }).locator('.hist-stats').textContent(),
        /^在线率 [\d.]+% · 断线 2 次 · 最长中断 1 小时$/);
      // The day's latency beside the uptime of the node that has figures.
      assert.match(await page.locator('.hist-node', { hasText: '127.0.0.1:22081' }).locator('.hist-stats').textContent(),
        / · 延迟 中位 12 ms · 最差 85 ms$/);

      const layout = await page.evaluate(() => ({
        overflow: Array.from(document.querySelectorAll('body *')).filter((el) => {
          const box = el.getBoundingClientRect();
          return box.width > 0 && box.right > document.documentElement.clientWidth + 0.5;
        }).map((el) => `${el.tagName}.${el.className?.baseVal ?? el.className}`),
        // Every hour label inside the history's own box.
        labelsOutside: Array.from(document.querySelectorAll('.hist-axis span')).filter((span) => {
          const box = span.getBoundingClientRect();
          const section = document.querySelector('.history').getBoundingClientRect();
          return box.left < section.left - 0.5 || box.right > section.right + 0.5;
        }).map((span) => span.textContent),
      }));
      assert.deepEqual(layout, { overflow: [], labelsOutside: [] });
      await fsp.mkdir(artifactsDir, { recursive: true });
      await page.locator('.history').screenshot({ path: path.join(artifactsDir, `history-events-${width}-${colorScheme}.png`) });
      assert.deepEqual(await auditAccessibility(page), []);
      assert.deepEqual(page.seen, { dialogs: [], errors: [] });
      await page.context().close();
    });
  }

  test('a chosen segment and its focus outlive the poll\'s swap of the bars', async () => {
    const page = await openPage(it.browser, { viewport: { width: 1000, height: 900 } });
    await page.goto(fixed.site.url());
    // From the button before the history, Tab reaches the first bar's present.
    await page.locator('#diagnoseButton').focus();
    let stops = 0;
    while (!(await page.evaluate(() => document.activeElement?.classList?.contains('seg')))) {
      await page.keyboard.press('Tab');
      assert.ok(++stops < 30, 'a bar\'s segment is reachable by Tab');
    }
    // B's bar, its refused hour.
    await page.keyboard.press('Tab');
    for (let i = 0; i < 10 && !(await barState(page)).chosen?.endsWith('连接中 1 小时'); i++) {
      await page.keyboard.press('ArrowLeft');
    }
    const before = await barState(page);
    assert.match(before.chosen, /^connecting .* 连接中 1 小时$/);
    assert.equal(before.focusedStart, before.chosenStart);

    // A new line changes the markup; the poll swaps it in.
    await fsp.appendFile(path.join(fixed.site.varDir, 'link_history'),
      `${Math.floor(Date.now() / 1000)}\talert\t邮件已发出\n`);
    await page.locator('.hist-events li', { hasText: '已发送提醒：邮件已发出' }).waitFor({ timeout: 20000 });
    const after = await barState(page);
    assert.deepEqual(after, before);
    assert.deepEqual(page.seen, { dialogs: [], errors: [] });
    await page.context().close();
  });

  test('under deuteranopia an outage still stands out by its shape', async () => {
    const page = await openPage(it.browser, { viewport: { width: 375, height: 900 }, hasTouch: true });
    await page.goto(fixed.site.url());
    const cdp = await page.context().newCDPSession(page);
    await cdp.send('Emulation.setEmulatedVisionDeficiency', { type: 'deuteranopia' });
    const bar = page.locator('.hist-node', { hasText: '127.0.0.1:22082' }).locator('svg.hist-bar');
    const heights = await bar.evaluate((svg) => Object.fromEntries(['up', 'connecting'].map((state) => [
      state, svg.querySelector(`rect.seg.${state}`).getBoundingClientRect().height])));
    assert.ok(heights.connecting >= 2 * heights.up - 0.5, JSON.stringify(heights));
    await fsp.mkdir(artifactsDir, { recursive: true });
    await page.locator('.history').screenshot({ path: path.join(artifactsDir, 'history-deuteranopia-375.png') });
    await cdp.send('Emulation.setEmulatedVisionDeficiency', { type: 'none' });
    await page.context().close();
  });
});
