'use strict';
const { test, after } = require('node:test');
const assert = require('node:assert/strict');
const { scenario, closeBrowser } = require('./lib/harness');
const expect = require('./lib/expect');
const { signIn } = require('./lib/admin');

after(closeBrowser);

async function addComment(server, postId, nickname, content) {
  const body = new FormData();
  body.set('post_id', String(postId));
  body.set('nickname', nickname);
  body.set('content', content);
  const res = await fetch(server.url + '/api/v1/comments', {
    method: 'POST',
    headers: { 'X-API-Key': server.apiKey(), 'X-Fingerprint': 'fp-seed' },
    body,
  });
  const data = await res.json();
  assert.ok(data.ok, `comment: ${JSON.stringify(data)}`);
}

test('the wall loads 23 posts as pages of 10, 10 and 3 as the reader scrolls', (t) =>
  scenario(t, {
    viewport: { width: 375, height: 700 },
    before: async (server) => {
      for (let i = 1; i <= 23; i++) {
        await server.createPost({ content: `第 ${i} 条：今天也想见到你`, nickname: i === 23 ? '' : `同学${i}`, topic: i % 5 === 0 ? '校园' : '' });
      }
      for (let i = 1; i <= 6; i++) await addComment(server, 23, `路人${i}`, `评论${i}`);
    },
  }, async ({ page, server }) => {
    const pages = [];
    let asked = 0;
    page.on('request', (req) => { if (new URL(req.url()).pathname === '/api/v1/posts') asked += 1; });
    page.on('response', async (res) => {
      const url = new URL(res.url());
      if (url.pathname !== '/api/v1/posts') return;
      const data = await res.json().catch(() => ({}));
      pages.push({ before: url.searchParams.get('before'), limit: url.searchParams.get('limit'), n: (data.posts || []).length });
    });
    await page.goto(server.url + '/');
    await expect.count(page, '#masonry .card', 10);
    // Once the network has been quiet for a while, no second page was asked for.
    await page.waitForLoadState('networkidle');
    assert.equal(asked, 1, 'the next page waits until the reader scrolls');
    assert.equal(await page.locator('#masonry .card').count(), 10);

    await page.mouse.wheel(0, 100000);
    await expect.count(page, '#masonry .card', 20);
    await page.mouse.wheel(0, 100000);
    await expect.count(page, '#masonry .card', 23);
    await expect.text(page, '#feed-status', '已经到底啦');
    assert.equal(await page.locator('#feed-sentinel').count(), 0, 'the sentinel goes once the feed ends');

    assert.deepEqual(pages, [
      { before: '0', limit: '10', n: 10 },
      { before: '14', limit: '10', n: 10 },
      { before: '4', limit: '10', n: 3 },
    ]);
    const ids = await page.locator('#masonry .card').evaluateAll((cards) => cards.map((c) => Number(c.dataset.id)));
    assert.deepEqual(ids, Array.from({ length: 23 }, (_, i) => 23 - i), 'newest first, no repeats');

    // The newest post: anonymous, six comments of which the card shows four.
    const first = page.locator('#masonry .card[data-id="23"]');
    assert.equal(await first.locator('.nick').evaluate((n) => n.tagName), 'SPAN', 'a post without account names no profile');
    assert.equal((await first.locator('.nick').textContent()).trim(), '匿名');
    assert.equal((await first.locator('.avatar').textContent()).trim(), '匿');
    assert.deepEqual(await first.locator('.card-comment').allTextContents(), ['路人3：评论3', '路人4：评论4', '路人5：评论5', '路人6：评论6']);
    assert.equal((await first.locator('.card-more').textContent()).trim(), '查看全部 6 条评论');
    assert.equal((await page.locator('#masonry .card[data-id="20"] .topic-chip').textContent()).trim(), '# 校园');
    assert.match((await first.locator('.card-time').textContent()).trim(), /^\d\d-\d\d \d\d:\d\d$/);

    // A click on the card body opens the post.
    await Promise.all([page.waitForURL(server.url + '/post/22'), page.locator('#masonry .card[data-id="22"] .card-content').click()]);
  }));

test('the topic chips filter the wall by name', (t) =>
  scenario(t, {
    before: async (server) => {
      await server.createPost({ content: '操场的晚霞', topic: '校园' });
      await server.createPost({ content: '食堂的糖醋排骨', topic: '美食' });
      await server.createPost({ content: '没有话题的一条' });
    },
  }, async ({ page, server }) => {
    await page.goto(server.url + '/');
    await expect.count(page, '#masonry .card', 3);
    assert.equal((await page.locator('.chip.active').textContent()).trim(), '全部');
    await Promise.all([page.waitForURL(/topic=/), page.click('.chip:has-text("# 美食")')]);
    await expect.count(page, '#masonry .card', 1);
    await expect.text(page, '#masonry .card .card-content', '食堂的糖醋排骨');
    assert.equal((await page.locator('.chip.active').textContent()).trim(), '# 美食');
    await expect.text(page, '#feed-status', '已经到底啦');
  }));

test('the search page shows the matching cards with the match marked and the matching comment first', (t) =>
  scenario(t, {
    before: async (server) => {
      await server.createPost({ content: '图书馆三楼 & 靠窗的你' });
      const other = await server.createPost({ content: '食堂的糖醋排骨' });
      await addComment(server, other, '路人', '先说一句');
      await addComment(server, other, '小明', '我在图书馆见过你');
      await server.createPost({ content: '没有关键词的一条' });
    },
  }, async ({ page, server }) => {
    await page.goto(server.url + '/');
    await Promise.all([page.waitForURL(/\/search/), page.click('.topbar-nav a[href="/search"]')]);
    await page.fill('#search-q', '图书馆');
    await Promise.all([page.waitForURL(/q=/), page.press('#search-q', 'Enter')]);
    await expect.count(page, '#masonry .card', 2);
    await expect.text(page, '#masonry .card:nth-child(1) .card-comment', '小明：我在图书馆见过你');
    await expect.text(page, '#masonry .card:nth-child(2) .card-content', '图书馆三楼 & 靠窗的你');
    assert.deepEqual(await page.locator('#masonry mark').allTextContents(), ['图书馆', '图书馆']);
    await expect.text(page, '#feed-status', '已经到底啦');
    // Two characters: answered from the newest posts, and the page says so.
    await page.goto(server.url + '/search?q=' + encodeURIComponent('食堂'));
    await expect.count(page, '#masonry .card', 1);
    await expect.visible(page, '#search-notice', true);
    await page.goto(server.url + '/search?q=' + encodeURIComponent('没有这样的话'));
    await expect.text(page, '#feed-status', '没有找到相关的帖子或评论');
  }));

test('a topic bar that wraps collapses to one scrolling line with a 展开/收起 toggle', (t) =>
  scenario(t, {
    before: async (server) => {
      for (const topic of ['告白', '美食', '校园', '学习', '失物招领', '运动', '二手交易', '吐槽']) {
        await server.createPost({ content: `关于${topic}`, topic });
      }
    },
  }, async ({ page, server }) => {
    await page.goto(server.url + '/?topic=' + encodeURIComponent('吐槽'));
    await expect.visible(page, '#topic-toggle', false);
    assert.ok(!(await page.locator('#topic-bar').evaluate((b) => b.classList.contains('collapsed'))));

    await page.setViewportSize({ width: 375, height: 700 });
    await expect.visible(page, '#topic-toggle', true);
    await expect.text(page, '#topic-toggle', '展开');
    const bar = page.locator('#topic-bar');
    assert.ok(await bar.evaluate((b) => b.classList.contains('collapsed')));
    const chips = page.locator('#topic-chips');
    assert.ok(await chips.evaluate((c) => c.scrollWidth > c.clientWidth), 'one line that scrolls sideways');
    assert.ok(await chips.evaluate((c) => c.scrollLeft > 0), 'the active chip, last in the row, is scrolled into the middle');

    await page.click('#topic-toggle');
    await expect.text(page, '#topic-toggle', '收起');
    assert.ok(await bar.evaluate((b) => b.classList.contains('expanded')));
    await page.click('#topic-toggle');
    await expect.text(page, '#topic-toggle', '展开');
  }));

test('the fingerprint follows its recipe and stays the same across reloads', (t) =>
  scenario(t, async ({ page, server, context }) => {
    await page.goto(server.url + '/');
    const first = await page.evaluate(() => window.NYX.fingerprint());
    // The value ties likes and bans to a browser, so its recipe is fixed:
    // djb2 over the "|"-joined traits and the canvas drawing.
    const parts = await page.evaluate(() => {
      const c = document.createElement('canvas');
      c.width = 200;
      c.height = 40;
      const x = c.getContext('2d');
      x.textBaseline = 'top';
      x.font = '14px Arial';
      x.fillStyle = '#f60';
      x.fillRect(0, 0, 100, 20);
      x.fillStyle = '#069';
      x.fillText('MoonQuill', 2, 15);
      return [navigator.userAgent, navigator.language, screen.width + 'x' + screen.height, screen.colorDepth, new Date().getTimezoneOffset(), c.toDataURL()];
    });
    let h = 5381;
    for (const ch of parts.join('|')) for (let i = 0; i < ch.length; i++) h = (Math.imul(h, 33) + ch.charCodeAt(i)) | 0;
    assert.equal(first, 'fp' + (h >>> 0).toString(16));

    await page.reload();
    assert.equal(await page.evaluate(() => window.NYX.fingerprint()), first);

    // Without a canvas every load gets a fresh random identity.
    const bare = await context.newPage();
    await bare.addInitScript(() => {
      HTMLCanvasElement.prototype.getContext = () => null;
    });
    await bare.goto(server.url + '/');
    const a = await bare.evaluate(() => window.NYX.fingerprint());
    await bare.reload();
    const b = await bare.evaluate(() => window.NYX.fingerprint());
    assert.match(a, /^fp[0-9a-f]{8,}$/);
    assert.notEqual(a, b);
    assert.notEqual(a, first);
  }));

test('liking toggles on the wall and on the post page, keyed by the fingerprint', (t) =>
  scenario(t, {
    before: (server) => server.createPost({ content: '给你点个赞' }),
  }, async ({ page, server }) => {
    await page.goto(server.url + '/');
    const btn = page.locator('#masonry .card[data-id="1"] .like-btn');
    await btn.click();
    await expect.text(page, '#masonry .card[data-id="1"] .like-count', '1');
    assert.ok(await btn.evaluate((b) => b.classList.contains('liked')));
    // Screen readers hear the count the button shows and whether it is pressed.
    assert.deepEqual(await btn.evaluate((b) => [b.getAttribute('aria-label'), b.getAttribute('aria-pressed')]), ['点赞 1', 'true']);
    const fp = await page.evaluate(() => window.NYX.fingerprint());
    assert.equal(server.sql('SELECT fingerprint FROM likes WHERE post_id=1'), fp);
    assert.equal(new URL(page.url()).pathname, '/', 'the like button does not open the post');

    await btn.click();
    await expect.text(page, '#masonry .card[data-id="1"] .like-count', '0');
    assert.ok(!(await btn.evaluate((b) => b.classList.contains('liked'))));
    assert.deepEqual(await btn.evaluate((b) => [b.getAttribute('aria-label'), b.getAttribute('aria-pressed')]), ['点赞 0', 'false']);

    await page.goto(server.url + '/post/1');
    await page.click('.detail-card .like-btn');
    await expect.text(page, '.detail-card .like-count', '1');
    await page.reload();
    await expect.text(page, '.detail-card .like-count', '1');
  }));

test('a comment appears under the post at once and after a reload', (t) =>
  scenario(t, {
    before: (server) => server.createPost({ content: '留言给我吧' }),
  }, async ({ page, server }) => {
    await page.goto(server.url + '/post/1');
    await expect.text(page, '#comments-title', '全部评论（0）');
    await expect.visible(page, '#comment-empty', true);
    await page.fill('#comment-form [name="nickname"]', '小明');
    await page.fill('#comment-form [name="content"]', '祝福你们<b>呀</b>');
    await page.click('#comment-form button[type="submit"]');
    await expect.count(page, '#comment-list .comment-item', 1);
    assert.equal(await page.locator('#comment-empty').count(), 0);
    await expect.text(page, '#comment-list .comment-item .comment-meta b', '小明');
    assert.equal(await page.inputValue('#comment-form [name="content"]'), '', 'the form is cleared');

    // Without a nickname the comment is anonymous.
    await page.fill('#comment-form [name="content"]', '第二条');
    await page.click('#comment-form button[type="submit"]');
    await expect.count(page, '#comment-list .comment-item', 2);
    await expect.text(page, '#comment-list .comment-item:nth-child(2) .comment-meta b', '匿名');

    await page.reload();
    await expect.text(page, '#comments-title', '全部评论（2）');
    await expect.text(page, '#comment-list .comment-item .comment-text', '祝福你们呀');
    assert.equal(await page.locator('#comment-list .comment-item time').first().textContent().then((s) => /^\d\d-\d\d \d\d:\d\d$/.test(s.trim())), true);
  }));

test('a report asks for a reason and a cancelled prompt sends nothing', (t) =>
  scenario(t, {
    before: (server) => server.createPost({ content: '这条有问题' }),
  }, async ({ page, server, dialogs }) => {
    await page.goto(server.url + '/post/1');

    const reportRequests = [];
    page.on('request', (req) => { if (new URL(req.url()).pathname === '/api/v1/reports') reportRequests.push(req); });
    page.nextPromptAnswer = undefined; // dismissed
    await page.click('.report-btn');
    await expect.eventually(async () => ({ ok: dialogs.length === 1, actual: dialogs }), () => 'the prompt should open');
    await page.waitForLoadState('networkidle');
    assert.equal(reportRequests.length, 0, 'a cancelled prompt sends nothing');
    assert.equal(server.sql('SELECT COUNT(1) FROM reports'), '0');

    page.nextPromptAnswer = '广告';
    await page.click('.report-btn');
    await expect.eventually(async () => ({ ok: dialogs.length === 3, actual: dialogs }), () => 'prompt and alert should follow');
    assert.deepEqual(dialogs.slice(1), [
      { type: 'prompt', message: '请填写举报理由（例如：广告、辱骂、违规内容）' },
      { type: 'alert', message: '举报已提交，感谢您的监督' },
    ]);
    assert.equal(server.sql('SELECT reason FROM reports WHERE post_id=1'), '广告');
  }));

test('a notice dismissed today stays hidden on reload until a newer one is published', (t) =>
  scenario(t, {
    before: (server) => server.addNotice('开学啦', '新学期请文明发言'),
  }, async ({ page, server }) => {
    await page.goto(server.url + '/');
    await expect.visible(page, '#notice-bar', true);
    await expect.text(page, '#notice-bar strong', '开学啦');
    await page.click('#notice-bar [aria-label="关闭公告"]');
    assert.equal(await page.locator('#notice-bar').count(), 0);
    const stored = await page.evaluate(() => localStorage.getItem('nyx_notice_1_' + new Date().toDateString()));
    assert.equal(stored, '1');

    await page.reload();
    await expect.count(page, '#notice-bar', 0);

    // Published the way an administrator does, so the site hears of it.
    await signIn(page, server);
    await page.goto(server.url + '/admin/notices');
    await page.fill('#notice-title', '期末周');
    await page.fill('#notice-content', '加油');
    await Promise.all([page.waitForNavigation(), page.click('form[aria-labelledby="notice-new-title"] button[type="submit"]')]);
    assert.equal(server.sql("SELECT COUNT(*) FROM notices WHERE title='期末周'"), '1');
    await page.goto(server.url + '/');
    await expect.visible(page, '#notice-bar', true);
    await expect.text(page, '#notice-bar strong', '期末周');
  }));

test('/theme.css serves the built-in theme, led by the background rule when one is set', (t) =>
  scenario(t, async ({ page, server }) => {
    let res = await fetch(server.url + '/theme.css');
    assert.equal(res.status, 200);
    assert.equal(res.headers.get('content-type'), 'text/css; charset=utf-8');
    let css = await res.text();
    assert.match(css, /--nyx-accent:\s*#c2255c/);
    assert.doesNotMatch(css, /--nyx-bg-image:url\(/);

    server.setSetting('theme_bg', '/uploads/bg.webp');
    await server.restart();
    res = await fetch(server.url + '/theme.css');
    css = await res.text();
    assert.ok(css.startsWith(":root{--nyx-bg-image:url('/uploads/bg.webp');}\n"), css.slice(0, 80));
    assert.match(css, /--nyx-accent:\s*#c2255c/);

    await page.goto(server.url + '/');
    const image = await page.evaluate(() => getComputedStyle(document.body).backgroundImage);
    assert.match(image, /\/uploads\/bg\.webp/);
    await expect.count(page, '.nyx-bg-layer', 1);
  }));
