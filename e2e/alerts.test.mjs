// The section "断线提醒": adding a channel (a refused address first), its
// test send reaching a receiver of this test on 127.0.0.1, the event
// switches, the removal, in both schemes at a phone's and a desktop's
// width. No secret typed into the form comes back into the page or the
// activity log.
import assert from 'node:assert/strict';
import fsp from 'node:fs/promises';
import http from 'node:http';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { artifactsDir, auditAccessibility, openPage, useSite } from './harness.mjs';

const it = useSite();

// A receiver on loopback: /ok answers as a webhook receiver that took the
// alert, /fail as one that refuses it.
const received = [];
let receiver;
before(async () => {
  receiver = http.createServer((req, res) => {
    let body = '';
    req.on('data', (chunk) => { body += chunk; });
    req.on('end', () => {
      received.push({ method: req.method, url: req.url, body });
      const ok = req.url.startsWith('/ok/');
      res.writeHead(ok ? 200 : 403, { 'Content-Type': 'text/plain' });
      res.end(ok ? 'ok' : 'forbidden');
    });
  });
  await new Promise((resolve) => receiver.listen(0, '127.0.0.1', resolve));
});
after(async () => { await new Promise((resolve) => receiver.close(resolve)); });

const token = 'Hook7SECRETx9QpAb';
const hookUrl = (kind) => `http://127.0.0.1:${receiver.address().port}/${kind}/${token}`;

async function storedAlerts() {
  try { return JSON.parse(await fsp.readFile(path.join(it.site.varDir, 'alerts.json'), 'utf8')); } catch { return null; }
}

function section(page) { return page.locator('#alertSection'); }

async function channelTexts(page) {
  return section(page).locator('.alert-what').allTextContents();
}

async function addChannel(page, kindLabel, url) {
  await page.locator('#alertKind').selectOption({ label: kindLabel });
  await page.locator('#alertUrl').fill(url);
  await section(page).getByRole('button', { name: '添加', exact: true }).click();
}

// What reaches past the window's right edge, and the section's controls
// smaller than a fingertip.
async function layoutFaults(page) {
  return page.evaluate(() => {
    const width = document.documentElement.clientWidth;
    const out = [];
    for (const el of document.querySelectorAll('#alertSection *')) {
      const box = el.getBoundingClientRect();
      if (box.width > 0 && box.right > width + 0.5) out.push(`wide ${el.tagName.toLowerCase()}.${el.className}`);
    }
    for (const el of document.querySelectorAll('#alertSection button, #alertSection select, #alertSection input:not([type=hidden]):not([type=checkbox]), #alertSection .checks label')) {
      const box = el.getBoundingClientRect();
      if (box.width > 0 && (box.width < 44 || box.height < 44)) out.push(`small ${el.tagName.toLowerCase()}.${el.className || el.id} ${Math.round(box.width)}x${Math.round(box.height)}`);
    }
    return { scrollWidth: document.documentElement.scrollWidth, width, out };
  });
}

describe('alert section', () => {
  test('add (a bad address refused first), test send, switches and removal', async () => {
    await it.site.writeConfig();
    const page = await openPage(it.browser, { viewport: { width: 1280, height: 900 } });
    await page.goto(it.site.url());
    await section(page).scrollIntoViewIfNeeded();
    assert.equal(await section(page).locator('.alert-empty').textContent(), '还没有提醒渠道，可在下方添加');

    // Only the chosen kind's own fields show.
    const extras = async () => ({
      key: await page.locator('#alertDeviceKey').isVisible(),
      secret: await page.locator('#alertSecret').isVisible(),
      label: await page.locator('#alertUrlLabel').textContent(),
    });
    assert.deepEqual(await extras(), { key: false, secret: false, label: 'Webhook 地址' });
    await page.locator('#alertKind').selectOption({ label: 'Bark' });
    assert.deepEqual(await extras(), { key: true, secret: false, label: 'Bark 服务器地址' });
    await page.locator('#alertKind').selectOption({ label: '钉钉群机器人' });
    assert.deepEqual(await extras(), { key: false, secret: true, label: 'Webhook 地址' });

    // An outside address in clear is refused with the reason, nothing is
    // stored, and what was typed stays for the correction.
    const outside = `http://hooks.example.com/${token}`;
    await addChannel(page, '通用 Webhook', outside);
    await assert.doesNotReject(page.locator('#alertAddStatus.error').waitFor());
    assert.equal(await page.locator('#alertAddStatus').textContent(),
      '地址必须以 https:// 开头；局域网或本机的接收端可以用 http://');
    assert.equal(await page.locator('#alertUrl').inputValue(), outside);
    assert.equal(await storedAlerts(), null);

    await addChannel(page, '通用 Webhook', hookUrl('ok'));
    await page.locator('#alertAddStatus:not(.error)').filter({ hasText: '已添加提醒渠道' }).waitFor();
    await addChannel(page, '通用 Webhook', hookUrl('fail'));
    await page.locator('#alertAddStatus:not(.error)').filter({ hasText: '已添加提醒渠道' }).waitFor();
    assert.deepEqual(await channelTexts(page), ['Webhook http://127.0.0.1/…QpAb', 'Webhook http://127.0.0.1/…QpAb']);
    assert.equal(await page.locator('#alertUrl').inputValue(), '');
    assert.equal((await storedAlerts()).channels.length, 2);

    // 发送测试 answers beside its channel: the receiver got it, or why not.
    const rows = section(page).locator('.alert-channel');
    await rows.nth(0).getByRole('button', { name: '发送测试' }).click();
    await rows.nth(0).locator('.alert-answer').filter({ hasText: /./ }).waitFor();
    assert.equal(await rows.nth(0).locator('.alert-answer').textContent(), '已发送');
    await rows.nth(1).getByRole('button', { name: '发送测试' }).click();
    await rows.nth(1).locator('.alert-answer.error').waitFor();
    assert.match(await rows.nth(1).locator('.alert-answer').textContent(), /^发送失败：.*403/);
    assert.deepEqual(received.map((r) => [r.method, r.url]), [['POST', `/ok/${token}`], ['POST', `/fail/${token}`]]);
    assert.equal(JSON.parse(received[0].body).event, 'test');

    // The switches: one off, other minutes; a bad number changes nothing.
    await section(page).getByRole('checkbox', { name: '恢复在线' }).uncheck();
    await page.locator('#alertDownMinutes').fill('30');
    await section(page).getByRole('button', { name: '保存提醒设置' }).click();
    await page.locator('#alertEventsStatus:not(.error)').filter({ hasText: '已保存' }).waitFor();
    let stored = await storedAlerts();
    assert.equal(stored.down_minutes, 30);
    assert.deepEqual(stored.events, { all_down: true, down: true, expiry: true, gave_up: true, recovered: false,
      refused: true });
    await page.locator('#alertDownMinutes').fill('0');
    await section(page).getByRole('button', { name: '保存提醒设置' }).click();
    await page.locator('#alertEventsStatus.error').waitFor();
    assert.equal(await page.locator('#alertEventsStatus').textContent(), '断线提醒的分钟数必须在 1 到 1440 之间');
    assert.equal((await storedAlerts()).down_minutes, 30);
    await page.reload();
    assert.equal(await page.locator('#alertDownMinutes').inputValue(), '30');
    assert.equal(await section(page).getByRole('checkbox', { name: '恢复在线' }).isChecked(), false);
    assert.equal(await section(page).getByRole('checkbox', { name: '节点断线超过 30 分钟' }).isChecked(), true);

    // 删除 asks first: declined, nothing goes; accepted, the channel goes.
    await section(page).locator('.alert-channel').nth(1).getByRole('button', { name: '删除' }).click();
    assert.equal(page.seen.dialogs.at(-1), 'confirm: 确定要删除这个提醒渠道吗？\n\n删除后不再向它发送提醒');
    assert.equal((await storedAlerts()).channels.length, 2);
    page.answersDialogs = true;
    page.once('dialog', (dialog) => dialog.accept());
    await section(page).locator('.alert-channel').nth(1).getByRole('button', { name: '删除' }).click();
    await page.locator('#alertStatus').filter({ hasText: '已删除' }).waitFor();
    assert.equal(await section(page).locator('.alert-channel').count(), 1);
    stored = await storedAlerts();
    assert.deepEqual(stored.channels.map((c) => c.url), [hookUrl('ok')]);

    // The token was typed, sent and stored, and never shown or logged.
    assert.equal((await page.content()).includes(token), false);
    assert.equal((await it.site.readLog()).includes(token), false);
    assert.match(await it.site.readLog(), /已添加提醒渠道：Webhook …QpAb/);
    assert.deepEqual(page.seen.errors, []);
    await page.context().close();
  });

  test('at 375 and 1280 px, light and dark: nothing overflows, fingertip controls, axe clean', async () => {
    // The previous test left a channel; a second one with a signing secret.
    const html = await it.site.post({ action: 'alert_add', kind: 'dingtalk',
      url: `https://oapi.dingtalk.com/robot/send?access_token=${token}`, secret: 'SECsign0123456789' });
    assert.match(html, /已添加提醒渠道/);
    assert.equal(html.includes(token) || html.includes('SECsign0123456789'), false);
    const findings = {};
    for (const width of [375, 1280]) {
      for (const colorScheme of ['light', 'dark']) {
        const name = `${width} ${colorScheme}`;
        const page = await openPage(it.browser, { viewport: { width, height: 900 }, colorScheme });
        await page.goto(it.site.url());
        await section(page).locator('.alert-channel').nth(0).getByRole('button', { name: '发送测试' }).click();
        await section(page).locator('.alert-answer').filter({ hasText: '已发送' }).waitFor();
        assert.deepEqual(await layoutFaults(page), { scrollWidth: width, width, out: [] }, name);
        findings[name] = await auditAccessibility(page);
        await fsp.mkdir(artifactsDir, { recursive: true });
        await section(page).screenshot({ path: path.join(artifactsDir, `alerts-${width}-${colorScheme}.png`) });
        await page.context().close();
      }
    }
    assert.deepEqual(findings, Object.fromEntries(Object.keys(findings).map((k) => [k, []])));
  });
});
