'use strict';
// Moderation in Chromium: a post held for review as its author sees it,
// approving it in the back office, and the flood limit's message on the
// compose page with the typed text kept.
const { test, after } = require('node:test');
const assert = require('node:assert/strict');
const { scenario, closeBrowser, captchaDigits } = require('./lib/harness');
const expect = require('./lib/expect');

after(closeBrowser);

// Fills the compose form and answers the captcha; resolves once the
// server has answered the publication.
async function compose(page, server, text) {
  await page.goto(server.url + '/compose');
  await page.fill('#compose-form [name="content"]', text);
  const reply = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/captcha');
  await page.click('#compose-submit');
  const code = captchaDigits((await (await reply).json()).svg);
  await page.fill('#captcha-code', code);
  const published = page.waitForResponse((r) => new URL(r.url()).pathname === '/compose' && r.request().method() === 'POST');
  await page.press('#captcha-code', 'Enter');
  return published;
}

async function restartWith(server, settings) {
  for (const [k, v] of Object.entries(settings)) server.setSetting(k, v);
  await server.restart();
}

test('a held post shows its author 待审核 and reaches the wall once approved', (t) =>
  scenario(t, { before: (server) => restartWith(server, { review_mode: 'all' }) }, async ({ page, server }) => {
    const res = await compose(page, server, '先审后发的第一条');
    assert.equal(res.status(), 200);
    await page.waitForURL(/\/post\/\d+\?held=/);
    await expect.text(page, '.held-note .held-tag', '待审核');
    await expect.visible(page, '.held-note', true);

    // Nobody else sees it: not on the wall, not at its address without the ticket.
    const id = new URL(page.url()).pathname.split('/').pop();
    const bare = await page.request.get(server.url + '/post/' + id);
    assert.equal(bare.status(), 404);
    await page.goto(server.url + '/');
    await expect.text(page, '#feed-status', '还没有帖子，点击右下角发布第一条');
    assert.equal(await page.locator('#masonry .card').count(), 0);

    await page.goto(server.url + '/admin/login');
    await page.fill('#login-username', 'admin');
    await page.fill('#login-password', 'secret123');
    await Promise.all([page.waitForURL(server.url + '/admin'), page.click('.admin-login button[type="submit"]')]);
    await page.click('a.side-link[href="/admin/review"]');
    await expect.text(page, '.admin-table .cell-content', '先审后发的第一条');
    await page.check(`input[name="item"][value="post:${id}"]`);
    await Promise.all([page.waitForURL(/\/admin\/review\?msg=/), page.click('#review-form button[value="approve"]')]);
    await expect.text(page, '.flash-ok', '已通过 1 条');

    await page.goto(server.url + '/');
    await expect.count(page, '#masonry .card', 1);
    await expect.text(page, '#masonry .card .card-content', '先审后发的第一条');
    assert.equal(server.sql("SELECT action FROM mod_logs WHERE target='post:" + id + "'"), 'approve');
  }));

test('over the post limit the compose page says so in place and keeps the text', (t) =>
  scenario(t, { before: (server) => restartWith(server, { flood_posts: '1' }) }, async ({ page, server }) => {
    let res = await compose(page, server, '今天的第一条');
    assert.equal(res.status(), 200);
    await page.waitForURL(server.url + '/');

    res = await compose(page, server, '紧接着的第二条');
    assert.equal(res.status(), 429);
    assert.ok(Number(res.headers()['retry-after']) > 0);
    await expect.text(page, '#compose-err', '发帖过于频繁，请 10 分钟后再试');
    assert.equal(new URL(page.url()).pathname, '/compose');
    assert.equal(await page.inputValue('#compose-form [name="content"]'), '紧接着的第二条');
    assert.equal(server.sql('SELECT COUNT(1) FROM posts'), '1');
  }));
