// The page's two tools: the self-check dialog, which runs the check on the
// server through the page's own address, and the DNS button with its
// confirmation. The DNS helper is the test install's own script and edits
// the build's sandbox resolver file, never the system's.
import assert from 'node:assert/strict';
import http from 'node:http';
import { beforeEach, describe, test } from 'node:test';
import {
  auditAccessibility, demoPassword, openPage, pagePath, plainResolvConf, readResolvConf, screenshot, useSite,
  writeResolvConf,
} from './harness.mjs';

const it = useSite({ resetEach: true, keepResolvConf: true });
// The demo's public addresses name pages no test serves here; a test that
// has the self-check ask them from outside sets its own.
beforeEach(async () => { await it.site.setAccess('', ''); });

async function diagnoseState(page) {
  return page.evaluate(() => ({
    shown: getComputedStyle(document.getElementById('diagnoseModal')).display !== 'none',
    search: window.location.search,
    path: window.location.pathname,
  }));
}

// The self-check's lines as the dialog shows them.
async function diagnoseLines(page) {
  return page.locator('#diagnoseResult .diag').evaluateAll((lines) => lines.map((line) => ({
    ok: line.classList.contains('ok') && !line.classList.contains('fail'),
    title: line.firstElementChild.textContent,
    detail: line.querySelector('.detail').textContent.trim(),
  })));
}

describe('self-check', () => {
  test('opening the empty dialog runs the check and shows its lines; closing it forgets the query', async () => {
    await it.site.writeConfig();
    const nodes = it.site.standin.nodes;
    assert.equal(nodes.length, 2, 'the stand-in names its two nodes');
    const openers = [
      { name: 'showDiagnose on the bare page', search: '', open: (page) => page.evaluate(() => showDiagnose()) },
      { name: 'a query naming diagnose', search: '?view=diagnose', open: async () => {} },
    ];
    for (const o of openers) {
      const page = await openPage(it.browser);
      await page.goto(it.site.url(o.search));
      if (o.search === '') {
        assert.deepEqual(await diagnoseState(page), { shown: false, search: '', path: pagePath }, o.name);
        assert.equal(await page.locator('#diagnoseResult').textContent(), '\n正在检测网络...\n');
      }
      await Promise.all([page.waitForURL(it.site.url('?action=diagnose')), o.open(page)]);
      assert.deepEqual(await diagnoseState(page), { shown: true, search: '?action=diagnose', path: pagePath },
        o.name);
      const lines = await diagnoseLines(page);
      const expected = [
        { ok: true, title: '✅ NPC 程序', detail: '文件存在且可执行' },
        { ok: true, title: '✅ DNS 解析', detail: 'localhost 解析正常' },
        { ok: true, title: '✅ 节点 API', detail: `获取到 ${nodes.length} 个节点` },
        ...nodes.map((node) => ({ ok: true, title: `✅ ${node}`, detail: '端口可连接 <latency>' })),
        { ok: false, title: '❌ NPC 进程', detail: '运行节点数: 0' },
      ];
      assert.deepEqual(lines.map((l) => ({ ...l, detail: l.detail.replace(/ \d+ ms$/, ' <latency>') })), expected,
        o.name);
      assert.equal(await page.locator('#diagnoseVerdict').textContent(), '发现 1 项异常：NPC 进程', o.name);
      if (o.search === '') await screenshot(page, 'self-check', { fullPage: false });

      // Closing replaces the history entry with the bare path, in place.
      await page.evaluate(() => { window.__sameDocument = true; });
      const historyLength = await page.evaluate(() => history.length);
      await page.locator('#diagnoseModal .close').click();
      assert.deepEqual(await diagnoseState(page), { shown: false, search: '', path: pagePath }, o.name);
      assert.equal(await page.evaluate(() => window.__sameDocument), true, o.name);
      assert.equal(await page.evaluate(() => history.length), historyLength, o.name);
      // A reload then shows the page without running the check again.
      await page.reload();
      assert.deepEqual(await diagnoseState(page), { shown: false, search: '', path: pagePath }, o.name);
      assert.deepEqual(await diagnoseLines(page), [], o.name);
      assert.deepEqual(page.seen, { dialogs: [], errors: [] }, o.name);
      await page.context().close();
    }
  });

  test('a click on the backdrop closes the dialog as well', async () => {
    await it.site.writeConfig({ password: '' });
    const page = await openPage(it.browser);
    await page.goto(it.site.url('?action=diagnose'));
    assert.equal((await diagnoseState(page)).shown, true);
    await page.evaluate(() => { window.__sameDocument = true; });
    await page.mouse.click(4, 4);
    assert.deepEqual(await diagnoseState(page), { shown: false, search: '', path: pagePath });
    assert.equal(await page.evaluate(() => window.__sameDocument), true);
    await page.context().close();
  });
});

describe('self-check button', () => {
  // The node lines with what the dialog shows under each.
  async function nodeLines(page, nodes) {
    const lines = await page.locator('#diagnoseResult .diag').evaluateAll((all) => all.map((line) => ({
      name: line.firstElementChild.textContent.slice(2),
      ok: line.classList.contains('ok'),
      detail: line.querySelector('.detail').textContent.trim(),
      hint: line.querySelector('.hint')?.textContent ?? null,
    })));
    return lines.filter((l) => nodes.includes(l.name))
      .map((l) => ({ ...l, detail: l.detail.replace(/ \d+ ms$/, '').replace(/^connect \S+: /, '') }));
  }

  test('opens the check, 重新检测 runs it again, a refused and a silent node each get their hint', async () => {
    await it.site.connect();
    const nodes = it.site.standin.nodes;
    const page = await openPage(it.browser, { viewport: { width: 1280, height: 800 } });
    await page.goto(it.site.url());
    await Promise.all([page.waitForURL(it.site.url('?action=diagnose')),
      page.getByRole('button', { name: '网络自检' }).click()]);
    assert.deepEqual(await nodeLines(page, nodes), nodes.map((name) => ({ name, ok: true, detail: '端口可连接', hint: null })));

    await it.site.setNode(0, false);
    await it.site.setNodeMode(1, 'silent');
    try {
      await Promise.all([page.waitForNavigation({ timeout: 60000 }),
        page.getByRole('button', { name: '重新检测' }).click()]);
      const lines = await nodeLines(page, nodes);
      assert.deepEqual(lines.map((l) => ({ ...l, hint: l.hint?.split('：')[0] })), [
        { name: nodes[0], ok: false, detail: 'Connection refused', hint: '连接被拒绝' },
        { name: nodes[1], ok: false, detail: 'connection timed out, no answer within 4 s', hint: '连接超时' },
      ]);
      assert.equal(await page.locator('#diagnoseModal').isVisible(), true);
      await screenshot(page, 'self-check-hints-1280', { fullPage: false });
      const dark = await openPage(it.browser, { viewport: { width: 375, height: 740 }, colorScheme: 'dark' });
      await dark.goto(it.site.url('?action=diagnose'));
      await dark.locator('#diagnoseResult .hint').first().waitFor();
      await screenshot(dark, 'self-check-hints-375-dark', { fullPage: false });
      await dark.context().close();
    } finally {
      await it.site.setNode(0, true);
      await it.site.setNode(1, true);
    }

    // Closed, the focus is back on the button that opened it.
    await page.locator('#diagnoseModal .close').click();
    assert.equal(await page.evaluate(() => document.activeElement.id), 'diagnoseButton');
    assert.equal(await page.evaluate(() => window.location.search), '');
    assert.deepEqual(page.seen, { dialogs: [], errors: [] });
    await page.context().close();
  });
});

describe('self-check verdict', () => {
  test('heads the lines, a silent node beside one that answers is that node\'s, and 复制结果 copies it all', async () => {
    await it.site.connect();
    const nodes = it.site.standin.nodes;
    const { verify_key: key } = await it.site.readConfig();
    await it.site.setNodeMode(1, 'silent');
    try {
      for (const viewport of [{ width: 375, height: 740 }, { width: 1280, height: 800 }]) {
        for (const colorScheme of ['light', 'dark']) {
          const name = `${viewport.width} px, ${colorScheme}`;
          const page = await openPage(it.browser, { viewport, colorScheme });
          await page.context().grantPermissions(['clipboard-read', 'clipboard-write'], { origin: it.site.origin });
          await page.goto(it.site.url('?action=diagnose'), { timeout: 60000 });
          const shown = await page.evaluate(() => ({
            verdict: document.getElementById('diagnoseVerdict')?.textContent ?? null,
            describedBy: document.getElementById('diagnoseModal').getAttribute('aria-describedby'),
            first: document.getElementById('diagnoseResult').firstElementChild.id,
            lines: Array.from(document.querySelectorAll('#diagnoseResult .diag'), (line) => ({
              name: line.firstElementChild.textContent.slice(2),
              ok: line.classList.contains('ok'),
              detail: line.querySelector('.detail').textContent.trim(),
              hint: line.querySelector('.hint')?.textContent ?? '',
            })),
          }));
          assert.equal(shown.first, 'diagnoseVerdict', name);
          assert.equal(shown.describedBy, 'diagnoseVerdict', name);
          const failed = shown.lines.filter((l) => !l.ok);
          assert.match(shown.verdict, new RegExp(`^发现 ${failed.length} 项异常：`), name);
          assert.ok(shown.verdict.includes(nodes[1]), `${name}: ${shown.verdict}`);
          // A failed node's time is the attempt's, and reads so.
          const timed = await page.evaluate(() => Array.from(document.querySelectorAll('#diagnoseResult .diag.fail .latency'),
            (el) => getComputedStyle(el, '::before').content));
          assert.ok(timed.length > 0 && timed.every((c) => c === '"（尝试用时 "'), `${name}: ${timed}`);
          const [answered, silent] = nodes.map((node) => shown.lines.find((l) => l.name === node));
          assert.match(answered.detail, /^端口可连接 \d+ ms$/, name);
          assert.deepEqual({ ...silent, detail: silent.detail.replace(/ \d+ ms$/, ' <time>') }, {
            name: nodes[1], ok: false, detail: `connect ${nodes[1]}: connection timed out, no answer within 4 s <time>`,
            hint: '连接超时：其他节点能正常连接，该节点可能已停机或暂时无法访问，请稍后重新检测。',
          }, name);
          assert.deepEqual(await auditAccessibility(page), [], name);
          await screenshot(page, `self-check-verdict-${viewport.width}-${colorScheme}`, { fullPage: false });

          await page.getByRole('button', { name: '复制结果' }).click();
          await page.locator('#diagnoseCopyStatus', { hasText: '已复制' }).waitFor();
          assert.equal(await page.locator('#diagnoseCopy').textContent(), '已复制', name);
          assert.equal(await page.evaluate(() => document.activeElement.id), 'diagnoseCopy', name);
          const copied = (await page.evaluate(() => navigator.clipboard.readText())).split('\n');
          assert.equal(copied[0], `【网络自检】${shown.verdict}`, name);
          // As shown, a failed attempt's time labelled as the page labels it.
          const detail = (l) => (l.ok ? l.detail : l.detail.replace(/ (\d+ ms)$/, '（尝试用时 $1）'));
          const expected = shown.lines.flatMap((l) => [
            `${l.ok ? '正常' : '异常'}  ${l.name}：${detail(l)}`, ...(l.ok || !l.hint ? [] : [`      提示：${l.hint}`])]);
          assert.deepEqual(copied.slice(1), [...expected, ''], name);
          for (const secret of [demoPassword, key].filter(Boolean)) assert.ok(!copied.join('\n').includes(secret), name);
          if (viewport.width === 375 && colorScheme === 'light') {
            await screenshot(page, 'self-check-copied-375', { fullPage: false });
          }
          assert.deepEqual(page.seen, { dialogs: [], errors: [] }, name);
          await page.context().close();
        }
      }
    } finally {
      await it.site.setNode(1, true);
    }
  });
});

describe('self-check from outside', () => {
  // A loopback page answering every request with `status`; it records what
  // each request carried that a bare GET must not.
  async function pageAnswering(status) {
    const seen = [];
    const server = http.createServer((req, res) => {
      seen.push({ method: req.method, url: req.url, authorization: req.headers.authorization ?? null,
        cookie: req.headers.cookie ?? null });
      res.writeHead(status, status === 302 ? { Location: '/login' } : {});
      res.end();
    });
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
    return { server, seen, port: server.address().port };
  }

  test('a line per public address after the node lines, passed and failed, and all of it in 复制结果', async () => {
    const login = await pageAnswering(302);
    const gateway = await pageAnswering(502);
    try {
      const httpAddress = `http://127.0.0.1:${login.port}`;
      const httpsAddress = `http://alice:pw-secret@127.0.0.1:${gateway.port}/nas?token=tok-secret`;
      await it.site.setAccess(httpAddress, httpsAddress);
      await it.site.connect();
      const nodes = it.site.standin.nodes;
      const page = await openPage(it.browser, { viewport: { width: 375, height: 740 } });
      await page.context().grantPermissions(['clipboard-read', 'clipboard-write'], { origin: it.site.origin });
      await page.goto(it.site.url('?action=diagnose'), { timeout: 60000 });
      const lines = await page.locator('#diagnoseResult .diag').evaluateAll((all) => all.map((line) => ({
        name: line.firstElementChild.textContent.slice(2),
        ok: line.classList.contains('ok'),
        detail: line.querySelector('.detail').textContent.trim(),
        hint: line.querySelector('.hint')?.textContent ?? '',
      })));
      const names = lines.map((l) => l.name);
      const shownHttps = `http://****@127.0.0.1:${gateway.port}/nas?token=****`;
      const first = names.indexOf(`公网访问 ${httpAddress}`);
      assert.equal(first, names.indexOf(nodes[nodes.length - 1]) + 1, names.join(' | '));
      assert.deepEqual(names.slice(first, first + 3), [`公网访问 ${httpAddress}`, `公网访问 ${shownHttps}`, 'NPC 进程']);
      const [passed, failed] = lines.slice(first, first + 2).map((l) => ({ ...l, detail: l.detail.replace(/ \d+ ms$/, ' <time>') }));
      assert.deepEqual(passed, { name: `公网访问 ${httpAddress}`, ok: true, detail: '可从公网访问（HTTP 302） <time>', hint: '' });
      assert.deepEqual({ ...failed, hint: failed.hint.split('：')[0] }, {
        name: `公网访问 ${shownHttps}`, ok: false, detail: '服务器连不到 NAS（HTTP 502） <time>', hint: '服务器收到了请求，但连不到 NAS',
      });
      assert.ok((await page.locator('#diagnoseVerdict').textContent()).includes(`公网访问 ${shownHttps}`));
      // One bare GET each: the login page the first redirects to is never
      // asked, and no credentials or cookies go along.
      assert.deepEqual(login.seen, [{ method: 'GET', url: '/', authorization: null, cookie: null }]);
      assert.deepEqual(gateway.seen, [{ method: 'GET', url: '/nas?token=tok-secret', authorization: null, cookie: null }]);
      assert.deepEqual(await auditAccessibility(page), []);
      await screenshot(page, 'self-check-outside-375', { fullPage: false });
      await page.locator('#diagnoseResult .diag.fail').first().scrollIntoViewIfNeeded();
      await screenshot(page, 'self-check-outside-failed-375', { fullPage: false });

      await page.getByRole('button', { name: '复制结果' }).click();
      await page.locator('#diagnoseCopyStatus', { hasText: '已复制' }).waitFor();
      const copied = await page.evaluate(() => navigator.clipboard.readText());
      assert.match(copied, new RegExp(`\n正常  公网访问 ${httpAddress}：可从公网访问（HTTP 302） \\d+ ms\n`));
      assert.ok(copied.includes(`\n异常  公网访问 ${shownHttps}：服务器连不到 NAS（HTTP 502）（尝试用时 `), copied);
      assert.ok(copied.includes(`      提示：${lines[first + 1].hint}\n`), copied);
      const { verify_key: key } = await it.site.readConfig();
      for (const secret of ['pw-secret', 'tok-secret', 'alice', demoPassword, key].filter(Boolean)) {
        assert.ok(!copied.includes(secret), `${secret} in ${copied}`);
      }
      assert.deepEqual(page.seen, { dialogs: [], errors: [] });
      await page.context().close();
    } finally {
      login.server.close();
      gateway.server.close();
    }
  });
});

describe('DNS button', () => {
  const question = '确定要将系统DNS配置为阿里云DNS吗？\n\nDNS服务器：223.5.5.5、223.6.6.6';

  beforeEach(async () => {
    await writeResolvConf(plainResolvConf);
    await it.site.writeConfig({ password: '' });
  });

  test('declining the confirmation posts nothing', async () => {
    const page = await openPage(it.browser);
    const posts = [];
    page.on('request', (r) => { if (r.method() === 'POST') posts.push(r.postData()); });
    page.answersDialogs = true;
    await page.goto(it.site.url());
    const asked = [];
    page.once('dialog', async (dialog) => {
      asked.push({ type: dialog.type(), message: dialog.message() });
      await dialog.dismiss();
    });
    await page.evaluate(() => { window.__sameDocument = true; });
    await page.getByRole('button', { name: '🌐 一键配置阿里云DNS，解决客户端无法连接问题' }).click();
    assert.deepEqual(asked, [{ type: 'confirm', message: question }]);
    // A post would have started from the click itself; give it a moment to
    // show up before concluding there is none.
    await page.waitForTimeout(1000);
    assert.deepEqual(posts, []);
    assert.equal(await page.evaluate(() => window.__sameDocument), true);
    assert.equal(await it.site.dnsHelperRunCount(), 0);
    assert.equal(await readResolvConf(), plainResolvConf);
    await page.context().close();
  });

  test('accepting posts config_dns, which runs the helper against the sandbox resolver file', async () => {
    const page = await openPage(it.browser);
    page.answersDialogs = true;
    await page.goto(it.site.url());
    page.once('dialog', (dialog) => dialog.accept());
    const [request] = await Promise.all([
      page.waitForRequest((r) => r.method() === 'POST'),
      page.waitForNavigation(),
      page.getByRole('button', { name: '🌐 一键配置阿里云DNS，解决客户端无法连接问题' }).click(),
    ]);
    assert.equal(new URLSearchParams(request.postData()).get('action'), 'config_dns');
    assert.equal(await page.locator('main .msg').textContent(), 'DNS 配置完成');
    assert.equal(await page.locator('main .msg').getAttribute('class'), 'msg success');
    assert.equal(await it.site.dnsHelperRunCount(), 1);
    assert.match(await readResolvConf(), /^nameserver 223\.5\.5\.5$/m);
    assert.match(await readResolvConf(), /^nameserver 223\.6\.6\.6$/m);
    await page.context().close();
  });
});
