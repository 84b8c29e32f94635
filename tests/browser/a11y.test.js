'use strict';
// Accessibility of the public pages: axe-core (WCAG 2.0/2.1 A and AA plus
// best practice) on every page at desktop and phone width, light and dark;
// the captcha dialog driven by keyboard alone; the dark palette; pictures
// that keep their box while they load; and the framed 404/405 pages.
const { test, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { scenario, closeBrowser } = require('./lib/harness');
const expect = require('./lib/expect');
const { auditPage } = require('./lib/axe');

after(closeBrowser);

// A real WebP (Chromium's own encoder) of w × h, stored under a name of the
// shape the upload module gives (day folder, 16 hex digits) so the API
// accepts it as this site's own upload.
async function storeWebP(page, server, w, h) {
  const dataUrl = await page.evaluate(([w, h]) => {
    const c = document.createElement('canvas');
    c.width = w;
    c.height = h;
    const g = c.getContext('2d');
    g.fillStyle = '#4a7';
    g.fillRect(0, 0, w, h);
    return c.toDataURL('image/webp');
  }, [w, h]);
  assert.match(dataUrl, /^data:image\/webp;base64,/);
  const dir = path.join(server.uploadDir, '20260101');
  fs.mkdirSync(dir, { recursive: true });
  const name = w.toString(16).padStart(8, '0') + h.toString(16).padStart(8, '0') + '.webp';
  fs.writeFileSync(path.join(dir, name), Buffer.from(dataUrl.split(',')[1], 'base64'));
  return `/uploads/20260101/${name}`;
}

test('every public page has no serious or critical axe violation at 1280 and 375 px, light and dark', (t) =>
  scenario(t, {
    before: async (server) => {
      server.setSetting('allow_register', '1');
      server.addNotice('开学啦', '新学期快乐');
      await server.createPost({ content: '第一条：图书馆三楼靠窗的你', nickname: '小明', topic: '校园' });
      await server.createPost({ content: '第二条：今天也想见到你' });
    },
  }, async ({ page, server }) => {
    const picture = await storeWebP(page, server, 240, 160);
    const id = await server.createPost({ content: '带图的一条', nickname: '小红', topic: '校园', images: [picture] });
    const body = new FormData();
    body.set('post_id', String(id));
    body.set('nickname', '路人');
    body.set('content', '好看');
    await fetch(server.url + '/api/v1/comments', {
      method: 'POST', headers: { 'X-API-Key': server.apiKey(), 'X-Fingerprint': 'fp-a11y' }, body,
    });

    // Cards keep the picture's box while it loads: the stored size is on the <img>.
    await page.goto(server.url + '/');
    await expect.count(page, '#masonry .card', 3);
    const sizeOf = (sel) => page.locator(sel).first().evaluate((img) => [img.getAttribute('width'), img.getAttribute('height')]);
    assert.deepEqual(await sizeOf('#masonry .card img'), ['240', '160']);
    await page.goto(server.url + `/post/${id}`);
    assert.deepEqual(await sizeOf('.detail-card .media-grid img'), ['240', '160']);
    // One level-one heading per page, and a description for search results.
    assert.equal(await page.locator('h1').count(), 1);
    assert.equal(await page.locator('meta[name="description"]').getAttribute('content'), '测试表白墙');

    const problems = [];
    const cardsLoaded = (p) => expect.count(p, '#masonry .card', 3);
    problems.push(...(await auditPage(page, server.url + '/', 'wall', cardsLoaded)));
    problems.push(...(await auditPage(page, server.url + `/post/${id}`, 'post')));
    problems.push(...(await auditPage(page, server.url + '/search?q=' + encodeURIComponent('第一条'), 'search',
      (p) => expect.count(p, '#masonry .card', 1))));
    problems.push(...(await auditPage(page, server.url + '/compose', 'compose')));
    problems.push(...(await auditPage(page, server.url + '/login', 'login')));
    problems.push(...(await auditPage(page, server.url + '/register', 'register')));
    problems.push(...(await auditPage(page, server.url + '/no/such/page', '404')));

    // A signed-in reader's own profile.
    await page.goto(server.url + '/register');
    await page.fill('input[name="username"]', '月光用户');
    await page.fill('input[name="email"]', 'moon@example.com');
    await page.fill('input[name="password"]', 'secret123');
    await Promise.all([page.waitForURL(server.url + '/'), page.click('form[action="/register"] button[type="submit"]')]);
    const uid = server.sql("SELECT id FROM users WHERE username='月光用户'");
    problems.push(...(await auditPage(page, server.url + `/u/${uid}`, 'profile')));

    assert.deepEqual(problems, []);
  }));

test('the install wizard has no serious or critical axe violation at 1280 and 375 px, light and dark', (t) =>
  scenario(t, { install: false }, async ({ page, server }) => {
    const problems = await auditPage(page, server.url + '/install', 'install');
    assert.deepEqual(problems, []);
  }));

test('the captcha dialog takes focus, keeps Tab inside, and gives focus back on Escape', (t) =>
  scenario(t, async ({ page, server }) => {
    await page.goto(server.url + '/compose');
    await page.fill('#compose-form [name="content"]', '只用键盘发帖');
    const focused = () => page.evaluate(() => document.activeElement && (document.activeElement.id || document.activeElement.tagName));

    await page.focus('#compose-submit');
    const captcha = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/captcha');
    await page.keyboard.press('Enter');
    await captcha;
    await expect.visible(page, '#captcha-modal', true);
    assert.equal(await focused(), 'captcha-code', 'focus moves into the dialog');

    const forward = [];
    for (let i = 0; i < 4; i++) {
      await page.keyboard.press('Tab');
      forward.push(await focused());
    }
    assert.deepEqual(forward, ['captcha-img', 'captcha-cancel', 'captcha-ok', 'captcha-code'], 'Tab cycles inside');
    await page.keyboard.press('Shift+Tab');
    assert.equal(await focused(), 'captcha-ok', 'Shift+Tab from the first control wraps to the last');

    await page.keyboard.press('Escape');
    await expect.visible(page, '#captcha-modal', false);
    assert.equal(await focused(), 'compose-submit', 'focus returns to the button that opened it');

    // Through the administrator dialog the captcha still returns to 发布.
    server.setSetting('admin_nicknames', '站长');
    await server.restart();
    await page.goto(server.url + '/compose');
    await page.fill('#compose-form [name="nickname"]', '站长');
    await page.fill('#compose-form [name="content"]', '管理员发帖');
    await page.focus('#compose-submit');
    await page.keyboard.press('Enter');
    await expect.visible(page, '#admin-modal', true);
    assert.equal(await focused(), 'admin-user');
    await page.keyboard.type('admin');
    await page.keyboard.press('Tab');
    await page.keyboard.type('secret123');
    await page.keyboard.press('Enter');
    await expect.visible(page, '#captcha-modal', true);
    assert.equal(await focused(), 'captcha-code');
    await page.keyboard.press('Escape');
    await expect.visible(page, '#captcha-modal', false);
    assert.equal(await focused(), 'compose-submit');
  }));

test('a dark system look switches the default theme to its dark palette; a theme without one stays light', (t) =>
  scenario(t, async ({ page, server }) => {
    const colours = async (scheme) => {
      await page.emulateMedia({ colorScheme: scheme });
      await page.goto(server.url + '/login');
      return page.evaluate(() => {
        const b = getComputedStyle(document.body);
        const input = getComputedStyle(document.querySelector('.input'));
        return { bg: b.backgroundColor, text: b.color, field: input.backgroundColor };
      });
    };
    const light = await colours('light');
    const dark = await colours('dark');
    assert.deepEqual(light, { bg: 'rgb(246, 247, 251)', text: 'rgb(35, 38, 47)', field: 'rgb(255, 255, 255)' });
    assert.deepEqual(dark, { bg: 'rgb(18, 20, 25)', text: 'rgb(230, 232, 239)', field: 'rgb(28, 31, 39)' });

    const dir = path.join(server.dataDir, 'themes', 'plain');
    fs.mkdirSync(dir, { recursive: true });
    fs.writeFileSync(path.join(dir, 'style.css'), ':root { --nyx-bg: #fafafa; }\n');
    server.setSetting('theme', 'plain');
    await server.restart();
    assert.equal((await colours('dark')).bg, 'rgb(250, 250, 250)');
  }));

test('a missing page or a refused method is a framed page for browsers and plain text for other clients', (t) =>
  scenario(t, async ({ page, server }) => {
    const html = { Accept: 'text/html,application/xhtml+xml;q=0.9,*/*;q=0.8' };
    const missing = await fetch(server.url + '/no/such/page', { headers: html });
    assert.equal(missing.status, 404);
    assert.match(missing.headers.get('content-type'), /^text\/html/);
    const page404 = await missing.text();
    assert.match(page404, /<html lang="zh-CN">/);
    assert.match(page404, /<title>页面不存在 - 测试表白墙<\/title>/);
    assert.match(page404, /href="\/">返回首页</);

    const plain = await fetch(server.url + '/no/such/page');
    assert.equal(plain.status, 404);
    assert.equal(await plain.text(), '404 page not found\n');
    const refusesHTML = await fetch(server.url + '/no/such/page', { headers: { Accept: 'text/html;q=0, */*' } });
    assert.equal(await refusesHTML.text(), '404 page not found\n');

    // A handler's own 404 keeps its words inside the frame.
    await page.goto(server.url + '/post/999');
    assert.equal(await page.title(), '页面不存在 - 测试表白墙');
    await expect.count(page, 'main h1', 1);

    const wrongMethod = await fetch(server.url + '/login', { method: 'PATCH', headers: html });
    assert.equal(wrongMethod.status, 405);
    assert.ok(wrongMethod.headers.get('allow'), 'the Allow header stays');
    assert.match(await wrongMethod.text(), /<title>不支持该请求方式 - 测试表白墙<\/title>/);
    const plain405 = await fetch(server.url + '/login', { method: 'PATCH' });
    assert.equal(await plain405.text(), 'Method Not Allowed\n');
  }));
