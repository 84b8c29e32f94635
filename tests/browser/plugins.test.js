'use strict';
// Plugins in Chromium: a package uploaded from the plugin page, enabled,
// configured (its footer snippet shows the value on the wall), its log
// read and filtered, the log cleared, and the plugin disabled again.
const { test, after } = require('node:test');
const assert = require('node:assert/strict');
const { scenario, closeBrowser } = require('./lib/harness');
const { zip } = require('./lib/zip');
const expect = require('./lib/expect');
const { signIn } = require('./lib/admin');

after(closeBrowser);

const greeter = {
  name: 'greeter',
  version: '1.2',
  description: '在页脚问好',
  config: [
    { key: 'title', label: '问候语', default: '你好' },
    { key: 'loud', label: '大声', type: 'switch' },
  ],
  hooks: [{ type: 'html', hook: 'footer_html', html: '<p class="pl-greeting">{config:title}</p>' }],
};

test('a plugin is uploaded, enabled, configured, its log read, and disabled', (t) =>
  scenario(t, async ({ page, server, dialogs }) => {
    await signIn(page, server);
    await page.click('.side-nav a[href="/admin/plugins"]');
    await expect.text(page, '.side-link.active', '插件管理');
    await page.setInputFiles('#plugin-file', {
      name: 'greeter.zip',
      mimeType: 'application/zip',
      buffer: zip({ 'greeter/plugin.json': JSON.stringify(greeter) }),
    });
    await page.click('button:has-text("上传并安装")');
    await expect.text(page, '.flash-ok', '插件已安装：greeter');
    await expect.text(page, '.plugin-config .form-note', '插件未启用，请先在下方「已安装插件」列表中启用该插件，再进行配置。');

    await page.click('button[aria-label="启用插件 greeter"]');
    await expect.text(page, '.flash-ok', '插件已启用：greeter');
    await page.goto(server.url + '/');
    await expect.text(page, '.pl-greeting', '你好');

    await page.goto(server.url + '/admin/plugins');
    await page.fill('.plugin-config input[name="cfg_title"]', '<早上好>');
    await page.check('.plugin-config input[name="cfg_loud"]');
    await page.click('.plugin-config button:has-text("保存设置")');
    await expect.text(page, '.flash-ok', '插件设置已保存：greeter');
    assert.equal(server.sql("SELECT v FROM settings WHERE k='plugin.greeter.loud'"), '1');
    await page.goto(server.url + '/');
    // Markup is stripped when saved; nothing is left, so the default shows.
    assert.equal(server.sql("SELECT v FROM settings WHERE k='plugin.greeter.title'"), '');
    await expect.text(page, '.pl-greeting', '你好');
    await page.goto(server.url + '/admin/plugins');
    await page.fill('.plugin-config input[name="cfg_title"]', '早上好 & 晚安');
    await page.click('.plugin-config button:has-text("保存设置")');
    await expect.text(page, '.flash-ok', '插件设置已保存：greeter');
    await page.goto(server.url + '/');
    await expect.text(page, '.pl-greeting', '早上好 & 晚安');

    server.sql(`INSERT INTO plugin_logs(plugin_slug,action,detail,duration_ms,created_at) VALUES
      ('greeter','log.info','问候已发送',3,'2026-12-16T01:00:00Z'),('other','enable','插件已加载',0,'2026-12-16T01:01:00Z')`);
    await page.goto(server.url + '/admin/plugins');
    await page.click('a[aria-label="插件 greeter 的日志"]');
    await expect.text(page, '.side-link.active', '插件日志');
    await expect.count(page, '.admin-table tbody tr', 2);
    await page.click('.admin-table a:has-text("greeter")');
    await expect.text(page, '.page-title .muted', '已筛选：greeter');
    await expect.count(page, '.admin-table tbody tr', 1);
    await expect.text(page, '.admin-table tbody td:nth-child(4)', '问候已发送');
    await page.click('button:has-text("清空日志")');
    await expect.text(page, '.flash-ok', '插件日志已清空');
    assert.ok(dialogs.some((d) => d.message === '确定清空全部插件运行日志吗？'));
    await expect.text(page, '.admin-table tbody td.empty', '暂无日志');

    await page.goto(server.url + '/admin/plugins');
    await page.click('button[aria-label="禁用插件 greeter"]');
    await expect.text(page, '.flash-ok', '插件已禁用：greeter');
    await page.goto(server.url + '/');
    await expect.count(page, '.pl-greeting', 0);
  }));
