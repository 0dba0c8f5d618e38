// The owner's view with the real tunnel client (the shared folder
// real-tunnel, beside the checkout or named by QUORVELAN_REAL_TUNNEL): log
// in, the node reads up; its real server stops, and the row and the badge
// change by themselves (the page polls the status view), with a reason an
// owner can read. Without the folder the journey is skipped and says why.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import fs from 'node:fs';
import fsp from 'node:fs/promises';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { after, describe, test } from 'node:test';
import { demoPassword, demoUser, openPage, repoRoot, screenshot, until, useSite } from './harness.mjs';

const tunnelDir = path.resolve(process.env.QUORVELAN_REAL_TUNNEL || path.join(repoRoot, '..', 'shared', 'real-tunnel'));
const missing = ['bin/npc', 'bin/nps', 'start-nps.sh'].map((p) => path.join(tunnelDir, p)).find((p) => !fs.existsSync(p));
const skip = missing
  ? `the real tunnel client and server are not here (${missing} is missing; QUORVELAN_REAL_TUNNEL names another folder)`
  : false;

function sleep(ms) { return new Promise((resolve) => setTimeout(resolve, ms)); }

function portFree(port) {
  return new Promise((resolve) => {
    const server = net.createServer();
    server.once('error', () => resolve(false));
    server.listen(port, '127.0.0.1', () => server.close(() => resolve(true)));
  });
}

// A bridge port and the next one (the server's management page) free,
// below the kernel's range for outgoing connections.
async function portPair() {
  for (let i = 0; i < 200; i++) {
    const port = 20000 + Math.floor(Math.random() * 12000);
    if (await portFree(port) && await portFree(port + 1)) return port;
  }
  throw new Error('no free pair of loopback ports');
}

// Server process groups still running when the test process ends.
const serverGroups = new Set();
process.on('exit', () => {
  for (const pgid of serverGroups) { try { process.kill(-pgid, 'SIGKILL'); } catch { /* gone */ } }
});

// One real server on 127.0.0.1 accepting `key`, started with start-nps.sh.
async function startRealServer(key) {
  const dir = await fsp.mkdtemp(path.join(os.tmpdir(), 'quorvelan-e2e-nps-'));
  const port = await portPair();
  const child = spawn('bash', [path.join(tunnelDir, 'start-nps.sh'), dir, String(port), key],
    { stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  child.stdout.on('data', (chunk) => { out += chunk; });
  child.stderr.on('data', (chunk) => { out += chunk; });
  const code = await new Promise((resolve) => child.once('exit', resolve));
  const pgid = Number.parseInt(out, 10);
  if (code !== 0 || !(pgid > 0)) throw new Error(`the real server did not start: ${out}`);
  serverGroups.add(pgid);
  return {
    address: `127.0.0.1:${port}`,
    async stop() {
      try { process.kill(-pgid, 'SIGTERM'); } catch { /* gone */ }
      for (let i = 0; i < 100; i++) {
        try { process.kill(pgid, 0); } catch { break; }
        await sleep(50);
      }
      try { process.kill(-pgid, 'SIGKILL'); } catch { /* gone */ }
      serverGroups.delete(pgid);
    },
    async remove() {
      await this.stop();
      await fsp.rm(dir, { recursive: true, force: true });
    },
  };
}

// The node's row and the badge as shown.
async function shown(page, node) {
  return page.evaluate((name) => {
    const row = Array.from(document.querySelectorAll('li.link-row')).find((r) => r.dataset.node === name);
    const badge = document.querySelector('.badge');
    return {
      link: row?.dataset.link ?? null,
      rowText: row?.textContent ?? null,
      reason: row?.querySelector('.link-reason')?.textContent ?? '',
      badge: badge?.textContent ?? null,
      tone: badge ? (Array.from(badge.classList).find((c) => c.startsWith('tone-')) ?? null) : null,
      note: document.getElementById('statusNote')?.textContent ?? null,
      sameDocument: window.sameDocument === true,
    };
  }, node);
}

// One real server accepting `accepted`, and the site whose stand-in names it
// and hands out `handedOut`, each started before and ended after the suite.
function useRealSite(accepted, handedOut = accepted) {
  const it = useSite(async () => {
    it.server = await startRealServer(accepted);
    return {
      npc: path.join(tunnelDir, 'bin', 'npc'),
      standinArgs: ['--node-addrs', it.server.address, '--key', handedOut],
      supervisor: true,
      env: { QUORVELAN_SAMPLE_INTERVAL: '1' },
    };
  });
  after(async () => { await it.server?.remove(); });
  return it;
}

async function logIn(browser, site) {
  const page = await openPage(browser, { viewport: { width: 1000, height: 900 } });
  await page.goto(site.url());
  await page.fill('#username', demoUser);
  await page.fill('#password', demoPassword);
  await Promise.all([page.waitForNavigation(), page.click('#loginSubmit')]);
  await page.locator('main.container').waitFor({ state: 'visible', timeout: 30000 });
  return page;
}

describe('the real tunnel client', { skip }, () => {
  const key = `qve2e${randomBytes(8).toString('hex')}`;
  const it = useRealSite(key);

  test('log in, the node reads up; its server stops and the row and badge say why without a reload', async () => {
    const { server, site, browser } = it;
    const page = await logIn(browser, site);
    await page.evaluate(() => { window.sameDocument = true; });
    const up = await until(page, async () => {
      const v = await shown(page, server.address);
      return { ok: v.link === 'up', ...v };
    }, 'the node reads up', 60000);
    assert.equal(up.badge, '已连接');

    await server.stop();
    const down = await until(page, async () => {
      const v = await shown(page, server.address);
      return { ok: v.link !== 'up' && v.tone === 'tone-none' && v.reason !== '', ...v };
    }, 'the row and the badge turn, with a reason', 90000);
    await screenshot(page, 'real-tunnel-server-stopped', { fullPage: false });
    assert.equal(down.sameDocument, true, 'the page updated itself');
    assert.doesNotMatch(down.reason, /\u001b|\u241b|\[\d+(;\d+)*m/, 'no terminal escape');
    assert.match(down.reason, /^[\u2e80-\u9fff\u3000-\u303f\uff00-\uffef][^：]*：.+/, 'a Chinese sentence, then the cause');
    assert.doesNotMatch(down.reason, new RegExp(key), 'no key');
    assert.doesNotMatch(down.note, /\u001b|\u241b/, 'no terminal escape beside the badge');
    assert.deepEqual(page.seen, { dialogs: [], errors: [] });
    await page.context().close();
  });
});

describe('a key the real server refuses', { skip }, () => {
  const accepted = `qve2e${randomBytes(8).toString('hex')}`;
  const handedOut = `qve2e${randomBytes(8).toString('hex')}`;
  const it = useRealSite(accepted, handedOut);

  test('the row and the badge name the refusal and never read up', async () => {
    const { server, site, browser } = it;
    const page = await logIn(browser, site);
    const refused = await until(page, async () => {
      const v = await shown(page, server.address);
      assert.notEqual(v.link, 'up', 'a refused key never reads up');
      return { ok: v.reason.startsWith('连接密钥被拒绝') && v.note.includes('连接密钥被拒绝'), ...v };
    }, 'the refusal on the row and beside the badge', 60000);
    await screenshot(page, 'real-tunnel-key-refused', { fullPage: false });
    for (const k of [accepted, handedOut]) {
      assert.doesNotMatch(refused.reason + refused.note, new RegExp(k), 'no key');
    }
    assert.deepEqual(page.seen, { dialogs: [], errors: [] });
    await page.context().close();
  });
});
