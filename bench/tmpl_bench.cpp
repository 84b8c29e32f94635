// Cost of rendering a feed-like page: a layout inserting a page of 50
// cards through pageContent, with escaping in text, attributes, URLs and a
// script block, nl2br, datefmt and snippet. Prints time and allocation-free
// throughput figures; run after a Release build.
#include <chrono>
#include <cstdio>
#include <string>

#include "tmpl/site.h"

int main() {
  // siteFuncs supplies the pipeline functions the templates call, such as pageContent, datefmt,
  // snippet, nl2br and substr0.
  mq::tmpl::TemplateSet set(mq::tmpl::siteFuncs());
  auto st = set.parse("layout.html", R"T(<!doctype html><html><head><title>{{.site}}</title>
<script>window.NYX = {csrf: {{.csrf}}, version: "{{.nyxVersion}}"};</script></head>
<body style="background-image: url('{{.bg}}')">{{pageContent .Page .}}</body></html>)T");
  // The second parse runs only after the first succeeds, so the single check below reports
  // whichever failed.
  if (st) {
    // pageContent .Page . in the layout renders the block named by Page ("pg_index") with the
    // whole data map. The else branch prints only for an empty posts list, which never happens
    // here.
    st = set.parse("front.html", R"T({{define "pg_index"}}<div class="feed">
{{- range $i, $p := .posts}}
  <article class="card" data-id="{{$p.ID}}" id="post-{{$p.ID}}">
    <header><span class="avatar">{{substr0 $p.Nickname}}</span> <b>{{$p.Nickname}}</b>
      <time title="{{$p.CreatedAt}}">{{datefmt $p.CreatedAt}}</time></header>
    <p>{{nl2br (snippet $p.Content 120)}}</p>
    {{- range $p.Images}}<img src="{{.}}" alt="">{{end}}
    {{- if $p.Topic}}<a href="/?topic={{$p.Topic}}">#{{$p.Topic}}</a>{{end}}
    <button onclick="like({{$p.ID}})">赞 {{$p.Likes}}</button>
  </article>
{{- else}}<p>还没有内容</p>{{end}}
</div>{{end}})T");
  }
  if (!st) {
    std::fprintf(stderr, "%s\n", st.error().message().c_str());
    return 1;
  }
  mq::List posts;
  for (int i = 0; i < 50; ++i) {
    mq::Map p;
    p["ID"] = 1000 + i;
    // Every third post (i = 0, 3, 6, …) gets "<匿名>", so angle brackets go through text and
    // attribute escaping.
    p["Nickname"] = i % 3 ? "小明" : "<匿名>";
    p["CreatedAt"] = "2026-12-14T13:06:57Z";
    p["Content"] = std::string("今天在图书馆看到你了，\n你穿着白色的衬衫 & 笑得很好看。") + std::to_string(i);
    p["Images"] = mq::List{"/uploads/20261214/0123456789abcdef.webp", "/uploads/20261214/fedcba9876543210.webp"};
    // Odd i gets a topic, so the if branch and the URL escaping run for half the cards.
    p["Topic"] = i % 2 ? "表白" : "";
    p["Likes"] = i * 3;
    posts.push_back(mq::Value(std::move(p)));
  }
  mq::Value data(mq::Map{{"Page", "pg_index"}, {"site", "月光表白墙"}, {"csrf", "abc123"}, {"nyxVersion", "2.1.3"},
                         {"bg", "/uploads/bg.webp"}, {"posts", std::move(posts)}});
  // Called after all parses and before any execute.
  set.finalize();

  std::string out;
  const int warm = 50, runs = 2000;
  for (int i = 0; i < warm; ++i) {
    out.clear();
    (void)set.execute("layout.html", data, out);
  }
  auto t0 = std::chrono::steady_clock::now();
  size_t bytes = 0;
  for (int i = 0; i < runs; ++i) {
    out.clear();
    // A failure inside the timed loop exits with status 1 rather than printing skewed figures.
    if (!set.execute("layout.html", data, out)) return 1;
    bytes += out.size();
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // bytes/page is the last render's size. Every render uses the same data, so each produces the
  // same size.
  std::printf("feed page (50 cards): %.1f us/render, %.0f renders/s, %.1f MB/s, %zu bytes/page\n",
              secs / runs * 1e6, runs / secs, static_cast<double>(bytes) / secs / 1e6, out.size());

  // A one-action template isolates the fixed cost of each execute call from the per-card work
  // above.
  mq::tmpl::TemplateSet small;
  (void)small.parse("t", "<p>{{.a}}</p>");
  mq::Value sd(mq::Map{{"a", "x"}});
  small.finalize();
  t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 200000; ++i) {
    out.clear();
    (void)small.execute("t", sd, out);
  }
  secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("one-action template: %.3f us/render\n", secs / 200000 * 1e6);
  return 0;
}
