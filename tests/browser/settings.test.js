'use strict';
// Site settings, notices and theme packages in Chromium: the site name in
// the top bar, the SMTP password never sent back to the page, a notice on
// the wall once a day, and a theme installed, switched to and back.
const { test, after } = require('node:test');
const assert = require('node:assert/strict');
const { scenario, closeBrowser } = require('./lib/harness');
const { zip } = require('./lib/zip');
const expect = require('./lib/expect');
const { signIn } = require('./lib/admin');

after(closeBrowser);

async function saveSettings(page) {
  await page.click('#settings-save');
  await expect.text(page, '.flash-ok', '设置已保存');
}

test('the site name reaches the top bar and the SMTP password never comes back to the page', (t) =>
  scenario(t, async ({ page, server }) => {
    await signIn(page, server);
    await page.click('.side-nav a[href="/admin/settings"]');
    await expect.text(page, '.side-link.active', '网站设置');
    await page.fill('#set-site_name', '星光表白墙');
    await saveSettings(page);
    await expect.text(page, '.admin-topbar-title', '星光表白墙 · admin');

    const secret = 'smtp-SECRET-7f3a';
    await page.fill('#set-smtp_pass', secret);
    await saveSettings(page);
    assert.equal(server.sql("SELECT v FROM settings WHERE k='smtp_pass'"), secret);
    await expect.text(page, '#set-smtp_pass-mark', '已设置');
    assert.equal(await page.inputValue('#set-smtp_pass'), '');
    const source = await (await page.goto(server.url + '/admin/settings')).text();
    assert.ok(!source.includes(secret), 'the stored password is not in the page source');

    // Saving other settings keeps it; the clear box removes it.
    await page.fill('#set-site_name', '星光');
    await saveSettings(page);
    assert.equal(server.sql("SELECT v FROM settings WHERE k='smtp_pass'"), secret);
    await page.check('input[name="smtp_pass_clear"]');
    await saveSettings(page);
    assert.equal(server.sql("SELECT v FROM settings WHERE k='smtp_pass'"), '');
    await expect.count(page, '#set-smtp_pass-mark', 0);
    assert.ok(!(await page.content()).includes(secret));
  }));

test('a published notice shows on the wall once a day', (t) =>
  scenario(t, async ({ page, server }) => {
    await signIn(page, server);
    await page.click('.side-nav a[href="/admin/notices"]');
    await expect.text(page, '.notice-list .empty', '暂无公告');
    await page.fill('#notice-title', '开放日');
    await page.fill('#notice-content', '周六全天开放');
    await page.click('form[aria-labelledby="notice-new-title"] button[type="submit"]');
    await expect.text(page, '.flash-ok', '公告已发布');
    await expect.text(page, '.notice-item strong', '开放日');

    await page.goto(server.url + '/');
    await expect.text(page, '#notice-bar strong', '开放日');
    await page.click('#notice-bar [aria-label="关闭公告"]');
    await page.reload();
    await expect.count(page, '#notice-bar', 0);
  }));

test('a theme package is installed, switched to and back, and /theme.css follows', (t) =>
  scenario(t, async ({ page, server }) => {
    const builtIn = await (await fetch(server.url + '/theme.css')).text();
    await signIn(page, server);
    await page.goto(server.url + '/admin/settings');
    await page.setInputFiles('#theme-file', {
      name: 'night.zip',
      mimeType: 'application/zip',
      buffer: zip({
        'theme.json': JSON.stringify({ name: 'night', version: '1.0', author: '小月' }),
        'style.css': ':root{--nyx-bg:#102030;}',
      }),
    });
    await page.click('button:has-text("上传安装主题")');
    await expect.text(page, '.flash-ok', '主题已安装：night');
    assert.equal(await (await fetch(server.url + '/theme.css')).text(), builtIn, 'installing does not activate');

    await page.click('button[aria-label="启用主题 night"]');
    await expect.text(page, '.flash-ok', '已切换主题：night');
    assert.equal(await (await fetch(server.url + '/theme.css')).text(), ':root{--nyx-bg:#102030;}');
    await page.goto(server.url + '/');
    const bg = () => page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    assert.equal(await bg(), 'rgb(16, 32, 48)');

    await page.goto(server.url + '/admin/settings');
    await page.click('button[aria-label="启用主题 默认主题"]');
    await expect.text(page, '.flash-ok', '已切换主题：default');
    assert.equal(await (await fetch(server.url + '/theme.css')).text(), builtIn);
    await page.goto(server.url + '/');
    assert.notEqual(await bg(), 'rgb(16, 32, 48)');
  }));
