// The conversation list, its menu and dialogs, the home view, the empty conversation and the
// relative times, in Chromium with a fake bridge. Replies released out of order must not undo
// a newer choice.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { SIGNED_IN } from '../support/browser.mjs';
import { useBrowser, visible, text, calls, waitCalls, waitPending, iso } from '../support/screens.mjs';

const withPage = useBrowser();

const MIN = 60_000;
const HOUR = 60 * MIN;
const DAY = 24 * HOUR;

function conversations() {
  return [
    {
      id: 'c-pin', title: 'Garden plan', category: 'creative', isPinned: true, updatedAt: iso(3 * DAY),
      messages: [
        { id: 'm1', role: 'user', content: 'Plan my garden' },
        { id: 'm2', role: 'assistant', content: '## Beds\n```\nrow 1\n```\n**Tomatoes** go *first* > then beans', modelDisplayName: 'Tovira cloud' },
      ],
    },
    {
      id: 'c-work', title: 'Quarterly report', category: 'work', isPinned: false, updatedAt: iso(30 * 1000),
      messages: [
        { id: 'm3', role: 'user', content: 'An old question about pelicans' },
        { id: 'm4', role: 'assistant', content: 'Latest answer mentions budgets' },
      ],
    },
    { id: 'c-travel', title: 'Trip ideas', category: 'travel', isPinned: false, updatedAt: iso(90 * MIN), messages: [] },
  ];
}

function replies(extra = {}) {
  const list = conversations();
  return {
    ...SIGNED_IN,
    conv_list: { value: list },
    conv_get: { value: list[1] },
    conv_create: { value: { id: 'c-new', title: 'New conversation', category: 'personal', isPinned: false, updatedAt: iso(0), messages: [] } },
    ...extra,
  };
}

const rows = (page) => page.evaluate(() =>
  Array.from(document.querySelectorAll('#conv-list > *')).map((n) =>
    n.classList.contains('conv-row')
      ? { id: n.dataset.id, title: n.querySelector('.conv-name').textContent, when: n.querySelector('.conv-when').textContent, preview: n.querySelector('.conv-preview').textContent, pinned: !!n.querySelector('.pin-mark'), current: n.getAttribute('aria-current') }
      : n.textContent));

async function openMenu(page, id) {
  await page.click(`#conv-list .conv-row[data-id="${id}"] .conv-more`);
  await page.waitForFunction(() => !document.getElementById('conv-menu').hidden);
  return page.evaluate(() => Array.from(document.querySelectorAll('#conv-menu > *')).map((n) => (n.tagName === 'HR' ? '---' : n.textContent)));
}

const menuItem = (page, label) => page.click(`#conv-menu [role="menuitem"]:has-text("${label}")`);

describe('conversation list', () => {
  it('shows pinned then recent rows with time, preview and pin mark', async () => {
    await withPage({ replies: replies() }, async (page) => {
      const r = await rows(page);
      assert.equal(r[0], 'Pinned');
      assert.equal(r[1].id, 'c-pin');
      assert.equal(r[1].pinned, true);
      assert.equal(r[1].preview, 'Beds Tomatoes go first then beans');
      assert.equal(r[2], 'Recent');
      assert.deepEqual(r.slice(3).map((x) => [x.id, x.when, x.preview]), [
        ['c-work', 'now', 'Latest answer mentions budgets'],
        ['c-travel', '2h', 'No messages yet'],
      ]);
      assert.equal(await page.getAttribute('.conv-row[data-id="c-work"] .conv-more', 'aria-label'), 'More actions for Quarterly report');
      // A stored category that is not one of the four counts as personal.
      assert.equal(await page.getAttribute('.conv-row[data-id="c-travel"] .conv-avatar', 'title'), 'Personal');
    });
  });

  it('search matches titles and the last message only, and says when nothing matches', async () => {
    await withPage({ replies: replies() }, async (page) => {
      await page.fill('#search', 'BUDGETS');
      assert.deepEqual((await rows(page)).map((x) => x.id ?? x), ['Recent', 'c-work']);
      await page.fill('#search', 'pelicans');
      assert.deepEqual(await rows(page), ['No conversations match your search.']);
      await page.fill('#search', 'trip');
      assert.deepEqual((await rows(page)).map((x) => x.id ?? x), ['Recent', 'c-travel']);
      await page.fill('#search', '');
      assert.equal((await rows(page)).length, 5);
    });
  });

  it('an empty list shows the fresh start', async () => {
    await withPage({ replies: replies({ conv_list: { value: [] } }) }, async (page) => {
      assert.deepEqual(await rows(page), ['Nothing here yet.']);
      assert.equal(await page.getAttribute('#velka', 'data-view'), 'empty');
      assert.equal(await text(page, '#conv-title'), 'Your thinking space');
      assert.equal(await visible(page, 'velka-home'), false);
      assert.equal(await page.locator('#starters .starter').count(), 4);
    });
  });
});

describe('conversation menu', () => {
  it('lists its entries in order without the conversation’s own category', async () => {
    await withPage({ replies: replies() }, async (page) => {
      const items = await openMenu(page, 'c-work');
      assert.deepEqual(items, ['Rename…', 'Pin', '---', 'Move to Personal', 'Move to Creative', 'Move to Research', '---', 'Delete…']);
      assert.equal(await page.getAttribute('.conv-row[data-id="c-work"] .conv-more', 'aria-expanded'), 'true');
      assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Rename…');
      await page.keyboard.press('ArrowUp');
      assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Delete…');
      await page.keyboard.press('ArrowDown');
      assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Rename…');
      await page.keyboard.press('Escape');
      assert.equal(await visible(page, 'conv-menu'), false);
      assert.equal(await page.evaluate(() => document.activeElement.classList.contains('conv-more')), true);
      assert.equal(await page.getAttribute('.conv-row[data-id="c-work"] .conv-more', 'aria-expanded'), 'false');
    });
  });

  it('opens above its button near the bottom of the window and stays inside it', async () => {
    const many = Array.from({ length: 24 }, (_, i) => ({ id: 'c' + i, title: 'Talk ' + i, category: 'work', isPinned: false, updatedAt: iso(i * MIN), messages: [] }));
    await withPage({ replies: replies({ conv_list: { value: many } }) }, async (page) => {
      await page.evaluate(() => document.getElementById('conv-list').scrollTo(0, 99999));
      await page.waitForFunction(() => {
        const l = document.getElementById('conv-list');
        return l.scrollTop + l.clientHeight >= l.scrollHeight - 1;
      });
      await openMenu(page, 'c23');
      const [menu, button] = await page.evaluate(() => [
        document.getElementById('conv-menu').getBoundingClientRect().toJSON(),
        document.querySelector('.conv-row[data-id="c23"] .conv-more').getBoundingClientRect().toJSON(),
      ]);
      assert.ok(Math.abs(menu.bottom - (button.top - 4)) < 1, 'four pixels above the button');
      assert.ok(Math.abs(menu.right - button.right) < 1 || menu.left === 8, 'right edges line up');
      assert.ok(menu.top >= 8 && menu.left >= 8);
    });
  });

  it('pins, moves, renames and deletes through their commands and reloads the list', async () => {
    await withPage({ replies: replies() }, async (page) => {
      await waitCalls(page, 'conv_list');
      const lists = async () => (await calls(page, 'conv_list')).length;

      let before = await lists();
      await openMenu(page, 'c-work');
      await menuItem(page, 'Pin');
      await page.waitForFunction((n) => window.__fakeBridge.names().filter((x) => x === 'conv_list').length > n, before);
      assert.deepEqual(await calls(page, 'conv_pin'), [{ id: 'c-work', pinned: true }]);

      await openMenu(page, 'c-pin');
      await menuItem(page, 'Unpin');
      await waitCalls(page, 'conv_pin', 2);
      assert.deepEqual((await calls(page, 'conv_pin'))[1], { id: 'c-pin', pinned: false });

      before = await lists();
      await openMenu(page, 'c-work');
      await menuItem(page, 'Move to Research');
      await page.waitForFunction((n) => window.__fakeBridge.names().filter((x) => x === 'conv_list').length > n, before);
      assert.deepEqual(await calls(page, 'conv_set_category'), [{ id: 'c-work', category: 'research' }]);

      await openMenu(page, 'c-work');
      await menuItem(page, 'Rename…');
      assert.equal(await page.inputValue('#conv-rename-input'), 'Quarterly report');
      await page.fill('#conv-rename-input', '   ');
      assert.equal(await page.evaluate(() => document.getElementById('conv-rename-save').disabled), true);
      await page.fill('#conv-rename-input', '  Q3 numbers ');
      await page.click('#conv-rename-save');
      await waitCalls(page, 'conv_rename');
      assert.deepEqual(await calls(page, 'conv_rename'), [{ id: 'c-work', title: 'Q3 numbers' }]);
      await page.waitForFunction(() => !document.getElementById('conv-rename').open);

      await openMenu(page, 'c-work');
      await menuItem(page, 'Delete…');
      assert.equal(await text(page, '#conv-delete-detail'), '“Quarterly report” will be removed from this computer. This can\'t be undone.');
      assert.equal(await page.evaluate(() => document.activeElement.id), 'conv-delete-cancel');
      await page.click('#conv-delete-cancel');
      assert.deepEqual(await calls(page, 'conv_delete'), []);
      await openMenu(page, 'c-work');
      await menuItem(page, 'Delete…');
      await page.click('#conv-delete-confirm');
      await waitCalls(page, 'conv_delete');
      assert.deepEqual(await calls(page, 'conv_delete'), [{ id: 'c-work' }]);
    });
  });

  it('failures of the commands are ignored and the list is read again', async () => {
    const fail = { error: { code: 'storage', message: 'Could not save your conversations.' } };
    await withPage({ replies: replies({ conv_pin: fail, conv_rename: fail }) }, async (page) => {
      await waitCalls(page, 'conv_list');
      const n = (await calls(page, 'conv_list')).length;
      await openMenu(page, 'c-work');
      await menuItem(page, 'Pin');
      await waitCalls(page, 'conv_list', n + 1);
      assert.equal(await visible(page, 'shell'), true);
    });
  });

  it('deleting the open conversation goes home', async () => {
    await withPage({ replies: replies() }, async (page) => {
      await page.click('.conv-row[data-id="c-work"]');
      await page.waitForFunction(() => document.getElementById('velka').dataset.view === 'thread');
      assert.equal(await text(page, '#conv-title'), 'Quarterly report');
      assert.equal(await page.getAttribute('.conv-row[data-id="c-work"]', 'aria-current'), 'true');
      await openMenu(page, 'c-work');
      await menuItem(page, 'Delete…');
      await page.click('#conv-delete-confirm');
      await page.waitForFunction(() => document.getElementById('velka').dataset.view === 'home');
      assert.equal(await page.evaluate(() => window.toviraApp.current), null);
    });
  });

  it('a right-click opens the menu at the pointer', async () => {
    await withPage({ replies: replies() }, async (page) => {
      const box = await page.locator('.conv-row[data-id="c-work"]').boundingBox();
      await page.mouse.click(box.x + 40, box.y + 10, { button: 'right' });
      await page.waitForFunction(() => !document.getElementById('conv-menu').hidden);
      const menu = await page.evaluate(() => document.getElementById('conv-menu').getBoundingClientRect().toJSON());
      assert.ok(Math.abs(menu.left - (box.x + 40)) <= 1, 'left edge at the pointer');
      assert.ok(Math.abs(menu.top - (box.y + 14)) <= 1, 'four pixels below the pointer');
      await page.mouse.click(700, 400);
      assert.equal(await visible(page, 'conv-menu'), false);
    });
  });
});

describe('home and new conversations', () => {
  it('home shows the greeting, the count, pinned and other cards with their model', async () => {
    await withPage({ replies: replies() }, async (page) => {
      assert.equal(await page.getAttribute('#velka', 'data-view'), 'home');
      assert.match(await text(page, '#home-greeting'), /^Good (morning|afternoon|evening)$/);
      assert.equal(await text(page, '#home-sub'), '3 conversations on this computer, ready when you return.');
      assert.equal(await visible(page, 'home-pinned'), true);
      const cards = await page.evaluate(() => Array.from(document.querySelectorAll('#home-pinned-grid .conv-card, #home-grid .conv-card')).map((c) => [c.id || c.dataset.id, c.querySelector('.card-foot')?.textContent ?? null]));
      assert.deepEqual(cards, [['c-pin', 'with Tovira cloud'], ['home-new', null], ['c-work', 'with Tovira Lite'], ['c-travel', 'with Tovira Lite']]);
      assert.equal(await page.getAttribute('#home-new .new-tile-kbd', 'data-kbd-label'), 'Ctrl N');
    });
  });

  it('the filter narrows home and list and decides the category of a new conversation', async () => {
    await withPage({ replies: replies() }, async (page) => {
      await page.click('#home-filter [data-key="work"]');
      assert.equal(await page.getAttribute('#home-filter [data-key="work"]', 'aria-checked'), 'true');
      assert.equal(await visible(page, 'home-pinned'), false);
      assert.deepEqual((await rows(page)).map((x) => x.id ?? x), ['Work×', 'Recent', 'c-work']);
      await page.click('#new-conv');
      await waitCalls(page, 'conv_create');
      assert.deepEqual(await calls(page, 'conv_create'), [{ category: 'work' }]);
    });
  });

  it('arrow keys move through the category chips with a roving tab stop', async () => {
    await withPage({ replies: replies() }, async (page) => {
      await page.focus('#home-filter [data-key="all"]');
      await page.keyboard.press('ArrowLeft');
      assert.equal(await page.evaluate(() => document.activeElement.dataset.key), 'research');
      assert.deepEqual(await page.evaluate(() => Array.from(document.querySelectorAll('#home-filter .cat-chip')).map((c) => c.tabIndex)), [-1, -1, -1, -1, 0]);
      await page.keyboard.press('ArrowRight');
      assert.equal(await page.evaluate(() => window.toviraApp.homeFilter), 'all');
    });
  });

  it('pressing New conversation twice creates one conversation', async () => {
    await withPage({ replies: replies({ conv_create: { defer: true } }) }, async (page) => {
      await page.click('#new-conv');
      await waitPending(page, 'conv_create');
      await page.click('#new-conv');
      await page.evaluate(() => window.__fakeBridge.resolve('conv_create', { id: 'c-new', title: 'New conversation', category: 'personal', isPinned: false, updatedAt: new Date().toISOString(), messages: [] }));
      await page.waitForFunction(() => window.toviraApp.current && window.toviraApp.current.id === 'c-new');
      await page.click('#new-conv');
      assert.equal((await calls(page, 'conv_create')).length, 1);
      assert.equal(await page.getAttribute('#velka', 'data-view'), 'empty');
      assert.equal(await page.evaluate(() => document.activeElement.id), 'input');
    });
  });

  it('the empty conversation stores its category and moves the open conversation; starters fill the box', async () => {
    await withPage({ replies: replies({ conv_list: { value: [] } }), storage: { 'zovodevado.category': 'travel' } }, async (page) => {
      assert.equal(await page.getAttribute('#empty-cats [aria-checked="true"]', 'data-key'), 'personal');
      await page.click('#empty-cats [data-key="research"]');
      assert.equal(await page.evaluate(() => localStorage.getItem('zovodevado.category')), 'research');
      await page.click('#new-conv');
      await waitCalls(page, 'conv_create');
      assert.deepEqual(await calls(page, 'conv_create'), [{ category: 'research' }]);
      await page.waitForFunction(() => window.toviraApp.current !== null);
      await page.click('#empty-cats [data-key="work"]');
      await waitCalls(page, 'conv_set_category');
      assert.deepEqual(await calls(page, 'conv_set_category'), [{ id: 'c-new', category: 'work' }]);
      await page.click('#starters .starter >> nth=1');
      assert.equal(await page.inputValue('#input'), 'Help me plan my week. Here is what I need to get done:');
      assert.equal(await page.evaluate(() => document.activeElement.id), 'input');
      assert.deepEqual(await calls(page, 'chat_send'), [], 'a starter sends nothing');
    });
  });
});

describe('replies out of order', () => {
  it('an older conversation reply does not replace the one opened after it', async () => {
    const list = conversations();
    await withPage({ replies: replies({ conv_get: { defer: true } }) }, async (page) => {
      await page.click('.conv-row[data-id="c-pin"]');
      await page.click('.conv-row[data-id="c-work"]');
      await page.waitForFunction(() => window.__fakeBridge.pendingNames().filter((n) => n === 'conv_get').length === 2);
      await page.evaluate((c) => window.__fakeBridge.resolve('conv_get', c, 1), list[1]);
      await page.waitForFunction(() => document.getElementById('conv-title').textContent === 'Quarterly report');
      await page.evaluate((c) => window.__fakeBridge.resolve('conv_get', c, 0), list[0]);
      await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
      assert.equal(await text(page, '#conv-title'), 'Quarterly report');
      assert.equal(await page.evaluate(() => window.toviraApp.current.id), 'c-work');
    });
  });

  it('an older list reply does not replace a newer one', async () => {
    const list = conversations();
    await withPage({ replies: replies({ conv_list: [{ value: list }, { defer: true }] }) }, async (page) => {
      await page.evaluate(() => { refreshList(); refreshList(); });
      await page.waitForFunction(() => window.__fakeBridge.pendingNames().filter((n) => n === 'conv_list').length === 2);
      await page.evaluate((l) => window.__fakeBridge.resolve('conv_list', l, 1), [list[0]]);
      await page.waitForFunction(() => window.toviraApp.conversations.length === 1);
      await page.evaluate((l) => window.__fakeBridge.resolve('conv_list', l, 0), list);
      await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
      assert.deepEqual(await page.evaluate(() => window.toviraApp.conversations.map((c) => c.id)), ['c-pin']);
    });
  });
});

describe('relative time', () => {
  const now = Date.UTC(2025, 9, 16, 12, 0, 0); // Thursday 16 October 2025
  const at = (ms) => new Date(now - ms).toISOString();
  const cases = [
    [at(0), 'now', 'ahora'],
    [at(59_000), 'now', 'ahora'],
    [at(-5 * MIN), 'now', 'ahora'],
    [at(60_000), '1m', '1 min'],
    [at(89_000), '1m', '1 min'],
    [at(90_000), '2m', '2 min'],
    [at(90 * MIN), '2h', '2 h'],
    [at(23 * HOUR), '23h', '23 h'],
    [at(5 * DAY), 'Sat', 'sáb'],
    [at(6 * DAY), 'Oct 10', '10 de oct'],
    ['not a time', '', ''],
    [undefined, '', ''],
  ];
  it('English and Spanish', async () => {
    await withPage({ replies: replies() }, async (page) => {
      for (const lang of ['en', 'es']) {
        await page.evaluate((l) => setLanguagePref(l), lang);
        const got = await page.evaluate(([c, n]) => c.map(([iso]) => fmtWhen(iso, n)), [cases, now]);
        const want = cases.map((c) => (lang === 'en' ? c[1] : c[2]));
        assert.deepEqual(got.map((s) => s.replace(/\u00a0/g, ' ').replace(/\.$/, '')), want, lang);
      }
    });
  });
});

describe('Spanish', () => {
  it('the list, the menu and home speak Spanish', async () => {
    await withPage({ replies: replies(), lang: 'es' }, async (page) => {
      assert.deepEqual((await rows(page)).filter((x) => typeof x === 'string'), ['Fijadas', 'Recientes']);
      assert.equal((await rows(page))[3].when, 'ahora');
      assert.equal(await text(page, '#home-sub'), '3 conversaciones en este computador, listas para cuando vuelva.');
      const items = await openMenu(page, 'c-work');
      assert.deepEqual(items.slice(0, 4), ['Cambiar nombre…', 'Fijar', '---', 'Mover a Personal']);
    });
  });
});
