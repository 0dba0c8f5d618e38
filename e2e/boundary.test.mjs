// The page's web boundary: another site's page that makes the browser send
// an action, markup inserted into the page after load, the announcement's
// box, the page opened at an address beginning with "//", and every flow of
// the page under its content policy without a single violation.
import assert from 'node:assert/strict';
import http from 'node:http';
import { after, before, describe, test } from 'node:test';
import { demoPassword, demoUser, openPage, pagePath, plainResolvConf, useSite, writeResolvConf } from './harness.mjs';

// A list item held in a table in a list: once the table is dropped, a
// careless serialisation leaves end tags that close the announcement's box,
// and the heading after them lands outside it.
const announcement = '<div><ul><li>公告<div><table><tr><td><li>列表</li></td></tr></table></div></li></ul></div>'
  + '<h1 id="escaped">after the box</h1><a href="https://ok.example/" target="_top">链接</a>';

const it = useSite({ standinArgs: ['--ad', announcement], keepResolvConf: true });
let attacker;

// The other web site: a second loopback origin (another port) whose pages
// make the browser send the stop action to the app.
function startAttacker(target) {
  const pages = {
    '/form': `<!DOCTYPE html><form method="post" action="${target}">`
      + '<input type="hidden" name="action" value="stop"></form><script>document.forms[0].submit()</script>',
    '/navigate': `<!DOCTYPE html><script>location.href = ${JSON.stringify(`${target}?action=stop`)}</script>`,
    '/image': `<!DOCTYPE html><img src="${target}?action=stop">`,
  };
  const server = http.createServer((req, res) => {
    const body = pages[req.url];
    res.writeHead(body ? 200 : 404, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end(body ?? '');
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => resolve({ server, origin: `http://127.0.0.1:${server.address().port}` }));
  });
}

// Content-policy violations, reported by the page itself across navigations.
async function watchViolations(page) {
  const violations = [];
  await page.exposeFunction('reportViolation', (text) => { violations.push(text); });
  await page.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (event) => {
      window.reportViolation(`${event.violatedDirective} ${event.blockedURI} ${event.sample}`);
    });
  });
  return violations;
}

function clickAndWait(page, locator) {
  return Promise.all([page.waitForNavigation(), locator.click()]);
}

describe('the web boundary in the browser', () => {
  // Here rather than beside useSite: Node 20 runs a file's top-level before
  // hooks side by side, and the attacker needs the site's address.
  before(async () => { attacker = await startAttacker(it.site.url()); });
  after(() => { attacker?.server.close(); });

  test('pages of another origin that post, navigate to or load ?action=stop leave the tunnel running', async () => {
    await it.site.reset();
    await it.site.connect();
    const running = it.site.runningClients();
    assert.ok(running.length > 0);
    // A form's POST is refused for its origin; a navigation names the
    // action in the address and is refused for that alone; an image on
    // another site is no page the owner opened and is refused before
    // anything is read.
    const refusals = async () => (await it.site.readLog()).split('\n')
      .filter((line) => line.includes('cross-origin request refused: action "stop"')
        || line.includes('action refused: "stop"')
        || line.includes('cross-site request refused (not a page opened by the owner)')).length;
    for (const [index, which] of ['/form', '/navigate', '/image'].entries()) {
      const page = await openPage(it.browser);
      await page.goto(`${attacker.origin}${which}`);
      await page.waitForLoadState('load');
      // The request has reached the program once its refusal is logged.
      for (let i = 0; i < 50 && await refusals() < index + 1; i++) await page.waitForTimeout(100);
      assert.equal(await refusals(), index + 1, which);
      if (which !== '/image') {
        await page.waitForURL(`${it.site.url()}**`);
        assert.match(await page.locator('body').innerText(),
          which === '/form' ? /请求来自其他网站/ : /只能由本应用页面上的按钮提交/, which);
      }
      assert.deepEqual(it.site.runningClients(), running, which);
      await page.context().close();
    }
  });

  test('a script and an onerror handler inserted after load do not run', async () => {
    await it.site.reset();
    await it.site.writeConfig();
    const page = await openPage(it.browser);
    await page.goto(it.site.url());
    await page.evaluate(() => {
      const script = document.createElement('script');
      script.textContent = 'window.injectedScriptRan = true;';
      document.body.appendChild(script);
      const holder = document.createElement('div');
      holder.innerHTML = '<img src="data:," onerror="window.injectedHandlerRan = true">';
      document.body.appendChild(holder);
    });
    await page.waitForTimeout(300);
    assert.deepEqual(await page.evaluate(() => [window.injectedScriptRan, window.injectedHandlerRan]),
      [undefined, undefined]);
    await page.context().close();
  });

  test('an image in the announcement that names an action changes nothing', async () => {
    await it.site.reset();
    await it.site.connect();
    const running = it.site.runningClients();
    const configBefore = await it.site.readConfig();
    const actions = ['switch_account', 'stop', 'config_dns',
      `login&username=${demoUser}&password=${demoPassword}&client_id=102`];
    await it.site.setAnnouncement(actions.map((a) => `<img src="${it.site.url(`?action=${a}`)}" alt="">`).join(''));
    try {
      const page = await openPage(it.browser);
      await page.goto(it.site.url());
      assert.equal(await page.locator('.announcement img').count(), actions.length);
      // Every image has had its answer; the first refusal of the minute is
      // logged, the others only counted.
      await page.waitForFunction(() => [...document.querySelectorAll('.announcement img')].every((i) => i.complete));
      const refused = async () => (await it.site.readLog()).split('\n').filter((l) => l.includes('action refused:')).length;
      for (let i = 0; i < 50 && await refused() < 1; i++) await page.waitForTimeout(100);
      assert.ok(await refused() >= 1);
      assert.deepEqual(it.site.runningClients(), running);
      assert.deepEqual(await it.site.readConfig(), configBefore);
      assert.equal(await it.site.dnsHelperRunCount(), 0);
      await page.reload();
      assert.equal(await page.locator('.account-name').textContent(), demoUser);
      await page.context().close();
    } finally {
      await it.site.setAnnouncement(announcement);
    }
  });

  test('the announcement stays inside its box and its links open no frame of the desktop', async () => {
    await it.site.reset();
    await it.site.writeConfig();
    const page = await openPage(it.browser);
    await page.goto(it.site.url());
    assert.equal(await page.locator('.announcement #escaped, .announcement h1').count(), 1);
    assert.equal(await page.locator('main > h1').allTextContents().then((t) => t.join('|')), 'Quorvelan');
    assert.equal(await page.locator('.announcement li').count(), 2);
    const link = page.locator('.announcement a');
    assert.equal(await link.getAttribute('target'), '_blank');
    assert.equal(await link.getAttribute('rel'), 'noopener noreferrer');
    await page.context().close();
  });

  test('opened at an address beginning with "//", the forms and the self-check stay on the NAS', async () => {
    await it.site.reset();
    await it.site.writeConfig();
    const page = await openPage(it.browser);
    await page.goto(`${it.site.origin}/${pagePath}`);
    // (form.action would name the form's field called "action".)
    const targets = await page.evaluate(() => ['mainForm', 'loginForm'].map(
      (id) => new URL(document.getElementById(id).getAttribute('action'), document.baseURI).href));
    const own = `${it.site.origin}${pagePath.replace(/\/$/, '')}`;
    assert.deepEqual(targets, [own, own]);
    // The self-check goes to the page's own path, on the same host.
    await page.goto(`${it.site.origin}/${pagePath}?diagnose`);
    await page.waitForURL(it.site.url('?action=diagnose'));
    await page.context().close();
  });

  test('every flow of the page works under the content policy without a violation', async () => {
    await it.site.reset();
    await writeResolvConf(plainResolvConf);
    const page = await openPage(it.browser);
    const violations = await watchViolations(page);
    await page.goto(it.site.url());
    const policy = (await page.request.get(it.site.url())).headers()['content-security-policy'];
    assert.match(policy, /script-src 'nonce-[A-Za-z0-9+/]{22}=*'/);

    // Log in through the dialog.
    await page.locator('#username').fill(demoUser);
    await page.locator('#password').fill(demoPassword);
    await clickAndWait(page, page.locator('#loginSubmit'));
    await page.waitForFunction(() => !document.documentElement.classList.contains('login-transition'),
      null, { timeout: 10000 });
    assert.equal(await page.locator('.account-name').textContent(), demoUser);

    page.answersDialogs = true;
    page.on('dialog', (dialog) => dialog.accept());
    await clickAndWait(page, page.getByRole('button', { name: '停止连接' }));
    assert.equal(await page.locator('.badge').textContent(), '已手动停止');
    await clickAndWait(page, page.getByRole('button', { name: '连接', exact: true }));
    // The clients run; whether a node is up yet depends on their first handshake.
    assert.match(await page.locator('.badge').textContent(), /^(已连接|正在连接)$/);

    // The self-check: opened by the address, closed by its close mark;
    // opened again by its button (with the lines it holds), run again,
    // closed.
    await page.goto(it.site.url('?action=diagnose'));
    await page.locator('#diagnoseModal .close').click();
    assert.equal(await page.locator('#diagnoseModal').isVisible(), false);
    await page.getByRole('button', { name: '网络自检' }).click();
    await clickAndWait(page, page.getByRole('button', { name: '重新检测' }));
    await page.locator('#diagnoseModal .close').click();
    // An address copied, by whichever way the browser offers.
    await page.locator('.address .copy').first().click();
    await page.locator('.address .copy', { hasText: '已复制' }).waitFor();

    await clickAndWait(page, page.getByRole('button', { name: /一键配置阿里云DNS/ }));
    assert.equal(await it.site.dnsHelperRunCount(), 1);

    await clickAndWait(page, page.getByRole('button', { name: '切换账号' }));
    assert.equal(await page.locator('#loginModal').isVisible(), true);

    assert.deepEqual(violations, []);
    assert.deepEqual(page.seen.errors.filter((e) => /Content Security Policy|Refused to/.test(e)), []);
    await page.context().close();
  });
});
