'use strict';
// The reports page in Chromium: an AI patrol started from the page against
// a local chat-completions peer, its overlay moved to the background and
// reopened by a reload, the percentage rising to the end, and a report
// handled by hand.
const { test, after } = require('node:test');
const assert = require('node:assert/strict');
const http = require('node:http');
const { scenario, closeBrowser } = require('./lib/harness');
const expect = require('./lib/expect');

after(closeBrowser);

// Answers every chat request after `delayMs`: "hide" for text holding 广告,
// "keep" otherwise.
function chatPeer(delayMs) {
  const server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (c) => { body += c; });
    req.on('end', () => {
      const text = JSON.stringify(JSON.parse(body).messages[1].content);
      const verdict = text.includes('广告') ? { action: 'hide', reason: '广告刷屏' } : { action: 'keep', reason: '正常' };
      setTimeout(() => {
        res.writeHead(200, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify({ choices: [{ message: { role: 'assistant', content: JSON.stringify(verdict) } }] }));
      }, delayMs);
    });
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

test('a patrol started from the reports page runs to 巡查完成 and a report is handled by hand', (t) =>
  scenario(t, async ({ page, server }) => {
    const peer = await chatPeer(1200);
    try {
      const reported = await server.createPost({ content: '今晚的月亮很好看', nickname: '小狐' });
      await server.createPost({ content: '加微信领广告福利', nickname: '路人' });
      const later = await server.createPost({ content: '图书馆三楼的你', nickname: '小明' });
      await server.createPost({ content: '祝大家考试顺利', nickname: '学长' });
      server.sql(`INSERT INTO reports(post_id,reason,status,created_at) VALUES(${reported},'骚扰',0,'2026-12-16T00:00:00Z')`);
      server.setSetting('ai_enabled', '1');
      server.setSetting('ai_base', `http://127.0.0.1:${peer.address().port}/v1`);
      server.setSetting('ai_key', 'sk-browser');
      server.setSetting('ai_model', 'moon');
      await server.restart();

      await page.goto(server.url + '/admin/login');
      await page.fill('#login-username', 'admin');
      await page.fill('#login-password', 'secret123');
      await Promise.all([page.waitForURL(server.url + '/admin'), page.click('.admin-login button[type="submit"]')]);
      await page.goto(server.url + '/admin/reports');
      await expect.text(page, '.ai-states div:first-child dd', '已接入');

      await page.click('#patrol-btn');
      await expect.visible(page, '#patrol-overlay');
      await expect.text(page, '#patrol-title', 'AI 智能巡查中');
      await page.click('#patrol-hide-btn');
      await expect.visible(page, '#patrol-overlay', false);

      // A page loaded during the run opens the overlay by itself.
      await page.reload();
      assert.equal(await page.getAttribute('#patrol-overlay', 'data-running'), '1');
      await expect.visible(page, '#patrol-overlay');
      const seen = [];
      await expect.eventually(async () => {
        seen.push(Number((await page.textContent('#patrol-percent')).replace('%', '')));
        const title = (await page.textContent('#patrol-title')).trim();
        return { ok: title === '巡查完成', actual: title };
      }, () => 'the overlay should reach 巡查完成', 20000);
      for (let i = 1; i < seen.length; i++) assert.ok(seen[i] >= seen[i - 1], `percent fell: ${seen}`);
      assert.ok(seen.some((v) => v > 0 && v < 100), `no value between 0 and 100: ${seen}`);
      await expect.text(page, '#patrol-percent', '100%');
      await expect.text(page, '#patrol-sub', '共检查 4 条：保留 3 · 隐藏 1 · 删除 0');
      await expect.text(page, '#patrol-done', '4');
      await expect.text(page, '#patrol-hidden', '1');
      await expect.visible(page, '#patrol-hide-btn', false);

      await Promise.all([page.waitForEvent('load'), page.click('#patrol-finish')]);
      await expect.text(page, '#report-1 td:nth-child(5)', '已处理');
      await expect.text(page, '#report-1 td:nth-child(6)', '正常');
      assert.equal(server.sql("SELECT status FROM posts WHERE content LIKE '%广告%'"), '0');

      // By hand: hiding through a new report closes it and logs the decision.
      server.sql(`INSERT INTO reports(post_id,reason,status,created_at) VALUES(${later},'不想看到',0,'2026-12-16T00:00:00Z')`);
      await page.reload();
      await expect.text(page, '#report-2 td:nth-child(5)', '待处理');
      await Promise.all([page.waitForEvent('load'), page.click('button[aria-label="隐藏（举报 2）"]')]);
      assert.equal(new URL(page.url()).pathname, '/admin/reports');
      await expect.text(page, '#report-2 td:nth-child(6)', '人工处理: hide');
      assert.equal(server.sql(`SELECT status FROM posts WHERE id=${later}`), '0');
      assert.equal(server.sql("SELECT action || ':' || reason FROM ai_logs ORDER BY id DESC LIMIT 1"), 'hide:管理员人工处理');
    } finally {
      peer.closeAllConnections();
      peer.close();
    }
  }));
