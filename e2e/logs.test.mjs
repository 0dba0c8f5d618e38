// The "运行日志" dialog: the clients' own lines and the activity log, read
// from the page's read-only view, shown as text with the stored key masked;
// the reason under a node's row; keyboard use, a narrow screen, the
// accessibility audit and the content policy.
import assert from 'node:assert/strict';
import fsp from 'node:fs/promises';
import path from 'node:path';
import { describe, test } from 'node:test';
import { auditAccessibility, openPage, screenshot, useSite } from './harness.mjs';

const it = useSite();

function logFileOf(s, node) {
  const token = node.replace(/[^A-Za-z0-9]/g, '_').replace(/^_+|_+$/g, '');
  return path.join(s.varDir, 'npc_logs', `npc_${token}.log`);
}

// Content-policy violations, reported by the page itself.
async function watchViolations(page) {
  const violations = [];
  await page.exposeFunction('reportViolation', (text) => { violations.push(text); });
  await page.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (event) => {
      window.reportViolation(`${event.violatedDirective} ${event.blockedURI}`);
    });
  });
  return violations;
}

function focused(page) {
  return page.evaluate(() => {
    const el = document.activeElement;
    return el === document.body ? 'body' : (el.id || `${el.tagName.toLowerCase()}.${el.className}`);
  });
}

async function openLogs(page) {
  await page.locator('#logsButton').click();
  await page.locator('#logsContent .log-section').first().waitFor();
}

// Section title -> the text of its lines.
function sections(page) {
  return page.evaluate(() => {
    const out = {};
    for (const s of document.querySelectorAll('#logsContent .log-section')) {
      out[s.querySelector('h3').textContent] = Array.from(s.querySelectorAll('li'), (li) => li.textContent);
    }
    return out;
  });
}

describe('the log dialog', () => {
  test('shows each node and the activity log as text, masked, refreshes and downloads', async () => {
    await it.site.reset();
    await it.site.connect();
    const nodes = it.site.standin.nodes;
    assert.ok(nodes.length >= 2, 'the stand-in names its nodes');
    const { verify_key: key, password } = await it.site.readConfig();
    assert.ok(key.length > 0);
    // Lines as a client might write them: markup, the key as a value, the
    // stored password; the real client's refusal of a key the account no
    // longer stores, in its colours and with its source line; a character
    // that would reorder the text after it.
    const oldKey = 'Old-Key-9f3';
    await fsp.appendFile(logFileOf(it.site, nodes[0]),
      `2026/01/02 03:04:05.000 [W] <img src=x id=injected> token=${key}&x login ${password}\n` +
      '2026/01/02 03:04:06.000 \x1b[1;31m[E]\x1b[0m [client.go:63]  The connection server failed and will be ' +
      `reconnected in five seconds, error Validation key ${oldKey} incorrect\n` +
      'txt.\u202Egpj\n');

    const page = await openPage(it.browser, { viewport: { width: 1280, height: 900 } });
    const violations = await watchViolations(page);
    await page.goto(it.site.url());
    await openLogs(page);
    assert.equal(await focused(page), 'button.close', 'the dialog takes the focus');

    const shown = await sections(page);
    const titles = Object.keys(shown);
    assert.equal(titles[titles.length - 1], '活动日志', titles.join(', '));
    for (const node of nodes) assert.ok(shown[`节点 ${node}`], `a section for ${node}`);
    const first = shown[`节点 ${nodes[0]}`];
    assert.ok(first.some((l) => l.includes(`Successful connection with server ${nodes[0]}`)), first.join('\n'));
    assert.ok(first.some((l) => l.includes('-vkey=****')), 'the echoed argument is masked');
    const injected = first.find((l) => l.includes('<img src=x id=injected>'));
    assert.ok(injected, 'markup is shown as text');
    assert.ok(injected.startsWith('2026-01-02 03:04:05'), `its time first: ${injected}`);
    assert.ok(injected.includes('token=****&x login ****'), injected);
    assert.ok(first.some((l) => l.startsWith('2026-01-02 03:04:06') && l.endsWith('[E] The connection server failed ' +
      'and will be reconnected in five seconds, error Validation key **** incorrect')), first.join('\n'));
    assert.ok(first.includes('txt.<U+202E>gpj'), first.join('\n'));
    assert.equal(await page.locator('#injected').count(), 0);
    assert.ok(shown['活动日志'].some((l) => l.includes(`npc line started: ${nodes[0]}`)), shown['活动日志'].join('\n'));
    const everything = JSON.stringify(shown);
    assert.ok(!everything.includes(key), 'no key anywhere');
    assert.ok(!everything.includes(password), 'no password anywhere');
    assert.ok(!everything.includes(oldKey), 'no old key anywhere');
    assert.ok(!everything.includes('\x1b') && !everything.includes('client.go'), 'no escapes, no source lines');
    await screenshot(page, 'logs-dialog-1280', { fullPage: false });

    // 刷新 reads the files again.
    await fsp.appendFile(logFileOf(it.site, nodes[1]), '[I] a line written just now\n');
    await page.locator('#logsRefresh').click();
    await page.waitForFunction(() => document.querySelector('#logsContent').textContent.includes('a line written just now'));

    // 下载: the whole files as one text file, masked.
    const [download] = await Promise.all([page.waitForEvent('download'), page.locator('#logsDownload').click()]);
    assert.match(download.suggestedFilename(), /^quorvelan-logs-\d{8}-\d{6}\.txt$/);
    const text = await fsp.readFile(await download.path(), 'utf8');
    assert.ok(text.includes('==== 活动日志 ===='));
    assert.ok(text.includes(`==== 节点 ${nodes[0]} ====`));
    assert.ok(text.includes('<img src=x id=injected>'));
    assert.ok(!text.includes(key) && !text.includes(password) && !text.includes(oldKey));
    assert.ok(text.includes('error Validation key **** incorrect\n') && !text.includes('\x1b'));

    const findings = (await auditAccessibility(page)).filter((v) => ['serious', 'critical'].includes(v.impact));
    assert.deepEqual(findings, []);

    // Keyboard: Tab stays inside, Escape closes, the focus goes back.
    const inside = [];
    for (let i = 0; i < 12; i += 1) {
      await page.keyboard.press('Tab');
      inside.push(await page.evaluate(() => document.getElementById('logsModal').contains(document.activeElement)));
    }
    assert.deepEqual(inside, inside.map(() => true));
    await page.keyboard.press('Escape');
    assert.equal(await page.locator('#logsModal').isVisible(), false);
    assert.equal(await focused(page), 'logsButton');
    // Opened by keyboard too.
    await page.keyboard.press('Enter');
    await page.locator('#logsContent .log-section').first().waitFor();
    assert.equal(await page.locator('#logsModal').isVisible(), true);

    assert.deepEqual(violations, []);
    assert.deepEqual(page.seen.errors, []);
    await page.context().close();
  });

  test('fits a 375 px screen', async () => {
    await it.site.connect();
    const page = await openPage(it.browser, { viewport: { width: 375, height: 740 }, isMobile: true, hasTouch: true });
    const violations = await watchViolations(page);
    await page.goto(it.site.url());
    await openLogs(page);
    const widths = await page.evaluate(() => ({
      page: document.documentElement.scrollWidth,
      box: document.querySelector('#logsModal .modal-box').getBoundingClientRect().right,
    }));
    assert.ok(widths.page <= 375 && widths.box <= 375, JSON.stringify(widths));
    await screenshot(page, 'logs-dialog-375', { fullPage: false });
    assert.deepEqual(violations, []);
    assert.deepEqual(page.seen.errors, []);
    await page.context().close();
  });

  test('with more nodes than it lists, says how many it left out', async () => {
    await it.site.reset();
    await it.site.connect();
    // Logs of nodes the service named once, as after many reconnects with new names.
    for (let k = 0; k < 40; k += 1) await it.site.writeVarFile(`npc_logs/npc_gone_${k}.log`, `[I] gone ${k}\n`);
    const logs = (await fsp.readdir(path.join(it.site.varDir, 'npc_logs'))).filter((n) => n.endsWith('.log'));
    const page = await openPage(it.browser);
    await page.goto(it.site.url());
    await openLogs(page);
    const shown = await sections(page);
    assert.equal(Object.keys(shown).length, 32 + 1, Object.keys(shown).join(', '));
    for (const node of it.site.standin.nodes) assert.ok(shown[`节点 ${node}`], `the listed ${node} first`);
    assert.equal(await page.locator('#logsContent .log-more').textContent(), `另有 ${logs.length - 32} 个节点的日志未列出`);
    assert.deepEqual(page.seen.errors, []);
    await page.context().close();
  });

  test('a node that is not up shows its client\'s last warning under its row', async () => {
    await it.site.reset();
    await it.site.connect();
    const nodes = it.site.standin.nodes;
    await it.site.setNode(1, false);
    try {
      const page = await openPage(it.browser);
      let reason = '';
      for (let i = 0; i < 50 && !reason; i += 1) {
        await page.goto(it.site.url());
        const row = page.locator(`li.link-row[data-node="${nodes[1]}"]`);
        if (await row.getAttribute('data-link') !== 'up' && await row.locator('.link-reason').count() > 0) {
          reason = await row.locator('.link-reason').textContent();
        } else {
          await new Promise((r) => setTimeout(r, 200));
        }
      }
      // The cause first: the drop ("accpet error", sic), or a refused attempt after it.
      assert.match(reason, /^([^ ]+：)?(accpet error,the conn has closed|dial tcp 127\.0\.0\.1)/);
      assert.equal(await page.locator(`li.link-row[data-node="${nodes[0]}"] .link-reason`).count(), 0);
      await screenshot(page, 'logs-reason-under-row', { fullPage: false });
      await page.context().close();
    } finally {
      await it.site.setNode(1, true);
    }
  });
});

describe('a refused key', () => {
  const refusing = useSite({
    browser: false,
    // Each refused connection is closed rather than left open as the real
    // client leaves it: the page still counts any open connection to the
    // node as its link.
    env: { QUORVELAN_FAKE_NPC_KEY_REFUSED: '1', QUORVELAN_FAKE_NPC_KEY_REFUSED_AFTER_MS: '1500',
      QUORVELAN_FAKE_NPC_CLOSE_REFUSED: '1' },
  });

  test('the row says the node refused the key, and the dialog shows the client\'s line', async () => {
    await refusing.site.connect();
    const node = refusing.site.standin.nodes[0];
    const page = await openPage(it.browser);
    let reason = '';
    for (let i = 0; i < 50 && !reason.includes('Validation'); i += 1) {
      await new Promise((r) => setTimeout(r, 200));
      await page.goto(refusing.site.url());
      const row = page.locator(`li.link-row[data-node="${node}"] .link-reason`);
      if (await row.count() > 0) reason = await row.textContent();
    }
    assert.match(reason, /^连接密钥被拒绝：Validation key \*\*\*\* incorrect/);
    await openLogs(page);
    const shown = await sections(page);
    assert.ok(shown[`节点 ${node}`].some((l) => l.includes('Validation key **** incorrect')), shown[`节点 ${node}`].join('\n'));
    await page.context().close();
  });
});
