// The sign-in gate in Chromium with a fake bridge: the e-mail step, a code typed, pasted or
// spoken that signs in by itself, the resend countdown, the failures and the offline view, and
// the re-confirmation of an account kept offline.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { SIGNED_IN, SIGNED_OUT } from '../support/browser.mjs';
import { useBrowser, visible, text, calls, waitCalls, waitPending } from '../support/screens.mjs';

const withPage = useBrowser();

const SIGNED_IN_STATUS = SIGNED_IN.auth_status.value;
const OUT = {
  ...SIGNED_IN,
  ...SIGNED_OUT,
  auth_status: [SIGNED_OUT.auth_status, { value: SIGNED_IN_STATUS }],
};

async function toCodeStep(page, email = 'ana@example.com') {
  await page.fill('#email', email);
  await page.click('#email-submit');
  await page.waitForFunction(() => !document.getElementById('code-form').hidden);
}

const status = (page) => page.evaluate(() => {
  const s = document.getElementById('signin-status');
  return { text: s.textContent, error: s.classList.contains('error') };
});

describe('sign-in gate', () => {
  for (const [name, typed] of [
    ['a pasted text with a label signs in without a press', 'Your code: 123-456'],
    ['spoken number words sign in', 'one two three four five six'],
    ['a seventh digit is cut off', '1234567'],
  ]) {
    it(name, async () => {
      await withPage({ replies: OUT }, async (page) => {
        await toCodeStep(page, '  ana@example.com ');
        assert.deepEqual(await calls(page, 'auth_start'), [{ email: 'ana@example.com' }]);
        assert.deepEqual(await status(page), {
          text: 'We sent a 6-digit code to ana@example.com. Type it, paste it, or say it.',
          error: false,
        });
        assert.equal(await page.evaluate(() => document.activeElement.id), 'code');
        await page.fill('#code', typed);
        await page.waitForFunction(() => !document.getElementById('shell').hidden);
        assert.deepEqual(await calls(page, 'auth_verify'), [{ email: 'ana@example.com', code: '123456' }]);
        assert.equal(await visible(page, 'signin'), false);
        assert.equal(await text(page, '#account-email'), 'ana@example.com');
        assert.equal(await page.evaluate(() => window.toviraApp.entered), true);
      });
    });
  }

  it('an address of 255 characters is refused before anything is sent', async () => {
    await withPage({ replies: OUT }, async (page) => {
      await page.fill('#email', 'a'.repeat(243) + '@example.com');
      await page.click('#email-submit');
      assert.deepEqual(await status(page), { text: "That email doesn't look right. Check it and try again.", error: true });
      assert.deepEqual(await calls(page, 'auth_start'), []);
      assert.equal(await page.evaluate(() => document.activeElement.id), 'email');
    });
  });

  it('a code already on its way shows the code step with the wait sentence and a 30 s countdown', async () => {
    const replies = { ...OUT, auth_start: { error: { code: 'resend_wait', message: 'Your code is on its way. Ask for a new one in a moment.' } } };
    await withPage({ replies }, async (page) => {
      await page.clock.install();
      await toCodeStep(page);
      assert.deepEqual(await status(page), { text: 'Your code is on its way. You can ask for a new one in a moment.', error: false });
      const resend = () => page.evaluate(() => {
        const b = document.getElementById('code-resend');
        return { text: b.textContent, disabled: b.disabled };
      });
      assert.deepEqual(await resend(), { text: 'Send a new code in 30 s', disabled: true });
      await page.clock.runFor(10_000);
      assert.deepEqual(await resend(), { text: 'Send a new code in 20 s', disabled: true });
      await page.clock.runFor(20_000);
      assert.deepEqual(await resend(), { text: 'Send a new code', disabled: false });
      await page.click('#code-resend');
      await waitCalls(page, 'auth_start', 2);
      assert.deepEqual(await calls(page, 'auth_start'), [{ email: 'ana@example.com' }, { email: 'ana@example.com' }]);
    });
  });

  it('after an expired code a new one can be asked for at once', async () => {
    const replies = { ...OUT, auth_verify: { error: { code: 'expired', message: 'That code has expired. Ask for a new one.' } } };
    await withPage({ replies }, async (page) => {
      await toCodeStep(page);
      await page.fill('#code', '111111');
      await page.waitForFunction(() => document.getElementById('signin-status').classList.contains('error'));
      assert.deepEqual(await status(page), { text: 'That code has expired. Send a new code.', error: true });
      assert.equal(await page.evaluate(() => document.getElementById('code-resend').disabled), false);
      assert.equal(await page.inputValue('#code'), '111111', 'the code stays for every failure but a wrong code');
    });
  });

  it('a wrong code empties the field and keeps the focus there', async () => {
    const replies = { ...OUT, auth_verify: { error: { code: 'invalid_code', message: 'That code is not right. Check the email and try again.' } } };
    await withPage({ replies }, async (page) => {
      await toCodeStep(page);
      await page.fill('#code', '999999');
      await page.waitForFunction(() => document.getElementById('signin-status').classList.contains('error'));
      assert.equal((await status(page)).text, "That code isn't right. Check the email and type it again, or send a new code.");
      assert.equal(await page.inputValue('#code'), '');
      assert.equal(await page.evaluate(() => document.activeElement.id), 'code');
      assert.equal(await page.evaluate(() => document.getElementById('code-submit').disabled), false);
    });
  });

  it('an incomplete code is not sent; a second submit while checking is ignored', async () => {
    const replies = { ...OUT, auth_verify: { defer: true } };
    await withPage({ replies }, async (page) => {
      await toCodeStep(page);
      await page.fill('#code', '12 34');
      await page.click('#code-submit');
      assert.deepEqual(await status(page), { text: 'Enter all 6 digits.', error: true });
      assert.deepEqual(await calls(page, 'auth_verify'), []);
      await page.fill('#code', '123456');
      await waitPending(page, 'auth_verify');
      assert.deepEqual(await status(page), { text: 'Signing in…', error: false });
      await page.evaluate(() => document.getElementById('code-form').requestSubmit());
      await page.evaluate(() => document.getElementById('code-form').requestSubmit());
      assert.equal((await calls(page, 'auth_verify')).length, 1);
      await page.evaluate(() => window.__fakeBridge.resolve('auth_verify', null));
      await page.waitForFunction(() => !document.getElementById('shell').hidden);
    });
  });

  it('failures are worded by the gate, never with the raw message', async () => {
    for (const [code, want] of [
      ['rate_limited', "We've sent a few codes already. Wait a minute and try again."],
      ['service_unavailable', 'Our sign-in service is busy. Try again in a moment.'],
      ['something_new', "That didn't work. Please try again."],
    ]) {
      const replies = { ...OUT, auth_start: { error: { code, message: 'RAW ' + code } } };
      await withPage({ replies }, async (page) => {
        await page.fill('#email', 'ana@example.com');
        await page.click('#email-submit');
        await page.waitForFunction(() => document.getElementById('signin-status').classList.contains('error'));
        assert.deepEqual(await status(page), { text: want, error: true });
        assert.equal(await visible(page, 'email-form'), true);
        assert.equal(await page.evaluate(() => document.getElementById('email-submit').disabled), false);
      });
    }
  });

  it('a network failure shows the offline view; Retry repeats the attempt', async () => {
    const replies = { ...OUT, auth_start: [{ error: { code: 'network', message: 'x' } }, { value: null }] };
    await withPage({ replies }, async (page) => {
      await page.fill('#email', 'ana@example.com');
      await page.click('#email-submit');
      await page.waitForFunction(() => !document.getElementById('signin-offline').hidden);
      assert.equal(await visible(page, 'signin-steps'), false);
      assert.equal(await text(page, '#signin-offline-title'), 'Connect to the internet once to set up your account');
      assert.deepEqual(await status(page), { text: '', error: false });
      await page.click('#signin-retry');
      await page.waitForFunction(() => !document.getElementById('code-form').hidden);
      assert.equal(await visible(page, 'signin-offline'), false);
      assert.deepEqual(await calls(page, 'auth_start'), [{ email: 'ana@example.com' }, { email: 'ana@example.com' }]);
    });
  });

  it('starting without a connection shows the offline view at once; coming online closes it', async () => {
    await withPage({ replies: OUT }, async (page) => {
      await page.addInitScript(() => Object.defineProperty(Navigator.prototype, 'onLine', { configurable: true, get: () => false }));
      await page.reload();
      await page.waitForFunction(() => window.toviraApp && window.toviraApp.booted === true);
      assert.equal(await visible(page, 'signin-offline'), true);
      assert.equal(await visible(page, 'signin-steps'), false);
      await page.evaluate(() => window.dispatchEvent(new Event('online')));
      assert.equal(await visible(page, 'signin-offline'), false);
      assert.equal(await page.evaluate(() => document.activeElement.id), 'email');
    });
  });

  it('Back returns to the e-mail step and stops the countdown', async () => {
    await withPage({ replies: OUT }, async (page) => {
      await toCodeStep(page);
      await page.click('#code-back');
      assert.equal(await visible(page, 'email-form'), true);
      assert.equal(await visible(page, 'code-form'), false);
      assert.deepEqual(await status(page), { text: '', error: false });
      assert.equal(await page.evaluate(() => document.activeElement.id), 'email');
    });
  });

  it('speaks Spanish', async () => {
    const replies = { ...OUT, auth_start: { error: { code: 'invalid_email', message: 'Enter a valid email address.' } } };
    await withPage({ replies, lang: 'es' }, async (page) => {
      assert.equal(await text(page, '#email-submit'), 'Enviarme el código');
      await page.fill('#email', 'ana@example.com');
      await page.click('#email-submit');
      await page.waitForFunction(() => document.getElementById('signin-status').classList.contains('error'));
      assert.equal((await status(page)).text, 'Ese correo no parece correcto. Revíselo e intente de nuevo.');
    });
  });
});

describe('an account kept offline', () => {
  const offline = { value: { ...SIGNED_IN_STATUS, offline: true } };

  it('loses its offline mark when the service confirms it on focus', async () => {
    const replies = { ...SIGNED_IN, auth_status: [offline, offline, { value: SIGNED_IN_STATUS }] };
    await withPage({ replies }, async (page) => {
      assert.equal(await text(page, '#account-email'), 'ana@example.com (offline)');
      await page.evaluate(() => window.dispatchEvent(new Event('focus')));
      await page.waitForFunction(() => document.getElementById('account-email').textContent === 'ana@example.com');
      assert.equal(await page.evaluate(() => window.toviraApp.accountOffline), false);
    });
  });

  it('reloads the page when the service no longer accepts it', async () => {
    const replies = { ...SIGNED_IN, auth_status: [offline, offline, SIGNED_OUT.auth_status] };
    await withPage({ replies }, async (page) => {
      await page.evaluate(() => {
        window.__beforeReload = true;
      });
      const reloaded = page.waitForEvent('load');
      await page.evaluate(() => window.dispatchEvent(new Event('focus')));
      await reloaded;
      assert.equal(await page.evaluate(() => window.__beforeReload), undefined);
    });
  });

  it('stays as it is when the check fails', async () => {
    const replies = { ...SIGNED_IN, auth_status: [offline, offline, { error: { code: 'network', message: '' } }] };
    await withPage({ replies }, async (page) => {
      await page.evaluate(() => window.dispatchEvent(new Event('focus')));
      await waitCalls(page, 'auth_status', 3);
      assert.equal(await text(page, '#account-email'), 'ana@example.com (offline)');
    });
  });
});
