// The page on a phone-sized screen, and for a user who asks for less motion.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { openPage, screenshot, useSite } from './harness.mjs';

const it = useSite({ connect: true });

// Number of columns of each grid on the page, by selector.
async function gridColumns(page) {
  return page.evaluate(() => Array.from(document.querySelectorAll('.grid, .btn-row'), (el) => ({
    grid: el.className,
    columns: getComputedStyle(el).gridTemplateColumns.trim().split(/\s+/).length,
  })));
}

// Elements whose box reaches past the right edge of the viewport.
async function overflowing(page) {
  return page.evaluate(() => {
    const width = document.documentElement.clientWidth;
    const out = [];
    for (const el of document.querySelectorAll('body *')) {
      const box = el.getBoundingClientRect();
      if (box.width > 0 && box.right > width + 0.5) out.push(`${el.tagName.toLowerCase()}.${el.className}`);
    }
    return { scrollWidth: document.documentElement.scrollWidth, width, out };
  });
}

describe('layout', () => {
  test('at 375 px the grids have one column and nothing overflows sideways', async () => {
    const wide = await openPage(it.browser, { viewport: { width: 1000, height: 900 } });
    await wide.goto(it.site.url());
    assert.deepEqual(await gridColumns(wide), [
      { grid: 'btn-row', columns: 2 },
      { grid: 'grid', columns: 2 },
    ]);
    await wide.context().close();

    const narrow = await openPage(it.browser, { viewport: { width: 375, height: 812 } });
    await narrow.goto(it.site.url());
    assert.deepEqual(await gridColumns(narrow), [
      { grid: 'btn-row', columns: 1 },
      { grid: 'grid', columns: 1 },
    ]);
    const logged = await overflowing(narrow);
    assert.deepEqual(logged, { scrollWidth: 375, width: 375, out: [] });
    // The login dialog and the self-check dialog at the same width.
    await narrow.evaluate(() => openLoginModal());
    assert.deepEqual(await overflowing(narrow), { scrollWidth: 375, width: 375, out: [] });
    await narrow.goto(it.site.url('?action=diagnose'));
    assert.equal(await narrow.locator('#diagnoseModal').isVisible(), true);
    assert.deepEqual(await overflowing(narrow), { scrollWidth: 375, width: 375, out: [] });
    await narrow.context().close();
  });

  test('with reduced motion the spinner stands still', async () => {
    const cases = [
      { reducedMotion: 'no-preference', animation: 'spin' },
      { reducedMotion: 'reduce', animation: 'none' },
    ];
    for (const c of cases) {
      const page = await openPage(it.browser, { reducedMotion: c.reducedMotion });
      await page.goto(it.site.url());
      // Show the overlay as a login submission does.
      await page.evaluate(() => document.documentElement.classList.add('login-pending'));
      assert.equal(await page.locator('#loginProgress .spinner').isVisible(), true, c.reducedMotion);
      assert.equal(await page.locator('#loginProgress .spinner').evaluate((el) => getComputedStyle(el).animationName),
        c.animation, c.reducedMotion);
      await page.context().close();
    }
  });

  test('a second view takes the stylesheet and the scripts from the cache', async () => {
    const page = await openPage(it.browser);
    // What the page loaded of its own parts, and whether it came over the
    // wire (a part from the browser's cache transfers nothing).
    const parts = () => page.evaluate(() => performance.getEntriesByType('resource')
      .filter((entry) => entry.name.includes('?asset='))
      .map((entry) => ({ name: entry.name.replace(/^.*\?asset=/, ''), fetched: entry.transferSize > 0 })));
    const looksRight = () => page.evaluate(() => ({
      styled: getComputedStyle(document.body).backgroundImage.includes('gradient'),
      scripted: typeof onPageLoaded === 'function',
    }));
    await page.goto(it.site.url());
    const first = await parts();
    // The script that runs before the page is drawn, the stylesheet and the
    // page's script.
    assert.equal(first.length, 3, JSON.stringify(first));
    assert.deepEqual(first.map((part) => part.fetched), [true, true, true]);
    assert.match(first.map((part) => part.name).join(' '),
      /^app\.[0-9a-f]{16}\.js app\.[0-9a-f]{16}\.css app\.[0-9a-f]{16}\.js$/);
    assert.deepEqual(await looksRight(), { styled: true, scripted: true });

    const response = await page.goto(it.site.url());
    assert.equal(response.headers()['cache-control'], 'no-store');
    assert.deepEqual(await parts(), first.map((part) => ({ ...part, fetched: false })));
    assert.deepEqual(await looksRight(), { styled: true, scripted: true });
    assert.deepEqual(page.seen.errors, []);
    await screenshot(page, 'second-view-from-cache', { fullPage: false });
    await page.context().close();
  });
});
