// The logged-out page and the login as the user goes through it: the dialog,
// the progress overlay while the server works, the transition after a
// successful login, and the guards against double and empty submissions.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { demoPassword, demoUser, openPage, screenshot, useSite } from './harness.mjs';

const storageKey = 'quorvelan.fnos.loginStartedAt';

const it = useSite({ resetEach: true });

// What the overlay and the login button show at one moment.
async function progressState(page) {
  return page.evaluate(() => {
    const overlay = document.getElementById('loginProgress');
    const button = document.getElementById('loginSubmit');
    const form = document.getElementById('loginForm');
    return {
      pending: document.documentElement.classList.contains('login-pending'),
      transition: document.documentElement.classList.contains('login-transition'),
      overlayShown: getComputedStyle(overlay).display !== 'none',
      overlayTitle: overlay.querySelector('.progress-title').textContent,
      buttonText: button.textContent,
      buttonDisabled: button.disabled,
      submitting: form.getAttribute('data-submitting'),
      busy: form.getAttribute('aria-busy'),
    };
  });
}

const idle = { pending: false, transition: false, overlayShown: false, buttonText: '登录并连接',
  buttonDisabled: false, submitting: null, busy: null };

function pick(state, keys) {
  return Object.fromEntries(Object.keys(keys).map((k) => [k, state[k]]));
}

// Counts the form posts the browser sends.
function watchPosts(page) {
  const posts = [];
  page.on('request', (request) => { if (request.method() === 'POST') posts.push(request.postData()); });
  return posts;
}

// Keeps the login form's submissions in the page: a listener that runs after
// the page's own submit handler counts the submissions the page lets through
// and stops them there, so the page can be looked at as the user sees it
// between the click and the server's answer. (A page whose post is under way
// cannot be inspected reliably in headless Chromium.) `postHeld()` then posts
// the form for real, without the page's submit step.
async function holdSubmissions(page) {
  await page.evaluate(() => {
    window.__letThrough = 0;
    window.addEventListener('submit', (event) => {
      if (event.defaultPrevented) return;
      window.__letThrough += 1;
      event.preventDefault();
    });
  });
  return {
    letThrough: () => page.evaluate(() => window.__letThrough),
    postHeld: () => page.evaluate(() => HTMLFormElement.prototype.submit.call(document.getElementById('loginForm'))),
  };
}

// Waits for the next document to be parsed; the current one is marked so the
// old document can't be mistaken for the new one.
async function nextDocument(page, start) {
  await page.evaluate(() => { window.__previousDocument = true; });
  await start();
  await page.waitForFunction(() => !window.__previousDocument && document.readyState !== 'loading',
    null, { polling: 50, timeout: 30000 });
}

describe('logged out', () => {
  test('only the login dialog shows; it opens by itself, focuses the user name and cannot be closed', async () => {
    const page = await openPage(it.browser);
    await page.goto(it.site.url());
    await page.waitForFunction(() => document.activeElement && document.activeElement.id === 'username',
      null, { polling: 50 });
    await screenshot(page, 'logged-out');

    assert.equal(await page.evaluate(() => document.body.classList.contains('login-open')), true);
    assert.equal(await page.locator('main.container').isVisible(), false);
    const dialog = page.locator('#loginModal');
    assert.equal(await dialog.isVisible(), true);
    assert.equal(await dialog.locator('.login-title').textContent(), '登录 Quorvelan');
    assert.equal(await dialog.locator('.close').count(), 0);
    assert.equal(await dialog.getByRole('button', { name: '取消' }).count(), 0);
    assert.equal(await page.locator('#loginSubmit').textContent(), '登录并连接');

    // A click on the backdrop leaves the dialog where it is.
    await page.mouse.click(4, 4);
    assert.equal(await dialog.isVisible(), true);
    assert.equal(await page.evaluate(() => document.body.classList.contains('login-open')), true);

    assert.deepEqual(page.seen, { dialogs: [], errors: [] });
    await page.context().close();
  });

  test('the required fields block an empty submission', async () => {
    const cases = [
      { username: '', password: '', invalid: 'username' },
      { username: demoUser, password: '', invalid: 'password' },
      { username: '', password: demoPassword, invalid: 'username' },
    ];
    const page = await openPage(it.browser);
    const posts = watchPosts(page);
    await page.goto(it.site.url());
    for (const c of cases) {
      await page.fill('#username', c.username);
      await page.fill('#password', c.password);
      await page.click('#loginSubmit');
      const state = await progressState(page);
      assert.deepEqual(pick(state, idle), idle, JSON.stringify(c));
      assert.equal(await page.locator(`#${c.invalid}`).evaluate((el) => el.validity.valueMissing), true,
        JSON.stringify(c));
    }
    assert.deepEqual(posts, []);
    assert.deepEqual(await it.site.standinRequests(), []);
    await page.context().close();
  });
});

describe('login', () => {
  test('the overlay shows at once and, after a successful login, stays until 5000 ms after the click', async () => {
    const page = await openPage(it.browser);
    await page.clock.install({ time: new Date('2026-03-01T08:00:00Z') });
    const posts = watchPosts(page);
    await page.goto(it.site.url());
    // Time in the page moves only when the test moves it.
    const clickedAt = new Date('2026-03-01T08:01:00Z').getTime();
    await page.clock.pauseAt(clickedAt);
    await page.fill('#username', demoUser);
    await page.fill('#password', demoPassword);
    const held = await holdSubmissions(page);

    await page.click('#loginSubmit');
    assert.deepEqual(await progressState(page), {
      pending: true, transition: false, overlayShown: true, overlayTitle: '正在登录并连接服务器',
      buttonText: '正在登录连接…', buttonDisabled: true, submitting: 'true', busy: 'true',
    });
    assert.equal(await page.locator('#loginProgress').isVisible(), true);
    assert.equal(await page.evaluate((key) => sessionStorage.getItem(key), storageKey), String(clickedAt));
    await screenshot(page, 'login-overlay', { fullPage: false });
    // A second submission while the first is under way, as a hurried Enter
    // key would send it, is refused by the page.
    await page.evaluate(() => document.getElementById('loginForm').requestSubmit());
    assert.equal(await held.letThrough(), 1);

    // The server takes 1.5 s of the page's time to answer.
    await page.clock.runFor(1500);
    await nextDocument(page, held.postHeld);
    assert.equal(posts.length, 1);
    assert.match(posts[0], /(^|&)action=login(&|$)/);
    assert.deepEqual(await progressState(page), {
      pending: false, transition: true, overlayShown: true, overlayTitle: '登录成功，正在进入客户端',
      buttonText: '登录并连接', buttonDisabled: false, submitting: null, busy: null,
    });
    assert.equal(await page.locator('main.container').isVisible(), false);
    assert.equal(await page.locator('#loginModal').isVisible(), false);
    assert.equal(await page.evaluate((key) => sessionStorage.getItem(key), storageKey), null);

    // 5000 ms after the click, 3500 ms after the new page: not a moment before.
    await page.clock.runFor(3499);
    assert.equal((await progressState(page)).overlayShown, true);
    await page.clock.runFor(1);
    assert.deepEqual(pick(await progressState(page), idle), idle);
    assert.equal(await page.locator('main.container').isVisible(), true);
    assert.equal(await page.locator('main.container .msg').textContent(), '登录成功，节点连接已同步');
    assert.deepEqual(page.seen, { dialogs: [], errors: [] });
    await page.context().close();
  });

  test('a stored start is used only when it is a plausible moment of the last two minutes', async () => {
    // The answer page is drawn at `now` (the page's clock stands still); the
    // stored value is what the login page left in session storage.
    const now = new Date('2026-03-01T09:00:00Z').getTime();
    const cases = [
      { name: 'two seconds ago', stored: String(now - 2000), remaining: 3000 },
      { name: 'absent', stored: null, remaining: 5000 },
      { name: 'in the future', stored: String(now + 1000), remaining: 5000 },
      { name: '120000 ms old', stored: String(now - 120000), remaining: 5000 },
      { name: 'not a number', stored: 'soon', remaining: 5000 },
      { name: 'zero', stored: '0', remaining: 5000 },
      { name: 'plausible but over 5 s old', stored: String(now - 119999), remaining: 0 },
    ];
    for (const c of cases) {
      const page = await openPage(it.browser);
      await page.clock.install({ time: now - 60000 });
      await page.goto(it.site.url());
      await page.clock.pauseAt(now);
      await page.evaluate(({ key, stored }) => {
        if (stored === null) sessionStorage.removeItem(key); else sessionStorage.setItem(key, stored);
      }, { key: storageKey, stored: c.stored });
      // Posted without the page's own submission step, which would store
      // the current time over the value under test.
      await nextDocument(page, () => page.evaluate(({ user, password }) => {
        const form = document.getElementById('loginForm');
        form.elements.namedItem('username').value = user;
        form.elements.namedItem('password').value = password;
        form.submit();
      }, { user: demoUser, password: demoPassword }));

      assert.equal(await page.evaluate((key) => sessionStorage.getItem(key), storageKey), null, c.name);
      const state = await progressState(page);
      if (c.remaining === 0) {
        assert.deepEqual(pick(state, idle), idle, c.name);
      } else {
        assert.equal(state.transition && state.overlayShown, true, c.name);
        assert.equal(state.overlayTitle, '登录成功，正在进入客户端', c.name);
        await page.clock.runFor(c.remaining - 1);
        assert.equal((await progressState(page)).overlayShown, true, c.name);
        await page.clock.runFor(1);
        assert.deepEqual(pick(await progressState(page), idle), idle, c.name);
      }
      assert.deepEqual(page.seen, { dialogs: [], errors: [] }, c.name);
      await page.context().close();
    }
  });

  test('a double click posts the form once', async () => {
    const password = 'wrong-double-click';
    const page = await openPage(it.browser);
    const posts = watchPosts(page);
    await page.goto(it.site.url());
    await page.fill('#username', demoUser);
    await page.fill('#password', password);
    await nextDocument(page, () => page.dblclick('#loginSubmit'));
    assert.equal(await page.locator('#loginModal .msg.error').textContent(), '账号或密码错误，请重新输入');
    assert.equal(posts.length, 1);
    const logins = (await it.site.standinRequests()).filter(
      (r) => r.path === '/api/smartdnsclientservers' && r.data.includes(`password=${password}`));
    assert.equal(logins.length, 1);
    await page.context().close();
  });

  test('a page shown again from the back-forward cache is idle', async () => {
    const page = await openPage(it.browser);
    await page.goto(it.site.url());
    await page.fill('#username', demoUser);
    await page.fill('#password', 'wrong-back-forward');
    const held = await holdSubmissions(page);
    await page.click('#loginSubmit');
    assert.equal((await progressState(page)).pending, true);
    // Headless Chromium keeps no page of a same-site form post in its
    // back-forward cache, so the restore is announced as the browser would.
    await page.evaluate(() => window.dispatchEvent(new PageTransitionEvent('pageshow', { persisted: true })));
    assert.deepEqual(pick(await progressState(page), idle), idle);

    // Going back for real after the answer shows an idle page as well.
    await nextDocument(page, held.postHeld);
    assert.equal(await page.locator('#loginModal .msg.error').textContent(), '账号或密码错误，请重新输入');
    await nextDocument(page, () => page.goBack());
    assert.deepEqual(pick(await progressState(page), idle), idle);
    assert.equal(await page.locator('#loginProgress').isVisible(), false);
    assert.deepEqual(page.seen, { dialogs: [], errors: [] });
    await page.context().close();
  });
});
