/* MoonQuill page script: the wall, post pages, composing, the install
 * wizard and the small extension object plugins talk to. No framework and
 * no outside network: everything the page needs comes from this site. */
(function () {
  'use strict';

  var NYX = (window.NYX = window.NYX || {});
  var hooks = (NYX.hooks = NYX.hooks || {});
  ['cardHtml', 'cardEl', 'afterRender'].forEach(function (k) {
    if (!Array.isArray(hooks[k])) hooks[k] = [];
  });

  var MB = 1024 * 1024;
  var PAGE_SIZE = 10;
  var HEART_PATH = 'M12 20.2l-1.2-1.1C6.2 15 3.2 12.3 3.2 8.9 3.2 6.2 5.3 4.1 8 4.1c1.5 0 3 .7 4 1.9 1-1.2 2.5-1.9 4-1.9 2.7 0 4.8 2.1 4.8 4.8 0 3.4-3 6.1-7.6 10.2L12 20.2z';
  var BUBBLE_PATH = 'M6.5 4.5h11a2.5 2.5 0 0 1 2.5 2.5v6.5a2.5 2.5 0 0 1-2.5 2.5H11l-4.3 3.4c-.4.3-.9 0-.9-.4V16A2.5 2.5 0 0 1 4 13.5V7a2.5 2.5 0 0 1 2.5-2.5z';
  var AI_STAGES = ['正在提取内容特征', '正在比对社区守则', 'AI 正在给出审核结论', '即将完成'];

  function meta(name) {
    var m = document.querySelector('meta[name="' + name + '"]');
    return m ? m.getAttribute('content') || '' : '';
  }

  var csrf = meta('csrf');

  // ---- small helpers -------------------------------------------------------

  function el(tag, cls, text) {
    var e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined && text !== null) e.textContent = String(text);
    return e;
  }

  function toast(message) {
    window.alert(message);
  }

  function say(message) {
    (typeof NYX.toast === 'function' ? NYX.toast : toast)(message);
  }

  function $(id) {
    return document.getElementById(id);
  }

  function showLine(node, text) {
    if (!node) return;
    node.textContent = text || '';
    node.hidden = !text;
  }

  // First character of a name (a whole code point, so an emoji stays whole).
  function firstChar(name) {
    var chars = Array.from(name || '');
    return chars.length ? chars[0] : '匿';
  }

  function pad2(n) {
    return (n < 10 ? '0' : '') + n;
  }

  // "MM-DD hh:mm" in the browser's time zone; text that is not a date stays as it is.
  function fmtTime(text) {
    if (!text) return '';
    var d = new Date(text);
    if (isNaN(d.getTime())) return text;
    return pad2(d.getMonth() + 1) + '-' + pad2(d.getDate()) + ' ' + pad2(d.getHours()) + ':' + pad2(d.getMinutes());
  }

  function svgIcon(path) {
    var ns = 'http://www.w3.org/2000/svg';
    var svg = document.createElementNS(ns, 'svg');
    svg.setAttribute('class', 'icon');
    svg.setAttribute('viewBox', '0 0 24 24');
    svg.setAttribute('aria-hidden', 'true');
    var p = document.createElementNS(ns, 'path');
    p.setAttribute('d', path);
    svg.appendChild(p);
    return svg;
  }

  function randomHex() {
    var out = '';
    try {
      var buf = new Uint8Array(8);
      window.crypto.getRandomValues(buf);
      for (var i = 0; i < buf.length; i++) out += (buf[i] < 16 ? '0' : '') + buf[i].toString(16);
    } catch (e) {
      for (var j = 0; j < 16; j++) out += Math.floor(Math.random() * 16).toString(16);
    }
    return out;
  }

  // ---- browser fingerprint ---------------------------------------------------
  // Likes, bans and posts are tied to this value, so it must come out the
  // same on every load of the same browser: only stable traits go into it.

  var fpValue = '';

  function fingerprint() {
    if (fpValue) return fpValue;
    try {
      var parts = [
        navigator.userAgent,
        navigator.language,
        screen.width + 'x' + screen.height,
        screen.colorDepth,
        new Date().getTimezoneOffset()
      ];
      var canvas = document.createElement('canvas');
      canvas.width = 200;
      canvas.height = 40;
      var ctx = canvas.getContext('2d');
      ctx.textBaseline = 'top';
      ctx.font = '14px Arial';
      ctx.fillStyle = '#f60';
      ctx.fillRect(0, 0, 100, 20);
      ctx.fillStyle = '#069';
      ctx.fillText('MoonQuill', 2, 15);
      parts.push(canvas.toDataURL());
      var text = parts.join('|');
      var h = 5381;
      for (var i = 0; i < text.length; i++) h = (h * 33 + text.charCodeAt(i)) | 0;
      fpValue = 'fp' + (h >>> 0).toString(16);
    } catch (e) {
      // No canvas: an identity for this page load only.
      fpValue = 'fp' + randomHex();
    }
    return fpValue;
  }

  // ---- request wrapper -------------------------------------------------------

  function parseReply(text, okStatus) {
    try {
      var data = JSON.parse(text);
      if (data && typeof data === 'object' && !Array.isArray(data)) return data;
    } catch (e) { /* not JSON */ }
    return { ok: okStatus };
  }

  function api(url, options) {
    options = options || {};
    var headers = {
      'X-CSRF-Token': csrf,
      'X-Fingerprint': fingerprint(),
      'X-Requested-With': 'XMLHttpRequest'
    };
    var given = options.headers || {};
    Object.keys(given).forEach(function (k) { headers[k] = given[k]; });
    var opts = {};
    Object.keys(options).forEach(function (k) { opts[k] = options[k]; });
    opts.headers = headers;
    if (!opts.credentials) opts.credentials = 'same-origin';
    return fetch(url, opts).then(function (res) {
      return res.text().then(function (text) { return parseReply(text, res.ok); });
    });
  }

  // Fill in the extension object, keeping whatever plugins already put there.
  var exported = {
    version: meta('nyx-version'),
    csrf: csrf,
    api: api,
    el: el,
    toast: toast,
    fingerprint: fingerprint,
    openDialog: openDialog,
    closeDialog: closeDialog
  };
  Object.keys(exported).forEach(function (k) {
    if (NYX[k] === undefined) NYX[k] = exported[k];
  });

  // ---- notice bar ------------------------------------------------------------

  function noticeKey(bar) {
    return 'nyx_notice_' + bar.getAttribute('data-nid') + '_' + new Date().toDateString();
  }

  function initNotice() {
    var bar = $('notice-bar');
    if (!bar) return;
    try {
      if (localStorage.getItem(noticeKey(bar)) === '1') bar.remove();
    } catch (e) { /* storage unavailable: keep showing it */ }
  }

  function dismissNotice() {
    var bar = $('notice-bar');
    if (!bar) return;
    try {
      localStorage.setItem(noticeKey(bar), '1');
    } catch (e) { /* private mode: dismiss for this page only */ }
    bar.remove();
  }
  window.dismissNotice = dismissNotice;

  // ---- cards -----------------------------------------------------------------

  function runCardHooks(card, post) {
    hooks.cardHtml.forEach(function (f) {
      try {
        var html = f('', post);
        if (typeof html === 'string' && html) {
          var extra = el('div', 'nyx-plugin-card-extra');
          extra.innerHTML = html;
          card.appendChild(extra);
        }
      } catch (e) { /* a plugin's fault must not break the wall */ }
    });
    ['cardEl', 'afterRender'].forEach(function (name) {
      hooks[name].forEach(function (f) {
        try { f(card, post); } catch (e) { /* ignored, as above */ }
      });
    });
  }

  function buildCard(p) {
    var id = p.id;
    var card = el('article', 'card post-card');
    card.setAttribute('data-id', id);

    var head = el('div', 'card-head');
    var avatar = el('span', 'avatar', firstChar(p.nickname));
    avatar.setAttribute('aria-hidden', 'true');
    head.appendChild(avatar);
    var metaBox = el('div', 'card-meta');
    var nameLine = el('div', 'card-name');
    var nick = p.nickname || '匿名';
    var nameEl;
    if (p.user_id) {
      nameEl = el('a', 'nick', nick);
      nameEl.href = '/u/' + p.user_id;
    } else {
      nameEl = el('span', 'nick', nick);
    }
    nameLine.appendChild(nameEl);
    (Array.isArray(p.badges) ? p.badges : []).forEach(function (b) {
      var badge = el('span', 'badge', b);
      badge.title = '该帖带有管理员或插件标识';
      nameLine.appendChild(badge);
    });
    metaBox.appendChild(nameLine);
    var time = el('time', 'card-time', fmtTime(p.created_at));
    if (p.created_at) time.setAttribute('datetime', p.created_at);
    metaBox.appendChild(time);
    head.appendChild(metaBox);
    card.appendChild(head);

    var body = el('a', 'card-body');
    body.href = '/post/' + id;
    if (p.topic) body.appendChild(el('span', 'topic-chip', '# ' + p.topic));
    if (p.content_html) {
      // Search answers carry the text already escaped by the server, with
      // the matches marked.
      var marked = el('div', 'card-content');
      marked.innerHTML = p.content_html;
      body.appendChild(marked);
    } else if (p.content) {
      body.appendChild(el('div', 'card-content', p.content));
    }
    var images = Array.isArray(p.images) ? p.images : [];
    if (images.length) {
      var grid = el('div', 'media-grid media-' + Math.min(images.length, 4));
      // A feed card shows at most nine pictures; the post page has them all.
      var shown = images.slice(0, 9);
      var sizes = Array.isArray(p.image_sizes) ? p.image_sizes : [];
      shown.forEach(function (src, i) {
        var cell = el('span', 'media-cell');
        var img = el('img');
        // The stored size reserves the picture's box before it loads.
        var size = sizes[i];
        if (size && size.width > 0 && size.height > 0) {
          img.width = size.width;
          img.height = size.height;
        }
        img.src = src;
        img.alt = '帖子图片';
        img.loading = 'lazy';
        img.decoding = 'async';
        cell.appendChild(img);
        if (i === shown.length - 1 && images.length > shown.length) {
          cell.appendChild(el('span', 'media-more', '+' + (images.length - shown.length)));
        }
        grid.appendChild(cell);
      });
      body.appendChild(grid);
    }
    card.appendChild(body);

    var videos = Array.isArray(p.videos) ? p.videos : [];
    if (videos.length) {
      // Outside the link, so that the player's controls do not open the post.
      var vbox = el('div', 'card-videos');
      videos.forEach(function (src) {
        var v = el('video');
        v.src = src;
        v.controls = true;
        v.preload = 'metadata';
        v.setAttribute('playsinline', '');
        vbox.appendChild(v);
      });
      card.appendChild(vbox);
    }

    var comments = Array.isArray(p.comments) ? p.comments : [];
    if (comments.length) {
      var list = el('div', 'card-comments');
      comments.forEach(function (c) {
        var line = el('div', 'card-comment');
        line.appendChild(el('b', '', (c.nickname || '匿名') + '：'));
        if (c.content_html) {
          var text = el('span');
          text.innerHTML = c.content_html;
          line.appendChild(text);
        } else {
          line.appendChild(document.createTextNode(c.content || ''));
        }
        list.appendChild(line);
      });
      if ((p.comment_count || 0) > comments.length) {
        var more = el('a', 'card-more', '查看全部 ' + p.comment_count + ' 条评论');
        more.href = '/post/' + id;
        list.appendChild(more);
      }
      card.appendChild(list);
    }

    var actions = el('div', 'card-actions');
    var like = el('button', 'like-btn');
    like.type = 'button';
    like.setAttribute('data-id', id);
    setLikeState(like, p.likes || 0, false);
    like.appendChild(svgIcon(HEART_PATH));
    like.appendChild(el('span', 'like-count', p.likes || 0));
    actions.appendChild(like);
    var cc = el('span', 'comment-count');
    cc.appendChild(svgIcon(BUBBLE_PATH));
    cc.appendChild(el('span', 'sr-only', '评论 '));
    cc.appendChild(el('span', '', p.comment_count || 0));
    actions.appendChild(cc);
    card.appendChild(actions);

    card.addEventListener('click', function (e) {
      if (e.target.closest('button, a, video, input, textarea, select, label')) return;
      window.location.href = '/post/' + id;
    });

    runCardHooks(card, p);
    return card;
  }

  // ---- feed ------------------------------------------------------------------

  function initFeed() {
    var box = $('masonry');
    if (!box) return;
    var status = $('feed-status');
    var sentinel = $('feed-sentinel');
    var topic = box.getAttribute('data-topic') || '';
    // The search page pages through the search API with the same cards.
    var query = box.getAttribute('data-q');
    var lastId = 0;
    var loading = false;
    var finished = false;
    var shown = 0;
    var observer = null;

    function setStatus(text) {
      showLine(status, text);
    }

    function nearBottom() {
      var doc = document.documentElement;
      return window.innerHeight + window.scrollY >= doc.scrollHeight - 500;
    }

    function onScroll() {
      if (nearBottom()) load();
    }

    function stop() {
      if (observer) observer.disconnect();
      window.removeEventListener('scroll', onScroll);
      if (sentinel) sentinel.remove();
    }

    // Restarting the observation makes the observer report the sentinel's
    // current state again, so a page that does not fill the screen loads on.
    function rearm() {
      if (observer && sentinel) {
        observer.unobserve(sentinel);
        observer.observe(sentinel);
      } else if (!observer) {
        onScroll();
      }
    }

    function load() {
      if (loading || finished) return;
      loading = true;
      setStatus('加载中...');
      var url = (query === null ? '/api/v1/posts?' : '/api/v1/search?q=' + encodeURIComponent(query) + '&') +
        'before=' + lastId + '&limit=' + PAGE_SIZE + '&topic=' + encodeURIComponent(topic);
      api(url).then(function (d) {
        loading = false;
        if (!d || !d.ok) {
          setStatus(d && d.msg && query !== null ? d.msg : '加载失败，请刷新页面重试');
          return;
        }
        var notice = $('search-notice');
        if (notice && d.notice) {
          notice.textContent = d.notice;
          notice.hidden = false;
        }
        var posts = Array.isArray(d.posts) ? d.posts : [];
        var frag = document.createDocumentFragment();
        posts.forEach(function (p) {
          frag.appendChild(buildCard(p));
        });
        box.appendChild(frag);
        shown += posts.length;
        if (posts.length) lastId = posts[posts.length - 1].id;
        if (posts.length < PAGE_SIZE) {
          finished = true;
          setStatus(shown ? '已经到底啦' : query !== null ? '没有找到相关的帖子或评论' : '还没有帖子，点击右下角发布第一条');
          stop();
          return;
        }
        setStatus('');
        rearm();
      }, function () {
        loading = false;
        setStatus('网络异常，请稍后重试');
      });
    }

    if ('IntersectionObserver' in window && sentinel) {
      observer = new IntersectionObserver(function (entries) {
        for (var i = 0; i < entries.length; i++) {
          if (entries[i].isIntersecting) {
            load();
            return;
          }
        }
      }, { rootMargin: '400px' });
    } else {
      window.addEventListener('scroll', onScroll, { passive: true });
    }
    load();
    if (observer) observer.observe(sentinel);
  }

  // ---- likes and reports -----------------------------------------------------

  // The button's name carries the count it shows; aria-pressed the liked state.
  function setLikeState(btn, likes, liked) {
    btn.setAttribute('aria-label', '点赞 ' + likes);
    btn.setAttribute('aria-pressed', liked ? 'true' : 'false');
  }

  function toggleLike(btn) {
    var id = btn.getAttribute('data-id');
    if (btn.disabled) return;
    btn.disabled = true;
    api('/api/v1/posts/' + encodeURIComponent(id) + '/like', { method: 'POST' }).then(function (d) {
      btn.disabled = false;
      if (!d.ok) {
        say(d.msg || '操作失败');
        return;
      }
      var count = btn.querySelector('.like-count');
      if (count) count.textContent = d.likes;
      btn.classList.toggle('liked', !!d.liked);
      setLikeState(btn, d.likes, !!d.liked);
    }, function () {
      btn.disabled = false;
      say('操作失败');
    });
  }

  function report(btn) {
    var reason = window.prompt('请填写举报理由（例如：广告、辱骂、违规内容）');
    if (reason === null || !reason.trim()) return;
    var fd = new FormData();
    fd.append('post_id', btn.getAttribute('data-id'));
    fd.append('reason', reason.trim());
    api('/api/v1/reports', { method: 'POST', body: fd }).then(function (d) {
      say(d.msg || (d.ok ? '举报已提交' : '举报失败'));
    }, function () {
      say('举报失败');
    });
  }

  document.addEventListener('click', function (e) {
    var target = e.target;
    if (!target || !target.closest) return;
    var likeBtn = target.closest('.like-btn');
    if (likeBtn) {
      e.preventDefault();
      toggleLike(likeBtn);
      return;
    }
    var reportBtn = target.closest('.report-btn');
    if (reportBtn) {
      e.preventDefault();
      report(reportBtn);
    }
  });

  // ---- comment form ----------------------------------------------------------

  function initCommentForm() {
    var form = $('comment-form');
    if (!form) return;
    form.addEventListener('submit', function (e) {
      e.preventDefault();
      var btn = form.querySelector('button[type="submit"]');
      var fd = new FormData(form);
      fd.set('post_id', form.getAttribute('data-post') || '');
      if (btn) btn.disabled = true;
      api('/api/v1/comments', { method: 'POST', body: fd }).then(function (d) {
        if (btn) btn.disabled = false;
        if (!d.ok) {
          say(d.msg || '评论失败');
          return;
        }
        var empty = $('comment-empty');
        if (empty) empty.remove();
        var nick = String(fd.get('nickname') || '').trim() || '匿名';
        var item = el('div', 'comment-item comment-new');
        item.appendChild(el('span', 'avatar avatar-sm', firstChar(nick)));
        var body = el('div', 'comment-body');
        var metaLine = el('div', 'comment-meta');
        metaLine.appendChild(el('b', '', nick));
        // A held comment is shown only here, to its author, until approved.
        if (d.held) metaLine.appendChild(el('span', 'held-tag', '待审核'));
        body.appendChild(metaLine);
        body.appendChild(el('div', 'comment-text', String(fd.get('content') || '')));
        item.appendChild(body);
        var list = $('comment-list') || form.parentNode;
        list.appendChild(item);
        var title = $('comments-title');
        if (title && !d.held) title.textContent = '全部评论（' + list.querySelectorAll('.comment-item:not(.comment-held)').length + '）';
        if (d.held) {
          item.classList.add('comment-held');
          say(d.msg || '已提交，等待审核');
        }
        form.reset();
      }, function () {
        if (btn) btn.disabled = false;
        say('评论失败');
      });
    });
  }

  // ---- compose page ----------------------------------------------------------

  function fmtSize(bytes) {
    if (bytes >= MB) return (bytes / MB).toFixed(1) + 'MB';
    return Math.max(1, Math.round(bytes / 1024)) + 'KB';
  }

  // ---- dialogs ---------------------------------------------------------------
  //
  // openDialog(dialog, options) / closeDialog(dialog): the one keyboard-safe way
  // to show a modal dialog, used by every dialog of the site and the back office
  // (and offered to plugins as NYX.openDialog / NYX.closeDialog).
  //   - `dialog` is the element to show (its `hidden` attribute is cleared);
  //   - focus moves into it: to options.focus, else its first focusable control,
  //     else the dialog itself;
  //   - Tab and Shift+Tab cycle through its focusable controls and never reach
  //     the page behind it;
  //   - Escape calls options.onEscape (default: closeDialog); a dialog that must
  //     stay open for a while (a running upload) passes a function that ignores it;
  //   - closeDialog hides it and returns focus to the element that had it when
  //     the dialog opened (or options.returnTo). closeDialog(dialog, false) skips
  //     that, for a dialog that hands over to the next one; it returns the
  //     element focus would have gone back to.
  // Dialogs may stack; only the topmost handles keys.
  var dialogStack = [];
  var FOCUSABLE = 'a[href], area[href], button:not([disabled]), input:not([disabled]):not([type="hidden"]), ' +
    'select:not([disabled]), textarea:not([disabled]), iframe, [contenteditable="true"], [tabindex]:not([tabindex="-1"])';

  function focusableIn(box) {
    return Array.prototype.filter.call(box.querySelectorAll(FOCUSABLE), function (n) {
      return !n.closest('[hidden]') && n.getClientRects().length > 0;
    });
  }

  function topDialog() {
    return dialogStack.length ? dialogStack[dialogStack.length - 1] : null;
  }

  function openDialog(dialog, options) {
    if (!dialog) return;
    options = options || {};
    var entry = null;
    dialogStack.forEach(function (d) { if (d.el === dialog) entry = d; });
    if (!entry) {
      var back = options.returnTo || document.activeElement;
      entry = { el: dialog, returnTo: back && back !== document.body ? back : null };
      dialogStack.push(entry);
    }
    entry.onEscape = options.onEscape || function () { closeDialog(dialog); };
    dialog.hidden = false;
    document.body.classList.add('modal-open');
    var target = options.focus || focusableIn(dialog)[0];
    if (!target) {
      target = dialog.querySelector('[role="dialog"], [role="alertdialog"]') || dialog;
      if (!target.hasAttribute('tabindex')) target.setAttribute('tabindex', '-1');
    }
    target.focus();
  }

  function closeDialog(dialog, restoreFocus) {
    if (!dialog) return null;
    var entry = null;
    dialogStack = dialogStack.filter(function (d) {
      if (d.el === dialog) entry = d;
      return d.el !== dialog;
    });
    dialog.hidden = true;
    if (!dialogStack.length) document.body.classList.remove('modal-open');
    var back = entry && entry.returnTo;
    if (restoreFocus !== false && back && document.contains(back)) back.focus();
    return back || null;
  }

  document.addEventListener('keydown', function (e) {
    var top = topDialog();
    if (!top) return;
    if (e.key === 'Escape') {
      e.preventDefault();
      top.onEscape();
      return;
    }
    if (e.key !== 'Tab') return;
    var items = focusableIn(top.el);
    if (!items.length) {
      e.preventDefault();
      return;
    }
    var first = items[0];
    var last = items[items.length - 1];
    var active = document.activeElement;
    var inside = top.el.contains(active);
    if (e.shiftKey && (active === first || !inside)) {
      e.preventDefault();
      last.focus();
    } else if (!e.shiftKey && (active === last || !inside)) {
      e.preventDefault();
      first.focus();
    }
  });

  function initCompose() {
    var form = $('compose-form');
    if (!form) return;
    // The script shows its own messages; the browser's bubbles would pre-empt them.
    form.noValidate = true;

    var reserved = (form.getAttribute('data-admin-nicks') || '').split(',')
      .map(function (s) { return s.trim().toLowerCase(); })
      .filter(function (s) { return s; });
    var maxImages = parseInt(form.getAttribute('data-max-images'), 10) || 15;
    var maxVideos = parseInt(form.getAttribute('data-max-videos'), 10) || 3;

    var zone = $('dropzone');
    var input = $('media-input');
    var previews = $('media-previews');
    var errLine = $('compose-err');
    var progress = $('upload-progress');
    var progressBar = $('upload-progress-bar');
    var progressText = $('upload-progress-text');
    var submitBtn = $('compose-submit') || form.querySelector('button[type="submit"]');

    var captchaModal = $('captcha-modal');
    var captchaImg = $('captcha-img');
    var captchaCode = $('captcha-code');
    var captchaErr = $('captcha-err');
    var captchaOk = $('captcha-ok');
    var adminModal = $('admin-modal');
    var adminUser = $('admin-user');
    var adminPass = $('admin-pass');
    var adminErr = $('admin-err');
    var aiOverlay = $('ai-overlay');
    var aiStage = $('ai-stage');

    var files = []; // { file, kind: 'image' | 'video', url }
    var captchaId = '';
    var captchaSeq = 0;
    var creds = { user: '', pass: '' };
    var sending = false;
    var aiTimer = null;

    function showErr(text) {
      showLine(errLine, text);
    }

    // -- media selection --

    function count(kind) {
      return files.filter(function (f) { return f.kind === kind; }).length;
    }

    function renderPreviews() {
      if (!previews) return;
      previews.textContent = '';
      files.forEach(function (f, i) {
        var item = el('div', 'preview-item');
        var thumb;
        if (f.kind === 'image') {
          thumb = el('img', 'preview-thumb');
          thumb.src = f.url;
          thumb.alt = '';
        } else {
          thumb = el('span', 'preview-thumb preview-video', '视频');
        }
        item.appendChild(thumb);
        var rm = el('button', 'preview-remove', '×');
        rm.type = 'button';
        rm.title = '移除';
        rm.setAttribute('aria-label', '移除');
        rm.addEventListener('click', function (e) {
          e.stopPropagation();
          var gone = files.splice(i, 1)[0];
          if (gone && gone.url) URL.revokeObjectURL(gone.url);
          renderPreviews();
        });
        item.appendChild(rm);
        var info = el('div', 'preview-info');
        info.appendChild(el('span', 'preview-name', f.file.name));
        info.appendChild(el('span', 'preview-size', fmtSize(f.file.size)));
        item.appendChild(info);
        previews.appendChild(item);
      });
    }

    function addFiles(list) {
      var msgs = [];
      function note(m) {
        if (msgs.indexOf(m) < 0) msgs.push(m);
      }
      Array.prototype.forEach.call(list || [], function (file) {
        var type = file.type || '';
        var isImage = type.indexOf('image/') === 0;
        var isVideo = type.indexOf('video/') === 0;
        if (!isImage && !isVideo) return note(file.name + '：不支持的格式');
        if (isImage && file.size > 10 * MB) return note(file.name + '：图片不能超过 10MB');
        if (isVideo && file.size > 70 * MB) return note(file.name + '：视频不能超过 70MB');
        if (isImage && count('image') >= maxImages) return note('图片最多 ' + maxImages + ' 张');
        if (isVideo && count('video') >= maxVideos) return note('视频最多 ' + maxVideos + ' 个');
        files.push({ file: file, kind: isImage ? 'image' : 'video', url: isImage ? URL.createObjectURL(file) : '' });
      });
      renderPreviews();
      showErr(msgs.join('；'));
    }

    if (zone && input) {
      zone.addEventListener('click', function (e) {
        if (e.target === input) return;
        input.click();
      });
      zone.addEventListener('keydown', function (e) {
        if (e.key === 'Enter' || e.key === ' ' || e.key === 'Spacebar') {
          e.preventDefault();
          input.click();
        }
      });
      input.addEventListener('change', function () {
        addFiles(input.files);
        input.value = '';
      });
      zone.addEventListener('dragover', function (e) {
        e.preventDefault();
        zone.classList.add('dragover');
      });
      zone.addEventListener('dragleave', function () {
        zone.classList.remove('dragover');
      });
      zone.addEventListener('drop', function (e) {
        e.preventDefault();
        zone.classList.remove('dragover');
        if (e.dataTransfer) addFiles(e.dataTransfer.files);
      });
      // A file dropped next to the zone must not replace the page.
      ['dragover', 'drop'].forEach(function (type) {
        document.addEventListener(type, function (e) {
          if (!zone.contains(e.target)) e.preventDefault();
        });
      });
    }

    // -- captcha dialog --

    function loadCaptcha() {
      var seq = ++captchaSeq;
      captchaId = '';
      if (captchaImg) captchaImg.textContent = '加载中...';
      api('/api/captcha').then(function (d) {
        if (seq !== captchaSeq) return;
        captchaId = d.id || '';
        if (captchaImg) {
          if (d.svg) captchaImg.innerHTML = d.svg;
          else captchaImg.textContent = '点击刷新';
        }
      }, function () {
        if (seq === captchaSeq && captchaImg) captchaImg.textContent = '点击刷新';
      });
    }

    function openCaptcha(returnTo) {
      showLine(captchaErr, '');
      if (captchaCode) captchaCode.value = '';
      openDialog(captchaModal, {
        focus: captchaCode,
        returnTo: returnTo,
        // While the post is uploading the dialog stays.
        onEscape: function () { if (!sending) closeCaptcha(); }
      });
      loadCaptcha();
    }

    function closeCaptcha() {
      closeDialog(captchaModal);
    }

    function confirmCaptcha() {
      if (sending) return;
      var code = captchaCode ? captchaCode.value.trim() : '';
      if (!/^[0-9]{4}$/.test(code)) {
        showLine(captchaErr, '请输入 4 位数字验证码');
        return;
      }
      showLine(captchaErr, '');
      send(code);
    }

    if (captchaModal) {
      if (captchaImg) {
        captchaImg.addEventListener('click', loadCaptcha);
        captchaImg.addEventListener('keydown', function (e) {
          if (e.key === 'Enter' || e.key === ' ') {
            e.preventDefault();
            loadCaptcha();
          }
        });
      }
      if (captchaCode) {
        captchaCode.addEventListener('keydown', function (e) {
          if (e.key === 'Enter') {
            e.preventDefault();
            confirmCaptcha();
          }
        });
      }
      if (captchaOk) captchaOk.addEventListener('click', confirmCaptcha);
      var cc = $('captcha-cancel');
      if (cc) cc.addEventListener('click', function () { if (!sending) closeCaptcha(); });
      var cmask = captchaModal.querySelector('.modal-mask');
      if (cmask) cmask.addEventListener('click', function () { if (!sending) closeCaptcha(); });
    }

    // -- administrator dialog --

    function openAdmin(nick) {
      var label = $('admin-nick');
      if (label) label.textContent = nick;
      showLine(adminErr, '');
      openDialog(adminModal, { focus: adminUser });
    }

    function confirmAdmin() {
      var u = adminUser ? adminUser.value.trim() : '';
      var p = adminPass ? adminPass.value : '';
      if (!u || !p) {
        showLine(adminErr, '请输入后台账号与密码');
        return;
      }
      creds = { user: u, pass: p };
      // The captcha takes over; closing it later returns to what opened this one.
      openCaptcha(closeDialog(adminModal, false));
    }

    if (adminModal) {
      var ok = $('admin-ok');
      if (ok) ok.addEventListener('click', confirmAdmin);
      var ac = $('admin-cancel');
      if (ac) ac.addEventListener('click', function () { closeDialog(adminModal); });
      var amask = adminModal.querySelector('.modal-mask');
      if (amask) amask.addEventListener('click', function () { closeDialog(adminModal); });
      [adminUser, adminPass].forEach(function (f) {
        if (f) f.addEventListener('keydown', function (e) {
          if (e.key === 'Enter') {
            e.preventDefault();
            confirmAdmin();
          }
        });
      });
    }


    // -- AI overlay --

    function startAI() {
      if (!aiOverlay) return;
      var i = 0;
      if (aiStage) aiStage.textContent = AI_STAGES[0];
      // Nothing to press while the check runs, and Escape cannot stop it.
      openDialog(aiOverlay, { onEscape: function () {} });
      clearInterval(aiTimer);
      aiTimer = setInterval(function () {
        if (i >= AI_STAGES.length - 1) {
          clearInterval(aiTimer);
          return;
        }
        i++;
        if (aiStage) aiStage.textContent = AI_STAGES[i];
      }, 2200);
    }

    function stopAI() {
      clearInterval(aiTimer);
      aiTimer = null;
      if (aiOverlay && !aiOverlay.hidden) closeDialog(aiOverlay);
    }

    // -- sending --

    function setProgress(pct) {
      if (progressBar) progressBar.style.width = pct + '%';
      if (progressText) progressText.textContent = pct + '%';
      if (progress) progress.setAttribute('aria-valuenow', pct);
    }

    function setBusy(busy) {
      sending = busy;
      if (submitBtn) {
        submitBtn.disabled = busy;
        submitBtn.textContent = busy ? '发布中...' : '发布';
      }
      if (captchaOk) {
        captchaOk.disabled = busy;
        captchaOk.textContent = busy ? '发布中...' : '确认发布';
      }
    }

    function fail(text) {
      stopAI();
      setBusy(false);
      closeCaptcha();
      if (progress) progress.hidden = true;
      showErr(text);
    }

    function send(code) {
      setBusy(true);
      showErr('');
      var fd = new FormData(form);
      files.forEach(function (f) {
        fd.append(f.kind === 'image' ? 'images' : 'videos', f.file, f.file.name);
      });
      fd.append('captcha_id', captchaId);
      fd.append('captcha_code', code);
      fd.append('fingerprint', fingerprint());
      fd.append('admin_user', creds.user);
      fd.append('admin_pass', creds.pass);
      // This attempt spends both the captcha and the credentials.
      creds = { user: '', pass: '' };

      setProgress(0);
      if (progress) progress.hidden = false;
      var xhr = new XMLHttpRequest();
      xhr.open('POST', form.getAttribute('action') || '/compose');
      xhr.setRequestHeader('X-CSRF-Token', csrf);
      xhr.setRequestHeader('X-Requested-With', 'XMLHttpRequest');
      xhr.upload.addEventListener('progress', function (e) {
        if (e.lengthComputable && e.total > 0) setProgress(Math.floor((e.loaded * 100) / e.total));
      });
      xhr.upload.addEventListener('load', function () {
        setProgress(100);
        closeCaptcha();
        startAI();
      });
      xhr.addEventListener('load', function () {
        var d = parseReply(xhr.responseText, xhr.status >= 200 && xhr.status < 300);
        if (xhr.status === 200 && d.ok) {
          window.location.href = d.redirect || '/';
          return;
        }
        fail(d.msg || '发布失败，请稍后重试');
      });
      xhr.addEventListener('error', function () {
        fail('网络异常，请稍后重试');
      });
      xhr.send(fd);
    }

    form.addEventListener('submit', function (e) {
      e.preventDefault();
      if (sending) return;
      var content = form.elements.content ? form.elements.content.value.trim() : '';
      if (!content) {
        showErr('请填写内容');
        return;
      }
      showErr('');
      creds = { user: '', pass: '' };
      var nick = form.elements.nickname ? form.elements.nickname.value.trim() : '';
      // An empty nickname is published as 匿名, so it is guarded like one.
      var key = (nick || '匿名').toLowerCase();
      if (reserved.indexOf(key) >= 0) {
        openAdmin(nick || '匿名');
      } else {
        openCaptcha();
      }
    });
  }

  // ---- registration code (begin) ---------------------------------------------

  function initSendCode() {
    var btn = $('send-code');
    if (!btn) return;
    var label = '发送验证码';
    btn.addEventListener('click', function () {
      var field = $(btn.getAttribute('data-email'));
      var email = field ? field.value.trim() : '';
      if (!email) {
        say('请先填写邮箱');
        return;
      }
      btn.disabled = true;
      var fd = new FormData();
      fd.append('email', email);
      function restore() {
        btn.textContent = label;
        btn.disabled = false;
      }
      api('/api/register-code', { method: 'POST', body: fd }).then(function (r) {
        if (!r || !r.ok) {
          say((r && r.msg) || '发送失败');
          restore();
          return;
        }
        var left = 60;
        btn.textContent = left + ' 秒后重发';
        var timer = setInterval(function () {
          left -= 1;
          if (left <= 0) {
            clearInterval(timer);
            restore();
          } else {
            btn.textContent = left + ' 秒后重发';
          }
        }, 1000);
      }, function () {
        say('发送失败');
        restore();
      });
    });
  }

  // ---- registration code (end) -----------------------------------------------

  // ---- install wizard --------------------------------------------------------

  function initInstall() {
    var form = $('install-form');
    if (!form) return;
    form.noValidate = true;
    var sections = Array.prototype.slice.call(form.querySelectorAll('.install-step'));
    var markers = Array.prototype.slice.call(document.querySelectorAll('.step-marker'));
    var prev = $('install-prev');
    var next = $('install-next');
    var submit = $('install-submit');
    var err = $('install-err');
    var mysql = $('mysql-fields');
    var step = 1;

    function value(name) {
      var f = form.elements[name];
      return f && typeof f.value === 'string' ? f.value : '';
    }

    function dbType() {
      var checked = form.querySelector('input[name="db_type"]:checked');
      return checked ? checked.value : 'sqlite';
    }

    function show(n) {
      step = n;
      sections.forEach(function (s) {
        s.hidden = Number(s.getAttribute('data-step')) !== n;
      });
      markers.forEach(function (m) {
        m.classList.toggle('active', Number(m.getAttribute('data-step')) <= n);
      });
      if (prev) prev.hidden = n === 1;
      if (next) next.hidden = n === 3;
      if (submit) {
        submit.classList.toggle('btn-primary', n === 3);
        submit.classList.toggle('btn-secondary', n !== 3);
      }
      showLine(err, '');
    }

    function syncDb() {
      if (mysql) mysql.hidden = dbType() !== 'mysql';
    }

    function check(n) {
      if (n === 1 && dbType() === 'mysql') {
        var blank = ['mysql_host', 'mysql_port', 'mysql_name', 'mysql_user'].some(function (k) {
          return !value(k).trim();
        });
        if (blank) return '请完整填写 MySQL 连接信息';
      }
      if (n === 2 && !value('site_name').trim()) return '请填写网站名称';
      return '';
    }

    Array.prototype.forEach.call(form.querySelectorAll('input[name="db_type"]'), function (r) {
      r.addEventListener('change', syncDb);
    });
    if (next) next.addEventListener('click', function () {
      var m = check(step);
      if (m) {
        showLine(err, m);
        return;
      }
      show(Math.min(3, step + 1));
    });
    if (prev) prev.addEventListener('click', function () {
      show(Math.max(1, step - 1));
    });

    form.addEventListener('submit', function (e) {
      e.preventDefault();
      for (var n = 1; n <= 2; n++) {
        var m = check(n);
        if (m) {
          show(n);
          showLine(err, m);
          return;
        }
      }
      if (Array.from(value('admin_user').trim()).length < 3 || value('admin_pass').length < 6) {
        show(3);
        showLine(err, '管理员用户名至少 3 位、密码至少 6 位');
        return;
      }
      if (submit) {
        submit.disabled = true;
        submit.textContent = '安装中...';
      }
      function restore(text) {
        if (submit) {
          submit.disabled = false;
          submit.textContent = '完成安装';
        }
        showLine(err, text);
      }
      fetch(form.getAttribute('action') || '/install', {
        method: 'POST',
        credentials: 'same-origin',
        headers: {
          'Content-Type': 'application/x-www-form-urlencoded;charset=UTF-8',
          'X-Requested-With': 'XMLHttpRequest',
          'X-CSRF-Token': csrf
        },
        body: new URLSearchParams(new FormData(form)).toString()
      }).then(function (res) {
        return res.text().then(function (t) { return parseReply(t, false); });
      }).then(function (d) {
        if (d.ok === true) {
          window.location.href = d.redirect || '/';
          return;
        }
        restore(d.msg || '安装失败，请检查填写内容');
      }, function () {
        restore('网络异常，请稍后重试');
      });
    });

    syncDb();
    show(1);
  }

  // ---- topic bar -------------------------------------------------------------

  function initTopicBar() {
    var bar = $('topic-bar');
    var chips = $('topic-chips');
    var toggle = $('topic-toggle');
    if (!bar || !chips || !toggle) return;
    var expanded = false;
    var timer = null;

    // Whether the chips, laid out freely, take more than one line.
    function wraps() {
      bar.classList.remove('collapsed', 'expanded');
      var kids = chips.children;
      if (kids.length < 2) return false;
      return kids[kids.length - 1].offsetTop > kids[0].offsetTop + 4;
    }

    function centreActive() {
      var active = chips.querySelector('.chip.active');
      if (!active) return;
      chips.scrollLeft = active.offsetLeft - (chips.clientWidth - active.offsetWidth) / 2;
    }

    function layout() {
      if (!wraps()) {
        toggle.hidden = true;
        return;
      }
      toggle.hidden = false;
      bar.classList.add(expanded ? 'expanded' : 'collapsed');
      toggle.textContent = expanded ? '收起' : '展开';
      toggle.setAttribute('aria-expanded', expanded ? 'true' : 'false');
      if (!expanded) centreActive();
    }

    toggle.addEventListener('click', function () {
      expanded = !expanded;
      layout();
    });
    chips.addEventListener('wheel', function (e) {
      if (!bar.classList.contains('collapsed')) return;
      if (Math.abs(e.deltaY) > Math.abs(e.deltaX)) {
        chips.scrollLeft += e.deltaY;
        e.preventDefault();
      }
    }, { passive: false });
    window.addEventListener('resize', function () {
      clearTimeout(timer);
      timer = setTimeout(layout, 150);
    });
    layout();
  }

  // ---- back office -------------------------------------------------------------

  // Forms carrying data-confirm ask first; declining cancels the submission.
  function initConfirmForms() {
    document.addEventListener('submit', function (e) {
      var form = e.target;
      if (!form || !form.getAttribute) return;
      // The button that submitted may carry its own question (reject vs approve).
      var btn = e.submitter;
      var text = (btn && btn.getAttribute && btn.getAttribute('data-confirm')) || form.getAttribute('data-confirm');
      if (text && !window.confirm(text)) e.preventDefault();
    }, true);
  }

  // 立即更新 on the update page: the answer comes before the restart, and a
  // connection cut by the restart itself is reported as such.
  function initSelfUpdate() {
    var btn = $('self-update-btn');
    var msg = $('self-update-msg');
    if (!btn || !msg) return;
    btn.addEventListener('click', function () {
      if (!window.confirm('确定立即更新到最新版本吗？\n更新过程中服务会短暂重启（原地换载，一般 1-2 秒）。')) return;
      btn.disabled = true;
      msg.textContent = '正在下载并校验新版本，请勿关闭页面…';
      fetch('/admin/update/apply', {
        method: 'POST',
        credentials: 'same-origin',
        headers: { 'X-CSRF-Token': csrf, 'X-Requested-With': 'XMLHttpRequest' }
      }).then(function (r) { return r.json(); }).then(function (d) {
        if (d && d.ok) {
          msg.textContent = (d.msg || '更新完成') + '，3 秒后自动刷新…';
          setTimeout(function () { location.reload(); }, 3000);
        } else {
          msg.textContent = (d && d.msg) || '更新失败';
          btn.disabled = false;
        }
      }).catch(function () {
        msg.textContent = '连接中断：若由重启所致，说明更新可能已成功，请刷新页面查看版本';
        btn.disabled = false;
      });
    });
  }

  // The narrow-screen sidebar opens and closes with the menu button;
  // Escape closes it and gives focus back to the button.
  function initSideToggle() {
    var btn = $('side-toggle');
    var side = $('sidebar');
    if (!btn || !side) return;
    function set(open) {
      side.classList.toggle('open', open);
      btn.setAttribute('aria-expanded', open ? 'true' : 'false');
    }
    btn.addEventListener('click', function () {
      var open = !side.classList.contains('open');
      set(open);
      if (open) {
        var first = side.querySelector('a, button');
        if (first) first.focus();
      }
    });
    document.addEventListener('keydown', function (e) {
      if (e.key === 'Escape' && side.classList.contains('open')) {
        set(false);
        btn.focus();
      }
    });
  }

  // The donation dialog goes through the shared dialog routine: focus moves
  // in, Tab stays inside, Escape or 关闭 gives focus back to the opener.
  function openDonate() {
    openDialog($('donate-modal'));
  }

  function closeDonate() {
    var modal = $('donate-modal');
    if (modal && !modal.hidden) closeDialog(modal);
  }

  window.openDonate = openDonate;
  window.closeDonate = closeDonate;

  // ---- legacy migration ------------------------------------------------------
  // The back-office import: uploads the file with progress, then polls the
  // job's status until it ends and shows its counts.

  function initMigrate() {
    var form = $('migrate-form');
    if (!form) return;
    var btn = $('migrate-btn');
    var bar = $('migrate-progress');
    var barFill = $('migrate-progress-bar');
    var okLine = $('migrate-ok');
    var errLine = $('migrate-err');
    var result = $('migrate-result');
    var timer = null;

    function setBar(pct) {
      if (!bar) return;
      bar.hidden = false;
      bar.setAttribute('aria-valuenow', String(pct));
      if (barFill) barFill.style.width = pct + '%';
    }
    function line(node, text) {
      if (!node) return;
      node.textContent = text || '';
      node.hidden = !text;
    }
    function reset() {
      btn.disabled = false;
      btn.textContent = '开始迁移';
    }
    function showStats(st, dry) {
      if (!result) return;
      var rows = [
        ['数据来源', st.source === 'mysqldump' ? 'MySQL 导出文件' : 'SQLite 数据库'],
        ['帖子', st.posts], ['评论', st.comments], ['话题', st.topics], ['点赞补齐', st.likes],
        ['媒体文件', st.media], ['公告', st.notices], ['用户', st.users], ['管理员', st.admins],
        ['封禁名单', st.bans], ['举报', st.reports], ['跳过（已存在）', st.skipped],
        ['媒体文件缺失', st.missing], ['关联失效已忽略', st.no_post_ref]
      ];
      var body = $('migrate-result-rows');
      body.textContent = '';
      rows.forEach(function (r) {
        var tr = document.createElement('tr');
        var th = document.createElement('th');
        th.scope = 'row';
        th.textContent = r[0];
        var td = document.createElement('td');
        td.textContent = r[1] === undefined ? '0' : String(r[1]);
        tr.appendChild(th);
        tr.appendChild(td);
        body.appendChild(tr);
      });
      $('migrate-result-note').textContent = dry
        ? '这是试运行，未写入任何数据；取消勾选“试运行”后再次提交即可正式导入。'
        : '迁移已完成。若“媒体文件缺失”较多，请检查旧版 uploads 目录路径是否正确。';
      result.hidden = false;
    }
    function poll() {
      api('/admin/migrate/status', { method: 'GET' }).then(function (d) {
        if (d.running) {
          btn.disabled = true;
          btn.textContent = '迁移中...';
          timer = setTimeout(poll, 1200);
          return;
        }
        timer = null;
        reset();
        if (!d.done) return;
        setBar(100);
        if (d.err) {
          line(errLine, '迁移失败：' + d.err);
        } else if (d.stats) {
          line(okLine, d.dry_run ? '试运行完成' : '迁移执行完成');
          showStats(d.stats, d.dry_run);
        }
      }, function () {
        timer = null;
        reset();
        line(errLine, '网络异常，请稍后重试');
      });
    }

    form.addEventListener('submit', function (e) {
      e.preventDefault();
      if (btn.disabled) return;
      line(okLine, '');
      line(errLine, '');
      if (result) result.hidden = true;
      btn.disabled = true;
      btn.textContent = '上传中...';
      setBar(0);
      var xhr = new XMLHttpRequest();
      xhr.open('POST', form.getAttribute('action'));
      xhr.setRequestHeader('X-CSRF-Token', csrf);
      xhr.setRequestHeader('X-Requested-With', 'XMLHttpRequest');
      xhr.upload.addEventListener('progress', function (ev) {
        if (ev.lengthComputable && ev.total > 0) setBar(Math.floor((ev.loaded * 60) / ev.total));
      });
      xhr.upload.addEventListener('load', function () { btn.textContent = '迁移中...'; });
      xhr.addEventListener('load', function () {
        var d = parseReply(xhr.responseText, xhr.status >= 200 && xhr.status < 300);
        if (xhr.status !== 200 || !d.ok) {
          reset();
          line(errLine, d.msg || '启动迁移失败');
          return;
        }
        setBar(70);
        if (!timer) poll();
      });
      xhr.addEventListener('error', function () {
        reset();
        line(errLine, '网络异常，请稍后重试');
      });
      xhr.send(new FormData(form));
    });

    // A job started earlier (or its last result) is picked up on opening the page.
    if (form.getAttribute('data-state')) poll();
  }

  function initAdmin() {
    if (!document.body.classList.contains('admin-body')) return;
    initConfirmForms();
    initSelfUpdate();
    initSideToggle();
  }

  // ---- AI patrol (reports page) -----------------------------------------------
  // Starting a run opens the overlay and polls the status once a second until
  // the run has ended; 转入后台运行 (or Escape) only hides the overlay. A page
  // loaded while a run is going opens it by itself. Without the script the
  // form posts normally and the server redirects back.

  var PATROL_RING = 326.7;  // circumference of the ring (radius 52)

  function initPatrol() {
    var overlay = $('patrol-overlay');
    var form = $('patrol-form');
    if (!overlay || !form) return;
    var box = overlay.querySelector('.patrol-box');
    var sub = $('patrol-sub');
    var finish = $('patrol-finish');
    var hideBtn = $('patrol-hide-btn');
    var timer = null;

    function setText(id, v) {
      var n = $(id);
      if (n) n.textContent = String(v);
    }
    function setStage(text, running) {
      sub.textContent = text;
      if (running) {
        var dots = el('span', 'patrol-dots');
        dots.setAttribute('aria-hidden', 'true');
        sub.appendChild(dots);
      }
    }
    function setPercent(pct) {
      $('patrol-ring').setAttribute('stroke-dashoffset', String(PATROL_RING * (1 - pct / 100)));
      setText('patrol-percent', pct + '%');
      $('patrol-bar-fill').style.width = pct + '%';
    }
    function setCounts(p) {
      setText('patrol-total', p.total || 0);
      setText('patrol-done', p.done || 0);
      setText('patrol-kept', p.kept || 0);
      setText('patrol-hidden', p.hidden || 0);
      setText('patrol-deleted', p.deleted || 0);
    }
    function stopPolling() {
      if (timer) clearInterval(timer);
      timer = null;
    }
    function render(d) {
      var p = d.progress || {};
      setPercent(Math.max(0, Math.min(100, Number(d.percent) || 0)));
      setCounts(p);
      if (p.running) {
        setStage(p.stage || '正在准备', true);
        sub.title = p.current ? '当前检查：' + p.current : '';
        return;
      }
      stopPolling();
      box.classList.add('done');
      setText('patrol-title', '巡查完成');
      setStage(p.message || '本轮巡查已结束', false);
      sub.title = '';
      finish.hidden = false;
      hideBtn.hidden = true;
    }
    function poll() {
      api('/admin/reports/patrol/status').then(function (d) {
        if (timer && d && d.ok) render(d);
      }, function () { /* the next tick asks again */ });
    }
    function startPolling() {
      stopPolling();
      timer = setInterval(poll, 1000);
      poll();
    }
    function hideOverlay() {
      closeDialog(overlay);
    }
    function show() {
      openDialog(overlay, { focus: finish.hidden ? hideBtn : finish, onEscape: hideOverlay });
    }
    function reset() {
      box.classList.remove('done');
      setText('patrol-title', 'AI 智能巡查中');
      setStage('正在启动巡查', true);
      sub.title = '';
      setPercent(0);
      setCounts({});
      finish.hidden = true;
      hideBtn.hidden = false;
    }

    hideBtn.addEventListener('click', hideOverlay);
    finish.addEventListener('click', function () { window.location.reload(); });
    form.addEventListener('submit', function (e) {
      e.preventDefault();
      var btn = $('patrol-btn');
      if (btn) btn.disabled = true;
      reset();
      show();
      api('/admin/reports/patrol', { method: 'POST', body: new FormData(form) }).then(function (d) {
        if (btn) btn.disabled = false;
        if (!d || !d.ok) {
          hideOverlay();
          window.alert((d && d.msg) || '巡查启动失败');
          return;
        }
        startPolling();
      }, function () {
        if (btn) btn.disabled = false;
        hideOverlay();
        window.alert('巡查启动失败');
      });
    });

    if (overlay.getAttribute('data-running') === '1') {
      reset();
      setStage('正在准备', true);
      show();
      startPolling();
    }
  }

  // ---- start-up --------------------------------------------------------------
  // Each routine returns at once when its page elements are absent. Pages
  // added later (registration code, patrol view, back office, migration) slot
  // their routines in at the marked places so the order stays as it is.

  function start() {
    initNotice();
    initFeed();
    initCommentForm();
    initCompose();
    initSendCode();
    initInstall();
    initPatrol();
    initMigrate();
    initAdmin();
    initTopicBar();
  }

  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', start);
  } else {
    start();
  }
})();
