'use strict';
// The back office in Chromium: sign-in and its attempt limit, administrators
// with custom permissions, banning from the post list, API keys, and the
// narrow-screen sidebar and donation dialog, and every page under axe-core.
const { test, after } = require('node:test');
const assert = require('node:assert/strict');
const { scenario, closeBrowser } = require('./lib/harness');
const expect = require('./lib/expect');
const { auditPage } = require('./lib/axe');
const fs = require('node:fs');
const path = require('node:path');

after(closeBrowser);

// The wizard's administrator (see the harness's install).
const BOSS = { user: 'admin', pass: 'secret123' };

async function signIn(page, server, { user, pass }, landed = true) {
  await page.goto(server.url + '/admin/login');
  await page.fill('#login-username', user);
  await page.fill('#login-password', pass);
  if (landed) {
    await Promise.all([page.waitForURL(server.url + '/admin'), page.click('.admin-login button[type="submit"]')]);
  } else {
    await page.click('.admin-login button[type="submit"]');
  }
}

async function signOut(page, server) {
  await Promise.all([page.waitForURL(server.url + '/admin/login'), page.click('a[href="/admin/logout"]')]);
}

test('sign-in refuses a wrong password and locks the address after five failures', (t) =>
  scenario(t, async ({ page, server }) => {
    await page.goto(server.url + '/admin');
    assert.equal(new URL(page.url()).pathname, '/admin/login');
    assert.equal(await page.locator('.sidebar').count(), 0, 'no sidebar before signing in');
    assert.equal(await page.locator('#donate-modal').count(), 1, 'the donation dialog is on the sign-in page too');
    for (let i = 0; i < 5; i++) {
      await signIn(page, server, { user: BOSS.user, pass: 'wrong-' + i }, false);
      await expect.text(page, '.form-err', '用户名或密码错误');
    }
    await signIn(page, server, BOSS, false);
    await expect.text(page, '.form-err', '失败次数过多，请 10 分钟后再试');
    assert.equal(new URL(page.url()).pathname, '/admin/login');
  }));

test('a custom administrator with only posts sees five entries and is refused elsewhere; administrators come and go', (t) =>
  scenario(t, async ({ page, server, dialogs }) => {
    await signIn(page, server, BOSS);
    await expect.text(page, '.side-link.active', '仪表盘');
    await page.click('.side-nav a[href="/admin/admins"]');
    await page.fill('#new-admin-username', 'poster');
    await page.fill('#new-admin-password', 'poster123');
    await page.check('input[name="perm_posts"]');
    await page.click('.admin-form button[type="submit"]');
    await expect.text(page, '.flash-ok', '管理员已添加');
    await page.fill('#new-admin-username', 'shortlived');
    await page.fill('#new-admin-password', 'short123');
    await page.click('.admin-form button[type="submit"]');
    await expect.count(page, '.admin-table tbody tr', 3);

    await page.click('button[aria-label="删除管理员 shortlived"]');
    await expect.text(page, '.flash-ok', '管理员已删除');
    await expect.count(page, '.admin-table tbody tr', 2);
    assert.deepEqual(dialogs.map((d) => d.message), ['确定删除该管理员吗？']);
    assert.equal(server.sql("SELECT perms FROM admins WHERE username='poster'"), '["posts"]');

    await signOut(page, server);
    await signIn(page, server, { user: 'poster', pass: 'poster123' });
    const entries = (await page.locator('.side-nav a').allTextContents()).map((s) => s.trim());
    assert.deepEqual(entries, ['仪表盘', '帖子管理', '待审核', '封禁名单', '关于']);
    await page.click('.side-nav a[href="/admin/posts"]');
    await expect.text(page, '.side-link.active', '帖子管理');
    for (const path of ['/admin/users', '/admin/admins', '/admin/apikeys', '/admin/settings']) {
      const res = await page.goto(server.url + path);
      if (path === '/admin/settings' && res.status() === 404) continue;  // built by another page family
      assert.equal(res.status(), 403, path);
      assert.equal((await page.textContent('body')).trim(), '没有操作权限');
    }
  }));

test('banning the author from the post list refuses their address on /compose', (t) =>
  scenario(t, async ({ page, server, dialogs }) => {
    await server.createPost({ content: '今晚的月亮很好看', nickname: '小狐' });
    await signIn(page, server, BOSS);
    await page.goto(server.url + '/admin/posts');
    await expect.count(page, '.admin-table tbody tr', 1);
    await page.selectOption('.ban-form select[name="btype"]', 'ip');
    await page.click('.ban-form button[type="submit"]');
    await expect.text(page, '.flash-ok', '已封禁');
    assert.ok(dialogs.some((d) => d.message === '确定封禁该用户吗？'));
    assert.equal(server.sql("SELECT btype || ':' || bvalue FROM bans"), 'ip:127.0.0.1');

    await page.goto(server.url + '/compose');
    const reply = await page.evaluate(async () => {
      const body = new FormData();
      body.append('content', '还能发吗？');
      const csrf = document.querySelector('meta[name="csrf"]').getAttribute('content');
      const res = await fetch('/compose', { method: 'POST', headers: { 'X-CSRF-Token': csrf }, body });
      return { status: res.status, text: await res.text() };
    });
    assert.equal(reply.status, 403);
    assert.match(reply.text, /您的网络环境已被封禁，无法发布内容/);
  }));

test('an API key is shown once in full and works on /api/v1/posts', (t) =>
  scenario(t, async ({ page, server }) => {
    await signIn(page, server, BOSS);
    await page.click('.side-nav a[href="/admin/apikeys"]');
    await expect.text(page, '.admin-table .empty', '暂无密钥');
    await page.fill('#apikey-name', '机器人');
    await page.click('.admin-form button[type="submit"]');
    const key = await page.inputValue('#new-key-value');
    assert.match(key, /^[0-9a-f]{48}$/);

    const res = await fetch(server.url + '/api/v1/posts', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-API-Key': key },
      body: JSON.stringify({ content: '来自机器人的问候', nickname: '机器人' }),
    });
    const data = await res.json();
    assert.equal(res.status, 200, JSON.stringify(data));
    assert.equal(data.ok, true);

    await page.goto(server.url + '/admin/apikeys');
    assert.equal(await page.locator('#new-key-value').count(), 0);
    const shown = (await page.locator('.admin-table tbody td.cell-mono').first().textContent()).trim();
    assert.equal(shown, key.slice(0, 6) + '…' + key.slice(-4));
    assert.ok(!(await page.content()).includes(key), 'the full key is not on the list page');
    assert.notEqual((await page.locator('.admin-table tbody td').nth(3).textContent()).trim(), '从未');
  }));

test('at 375 px the menu button opens the sidebar and the donation dialog keeps focus', (t) =>
  scenario(t, { viewport: { width: 375, height: 740 } }, async ({ page, server }) => {
    await signIn(page, server, BOSS);
    const toggle = page.locator('#side-toggle');
    await expect.visible(page, '#sidebar', false);
    assert.equal(await toggle.getAttribute('aria-expanded'), 'false');
    await toggle.click();
    await expect.visible(page, '#sidebar', true);
    assert.equal(await toggle.getAttribute('aria-expanded'), 'true');
    await expect.visible(page, '.side-nav a[href="/admin/about"]', true);
    await page.keyboard.press('Escape');
    await expect.visible(page, '#sidebar', false);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'side-toggle');

    await page.click('#donate-open');
    await expect.visible(page, '#donate-modal', true);
    // The wizard seeds a picture address; without one the dialog says so.
    await expect.count(page, '#donate-modal img[alt="捐赠二维码"]', 1);
    assert.equal(await page.evaluate(() => document.activeElement.closest('#donate-modal') !== null), true);
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement.closest('#donate-modal') !== null), true);
    await page.keyboard.press('Escape');
    await expect.visible(page, '#donate-modal', false);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'donate-open');
  }));

test('every back-office page has no serious or critical axe violation at 1280 and 375 px, light and dark', (t) =>
  scenario(t, {
    before: async (server) => {
      await server.createPost({ content: '后台列表里的一条', nickname: '小明', topic: '校园' });
      server.apiKey();
      server.sql(`INSERT INTO users(username,email,password,status,created_at) VALUES('reader','r@example.com','x',1,'2026-01-01 00:00:00')`);
      // One held post and comment for the review queue, one log entry.
      server.sql(`INSERT INTO posts(nickname,content,ip,fingerprint,status,created_at) VALUES('小红','等待审核的一条','10.0.0.9','fp9',2,'2026-01-01T00:00:00Z')`);
      server.sql(`INSERT INTO comments(post_id,nickname,content,ip,fingerprint,status,created_at) VALUES(1,'小蓝','等待审核的评论','10.0.0.9','fp9',2,'2026-01-01T00:00:00Z')`);
      server.sql(`INSERT INTO mod_logs(admin_id,admin_name,action,target,detail,ip,created_at) VALUES(1,'admin','ban','ip:10.0.0.9','','127.0.0.1','2026-01-01T00:00:00Z')`);
      server.sql(`INSERT INTO bans(btype,bvalue,created_at) VALUES('ip','10.0.0.9','2026-01-01T00:00:00Z')`);
      // An installed plugin with settings, and one log row, so the plugin pages show their tables and forms.
      fs.mkdirSync(path.join(server.dataDir, 'plugins', 'audited'), { recursive: true });
      fs.writeFileSync(path.join(server.dataDir, 'plugins', 'audited', 'plugin.json'), JSON.stringify({
        name: 'audited', version: '1.0', config: [{ key: 'title', label: '标题' }],
        hooks: [{ type: 'html', hook: 'footer_html', html: '<p>hi</p>' }],
      }));
      server.sql(`INSERT INTO plugin_logs(plugin_slug,action,detail,duration_ms,created_at) VALUES('audited','log.info','ok',1,'2026-12-16T01:00:00Z')`);
      // The update service and the store point at a closed local port: their pages show the error line at once.
      server.sql(`UPDATE settings SET v='http://127.0.0.1:9/update' WHERE k='update_url'`);
      server.sql(`UPDATE settings SET v='http://127.0.0.1:9' WHERE k='cloud_api'`);
    },
  }, async ({ page, server }) => {
    const problems = [...(await auditPage(page, server.url + '/admin/login', 'sign-in'))];
    await signIn(page, server, BOSS);
    for (const p of ['', '/posts', '/reports', '/users', '/admins', '/apikeys', '/settings', '/notices', '/migrate', '/backups', '/about', '/review', '/modlog', '/bans', '/clean?post=1&btype=both', '/plugins', '/plugin-logs', '/update', '/store']) {
      problems.push(...(await auditPage(page, server.url + '/admin' + p, 'admin' + (p || '/'))));
    }
    assert.deepEqual(problems, []);
  }));
