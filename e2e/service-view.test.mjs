// What the service says beside what the NAS sees: the sub-client's own
// connection flag beside the badge, and a plain sentence under it once the
// two have disagreed for a while, with its event in the list. The
// supervisor asks the service every second here and tells a disagreement
// after two; the page only reads what it noted.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import fsp from 'node:fs/promises';
import path from 'node:path';
import { artifactsDir, auditAccessibility, openPage, until, useSite } from './harness.mjs';

const it = useSite({
  supervisor: true,
  env: {
    QUORVELAN_SAMPLE_INTERVAL: '0.5',
    QUORVELAN_SERVICE_CHECK_SECONDS: '1',
    QUORVELAN_SERVICE_MISMATCH_SECONDS: '2',
  },
  connect: true,
});

// The supervisor's second-long checks, a page poll and a slow machine.
const waitLimit = 60000;

async function serviceSays(value) {
  const response = await fetch(`http://127.0.0.1:${it.site.standin.port}/control/is-connect`,
    { method: 'POST', body: value });
  const answer = await response.json();
  if (answer.status !== 1) throw new Error(`the stand-in did not take IsConnect ${value}: ${answer.msg}`);
}

function shown(page) {
  return page.evaluate(() => {
    const flag = document.getElementById('serviceFlag');
    const sentence = document.getElementById('serviceMismatch');
    const box = (e) => { const r = e.getBoundingClientRect(); return { left: r.left, right: r.right, top: r.top, height: r.height }; };
    return {
      badge: document.querySelector('.badge')?.textContent ?? null,
      flag: flag?.textContent ?? null,
      flagVisible: !!flag && flag.getBoundingClientRect().width > 0,
      sentence: sentence?.textContent ?? null,
      sentenceVisible: !!sentence && sentence.getBoundingClientRect().height > 0,
      sentenceBox: sentence ? box(sentence) : null,
      badgeBox: box(document.querySelector('.badge')),
      events: Array.from(document.querySelectorAll('.hist-events li'), (li) => li.textContent),
      width: document.documentElement.scrollWidth,
    };
  });
}

describe('the service\'s word beside the badge', () => {
  for (const colorScheme of ['light', 'dark']) {
    test(`a lasting disagreement is said under the badge and listed (375 px, ${colorScheme})`, async () => {
      const page = await openPage(it.browser, { viewport: { width: 375, height: 800 }, colorScheme });
      try {
        await serviceSays('1');
        await page.goto(it.site.url());
        await until(page, async () => {
          const v = await shown(page);
          return { ok: v.badge === '已连接' && v.flag === '服务端：已连接' && v.flagVisible && !v.sentenceVisible, ...v };
        }, 'connected on both sides, no sentence', waitLimit);

        await serviceSays('false');
        const told = await until(page, async () => {
          const v = await shown(page);
          return {
            ok: v.flag === '服务端：未连接' && v.sentenceVisible &&
              v.events.some((e) => e.includes('服务端显示未连接，但本机节点在线')),
            ...v,
          };
        }, 'the disagreement told', waitLimit);
        assert.match(told.sentence, /^服务端(已有 .+)?显示未连接，但本机节点在线：外网可能无法访问，建议运行自检$/);
        assert.equal(told.badge, '已连接', 'the badge keeps going by the nodes');
        // Under the badge's row, inside the phone's width.
        assert.ok(told.sentenceBox.top > told.badgeBox.top + told.badgeBox.height - 1, JSON.stringify(told));
        assert.ok(told.sentenceBox.left >= 0 && told.sentenceBox.right <= 375, JSON.stringify(told));
        assert.ok(told.width <= 375, `the page scrolls sideways: ${told.width}`);
        await fsp.mkdir(artifactsDir, { recursive: true });
        await page.locator('#statusSection').screenshot({ path: path.join(artifactsDir, `service-mismatch-375-${colorScheme}.png`) });
        assert.deepEqual(await auditAccessibility(page), []);

        await serviceSays('1');
        const agreed = await until(page, async () => {
          const v = await shown(page);
          return {
            ok: v.flag === '服务端：已连接' && !v.sentenceVisible && v.events.some((e) => e.includes('恢复一致')),
            ...v,
          };
        }, 'the sentence gone once the service agrees', waitLimit);
        assert.equal(agreed.sentence, '');
      } finally {
        await serviceSays('1');
        await page.close();
      }
    });
  }
});
