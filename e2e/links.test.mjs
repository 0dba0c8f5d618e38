// Each recorded node's live link in the connection-status section: the fake
// npc holds a connection to its stand-in node, so a node that drops its
// clients turns "连接中" and a stopped client "未运行", while the status
// badge keeps its text (its tone is the status tests' matter).
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { openPage, screenshot, useSite } from './harness.mjs';

const it = useSite({ connect: true });

function sleep(ms) { return new Promise((resolve) => setTimeout(resolve, ms)); }

// The rows as shown (node, state, label, and the label's colour family),
// ordered by node: the page lists them in the order of their pid files.
async function linkRows(page) {
  return page.evaluate(() => {
    const family = (color) => {
      const [r, g, b] = color.match(/\d+/g).map(Number);
      if (Math.max(r, g, b) - Math.min(r, g, b) < 40) return 'grey';
      if (g > r && g > b) return 'green';
      if (r > g && g > b) return 'orange';
      return color;
    };
    return {
      summary: document.getElementById('linkSummary')?.textContent ?? null,
      badge: document.querySelector('.badge').textContent,
      rows: Array.from(document.querySelectorAll('[data-link]'), (row) => {
        const label = row.querySelector('.link');
        return { node: row.dataset.node, link: row.dataset.link, label: label.textContent,
          colour: family(getComputedStyle(label).color) };
      }).sort((a, b) => (a.node < b.node ? -1 : 1)),
    };
  });
}

// Reloads until the rows show the wanted state per node: a client notices a
// dropped node at once, and a node that is back only at its next attempt,
// 5 s after its last.
async function rowsShowing(page, wanted) {
  let shown;
  for (const end = Date.now() + 30000; Date.now() < end;) {
    await page.goto(it.site.url());
    shown = await linkRows(page);
    if (shown.rows.every((r) => wanted[r.node] === r.link)) return shown;
    await sleep(250);
  }
  return shown;
}

// Elements whose box reaches past the right edge of the viewport.
async function overflowing(page) {
  return page.evaluate(() => {
    const width = document.documentElement.clientWidth;
    return Array.from(document.querySelectorAll('body *'))
      .filter((el) => { const box = el.getBoundingClientRect(); return box.width > 0 && box.right > width + 0.5; })
      .map((el) => `${el.tagName.toLowerCase()}.${el.className}`);
  });
}

describe('node links', () => {
  test('up, connecting when the node drops its clients, not running when the client stops', async () => {
    // The first node is the account's primary one, the address the page
    // still knows once its client is gone.
    const [first, second] = it.site.standin.nodes;
    const secondIndex = 1;
    const sorted = (rows) => rows.sort((a, b) => (a.node < b.node ? -1 : 1));
    const page = await openPage(it.browser, { viewport: { width: 1280, height: 900 } });

    let shown = await rowsShowing(page, { [first]: 'up', [second]: 'up' });
    assert.deepEqual(shown, {
      summary: '2/2 个节点在线',
      badge: '已连接',
      rows: sorted([
        { node: first, link: 'up', label: '在线', colour: 'green' },
        { node: second, link: 'up', label: '在线', colour: 'green' },
      ]),
    });

    await it.site.setNode(secondIndex, false);
    try {
      shown = await rowsShowing(page, { [first]: 'up', [second]: 'connecting' });
      assert.deepEqual(shown, {
        summary: '1/2 个节点在线',
        badge: '已连接',
        rows: sorted([
          { node: first, link: 'up', label: '在线', colour: 'green' },
          { node: second, link: 'connecting', label: '连接中', colour: 'orange' },
        ]),
      });
      await page.locator('#linkSummary').scrollIntoViewIfNeeded();
      await screenshot(page, 'links-1280');
      const narrow = await openPage(it.browser, { viewport: { width: 375, height: 812 } });
      await narrow.goto(it.site.url());
      assert.deepEqual((await linkRows(narrow)).rows, sorted([
        { node: first, link: 'up', label: '在线', colour: 'green' },
        { node: second, link: 'connecting', label: '连接中', colour: 'orange' },
      ]));
      assert.deepEqual(await overflowing(narrow), []);
      // Each state label stays on the row's right, beside its node.
      const placement = await narrow.locator('[data-link]').evaluateAll((rows) => rows.map((row) => {
        const node = row.querySelector('.node').getBoundingClientRect();
        const label = row.querySelector('.link').getBoundingClientRect();
        return label.left >= node.right && label.top < node.bottom && label.bottom > node.top;
      }));
      assert.deepEqual(placement, [true, true]);
      await screenshot(narrow, 'links-375');
      await narrow.context().close();
    } finally {
      await it.site.setNode(secondIndex, true);
    }

    const pid = await it.site.nodePid(first);
    assert.ok(pid > 1, 'the first node has a recorded client');
    process.kill(pid, 'SIGTERM');
    shown = await rowsShowing(page, { [first]: 'down', [second]: 'up' });
    assert.deepEqual(shown, {
      summary: '1/2 个节点在线',
      badge: '已连接',
      rows: sorted([
        { node: first, link: 'down', label: '未运行', colour: 'grey' },
        { node: second, link: 'up', label: '在线', colour: 'green' },
      ]),
    });
    assert.deepEqual(page.seen, { dialogs: [], errors: [] });
    await page.context().close();
  });
});
