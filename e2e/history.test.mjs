// The status section keeps itself current: with the supervisor sampling the
// links, a node that the stand-in drops turns "连接中" in its row and in its
// bar without a reload, at phone and desktop widths, under the page's
// content policy. (A status that cannot be read: presence.test.mjs.)
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import fsp from 'node:fs/promises';
import path from 'node:path';
import { artifactsDir, auditAccessibility, openPage, screenshot, useSite } from './harness.mjs';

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

async function until(page, check, what, timeout = 20000) {
  const end = Date.now() + timeout;
  let last;
  while (Date.now() < end) {
    last = await check();
    if (last.ok) return last;
    await page.waitForTimeout(250);
  }
  assert.fail(`${what}: ${JSON.stringify(last)}`);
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
        assert.match(seen.barLabel, /最近 24 小时：在线率 [\d.]+%，断线 \d+ 次，最长中断 /);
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
          reconnects: '自动重连 0 次', stale: '', overflow: [],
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
});
