// Markup where the page must show text, and an announcement whose scripts
// must not run. Every payload calls alert(), so anything that runs opens a
// dialog, which the page's watcher records.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { demoPassword, demoUser, openPage, plainResolvConf, useSite, writeResolvConf } from './harness.mjs';

const remark = '<img src=x onerror=alert("remark")><script>alert("remark-script")</script>';
const userName = '"><img src=x onerror=alert("name")><script>alert("name-script")</script>';
const helperOutput = '<img src=x onerror=alert("message")><script>alert("message-script")</script>';
const announcement = '<p>公告 <b>重要</b> <a href="http://localhost/notice">详情</a>'
  + '<script>alert("ad-script")</script>'
  + '<img src="http://127.0.0.1:9/missing.png" onerror="alert(\'ad-onerror\')">'
  + '<a id="scriptLink" href="javascript:alert(\'ad-link\')">链接</a>'
  + '<svg onload="alert(\'ad-svg\')"></svg></p>';

const it = useSite({ standinArgs: ['--remark', remark, '--ad', announcement], keepResolvConf: true });

// The announcement's image is meant to fail to load (so that an onerror
// handler, if one were left, would fire); its load failure is no fault.
function faults(seen) {
  return { dialogs: seen.dialogs, errors: seen.errors.filter((e) => !e.includes('Failed to load resource')) };
}

describe('escaping in the browser', () => {
  test('a user name holding markup shows as text, in the summary and in the login field', async () => {
    await it.site.reset();
    await it.site.writeConfig({ username: userName, password: '' });
    const page = await openPage(it.browser);
    await page.goto(it.site.url());
    assert.equal(await page.locator('.account-name').textContent(), userName);
    assert.equal(await page.locator('.account-name *').count(), 0);
    assert.equal(await page.locator('.avatar').textContent(), '"');
    assert.equal(await page.locator('#username').inputValue(), userName);
    assert.equal(await page.locator('#loginModal img, main img').count(), 0);
    assert.deepEqual(faults(page.seen), { dialogs: [], errors: [] });
    await page.context().close();
  });

  test('a sub-client remark holding markup shows as text; the announcement keeps its text and loses its scripts',
    async () => {
      await it.site.reset();
      await it.site.writeConfig({ username: demoUser, password: demoPassword });
      const page = await openPage(it.browser);
      await page.goto(it.site.url());
      assert.deepEqual(await page.locator('#clientSelect option').allTextContents(),
        [`客户端 101 - ${remark}`, '客户端 102 - 办公室']);

      const box = page.locator('.announcement');
      assert.match(await box.innerText(), /^公告 重要 详情\s*链接$/);
      assert.equal(await box.locator('b').textContent(), '重要');
      assert.equal(await box.locator('a[href="http://localhost/notice"]').textContent(), '详情');
      assert.equal(await box.locator('script').count(), 0);
      const handlers = await box.evaluate((el) => Array.from(el.querySelectorAll('*')).flatMap(
        (node) => node.getAttributeNames().filter((name) => name.startsWith('on')).map((n) => `${node.tagName} ${n}`)));
      assert.deepEqual(handlers, []);
      const link = box.getByText('链接');
      const href = await link.getAttribute('href');
      assert.ok(href === null || /^https?:/.test(href), `link address ${href}`);
      // The browser would start loading a link's address: keep it here.
      await page.route(/^https?:\/\/(?!127\.0\.0\.1)/, (route) => route.abort());
      await link.click();
      // Let a failed image load, and anything it might trigger, happen.
      await page.waitForLoadState('load');
      assert.deepEqual(faults(page.seen), { dialogs: [], errors: [] });
      await page.context().close();
    });

  test('a message holding markup shows as text in both message boxes', async () => {
    await it.site.reset();
    await writeResolvConf(plainResolvConf);
    await it.site.setDnsHelper(`printf '%s\\n' '${helperOutput}'\nexit 1`);
    await it.site.writeConfig({ password: '' });
    const page = await openPage(it.browser);
    page.answersDialogs = true;
    await page.goto(it.site.url());
    page.once('dialog', (dialog) => dialog.accept());
    await Promise.all([
      page.waitForNavigation(),
      page.getByRole('button', { name: '🌐 一键配置阿里云DNS，解决客户端无法连接问题' }).click(),
    ]);
    const expected = `DNS 配置失败: ${helperOutput}`;
    assert.deepEqual(await page.locator('.msg.error').allTextContents(), [expected, expected]);
    assert.equal(await page.locator('.msg *').count(), 0);
    assert.deepEqual(faults(page.seen), { dialogs: ['confirm: 确定要将系统DNS配置为阿里云DNS吗？\n\nDNS服务器：223.5.5.5、223.6.6.6'],
      errors: [] });
    await page.context().close();
  });
});
