// The page for people who use it without a mouse or with low vision: an
// axe-core audit of every state the owner meets, and the keyboard path
// through both dialogs.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { auditAccessibility, openPage, useSite } from './harness.mjs';

const it = useSite();

// The serious and critical findings; the others are printed for a reviewer.
async function seriousFindings(page, state) {
  const violations = await auditAccessibility(page);
  for (const v of violations.filter((x) => !['serious', 'critical'].includes(x.impact))) {
    console.log(`# ${state}: ${v.impact} ${v.id} on ${v.nodes.length} element(s)`);
  }
  return violations.filter((v) => ['serious', 'critical'].includes(v.impact));
}

// Which element has the focus, named by id or class.
function focused(page) {
  return page.evaluate(() => {
    const el = document.activeElement;
    return el === document.body ? 'body' : (el.id || `${el.tagName.toLowerCase()}.${el.className}`);
  });
}

describe('accessibility', () => {
  test('no serious or critical finding logged out, logged in, in the login overlay and the self-check', async () => {
    await it.site.reset();
    const page = await openPage(it.browser);
    const findings = {};
    await page.goto(it.site.url());
    await page.waitForFunction(() => document.activeElement?.id === 'username');
    findings['logged out'] = await seriousFindings(page, 'logged out');
    await page.evaluate(() => document.documentElement.classList.add('login-pending'));
    findings['login progress'] = await seriousFindings(page, 'login progress');

    await it.site.connect();
    // With the announcement, the node rows and the connected duration.
    await page.goto(it.site.url());
    findings['logged in'] = await seriousFindings(page, 'logged in');
    await page.evaluate(() => openLoginModal());
    findings['login dialog over the page'] = await seriousFindings(page, 'login dialog over the page');
    await page.goto(it.site.url('?action=diagnose'));
    await page.locator('#diagnoseResult .diag').first().waitFor();
    findings['self-check'] = await seriousFindings(page, 'self-check');
    assert.deepEqual(findings, {
      'logged out': [], 'login progress': [], 'logged in': [], 'login dialog over the page': [], 'self-check': [],
    });
    await page.context().close();
  });

  test('the dialogs take the focus, keep it, close with Escape and give it back', async () => {
    await it.site.connect();
    const page = await openPage(it.browser);
    await page.goto(it.site.url());

    // Self-check: the page opens it with its results; Escape closes it.
    // The dialog already holds results after a self-check run; open it as
    // the page does once the results have come.
    await page.goto(it.site.url('?action=diagnose'));
    await page.locator('#diagnoseResult .diag').first().waitFor();
    assert.equal(await focused(page), 'button.close');
    // The lines scroll on a small screen: the keys reach them too.
    await page.keyboard.press('Tab');
    assert.equal(await focused(page), 'diagnoseResult');
    await page.keyboard.press('Tab');
    assert.equal(await focused(page), 'diagnoseRerun');
    await page.keyboard.press('Tab');
    assert.equal(await focused(page), 'diagnoseCopy');
    await page.keyboard.press('Tab');
    assert.equal(await focused(page), 'button.close', 'Tab stays inside the dialog');
    await page.keyboard.press('Escape');
    assert.equal(await page.locator('#diagnoseModal').isVisible(), false);
    assert.equal(await page.evaluate(() => window.location.search), '');

    // Reopened from a focused control, focus returns there.
    await page.evaluate(() => {
      const dns = document.querySelector('.btn.dns');
      dns.id = 'dnsButton';
      dns.focus();
      document.getElementById('diagnoseModal').classList.add('show');
    });
    assert.equal(await focused(page), 'button.close');
    await page.keyboard.press('Escape');
    assert.equal(await focused(page), 'dnsButton');

    // Login dialog over the logged-in page: focus to the user name, Tab
    // cycles inside, Escape closes it and the opener has the focus again.
    await page.evaluate(() => {
      const opener = document.querySelector('.btn.grey');
      opener.id = 'switchButton';
      opener.focus();
      openLoginModal();
    });
    assert.equal(await focused(page), 'username');
    await page.keyboard.press('Shift+Tab');
    const wrapped = await focused(page);
    assert.ok(await page.evaluate(() => document.getElementById('loginModal').contains(document.activeElement)),
      `Shift+Tab from the first field stays in the dialog (${wrapped})`);
    await page.keyboard.press('Escape');
    assert.equal(await page.locator('#loginModal').isVisible(), false);
    assert.equal(await focused(page), 'switchButton');
    assert.deepEqual(page.seen, { dialogs: [], errors: [] });
    await page.context().close();
  });

  test('in the light and the dark scheme: no serious finding, with a node down and in the self-check', async () => {
    await it.site.connect();
    const findings = {};
    await it.site.setNode(1, false);
    try {
      for (const colorScheme of ['light', 'dark']) {
        const page = await openPage(it.browser, { colorScheme });
        for (let i = 0; i < 40; i++) {
          await page.goto(it.site.url());
          if (await page.locator('.badge.tone-some').count()) break;
          await page.waitForTimeout(250);
        }
        findings[`${colorScheme}: a node down`] = await seriousFindings(page, `${colorScheme}: a node down`);
        await page.evaluate(() => openLoginModal());
        findings[`${colorScheme}: login dialog`] = await seriousFindings(page, `${colorScheme}: login dialog`);
        await page.goto(it.site.url('?action=diagnose'));
        await page.locator('#diagnoseResult .hint').first().waitFor();
        findings[`${colorScheme}: self-check with hints`] =
          await seriousFindings(page, `${colorScheme}: self-check with hints`);
        await page.context().close();
      }
    } finally {
      await it.site.setNode(1, true);
    }
    await it.site.reset();
    const loggedOut = await openPage(it.browser, { colorScheme: 'dark' });
    await loggedOut.goto(it.site.url());
    await loggedOut.waitForFunction(() => document.activeElement?.id === 'username');
    findings['dark: logged out'] = await seriousFindings(loggedOut, 'dark: logged out');
    await loggedOut.context().close();
    assert.deepEqual(findings, Object.fromEntries(Object.keys(findings).map((k) => [k, []])));
  });

  test('touch targets of at least 44 px, and borders and the focus ring at 3:1 or more, in both schemes', async () => {
    await it.site.connect();
    for (const colorScheme of ['light', 'dark']) {
      const page = await openPage(it.browser, { colorScheme, viewport: { width: 375, height: 740 } });
      await page.goto(it.site.url());
      // Every control the owner touches, the dialogs' included.
      await page.evaluate(() => {
        document.getElementById('loginModal').classList.add('show');
        document.getElementById('diagnoseModal').classList.add('show');
      });
      const small = await page.evaluate(() => Array.from(
        document.querySelectorAll('button, select, input[type=text], input[type=password], .checks label'),
        (el) => ({ el, box: el.getBoundingClientRect() }))
        .filter(({ box }) => box.width > 0 && (box.width < 44 || box.height < 44))
        .map(({ el, box }) => `${el.tagName.toLowerCase()}.${el.className || el.id} ${Math.round(box.width)}x${Math.round(box.height)}`));
      assert.deepEqual(small, [], colorScheme);

      // Contrast against the colour around the control.
      const contrast = await page.evaluate(() => {
        const rgb = (c) => c.match(/[\d.]+/g).slice(0, 3).map(Number);
        const lum = (c) => {
          const [r, g, b] = rgb(c).map((v) => v / 255).map((v) => (v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4));
          return 0.2126 * r + 0.7152 * g + 0.0722 * b;
        };
        const ratio = (a, b) => { const [x, y] = [lum(a), lum(b)].sort((p, q) => q - p); return (x + 0.05) / (y + 0.05); };
        const around = (el) => {
          for (let e = el.parentElement; e; e = e.parentElement) {
            const bg = getComputedStyle(e).backgroundColor;
            if (!/rgba\(.*, 0\)$/.test(bg) && bg !== 'transparent') return bg;
          }
          return 'rgb(255, 255, 255)';
        };
        const field = document.getElementById('username');
        const fieldBorder = getComputedStyle(field).borderTopColor;
        field.focus();
        const ring = getComputedStyle(field).outlineColor;
        const copy = document.querySelector('.copy');
        copy.focus();
        const buttonRing = getComputedStyle(copy).outlineColor;
        const select = document.getElementById('clientSelect');
        return {
          'field border': ratio(fieldBorder, getComputedStyle(field).backgroundColor) >= 3 && ratio(fieldBorder, around(field)) >= 3,
          'select border': ratio(getComputedStyle(select).borderTopColor, around(select)) >= 3,
          'copy button border': ratio(getComputedStyle(copy).borderTopColor, around(copy)) >= 3,
          'focus ring': ratio(ring, around(field)) >= 3,
          'button focus ring': ratio(buttonRing, around(copy)) >= 3,
        };
      });
      assert.deepEqual(contrast, { 'field border': true, 'select border': true, 'copy button border': true,
        'focus ring': true, 'button focus ring': true }, colorScheme);
      await page.context().close();
    }
  });

  test('logged out, Escape does not close the login dialog', async () => {
    await it.site.reset();
    const page = await openPage(it.browser);
    await page.goto(it.site.url());
    await page.waitForFunction(() => document.activeElement?.id === 'username');
    await page.keyboard.press('Escape');
    assert.equal(await page.locator('#loginModal').isVisible(), true);
    await page.context().close();
  });
});
