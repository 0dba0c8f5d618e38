// The logged-in page: the login dialog that can now be closed, the account
// summary, the main form's buttons and what they post, and the live
// connection counter.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { openPage, screenshot, useSite } from './harness.mjs';

const it = useSite({ resetEach: true });

async function loginDialogState(page) {
  return page.evaluate(() => ({
    dialogShown: getComputedStyle(document.getElementById('loginModal')).display !== 'none',
    loginOpen: document.body.classList.contains('login-open'),
    mainShown: getComputedStyle(document.querySelector('main.container')).display !== 'none',
  }));
}

// Clicks a control that posts the main form; returns the posted fields and
// waits for the answer page.
async function postBy(page, click) {
  const [request] = await Promise.all([
    page.waitForRequest((r) => r.method() === 'POST'),
    page.waitForNavigation(),
    click(),
  ]);
  return Object.fromEntries(new URLSearchParams(request.postData()));
}

describe('logged in', () => {
  test('the login dialog closes by its close mark, by 取消 and by a click on the backdrop', async () => {
    await it.site.writeConfig({ password: '' });
    const page = await openPage(it.browser);
    await page.goto(it.site.url());
    assert.deepEqual(await loginDialogState(page), { dialogShown: false, loginOpen: false, mainShown: true });

    const closers = [
      { name: 'close mark', close: () => page.locator('#loginModal .close[title="关闭"]').click() },
      { name: '取消', close: () => page.locator('#loginModal').getByRole('button', { name: '取消' }).click() },
      { name: 'backdrop', close: () => page.mouse.click(4, 4) },
    ];
    for (const c of closers) {
      await page.evaluate(() => openLoginModal());
      assert.deepEqual(await loginDialogState(page), { dialogShown: true, loginOpen: true, mainShown: false },
        c.name);
      // A click inside the dialog box keeps it open.
      await page.locator('#loginTitle').click();
      assert.equal((await loginDialogState(page)).dialogShown, true, c.name);
      await c.close();
      assert.deepEqual(await loginDialogState(page), { dialogShown: false, loginOpen: false, mainShown: true },
        c.name);
    }
    assert.deepEqual(page.seen, { dialogs: [], errors: [] });
    await page.context().close();
  });

  test('the avatar shows the upper-cased initial of the user name', async () => {
    const cases = [
      { username: 'demo', initial: 'D' },
      { username: '  élan', initial: 'É' },
      { username: '张三', initial: '张' },
    ];
    const page = await openPage(it.browser);
    for (const c of cases) {
      await it.site.writeConfig({ username: c.username, password: '' });
      await page.goto(it.site.url());
      assert.equal(await page.locator('.avatar').textContent(), c.initial, c.username);
      assert.equal((await page.locator('.account-name').textContent()).trim(), c.username.trim(), c.username);
    }
    await page.context().close();
  });

  test('the buttons post start, stop and switch_account with the selection and the check boxes', async () => {
    await it.site.connect();
    const page = await openPage(it.browser);
    await page.goto(it.site.url());
    // The badge says 已连接 once a node is up: the page's own poll tells.
    await page.waitForFunction(() => document.querySelector('.badge').textContent === '已连接', null,
      { timeout: 30000 });
    assert.deepEqual(await page.locator('#clientSelect option').allTextContents(),
      ['客户端 101 - 家庭 NAS', '客户端 102 - 办公室']);
    assert.equal(await page.locator('#clientSelect').inputValue(), '101');
    await screenshot(page, 'logged-in-connected');

    // 连接 with another sub-client and the daemon box cleared (saved as it
    // is cleared); a connect while connected asks first.
    page.answersDialogs = true;
    page.on('dialog', (dialog) => dialog.accept());
    await page.selectOption('#clientSelect', '102');
    await page.uncheck('#mainForm input[name="auto_daemon"]');
    await page.locator('#settingsStatus', { hasText: '已保存' }).waitFor();
    let posted = await postBy(page, () => page.getByRole('button', { name: '连接', exact: true }).click());
    assert.deepEqual(posted, { action: 'start', client_id: '102', auto_start: '1' });
    assert.equal(await page.locator('main .msg').textContent(), '连接已启动并同步');
    assert.equal(await page.locator('#clientSelect').inputValue(), '102');
    assert.equal(await page.isChecked('#mainForm input[name="auto_start"]'), true);
    assert.equal(await page.isChecked('#mainForm input[name="auto_daemon"]'), false);
    const stored = await it.site.readConfig();
    assert.deepEqual([stored.client_id, stored.auto_start, stored.auto_daemon], ['102', true, false]);

    // 停止连接 sends the form as it stands, once its question is accepted.
    await page.uncheck('#mainForm input[name="auto_start"]');
    await page.locator('#settingsStatus', { hasText: '已保存' }).waitFor();
    posted = await postBy(page, () => page.getByRole('button', { name: '停止连接' }).click());
    assert.deepEqual(posted, { action: 'stop', client_id: '102' });
    assert.equal(await page.locator('main .msg').textContent(), '客户端已停止');
    assert.equal(await page.locator('.badge').textContent(), '已手动停止');
    assert.equal(await page.locator('.duration.stopped .value').textContent(), '刚刚');

    // 切换账号 forgets the account: the login dialog is back.
    posted = await postBy(page, () => page.getByRole('button', { name: '切换账号' }).click());
    assert.equal(posted.action, 'switch_account');
    assert.equal(await page.locator('#loginModal .msg').textContent(), '当前账号已退出，请登录新的账号');
    assert.deepEqual(await loginDialogState(page), { dialogShown: true, loginOpen: true, mainShown: false });
    await assert.rejects(it.site.readConfig(), { code: 'ENOENT' });
    assert.deepEqual(page.seen.dialogs.map((d) => d.split('\n')[0]),
      ['confirm: 重新连接会中断当前连接，确定要重新连接吗？', 'confirm: 确定要停止连接吗？', 'confirm: 确定要切换账号吗？']);
    assert.deepEqual(page.seen.errors, []);
    await page.context().close();
  });
});

describe('connection counter', () => {
  // A fixed connection start, written the way the program also reads it
  // (Unix seconds), and the browser's clock set relative to it.
  const start = 1_700_000_000;

  test('ticks every second from data-start in the browser clock', async () => {
    await it.site.connect();
    await it.site.writeVarFile('connect_time', `${start}\n`);
    const cases = [
      { elapsed: 90061, first: '1天 1小时 1分钟 1秒', next: '1天 1小时 1分钟 2秒' },
      { elapsed: 59, first: '0分钟 59秒', next: '1分钟 0秒' },
      { elapsed: 3600, first: '1小时 0分钟 0秒', next: '1小时 0分钟 1秒' },
      { elapsed: 86400 * 3 - 1, first: '2天 23小时 59分钟 59秒', next: '3天 0小时 0分钟 0秒' },
    ];
    for (const c of cases) {
      const page = await openPage(it.browser);
      await page.clock.install({ time: (start + c.elapsed) * 1000 - 60000 });
      await page.clock.pauseAt((start + c.elapsed) * 1000);
      await page.goto(it.site.url());
      const counter = page.locator('#connectDuration');
      assert.equal(await counter.getAttribute('data-start'), String(start), c.first);
      assert.equal(await counter.textContent(), c.first);
      await page.clock.runFor(999);
      assert.equal(await counter.textContent(), c.first);
      await page.clock.runFor(1);
      assert.equal(await counter.textContent(), c.next);
      await page.context().close();
    }
  });

  test('a data-start of 0 leaves the text the server wrote', async () => {
    await it.site.connect();
    await it.site.writeVarFile('connect_time', '0\n');
    const page = await openPage(it.browser);
    await page.clock.install({ time: (start + 59) * 1000 });
    const response = await page.goto(it.site.url());
    const served = /<span id="connectDuration"[^>]*data-start="0"[^>]*>([^<]*)<\/span>/.exec(await response.text());
    assert.ok(served, 'the counter is served with data-start 0');
    const counter = page.locator('#connectDuration');
    await page.clock.runFor(3000);
    assert.equal(await counter.textContent(), served[1]);
    assert.doesNotMatch(served[1], /秒/);
    await page.context().close();
  });
});
