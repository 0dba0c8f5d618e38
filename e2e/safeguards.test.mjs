// What keeps an owner from doing by accident what he did not mean: a
// reload or a step back after an action repeats nothing, the two buttons
// that end the remote access ask first, and a refused login keeps what the
// owner chose.
import assert from 'node:assert/strict';
import fsp from 'node:fs/promises';
import path from 'node:path';
import { describe, test } from 'node:test';
import { demoPassword, demoUser, openPage, screenshot, useSite } from './harness.mjs';

const it = useSite({ resetEach: true });

// The requests the browser sends for documents, by method.
function watchDocuments(page) {
  const seen = [];
  page.on('request', (r) => { if (r.isNavigationRequest()) seen.push(r.method()); });
  return seen;
}

async function connectTime() {
  try { return await fsp.readFile(path.join(it.site.varDir, 'connect_time'), 'utf8'); } catch { return null; }
}

// Reload, back and forward, each a plain view: no post, no service call,
// the connection's start untouched.
async function assertPlainViews(page, what) {
  const documents = watchDocuments(page);
  const requestsBefore = (await it.site.standinRequests()).length;
  const startBefore = await connectTime();
  const historyLength = await page.evaluate(() => history.length);
  await page.reload();
  assert.equal(await page.locator('main .msg').count(), 0, `${what}: the reloaded page has no action's message`);
  if (historyLength > 1) {
    await page.goBack();
    await page.goForward();
  }
  assert.deepEqual([...new Set(documents)], ['GET'], what);
  assert.equal((await it.site.standinRequests()).length, requestsBefore, `${what}: nothing reached the service`);
  assert.equal(await connectTime(), startBefore, `${what}: the connection's start stays`);
  assert.equal(await page.evaluate(() => history.length), historyLength, what);
}

describe('after an action', () => {
  test('a reload after a login and after a stop posts nothing again', async () => {
    const page = await openPage(it.browser);
    await page.goto(it.site.url());
    await page.locator('#username').fill(demoUser);
    await page.locator('#password').fill(demoPassword);
    // Without a stored password the page views call no service, so any
    // call the stand-in sees would be a repeated login.
    await page.uncheck('#loginForm input[name="remember_password"]');
    await Promise.all([page.waitForNavigation(), page.locator('#loginSubmit').click()]);
    assert.equal(await page.locator('main .msg').textContent(), '登录成功，节点连接已同步');
    assert.equal(await page.evaluate(() => window.location.search), '');
    await assertPlainViews(page, 'after the login');

    page.answersDialogs = true;
    page.on('dialog', (dialog) => dialog.accept());
    await Promise.all([page.waitForNavigation(), page.getByRole('button', { name: '停止连接' }).click()]);
    assert.equal(await page.locator('.badge').textContent(), '已手动停止');
    await assertPlainViews(page, 'after the stop');
    assert.equal(await page.locator('.badge').textContent(), '已手动停止');
    assert.deepEqual(it.site.runningClients(), [], 'nothing started the tunnel again');
    assert.deepEqual(page.seen.errors, []);
    await page.context().close();
  });
});

describe('confirmations', () => {
  const cases = [
    { button: '切换账号', question: '确定要切换账号吗？\n\n切换账号会停止当前连接并清除已保存的账号、各节点的运行日志与连接记录' },
    { button: '停止连接',
      question: '确定要停止连接吗？\n\n停止后所有节点断开，远程访问 NAS 将不可用，直到再次点击“连接”' },
  ];

  test('declining either question posts nothing and leaves the tunnel and the account as they were', async () => {
    await it.site.connect();
    const clients = it.site.runningClients().sort();
    const stored = await it.site.readConfig();
    const page = await openPage(it.browser);
    const posts = [];
    page.on('request', (r) => { if (r.method() === 'POST') posts.push(r.postData()); });
    page.answersDialogs = true;
    await page.goto(it.site.url());
    await page.evaluate(() => { window.__sameDocument = true; });
    for (const c of cases) {
      const asked = [];
      page.once('dialog', async (dialog) => {
        asked.push({ type: dialog.type(), message: dialog.message() });
        await dialog.dismiss();
      });
      await page.getByRole('button', { name: c.button }).click();
      assert.deepEqual(asked, [{ type: 'confirm', message: c.question }], c.button);
    }
    // A post would have started from the click itself.
    await page.waitForTimeout(1000);
    assert.deepEqual(posts, []);
    assert.equal(await page.evaluate(() => window.__sameDocument), true);
    assert.deepEqual(it.site.runningClients().sort(), clients);
    assert.deepEqual(await it.site.readConfig(), stored);
    await page.context().close();
  });
});

describe('refused login', () => {
  test('the dialog comes back with the user name and the choices as posted, its error announced', async () => {
    const postings = [
      { remember: false, autoStart: true },
      { remember: true, autoStart: false },
      { remember: false, autoStart: false },
    ];
    for (const p of postings) {
      const page = await openPage(it.browser, { viewport: { width: 375, height: 740 } });
      await page.goto(it.site.url());
      await page.locator('#username').fill(demoUser);
      await page.locator('#password').fill('wrong-password');
      await page.setChecked('#loginForm input[name="remember_password"]', p.remember);
      await page.setChecked('#loginForm input[name="auto_start"]', p.autoStart);
      await Promise.all([page.waitForNavigation(), page.locator('#loginSubmit').click()]);
      await page.locator('#loginModal .msg.error').waitFor();
      assert.deepEqual(await page.evaluate(() => ({
        username: document.getElementById('username').value,
        password: document.getElementById('password').value,
        remember: document.querySelector('#loginForm input[name="remember_password"]').checked,
        autoStart: document.querySelector('#loginForm input[name="auto_start"]').checked,
        role: document.querySelector('#loginModal .msg').getAttribute('role'),
      })), { username: demoUser, password: '', remember: p.remember, autoStart: p.autoStart, role: 'alert' },
      JSON.stringify(p));
      if (!p.remember && p.autoStart) await screenshot(page, 'login-refused-375', { fullPage: false });
      await page.context().close();
    }
    await assert.rejects(it.site.readConfig(), { code: 'ENOENT' }, 'a refused login stores nothing');
  });
});
