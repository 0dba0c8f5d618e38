// The connection state as an owner reads it: the badge's colour and line
// when nodes fail while a client still runs, the state on the first screen
// of a phone and of the NAS desktop's small window, and the public access
// addresses as links with a copy button.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { openPage, screenshot, useSite } from './harness.mjs';

const it = useSite({ connect: true });

function sleep(ms) { return new Promise((resolve) => setTimeout(resolve, ms)); }

// The badge as shown: its text, tone class, the colour family of its text
// (by hue) and the line beside it.
async function badgeState(page) {
  return page.evaluate(() => {
    const family = (color) => {
      const [r, g, b] = color.match(/\d+/g).slice(0, 3).map((v) => Number(v) / 255);
      const max = Math.max(r, g, b);
      const min = Math.min(r, g, b);
      if (max - min < 0.15) return 'grey';
      let hue;
      if (max === r) hue = (60 * ((g - b) / (max - min)) + 360) % 360;
      else if (max === g) hue = 60 * ((b - r) / (max - min)) + 120;
      else hue = 60 * ((r - g) / (max - min)) + 240;
      if (hue < 15 || hue >= 345) return 'red';
      if (hue < 50) return 'amber';
      if (hue >= 90 && hue < 170) return 'green';
      return `hue ${Math.round(hue)}`;
    };
    const badge = document.querySelector('.badge');
    const note = document.getElementById('statusNote');
    const a = badge.getBoundingClientRect();
    const n = note.getBoundingClientRect();
    return {
      text: badge.textContent,
      tone: Array.from(badge.classList).find((c) => c.startsWith('tone-')) ?? null,
      colour: family(getComputedStyle(badge).color),
      // The first node's reason is its client's own last warning, whose
      // wording and attempt count vary; that it is there is what counts.
      note: note.textContent.replace(/^(节点均未连上)：.+$/, '$1：<the client\'s reason>'),
      noteColour: note.textContent ? family(getComputedStyle(note).color) : null,
      // Beside the badge: on its line, or wrapped right under it.
      noteBeside: !note.textContent || (n.top < a.bottom + a.height && n.bottom > a.top),
    };
  });
}

// Reloads until the badge shows the wanted tone: a client notices a dropped
// node at once, and a node that is back only at its next attempt, 5 s after
// its last.
async function badgeShowing(page, tone) {
  let shown;
  for (const end = Date.now() + 30000; Date.now() < end;) {
    await page.goto(it.site.url());
    shown = await badgeState(page);
    if (shown.tone === tone) return shown;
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

// The parts of the connection state that reach below the first screen.
async function belowFirstScreen(page) {
  return page.evaluate(() => {
    const height = window.innerHeight;
    const parts = [['badge', document.querySelector('.badge')], ['summary', document.getElementById('linkSummary')],
      ...Array.from(document.querySelectorAll('.link-row'), (row) => [`row ${row.dataset.node}`, row])];
    return parts.filter(([, el]) => !el || el.getBoundingClientRect().bottom > height).map(([name]) => name);
  });
}

describe('status badge', () => {
  test('green with all nodes up, amber with some, red with none; its word follows the nodes', async () => {
    const situations = [
      { name: 'all up', down: [], tone: null,
        state: { text: '已连接', tone: null, colour: 'green', note: '', noteColour: null, noteBeside: true } },
      { name: 'one of two up', down: [1], tone: 'tone-some',
        state: { text: '已连接', tone: 'tone-some', colour: 'amber', note: '部分节点在线', noteColour: 'amber',
          noteBeside: true } },
      { name: 'none up', down: [0, 1], tone: 'tone-none',
        state: { text: '连接异常', tone: 'tone-none', colour: 'red', note: '节点均未连上：<the client\'s reason>',
          noteColour: 'red',
          noteBeside: true } },
    ];
    const wide = await openPage(it.browser, { viewport: { width: 1280, height: 800 } });
    const narrow = await openPage(it.browser, { viewport: { width: 375, height: 740 } });
    try {
      for (const s of situations) {
        for (const index of s.down) await it.site.setNode(index, false);
        assert.deepEqual(await badgeShowing(wide, s.tone), s.state, `${s.name} at 1280 px`);
        await narrow.goto(it.site.url());
        assert.deepEqual(await badgeState(narrow), s.state, `${s.name} at 375 px`);
        assert.deepEqual(await overflowing(narrow), [], `${s.name} at 375 px`);
        if (s.tone) {
          await screenshot(wide, `status-${s.tone}-1280`, { fullPage: false });
          await screenshot(narrow, `status-${s.tone}-375`, { fullPage: false });
        }
        for (const index of s.down) await it.site.setNode(index, true);
      }
    } finally {
      await it.site.setNode(0, true);
      await it.site.setNode(1, true);
    }
    assert.deepEqual(wide.seen, { dialogs: [], errors: [] });
    await wide.context().close();
    await narrow.context().close();
  });
});

// The request of a poll without the tag it holds: answered whole, as these
// tests need when they change the page or the answer behind the script's
// back (a 304 would rightly leave the page as it is).
function withoutTag(request) {
  const headers = { ...request.headers() };
  delete headers['if-none-match'];
  return headers;
}

describe('node rows', () => {
  test('each row names its node as the service does, before its address, also once the script redraws it', async () => {
    const page = await openPage(it.browser, { viewport: { width: 375, height: 740 } });
    await page.route((url) => url.search.includes('view=status'),
      (route) => route.continue({ headers: withoutTag(route.request()) }));
    await page.goto(it.site.url());
    // The rows come in the order of the clients' files, not of the list.
    const want = it.site.standin.nodes.map((node, i) => `${node}=演示节点 ${'AB'[i]} · ${node}`).sort();
    const shown = () => page.evaluate(() => Array.from(document.querySelectorAll('.link-row'),
      (row) => `${row.dataset.node}=${row.querySelector('.node').textContent}`).sort());
    assert.deepEqual(await shown(), want, 'as the page was served');
    // The next status update draws the rows again, from the view's names.
    await page.evaluate(() => { for (const node of document.querySelectorAll('.link-row .node')) node.textContent = ''; });
    await page.waitForFunction(() => Array.from(document.querySelectorAll('.link-row .node')).every((n) => n.textContent),
      null, { timeout: 30000 });
    assert.deepEqual(await shown(), want, 'as the script drew it');
    // Each up node's latency stands between its name and its state, as served
    // and as the script draws it again.
    const latencies = () => page.evaluate(() => Array.from(document.querySelectorAll('.link-row[data-link="up"]'),
      (row) => { const rtt = row.querySelector('.link-rtt');
        return rtt && rtt.nextElementSibling?.classList.contains('link') ? rtt.textContent : ''; }));
    const wellFormed = (texts) => texts.length > 0 && texts.every((t) => /^延迟 (<1|\d+) ms$/.test(t));
    assert.ok(wellFormed(await latencies()), `as served: ${await latencies()}`);
    await page.evaluate(() => { for (const rtt of document.querySelectorAll('.link-rtt')) rtt.remove(); });
    await page.waitForFunction(() => document.querySelectorAll('.link-row[data-link="up"] .link-rtt').length > 0,
      null, { timeout: 30000 });
    assert.ok(wellFormed(await latencies()), `as the script drew it: ${await latencies()}`);
    assert.deepEqual(await overflowing(page), []);
    await screenshot(page, 'node-rows-named-375', { fullPage: false });
    assert.deepEqual(page.seen, { dialogs: [], errors: [] });
    await page.context().close();
  });

  for (const colorScheme of ['light', 'dark']) {
  test(`a node far slower than the others says so under its row, and stops saying it (375 px, ${colorScheme})`, async () => {
    const page = await openPage(it.browser, { viewport: { width: 375, height: 740 }, colorScheme });
    // Loopback nodes are never slow: the view's answer is given one slow node.
    let slow = true;
    await page.route((url) => url.search.includes('view=status'), async (route) => {
      const response = await route.fetch({ headers: withoutTag(route.request()) });
      const json = await response.json();
      if (slow && json.nodes?.length > 1) {
        Object.assign(json.nodes[1], { rttMs: 240, rttText: '延迟 240 ms', rttHint: '延迟明显高于其他节点' });
      }
      return route.fulfill({ response, json });
    });
    await page.goto(it.site.url());
    const rows = () => page.evaluate(() => Array.from(document.querySelectorAll('.link-row'),
      (row) => Array.from(row.children, (c) => `${c.className}=${c.textContent}`).slice(1).join(' | ')));
    await page.waitForFunction(() => document.querySelectorAll('.link-hint').length === 1, null, { timeout: 30000 });
    const drawn = await rows();
    assert.ok(drawn.some((r) => r === 'link-rtt=延迟 240 ms | link up=在线 | link-hint=延迟明显高于其他节点'), drawn.join('\n'));
    assert.deepEqual(await overflowing(page), []);
    await screenshot(page, `node-rows-slow-375-${colorScheme}`, { fullPage: false });
    slow = false;
    await page.waitForFunction(() => document.querySelectorAll('.link-hint').length === 0, null, { timeout: 30000 });
    assert.ok((await rows()).every((r) => !r.includes('link-hint')), 'no hint once the node is not slow');
    assert.deepEqual(page.seen, { dialogs: [], errors: [] });
    await page.context().close();
  });
  }
});

describe('first screen', () => {
  test('the badge, the summary and every node row are visible without scrolling, light and dark', async () => {
    await it.site.setNode(1, false);
    try {
      for (const viewport of [{ width: 375, height: 740 }, { width: 960, height: 600 }, { width: 1280, height: 800 }]) {
        for (const colorScheme of ['light', 'dark']) {
          const name = `${viewport.width}x${viewport.height} ${colorScheme}`;
          const page = await openPage(it.browser, { viewport, colorScheme });
          await badgeShowing(page, 'tone-some');
          assert.deepEqual(await belowFirstScreen(page), [], `${name}, a plain view`);
          await screenshot(page, `first-screen-${viewport.width}x${viewport.height}-${colorScheme}`, { fullPage: false });
          // With an action's message above it as well (a connect while
          // connected asks first).
          page.answersDialogs = true;
          page.on('dialog', (dialog) => dialog.accept());
          await Promise.all([page.waitForNavigation(), page.getByRole('button', { name: '连接', exact: true }).click()]);
          assert.equal(await page.locator('main .msg').isVisible(), true, name);
          assert.deepEqual(await belowFirstScreen(page), [], `${name}, after 连接`);
          await page.context().close();
        }
      }
    } finally {
      await it.site.setNode(1, true);
    }
  });
});

describe('public access addresses', () => {
  test('each is a link to a new window with a copy button, and no name breaks across lines', async () => {
    for (const viewport of [{ width: 375, height: 740 }, { width: 1280, height: 800 }]) {
      const page = await openPage(it.browser, { viewport });
      await page.context().grantPermissions(['clipboard-read', 'clipboard-write'], { origin: it.site.origin });
      await page.goto(it.site.url());
      const lines = await page.locator('.access .address').evaluateAll((rows) => rows.map((row) => {
        const link = row.querySelector('a');
        // Each piece between two break points is one text node; a piece
        // drawn on two lines would be a name broken apart.
        const split = Array.from(link.childNodes).filter((n) => n.nodeType === Node.TEXT_NODE).filter((n) => {
          const range = document.createRange();
          range.selectNodeContents(n);
          return new Set(Array.from(range.getClientRects(), (r) => Math.round(r.top))).size > 1;
        }).map((n) => n.textContent);
        return { text: row.querySelector('.address-label').textContent + link.textContent, href: link.getAttribute('href'),
          target: link.target, rel: link.rel, copy: row.querySelector('.copy').textContent, split };
      }));
      assert.deepEqual(lines, [
        { text: 'HTTP: http://demo101.localhost:8080', href: 'http://demo101.localhost:8080', target: '_blank',
          rel: 'noopener noreferrer', copy: '复制', split: [] },
        { text: 'HTTPS: https://demo101.localhost:8443', href: 'https://demo101.localhost:8443', target: '_blank',
          rel: 'noopener noreferrer', copy: '复制', split: [] },
      ], `${viewport.width} px`);
      assert.deepEqual(await overflowing(page), [], `${viewport.width} px`);

      const copy = page.locator('.address .copy').nth(1);
      await copy.click();
      await page.locator('.address .copy', { hasText: '已复制' }).waitFor();
      assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'https://demo101.localhost:8443');
      assert.equal(await page.locator('#copyStatus').textContent(), '已复制');
      if (viewport.width === 375) await screenshot(page, 'address-copied-375', { fullPage: false });
      // The button says so for a moment, then reads as before.
      await page.locator('.address .copy', { hasText: '已复制' }).waitFor({ state: 'detached', timeout: 5000 });
      assert.deepEqual(await page.locator('.address .copy').allTextContents(), ['复制', '复制']);
      assert.deepEqual(page.seen, { dialogs: [], errors: [] });
      await page.context().close();
    }
  });
});
