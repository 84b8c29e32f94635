// 留言簿：一个示例应用。
// - 公开页面 /x/guestbook/：列出最近的留言（GET），提交新留言（POST 表单 name、message）；
//   /x/guestbook/entries 以 JSON 给出同样的列表。
// - 后台页面 /admin/plugins/guestbook/：留言总数与最近的留言。
// - 任务 prune：每小时只保留最新的 KEEP 条留言。
// - 过滤器 filter.api.response：开放 API 的每个成功回答带上留言总数 guestbook_entries。
// 数据放在自己的表 pl_guestbook_entries 里（nyx.table 建表，重复调用无害）。

var KEEP = 500;
var PAGE = 50;
var TABLE = '';

function esc(s) {
  return String(s).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;').replace(/'/g, '&#39;');
}

function recent(limit) {
  return nyx.db.query('SELECT id, name, message, created_at FROM ' + TABLE + ' ORDER BY id DESC LIMIT ?', limit);
}

function total() {
  var n = nyx.cache.get('total');
  if (n === undefined) {
    n = nyx.db.get('SELECT COUNT(*) AS n FROM ' + TABLE).n;
    nyx.cache.set('total', n, 60);
  }
  return n;
}

function listHTML(rows) {
  if (!rows.length) return '<p>还没有留言。</p>';
  return '<ul class="guestbook">' + rows.map(function (r) {
    return '<li><b>' + esc(r.name) + '</b>：' + esc(r.message) + ' <time>' + esc(r.created_at) + '</time></li>';
  }).join('') + '</ul>';
}

function page(ctx) {
  return {
    body: '<!doctype html><meta charset="utf-8"><title>留言簿</title><h1>留言簿</h1>' +
      '<form method="post" action="/x/guestbook/">' +
      '<input type="hidden" name="csrf_token" value="' + esc(ctx.csrf) + '">' +
      '<label>昵称 <input name="name" maxlength="20" required></label> ' +
      '<label>留言 <input name="message" maxlength="200" required></label> ' +
      '<button>提交</button></form>' + listHTML(recent(PAGE))
  };
}

function add(ctx) {
  var f = ctx.req.form || {};
  var name = String(f.name || '').trim();
  var message = String(f.message || '').trim();
  if (!name || !message) return {status: 400, body: '昵称和留言都不能为空'};
  if (Array.from(name).length > 20 || Array.from(message).length > 200)
    return {status: 400, body: '昵称最多 20 个字，留言最多 200 个字'};
  nyx.db.exec('INSERT INTO ' + TABLE + ' (name, message, ip, created_at) VALUES (?, ?, ?, ?)',
    name, message, ctx.req.ip || '', new Date().toISOString().replace(/\.\d+Z$/, 'Z'));
  nyx.cache.del('total');
  return {redirect: '/x/guestbook/'};
}

function entries() {
  return {json: {ok: true, total: total(), entries: recent(PAGE)}};
}

function admin() {
  return {body: '<h2>留言簿</h2><p>共 ' + total() + ' 条留言</p>' + listHTML(recent(20))};
}

function prune() {
  var newest = nyx.db.get('SELECT MAX(id) AS id FROM ' + TABLE).id;
  if (newest === null || newest <= KEEP) return 0;
  var gone = nyx.db.exec('DELETE FROM ' + TABLE + ' WHERE id <= ?', newest - KEEP).rowsAffected;
  nyx.cache.del('total');
  return gone;
}

function setup() {
  TABLE = nyx.table('entries', {name: 'string', message: 'text', ip: 'string', created_at: 'time'},
    {indexes: [['created_at']]});
  nyx.route('GET', '/', page);
  nyx.route('POST', '/', add);
  nyx.route('GET', '/entries', entries, {json: true});
  nyx.adminPage('/', admin);
  nyx.adminMenu({label: '留言簿', path: '/'});
  nyx.job('prune', '1h', prune);
  nyx.filter('filter.api.response', function (r) { r.guestbook_entries = total(); });
}
