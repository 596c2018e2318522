// The Velka thread in Chromium with a fake bridge: stored messages, one send, the reply streamed
// by "chat-stream" chunks (reasoning only, early chunks, another message's chunks, the last
// chunk with an error or consent_required), Stop, Copy, the speed line and the reply renderer.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { SIGNED_IN } from '../support/browser.mjs';
import { useBrowser, visible, text, calls, waitCalls, waitPending, emit, iso } from '../support/screens.mjs';

const withPage = useBrowser();

const CONV = {
  id: 'c1', title: 'Soup', category: 'personal', isPinned: false, updatedAt: iso(5 * 60_000),
  messages: [
    { id: 'u0', role: 'user', content: 'Hi <b>there</b>', attachments: [{ name: 'notes.pdf' }] },
    { id: 'a0', role: 'assistant', content: 'Hello **friend**', modelDisplayName: 'Tovira Lite', stats: { tokenCount: 30, tokensPerSecond: 9.96, timeToFirstToken: 0.42 } },
    { id: 'a1', role: 'assistant', content: 'Tovira cloud is busy right now. Wait a moment and try again.', failed: true },
    { id: 'a2', role: 'assistant', content: 'From the desk', modelDisplayName: 'qwen', servedBy: 'Desk' },
  ],
};

const SEND_REPLY = {
  userMessage: { id: 'u1', role: 'user', content: 'How do I make soup?' },
  title: 'Soup',
  assistantMessageId: 'a9',
  source: 'local',
  model: 'Tovira Lite',
  servedBy: null,
};

function replies(extra = {}) {
  return {
    ...SIGNED_IN,
    conv_list: { value: [CONV] },
    conv_get: { value: CONV },
    chat_send: { value: SEND_REPLY },
    ...extra,
  };
}

async function openConv(page) {
  await page.click('.conv-row[data-id="c1"]');
  await page.waitForFunction(() => document.getElementById('velka').dataset.view === 'thread');
}

async function typeAndSend(page, words = 'How do I make soup?') {
  await page.fill('#input', words);
  await page.press('#input', 'Enter');
}

const streamingBubble = (page) => page.evaluate(() => {
  const b = document.querySelector('#messages .msg.streaming');
  return b ? { html: b.innerHTML, text: b.textContent } : null;
});

const chunk = (fields) => ({ conversationId: 'c1', messageId: 'a9', text: '', done: false, ...fields });

describe('stored messages', () => {
  it('draw user text as text, replies through the renderer, failures as sentences, with labels', async () => {
    await withPage({ replies: replies(), lang: 'en' }, async (page) => {
      await openConv(page);
      const rows = await page.evaluate(() => Array.from(document.querySelectorAll('#messages .msg-row')).map((r) => ({
        cls: r.className,
        label: r.querySelector('.reply-model')?.textContent ?? null,
        html: r.querySelector('.msg').innerHTML,
        failed: r.querySelector('.msg').classList.contains('failed'),
        files: Array.from(r.querySelectorAll('.file-chip')).map((f) => f.textContent),
        copy: !!r.querySelector('.msg-copy'),
        speed: r.querySelector('.speed-line')?.textContent ?? null,
      })));
      assert.deepEqual(rows, [
        { cls: 'msg-row user', label: null, html: 'Hi &lt;b&gt;there&lt;/b&gt;', failed: false, files: ['notes.pdf'], copy: true, speed: null },
        { cls: 'msg-row assistant', label: 'Tovira Lite · on this computer', html: '<p>Hello <strong>friend</strong></p>', failed: false, files: [], copy: true, speed: null },
        { cls: 'msg-row assistant', label: null, html: 'Tovira cloud is busy right now. Wait a moment and try again.', failed: true, files: [], copy: false, speed: null },
        { cls: 'msg-row assistant', label: 'qwen · on Desk', html: '<p>From the desk</p>', failed: false, files: [], copy: true, speed: null },
      ]);
      assert.equal(await visible(page, 'velka-home'), true);
      assert.equal(await text(page, '#conv-title'), 'Soup');
    });
  });

  it('show the speed line with Developer tools on, in the chosen language', async () => {
    await withPage({ replies: replies({ settings_get: { value: { developerTools: true } } }), lang: 'es' }, async (page) => {
      await page.waitForFunction(() => window.toviraApp.settings !== undefined);
      await openConv(page);
      assert.equal(await text(page, '#messages .speed-line'), '10.0 tokens/s · primer token 0.4s');
      assert.equal(await text(page, '#messages .msg.failed'), 'Tovira en la nube está ocupado en este momento. Espere un momento e intente de nuevo.');
    });
  });
});

describe('sending and streaming', () => {
  it('streams a reply: Thinking…, reasoning hidden, text rendered, Stop, then Copy and a fresh read', async () => {
    await withPage({ replies: replies() }, async (page) => {
      await openConv(page);
      await typeAndSend(page);
      await waitCalls(page, 'chat_send');
      assert.deepEqual(await calls(page, 'chat_send'), [{ conversationId: 'c1', text: 'How do I make soup?', lang: 'en', attachments: [] }]);
      await page.waitForFunction(() => document.querySelector('#messages .msg.streaming'));
      assert.equal(await page.inputValue('#input'), '');
      assert.equal((await streamingBubble(page)).text, 'Thinking…');
      assert.equal(await visible(page, 'stop'), true);
      assert.equal(await visible(page, 'send'), false);
      const lastUser = await page.evaluate(() => Array.from(document.querySelectorAll('#messages .msg-row.user')).pop().textContent);
      assert.match(lastUser, /How do I make soup\?/);

      await emit(page, 'chat-stream', chunk({ thinking: true }));
      assert.equal((await streamingBubble(page)).text, 'Thinking…');
      await emit(page, 'chat-searching', { messageId: 'a9', done: false });
      assert.equal((await streamingBubble(page)).text, 'Searching the web…');
      await emit(page, 'chat-searching', { messageId: 'a9', done: true });
      assert.equal((await streamingBubble(page)).text, 'Thinking…');
      await emit(page, 'chat-stream', chunk({ text: 'Boil **water**' }));
      assert.equal((await streamingBubble(page)).html, '<p>Boil <strong>water</strong></p>');
      await emit(page, 'chat-stream', chunk({ messageId: 'other', text: 'not mine' }));
      assert.equal((await streamingBubble(page)).html, '<p>Boil <strong>water</strong></p>');

      await page.click('#stop');
      await waitCalls(page, 'chat_stop');

      const reads = (await calls(page, 'conv_get')).length;
      await emit(page, 'chat-stats', { messageId: 'a9', stats: { tokenCount: 12, tokensPerSecond: 20, timeToFirstToken: 1 } });
      await emit(page, 'chat-stream', chunk({ text: 'Boil **water**, add salt.', done: true }));
      assert.equal(await streamingBubble(page), null);
      assert.equal(await visible(page, 'send'), true);
      assert.equal(await visible(page, 'stop'), false);
      assert.deepEqual(await page.evaluate(() => window.toviraApp.lastReply), { text: 'Boil **water**, add salt.', error: '', chunks: 3 });
      assert.deepEqual(await page.evaluate(() => window.toviraApp.speeds), {});
      await waitCalls(page, 'conv_get', reads + 1);
    });
  });

  it('chunks that arrive before chat_send answers are drawn after the user message', async () => {
    await withPage({ replies: replies({ chat_send: { defer: true } }) }, async (page) => {
      await openConv(page);
      await typeAndSend(page);
      await waitPending(page, 'chat_send');
      await emit(page, 'chat-stream', chunk({ text: 'Early' }));
      await emit(page, 'chat-stream', chunk({ text: 'Early words' }));
      await page.evaluate((r) => window.__fakeBridge.resolve('chat_send', r), SEND_REPLY);
      await page.waitForFunction(() => window.toviraApp.streaming && window.toviraApp.streaming.chunks === 2);
      assert.equal((await streamingBubble(page)).html, '<p>Early words</p>');
      const order = await page.evaluate(() => Array.from(document.querySelectorAll('#messages .msg-row')).slice(-2).map((r) => r.className));
      assert.deepEqual(order, ['msg-row user', 'msg-row assistant']);
    });
  });

  it('a last chunk with an error shows the sentence and drops the label', async () => {
    await withPage({ replies: replies({ conv_get: [{ value: CONV }, { defer: true }] }) }, async (page) => {
      await openConv(page);
      await typeAndSend(page);
      await page.waitForFunction(() => document.querySelector('#messages .msg.streaming'));
      await emit(page, 'chat-stream', chunk({ done: true, error: 'Tovira cloud stopped before finishing. Try again.', errorCode: 'cloud_stopped' }));
      const last = await page.evaluate(() => {
        const r = Array.from(document.querySelectorAll('#messages .msg-row')).pop();
        return { label: !!r.querySelector('.reply-label'), failed: r.querySelector('.msg').classList.contains('failed'), text: r.textContent, copy: !!r.querySelector('.msg-copy') };
      });
      assert.deepEqual(last, { label: false, failed: true, text: 'Tovira cloud stopped before finishing. Try again.', copy: false });
    });
  });

  it('a last chunk with consent_required gives the words back and asks for the agreement', async () => {
    await withPage({ replies: replies() }, async (page) => {
      await page.evaluate(() => {
        window.__asked = 0;
        hooks.ensureCloudConsent = () => {
          window.__asked++;
          return Promise.resolve(false);
        };
      });
      await openConv(page);
      const reads = (await calls(page, 'conv_get')).length;
      await typeAndSend(page, 'Ask the cloud');
      await page.waitForFunction(() => document.querySelector('#messages .msg.streaming'));
      await emit(page, 'chat-stream', chunk({ done: true, error: 'Velka needs your OK before it sends anything to Tovira cloud.', errorCode: 'consent_required' }));
      await page.waitForFunction(() => window.__asked === 1);
      assert.equal(await page.inputValue('#input'), 'Ask the cloud');
      assert.equal(await page.evaluate(() => document.querySelector('#messages .msg.streaming')), null);
      assert.equal(await page.evaluate(() => window.toviraApp.streaming), null);
      assert.equal(await page.evaluate(() => document.body.textContent.includes('Velka needs your OK')), false);
      await waitCalls(page, 'conv_get', reads + 1);
    });
  });

  it('a refused send keeps the words and shows the sentence; consent_required shows none', async () => {
    const busy = { error: { code: 'busy', message: 'Tovira cloud is still answering. Stop it or wait for it to finish.' } };
    const consent = { error: { code: 'consent_required', message: 'Velka needs your OK before it sends anything to Tovira cloud.' } };
    await withPage({ replies: replies({ chat_send: [busy, consent] }), lang: 'es' }, async (page) => {
      await openConv(page);
      await typeAndSend(page, 'Hola');
      await page.waitForFunction(() => document.querySelectorAll('#messages .msg.failed').length === 2);
      assert.equal(await page.inputValue('#input'), 'Hola');
      assert.equal(await page.evaluate(() => Array.from(document.querySelectorAll('#messages .msg.failed')).pop().textContent),
        'Tovira en la nube todavía está respondiendo. Deténgalo o espere a que termine.');
      await page.press('#input', 'Enter');
      await waitCalls(page, 'chat_send', 2);
      await page.waitForFunction(() => window.toviraApp.velka.info === null);
      assert.equal(await page.evaluate(() => document.querySelectorAll('#messages .msg.failed').length), 2);
      assert.equal(await page.inputValue('#input'), 'Hola');
    });
  });

  it('with no conversation open a send creates one in the pending category', async () => {
    const created = { id: 'c-new', title: 'New conversation', category: 'work', isPinned: false, updatedAt: iso(0), messages: [] };
    await withPage({ replies: replies({ conv_list: { value: [] }, conv_create: { value: created } }), storage: { 'zovodevado.category': 'work' } }, async (page) => {
      await typeAndSend(page);
      await waitCalls(page, 'chat_send');
      assert.deepEqual(await calls(page, 'conv_create'), [{ category: 'work' }]);
      assert.equal((await calls(page, 'chat_send'))[0].conversationId, 'c-new');
      await page.waitForFunction(() => document.getElementById('velka').dataset.view === 'thread');
      assert.equal(await text(page, '#conv-title'), 'Soup');
    });
  });

  it('a blank message with a file is sent as "See attached."; nothing is sent without words or files', async () => {
    await withPage({ replies: replies() }, async (page) => {
      await openConv(page);
      await page.fill('#input', '   ');
      await page.press('#input', 'Enter');
      assert.deepEqual(await calls(page, 'chat_send'), []);
      await page.evaluate(() => {
        hooks.composerFiles = () => [{ id: 'f1', name: 'a.pdf' }];
      });
      await page.press('#input', 'Enter');
      await waitCalls(page, 'chat_send');
      assert.deepEqual(await calls(page, 'chat_send'), [{ conversationId: 'c1', text: 'See attached.', lang: 'en', attachments: ['f1'] }]);
    });
  });

  it('Enter keys: Shift+Enter is a new line, Shift+Ctrl+Enter and Enter send, Alt+Enter does not', async () => {
    await withPage({ replies: replies({ chat_send: { defer: true } }) }, async (page) => {
      await openConv(page);
      await page.fill('#input', 'one');
      await page.press('#input', 'Shift+Enter');
      await page.type('#input', 'two');
      assert.equal(await page.inputValue('#input'), 'one\ntwo');
      await page.press('#input', 'Alt+Enter');
      assert.deepEqual(await calls(page, 'chat_send'), []);
      await page.press('#input', 'Shift+Control+Enter');
      await waitCalls(page, 'chat_send');
      assert.equal((await calls(page, 'chat_send'))[0].text, 'one\ntwo');
    });
  });

  it('nothing is sent while the model cannot take a message', async () => {
    await withPage({ replies: replies({ model_status: { value: { state: 'preparing' } } }) }, async (page) => {
      await openConv(page);
      assert.equal(await page.evaluate(() => document.getElementById('send').disabled), true);
      assert.equal(await page.getAttribute('#input', 'placeholder'), 'Tovira Lite is getting ready…');
      await typeAndSend(page);
      await waitCalls(page, 'image_is_request');
      assert.deepEqual(await calls(page, 'chat_send'), []);
    });
  });

  it('only the newest picture-request answer changes the Send button', async () => {
    await withPage({ replies: replies({ model_status: { value: { state: 'preparing' } }, image_is_request: { defer: true } }) }, async (page) => {
      await openConv(page);
      await page.fill('#input', 'draw a cat');
      await page.fill('#input', 'hello');
      await page.waitForFunction(() => window.__fakeBridge.pendingNames().filter((n) => n === 'image_is_request').length === 2);
      await page.evaluate(() => window.__fakeBridge.resolve('image_is_request', false, 1));
      await page.evaluate(() => window.__fakeBridge.resolve('image_is_request', true, 0));
      await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
      assert.equal(await page.evaluate(() => document.getElementById('send').disabled), true);
    });
  });

  it('a reply that ends after another conversation was opened does not pull the thread back', async () => {
    const other = { ...CONV, id: 'c2', title: 'Bread', messages: [] };
    await withPage({ replies: replies({ conv_list: { value: [CONV, other] }, conv_get: [{ value: CONV }, { defer: true }] }) }, async (page) => {
      await openConv(page);
      await typeAndSend(page);
      await page.waitForFunction(() => document.querySelector('#messages .msg.streaming'));
      await emit(page, 'chat-stream', chunk({ text: 'Done.', done: true }));
      await waitPending(page, 'conv_get');
      await page.click('.conv-row[data-id="c2"]');
      await page.waitForFunction(() => window.__fakeBridge.pendingNames().filter((n) => n === 'conv_get').length === 2);
      await page.evaluate((c) => window.__fakeBridge.resolve('conv_get', c, 1), other);
      await page.waitForFunction(() => document.getElementById('conv-title').textContent === 'Bread');
      await page.evaluate((c) => window.__fakeBridge.resolve('conv_get', c, 0), CONV);
      await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
      assert.equal(await text(page, '#conv-title'), 'Bread');
      assert.equal(await page.evaluate(() => window.toviraApp.current.id), 'c2');
    });
  });

  it('going home is refused while a reply streams; a language change keeps the bubble', async () => {
    await withPage({ replies: replies() }, async (page) => {
      await openConv(page);
      await typeAndSend(page);
      await page.waitForFunction(() => document.querySelector('#messages .msg.streaming'));
      await emit(page, 'chat-stream', chunk({ text: 'Half a reply' }));
      await page.click('#velka-home');
      assert.equal(await page.getAttribute('#velka', 'data-view'), 'thread');
      await page.evaluate(() => setLanguagePref('es'));
      assert.equal((await streamingBubble(page)).html, '<p>Half a reply</p>');
      assert.equal(await text(page, '#conv-title'), 'Soup');
    });
  });
});

describe('copying', () => {
  it('Copy puts the reply on the clipboard and says Copied; a link click copies its address', async () => {
    await withPage({ replies: replies({ conv_get: [{ value: CONV }, { defer: true }] }) }, async (page, h) => {
      await page.context().grantPermissions(['clipboard-read', 'clipboard-write']);
      await openConv(page);
      await page.click('#messages .msg-row.assistant .msg-copy');
      await page.waitForFunction(() => document.querySelector('#messages .msg-copy.done'));
      assert.equal(await text(page, '#messages .msg-copy.done span:last-child'), 'Copied');
      assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'Hello **friend**');

      await typeAndSend(page);
      await page.waitForFunction(() => document.querySelector('#messages .msg.streaming'));
      await emit(page, 'chat-stream', chunk({ text: 'See [the docs](https://example.com/a_(b)) or [bad](javascript:alert(1))', done: true }));
      const url = page.url();
      await page.click('#messages a.md-link');
      await page.waitForFunction(() => document.querySelector('#messages a.md-link.copied'));
      assert.equal(await page.getAttribute('#messages a.md-link', 'data-note'), 'Link copied');
      assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'https://example.com/a_(b)');
      assert.equal(page.url(), url, 'the page never follows a reply link');
      assert.equal(await page.locator('#messages a').count(), 1);
      assert.ok(!h.problems.length);
    });
  });
});

describe('reply rendering in the page', () => {
  it('hostile replies stay text: no new elements, attributes or scripts', async () => {
    await withPage({ replies: replies({ conv_get: [{ value: CONV }, { defer: true }] }) }, async (page) => {
      await openConv(page);
      await typeAndSend(page);
      await page.waitForFunction(() => document.querySelector('#messages .msg.streaming'));
      const hostile = [
        '<img src=x onerror="window.__pwned=1">',
        '<script>window.__pwned=1</script>',
        '[x](https://a.b/"onmouseover="window.__pwned=1)',
        '| <svg onload=window.__pwned=1> | b |\n|---|---|',
        '```\n</code></pre><img src=x onerror=window.__pwned=1>\n```',
      ].join('\n\n');
      await emit(page, 'chat-stream', chunk({ text: hostile, done: true }));
      const found = await page.evaluate(() => {
        const allowed = new Set(['P', 'BR', 'H1', 'H2', 'H3', 'H4', 'BLOCKQUOTE', 'UL', 'OL', 'LI', 'PRE', 'CODE', 'STRONG', 'EM', 'DIV', 'TABLE', 'THEAD', 'TBODY', 'TR', 'TH', 'TD', 'A']);
        const bubble = Array.from(document.querySelectorAll('#messages .msg.assistant')).pop();
        const bad = bubble.textContent.includes('onerror') ? [] : ['the hostile reply is not the one drawn'];
        for (const n of bubble.querySelectorAll('*')) {
          if (!allowed.has(n.tagName)) bad.push(n.tagName);
          for (const a of n.attributes) if (!['class', 'href', 'data-url', 'title'].includes(a.name)) bad.push(n.tagName + '@' + a.name);
        }
        return { bad, pwned: window.__pwned === 1 };
      });
      assert.deepEqual(found, { bad: [], pwned: false });
    });
  });
});
