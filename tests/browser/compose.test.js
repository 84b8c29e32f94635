'use strict';
const { test, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { scenario, closeBrowser, png, captchaDigits } = require('./lib/harness');
const expect = require('./lib/expect');

after(closeBrowser);

const MB = 1024 * 1024;

function file(name, mimeType, buffer) {
  return { name, mimeType, buffer };
}

// Opens the captcha dialog by `trigger` and returns the digits of the
// picture the page was given, read the way a person reads them.
async function captchaAfter(page, trigger) {
  const reply = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/captcha');
  await trigger();
  const data = await (await reply).json();
  await expect.visible(page, '#captcha-modal', true);
  await expect.count(page, '#captcha-img svg', 1);
  const code = captchaDigits(data.svg);
  assert.match(code, /^\d{4}$/, 'the captcha picture carries four digits');
  return code;
}

test('publishing two pictures goes through the captcha and lands on the wall', (t) =>
  scenario(t, async ({ page, server }) => {
    await page.goto(server.url + '/compose');
    await page.fill('#compose-form [name="nickname"]', '小鹿');
    await page.fill('#compose-form [name="topic_new"]', '告白');
    await page.setInputFiles('#media-input', [
      file('pink.png', 'image/png', png(64, 48, [255, 123, 169])),
      file('violet.png', 'image/png', png(48, 64, [143, 123, 255])),
    ]);
    await expect.count(page, '#media-previews .preview-item', 2);
    assert.deepEqual(await page.locator('.preview-name').allTextContents(), ['pink.png', 'violet.png']);
    assert.deepEqual(await page.locator('.preview-size').allTextContents(), ['1KB', '1KB']);

    // An empty text never reaches the captcha.
    await page.click('#compose-submit');
    await expect.text(page, '#compose-err', '请填写内容');
    await expect.visible(page, '#captcha-modal', false);
    await page.fill('#compose-form [name="content"]', '图书馆三楼靠窗的你，\n可以认识一下吗？');

    let code = await captchaAfter(page, () => page.click('#compose-submit'));
    await page.fill('#captcha-code', '12');
    await page.click('#captcha-ok');
    await expect.text(page, '#captcha-err', '请输入 4 位数字验证码');

    // A wrong code is refused by the server; the next try gets a new picture.
    const wrong = code.replace(/\d$/, (d) => String((Number(d) + 1) % 10));
    await page.fill('#captcha-code', wrong);
    await page.click('#captcha-ok');
    await expect.text(page, '#compose-err', '验证码错误或已过期');
    await expect.text(page, '#compose-submit', '发布');
    await expect.count(page, '#media-previews .preview-item', 2);

    code = await captchaAfter(page, () => page.click('#compose-submit'));
    await page.fill('#captcha-code', code);
    await Promise.all([page.waitForURL(server.url + '/'), page.press('#captcha-code', 'Enter')]);

    const card = page.locator('#masonry .card').first();
    await expect.count(page, '#masonry .card', 1);
    await expect.text(page, '#masonry .card .nick', '小鹿');
    await expect.text(page, '#masonry .card .topic-chip', '# 告白');
    assert.equal(await card.locator('.media-grid').getAttribute('class'), 'media-grid media-2');
    const srcs = await card.locator('.media-grid img').evaluateAll((imgs) => imgs.map((i) => i.getAttribute('src')));
    assert.equal(srcs.length, 2);
    for (const src of srcs) assert.match(src, /^\/uploads\/\d{8}\/[0-9a-f]{16}\.webp$/);
    assert.equal(await card.locator('.media-grid img').first().getAttribute('alt'), '帖子图片');
    assert.equal(server.sql("SELECT fingerprint FROM posts WHERE id=1"), await page.evaluate(() => window.NYX.fingerprint()));
  }));

test('the drop zone refuses unsuitable files with one message line', (t) =>
  scenario(t, async ({ page, server }) => {
    await page.goto(server.url + '/compose');
    const tiny = png(4, 4, [1, 2, 3]);
    // Large files go by path: handing megabytes to the browser as buffers is slow.
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'mq-drop-'));
    t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
    const onDisk = (name, content) => {
      const p = path.join(dir, name);
      fs.writeFileSync(p, content);
      return p;
    };
    await page.setInputFiles('#media-input', [
      onDisk('note.txt', 'hello'),
      onDisk('huge.png', Buffer.alloc(12 * MB)),
      onDisk('ok.png', tiny),
      onDisk('clip.mp4', Buffer.alloc(2 * MB + MB / 2)),
    ]);
    await expect.text(page, '#compose-err', 'note.txt：不支持的格式；huge.png：图片不能超过 10MB');
    assert.deepEqual(await page.locator('.preview-name').allTextContents(), ['ok.png', 'clip.mp4']);
    assert.deepEqual(await page.locator('.preview-size').allTextContents(), ['1KB', '2.5MB']);
    await expect.text(page, '.preview-item:nth-child(2) .preview-video', '视频');

    // Removing a preview frees its place; the 16th picture is one too many.
    await page.click('.preview-item:nth-child(1) .preview-remove');
    await expect.count(page, '.preview-item', 1);
    const many = Array.from({ length: 16 }, (_, i) => file(`p${i + 1}.png`, 'image/png', tiny));
    await page.setInputFiles('#media-input', many);
    await expect.text(page, '#compose-err', '图片最多 15 张');
    await expect.count(page, '.preview-item', 16);
    await page.setInputFiles('#media-input', [1, 2, 3].map((i) => file(`v${i}.webm`, 'video/webm', Buffer.alloc(10))));
    await expect.text(page, '#compose-err', '视频最多 3 个');
    await expect.count(page, '.preview-item', 18);
  }));

test('a reserved nickname in other letter case asks for administrator credentials before the captcha', (t) =>
  scenario(t, {
    // Read by the service only when the compose page asks for it.
    before: (server) => server.setSetting('admin_nicknames', '站长,MoonAdmin'),
  }, async ({ page, server }) => {
    await page.goto(server.url + '/compose');
    await page.fill('#compose-form [name="nickname"]', 'MOONADMIN');
    await page.fill('#compose-form [name="content"]', '今晚八点操场放电影');
    await page.click('#compose-submit');
    await expect.visible(page, '#admin-modal', true);
    await expect.visible(page, '#captcha-modal', false);
    await expect.text(page, '#admin-nick', 'MOONADMIN');

    await page.click('#admin-ok');
    await expect.text(page, '#admin-err', '请输入后台账号与密码');
    await page.fill('#admin-user', 'admin');
    await page.fill('#admin-pass', 'secret123');
    const code = await captchaAfter(page, () => page.click('#admin-ok'));
    await expect.visible(page, '#admin-modal', false);
    await page.fill('#captcha-code', code);
    await Promise.all([page.waitForURL(server.url + '/'), page.click('#captcha-ok')]);

    await expect.text(page, '#masonry .card .badge', '管理员');
    assert.equal(server.sql('SELECT is_admin FROM posts WHERE id=1'), '1');

    // Escape closes the dialog again without publishing.
    await page.goto(server.url + '/compose');
    await page.fill('#compose-form [name="nickname"]', '站长');
    await page.fill('#compose-form [name="content"]', '再来一条');
    await page.click('#compose-submit');
    await expect.visible(page, '#admin-modal', true);
    await page.keyboard.press('Escape');
    await expect.visible(page, '#admin-modal', false);
    assert.equal(server.sql('SELECT COUNT(1) FROM posts'), '1');
  }));
