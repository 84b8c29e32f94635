'use strict';
// Registration with an e-mailed code, end to end: a real SMTP server (the
// test suite's own, started here on loopback), the send-code button with its
// countdown, the code read from the delivered mail, and the signed-in wall.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { scenario, closeBrowser, sleep } = require('./lib/harness');
const expect = require('./lib/expect');

const root = path.resolve(__dirname, '..', '..');
let smtp = null;
let smtpDir = null;

before(async () => {
  smtpDir = fs.mkdtempSync(path.join(os.tmpdir(), 'mq-browser-smtp-'));
  smtp = spawn(path.join(root, 'scripts', 'smtp-test-server'), [smtpDir], { stdio: 'ignore' });
  for (let i = 0; i < 150 && !fs.existsSync(path.join(smtpDir, 'ports')); i++) await sleep(100);
  assert.ok(fs.existsSync(path.join(smtpDir, 'ports')), 'the SMTP test server started');
  // The service trusts the test CA for its STARTTLS upgrade.
  process.env.MOONQUILL_SMTP_CAFILE = path.join(smtpDir, 'ca.pem');
});

after(async () => {
  await closeBrowser();
  if (smtp) smtp.kill('SIGTERM');
  fs.rmSync(smtpDir, { recursive: true, force: true });
});

function smtpPort(name) {
  const line = fs.readFileSync(path.join(smtpDir, 'ports'), 'utf8').split('\n').find((l) => l.startsWith(name + '='));
  return line.split('=')[1].trim();
}

// The code of the newest message delivered to `address`.
async function codeFor(address) {
  const maildir = path.join(smtpDir, 'maildir');
  for (let i = 0; i < 100; i++) {
    const metas = fs.existsSync(maildir) ? fs.readdirSync(maildir).filter((f) => f.endsWith('.json')).sort() : [];
    for (const m of metas.reverse()) {
      const meta = JSON.parse(fs.readFileSync(path.join(maildir, m), 'utf8'));
      if (JSON.stringify(meta).includes(address)) {
        const eml = fs.readFileSync(path.join(maildir, m.replace(/\.json$/, '.eml')), 'utf8');
        const found = eml.match(/验证码为：(\d{6})/);
        if (found) return { code: found[1], meta };
      }
    }
    await sleep(100);
  }
  throw new Error('no code mail arrived for ' + address);
}

test('registering with an e-mailed code signs the visitor in', (t) =>
  scenario(
    t,
    {
      before: async (server) => {
        server.setSetting('smtp_host', 'localhost');
        server.setSetting('smtp_port', smtpPort('starttls'));
        server.setSetting('smtp_user', 'mq');
        server.setSetting('smtp_pass', 'mqpass');
        server.setSetting('smtp_from', 'wall@example.com');
        await server.restart();
      },
    },
    async ({ page, server, dialogs }) => {
      await page.goto(server.url + '/register');
      await page.click('#send-code');
      await expect.eventually(
        async () => ({ ok: dialogs.some((d) => d.message === '请先填写邮箱'), actual: dialogs }),
        () => 'an empty address is refused with an alert',
      );

      await page.fill('input[name="username"]', '月光用户');
      await page.fill('#register-email', 'moon@example.com');
      await page.fill('input[name="password"]', 'secret123');
      await page.click('#send-code');
      await expect.eventually(
        async () => {
          const label = ((await page.locator('#send-code').textContent()) || '').trim();
          const disabled = await page.locator('#send-code').isDisabled();
          return { ok: disabled && /^\d+ 秒后重发$/.test(label), actual: { label, disabled } };
        },
        () => 'the button counts down while disabled',
      );
      const { code } = await codeFor('moon@example.com');
      await page.fill('#register-code', code);
      await Promise.all([page.waitForURL(server.url + '/'), page.click('form[action="/register"] button[type="submit"]')]);
      const uid = server.sql("SELECT id FROM users WHERE username='月光用户'");
      assert.ok(Number(uid) > 0, 'the account exists');
      await expect.count(page, `a[href="/u/${uid}"]`, 1);
    },
  ));
