// The page for people who use it without a mouse or with low vision: an
// axe-core audit of every state the owner meets, and the keyboard path
// through both dialogs.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { auditAccessibility, launchBrowser, openPage, startSite } from './harness.mjs';

let site;
let browser;
before(async () => {
  site = await startSite();
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await site?.stop();
});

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
    await site.reset();
    const page = await openPage(browser);
    const findings = {};
    await page.goto(site.url());
    await page.waitForFunction(() => document.activeElement?.id === 'username');
    findings['logged out'] = await seriousFindings(page, 'logged out');
    await page.evaluate(() => document.documentElement.classList.add('login-pending'));
    findings['login progress'] = await seriousFindings(page, 'login progress');

    await site.connect();
    // With the announcement, the node rows and the connected duration.
    await page.goto(site.url());
    findings['logged in'] = await seriousFindings(page, 'logged in');
    await page.evaluate(() => openLoginModal());
    findings['login dialog over the page'] = await seriousFindings(page, 'login dialog over the page');
    await page.goto(site.url('?action=diagnose'));
    await page.locator('#diagnoseResult .diag').first().waitFor();
    findings['self-check'] = await seriousFindings(page, 'self-check');
    assert.deepEqual(findings, {
      'logged out': [], 'login progress': [], 'logged in': [], 'login dialog over the page': [], 'self-check': [],
    });
    await page.context().close();
  });

  test('the dialogs take the focus, keep it, close with Escape and give it back', async () => {
    await site.connect();
    const page = await openPage(browser);
    await page.goto(site.url());

    // Self-check: the page opens it with its results; Escape closes it.
    // The dialog already holds results after a self-check run; open it as
    // the page does once the results have come.
    await page.goto(site.url('?action=diagnose'));
    await page.locator('#diagnoseResult .diag').first().waitFor();
    assert.equal(await focused(page), 'button.close');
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

  test('logged out, Escape does not close the login dialog', async () => {
    await site.reset();
    const page = await openPage(browser);
    await page.goto(site.url());
    await page.waitForFunction(() => document.activeElement?.id === 'username');
    await page.keyboard.press('Escape');
    assert.equal(await page.locator('#loginModal').isVisible(), true);
    await page.context().close();
  });
});
