'use strict';
const { test, after } = require('node:test');
const assert = require('node:assert/strict');
const { scenario, closeBrowser } = require('./lib/harness');
const expect = require('./lib/expect');

after(closeBrowser);

const section = (n) => `.install-step[data-step="${n}"]`;

async function onStep(page, n) {
  for (const k of [1, 2, 3]) await expect.visible(page, section(k), k === n);
  await expect.visible(page, '#install-prev', n !== 1);
  await expect.visible(page, '#install-next', n !== 3);
  const active = await page.locator('.step-marker.active').count();
  assert.equal(active, n, 'markers up to the current step are active');
}

test('the wizard validates each step, installs and lands on the empty wall', (t) =>
  scenario(t, { install: false }, async ({ page, server }) => {
    await page.goto(server.url + '/');
    assert.equal(new URL(page.url()).pathname, '/install', 'an uninstalled site leads to the wizard');
    await onStep(page, 1);
    await expect.visible(page, '#mysql-fields', false);
    assert.ok(await page.locator('#install-submit').evaluate((b) => b.classList.contains('btn-secondary')));

    // Step 1: MySQL needs its four connection fields.
    await page.check('input[name="db_type"][value="mysql"]');
    await expect.visible(page, '#mysql-fields', true);
    await page.click('#install-next');
    await expect.text(page, '#install-err', '请完整填写 MySQL 连接信息');
    await onStep(page, 1);
    await page.check('input[name="db_type"][value="sqlite"]');
    await expect.visible(page, '#mysql-fields', false);
    // Behind the balancer both instances need the one MariaDB database.
    const mysql = server.wizardDatabase();
    if (mysql) {
      await page.check('input[name="db_type"][value="mysql"]');
      for (const [k, v] of Object.entries(mysql)) await page.fill(`input[name="mysql_${k}"]`, String(v));
    }
    await page.click('#install-next');
    await onStep(page, 2);
    await expect.visible(page, '#install-err', false);

    // Step 2: a blank site name is refused.
    await page.fill('input[name="site_name"]', '   ');
    await page.click('#install-next');
    await expect.text(page, '#install-err', '请填写网站名称');
    await page.fill('input[name="site_name"]', '月光表白墙');
    await page.click('#install-next');
    await onStep(page, 3);
    assert.ok(await page.locator('#install-submit').evaluate((b) => b.classList.contains('btn-primary')));

    // Step 3: short credentials are refused before anything is sent.
    await page.fill('input[name="admin_user"]', 'ab');
    await page.fill('input[name="admin_pass"]', 'secret123');
    await page.click('#install-submit');
    await expect.text(page, '#install-err', '管理员用户名至少 3 位、密码至少 6 位');
    await page.fill('input[name="admin_user"]', 'admin');
    await page.fill('input[name="admin_pass"]', '12345');
    await page.click('#install-submit');
    await expect.text(page, '#install-err', '管理员用户名至少 3 位、密码至少 6 位');

    // Submitting from the last step jumps back to the first step that fails.
    await page.fill('input[name="admin_pass"]', 'secret123');
    await page.locator('input[name="site_name"]').evaluate((i) => { i.value = ''; });
    await page.click('#install-submit');
    await expect.text(page, '#install-err', '请填写网站名称');
    await onStep(page, 2);
    await page.fill('input[name="site_name"]', '月光表白墙');
    await page.click('#install-next');
    await onStep(page, 3);
    await page.click('#install-prev');
    await onStep(page, 2);
    await page.click('#install-next');

    await Promise.all([page.waitForURL(server.url + '/'), page.click('#install-submit')]);
    await expect.text(page, '.brand-name', '月光表白墙');
    assert.equal(await page.title(), '月光表白墙');
    await expect.text(page, '#feed-status', '还没有帖子，点击右下角发布第一条');
    assert.equal(await page.locator('#masonry .card').count(), 0);
    assert.equal(server.sql("SELECT role FROM admins WHERE username='admin'"), 'super');
  }));

test('without the page script the wizard is one form with every section', (t) =>
  scenario(t, { install: false }, async ({ context, server }) => {
    const page = await context.browser().newContext({ javaScriptEnabled: false }).then((c) => c.newPage());
    try {
      await page.goto(server.url + '/install');
      for (const k of [1, 2, 3]) await expect.visible(page, section(k), true);
      await expect.visible(page, '#install-submit', true);
      await expect.visible(page, '#mysql-fields', false);
      await page.check('input[name="db_type"][value="mysql"]');
      await expect.visible(page, '#mysql-fields', true);
    } finally {
      await page.context().close();
    }
  }));
