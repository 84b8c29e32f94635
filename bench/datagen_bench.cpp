// Fills a freshly installed MoonQuill database with a realistic wall for the
// load benchmark (bench/run):
//
//   datagen_bench sqlite <path to moonquill.db>
//   datagen_bench mysql  '<user:pass@tcp(host:port)/db?charset=utf8mb4>'
//
// Options: --posts N (100000), --comments N (300000), --media N (150000),
// --likes N (20000), --topics N (50), --seed N.
//
// Everything goes through the project's database API (db::open, Migrate,
// exec with "?" arguments, multi-row INSERTs inside transactions). The
// counters posts.like_count and posts.comment_count equal the rows written.
// One post gets exactly 50 comments. The last lines of standard output are
// machine-readable:
//
//   post50=<id of the post with exactly 50 comments>
//   mid=<id in the middle of the id range>
//   max=<highest post id>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "db/database.h"
#include "db/models.h"
#include "db/schema.h"

namespace {

using mq::db::Param;

// Words and phrases of the kind people write on a campus confession wall.
constexpr std::string_view kWords[] = {
    "今天", "昨天", "那天", "下午", "晚上", "清晨", "图书馆", "食堂", "操场", "自习室", "教学楼", "宿舍楼下",
    "地铁站", "公交车上", "咖啡店", "便利店", "雨里", "樱花树下", "篮球场", "实验室", "二楼窗边", "校门口",
    "我", "你", "他", "她", "我们", "那个男生", "那个女生", "学长", "学姐", "学弟", "学妹", "室友", "同桌",
    "看到", "遇见", "想起", "喜欢", "偷偷", "一直", "终于", "好像", "其实", "突然", "默默地", "认真地",
    "笑了", "回头", "擦肩而过", "借了一支笔", "帮我捡起", "递给我", "对视了一眼", "说了声谢谢", "点了一杯奶茶",
    "穿着白衬衫", "戴着耳机", "背着黑色书包", "扎着马尾", "抱着一摞书", "拿着相机", "在弹吉他", "在跑步",
    "很好看", "很温柔", "特别可爱", "有点害羞", "心跳加速", "不敢说话", "一整天都很开心", "想认识一下",
    "如果你看到", "希望你能看到", "能不能", "可以加个微信吗", "祝你", "一切顺利", "考试加油", "天天开心",
    "谢谢你", "对不起", "没关系", "再见", "晚安", "早安", "好久不见", "下次见", "有缘再见",
    "失物招领", "捡到一张校园卡", "丢了一把蓝色雨伞", "求扩列", "求组队", "寻人", "吐槽", "匿名",
    "期末周", "四六级", "考研", "实习", "毕业", "军训", "社团", "运动会", "迎新晚会", "元旦", "跨年",
    "春天", "夏天", "秋天", "冬天", "下雪了", "下雨了", "晚霞", "月亮", "星星", "风", "桂花香",
    "真的", "好想", "应该", "可能", "也许", "一定", "永远", "一点点", "很久", "第一次", "最后一次",
    "的", "了", "吗", "呢", "吧", "啊", "和", "在", "是", "就", "都", "还", "也", "又", "很",
};
// Commas make up three of the nine entries and full stops two, so `pick` draws a comma a third of
// the time; duplicates here act as weights.
constexpr std::string_view kStops[] = {"，", "，", "，", "。", "。", "！", "？", "～", "…"};
// "匿名" is listed three times among 28 entries, so it is drawn for about 3 in 28 rows.
constexpr std::string_view kNicknames[] = {
    "匿名", "匿名", "匿名", "路过的猫", "小透明", "一只咸鱼", "晚风", "南方的雨", "北城", "橘子汽水",
    "不吃香菜", "早睡早起", "小太阳", "月亮不睡我不睡", "奶茶三分糖", "考研人", "社恐患者", "阿白",
    "Lemon", "Kiki", "木子", "七七", "大白兔", "风吹麦浪", "夏日限定", "隔壁老王", "鹿鹿", "一颗柠檬",
};
// Topics are inserted in array order, only the first `o.topics` of them; `--topics` is capped at
// the 54 entries here.
constexpr std::string_view kTopics[] = {
    "表白", "寻人", "失物招领", "吐槽", "树洞", "求助", "二手交易", "拼车", "学习", "考研", "考公", "四六级",
    "美食", "探店", "宿舍", "食堂", "图书馆", "社团", "运动", "篮球", "足球", "跑步", "健身", "游戏",
    "动漫", "音乐", "电影", "读书", "摄影", "旅行", "宠物", "猫咪", "天气", "日常", "心情", "深夜",
    "毕业", "实习", "求职", "兼职", "租房", "恋爱", "友情", "家人", "校园新闻", "活动", "志愿者", "公告",
    "脱单", "扩列", "杂谈", "问答", "安利", "避雷",
};

// Defaults match the documented options; the fixed seed makes two runs with the same options
// produce the same rows.
struct Options {
  std::string kind, target;
  int64_t posts = 100000, comments = 300000, media = 150000, likes = 20000, topics = 50;
  uint64_t seed = 20261214;
};

// Every random helper draws from this one generator, so the data for a seed depends on the exact
// order of draws in `main`; adding or moving a draw changes everything after it.
std::mt19937_64 rng;

// Both bounds are inclusive: uniform(3, 8) can return 3 or 8.
int64_t uniform(int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(rng); }
double unit() { return std::uniform_real_distribution<double>(0, 1)(rng); }
// Uniform over the array's entries, so repeated entries are drawn more often.
template <class T, size_t N>
std::string_view pick(const T (&a)[N]) {
  return a[static_cast<size_t>(uniform(0, N - 1))];
}

// Counts UTF-8 code points by skipping continuation bytes (those of the form 10xxxxxx); "今天" is 6
// bytes and counts as 2.
size_t runes(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// A text of about `target` code points built from the word list.
std::string text(size_t target) {
  std::string out;
  size_t n = 0, sinceStop = 0;
  // The loop stops only once `n` reaches `target`, so the text can overshoot by one word, a stop
  // and a newline.
  while (n < target) {
    std::string_view w = pick(kWords);
    out += w;
    n += runes(w);
    // A new threshold of 3 to 8 is drawn after every word, so sentences vary in length rather than
    // following a fixed rhythm.
    if (++sinceStop >= static_cast<size_t>(uniform(3, 8))) {
      std::string_view s = pick(kStops);
      out += s;
      ++n;
      sinceStop = 0;
      // Line breaks appear only after 40 code points and at 8 % of stops, so short posts stay on
      // one line; each stop and newline counts as one code point.
      if (n > 40 && unit() < 0.08) {
        out += '\n';
        ++n;
      }
    }
  }
  return out;
}

// Post lengths: mostly short, some medium, a few long.
size_t postLength() {
  // Split: 60 % of posts are 8-60 code points, 32 % are 60-220 and 8 % are 220-900.
  double u = unit();
  if (u < 0.6) return static_cast<size_t>(uniform(8, 60));
  if (u < 0.92) return static_cast<size_t>(uniform(60, 220));
  return static_cast<size_t>(uniform(220, 900));
}

std::string hex(int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < digits; ++i) s += kHex[uniform(0, 15)];
  return s;
}

// Private 10.x.y.z addresses; the last octet skips 0 and 255.
std::string ip() { return fmt::format("10.{}.{}.{}", uniform(0, 255), uniform(0, 255), uniform(1, 254)); }

// Writes rows of `cols` columns with multi-row INSERTs, `perStmt` rows per
// statement, `perTx` rows per transaction.
class BatchInserter {
 public:
  // Builds the placeholder group once: with cols 3, `rowText_` is "(?,?,?)". Every `add` must pass
  // exactly `cols` values to match it.
  BatchInserter(mq::db::Database& db, std::string head, size_t cols)
      : db_(db), head_(std::move(head)), cols_(cols) {
    rowText_ = "(";
    for (size_t i = 0; i < cols; ++i) rowText_ += i ? ",?" : "?";
    rowText_ += ")";
  }

  void add(std::vector<Param> row) {
    for (auto& p : row) pending_.push_back(std::move(p));
    // A statement is closed after every 200 rows; the rows of an unfinished statement wait in
    // `pending_`.
    if (++rows_ == kPerStmt) flushStmt();
  }

  // Must follow the last `add`: it writes the partial statement and the partial transaction, which
  // would otherwise never reach the database.
  void finish() {
    flushStmt();
    flushTx();
  }

 private:
  // With 100 statements per transaction, each transaction holds up to 20,000 rows; for posts (13
  // columns) one statement carries 2,600 placeholders.
  static constexpr size_t kPerStmt = 200;
  static constexpr size_t kStmtsPerTx = 100;

  void flushStmt() {
    if (rows_ == 0) return;
    std::string sql = head_ + " VALUES ";
    for (size_t i = 0; i < rows_; ++i) {
      if (i) sql += ',';
      sql += rowText_;
    }
    // The statement's SQL and its parameters move into `stmts_` together; `pending_` is cleared
    // afterwards so it is in a known empty state.
    stmts_.push_back({std::move(sql), std::move(pending_)});
    pending_.clear();
    rows_ = 0;
    if (stmts_.size() >= kStmtsPerTx) flushTx();
  }

  void flushTx() {
    if (stmts_.empty()) return;
    // All statements collected so far run in one transaction; the first failing one ends it with
    // its error.
    auto st = db_.transaction([&](mq::db::Tx& tx) -> mq::Status {
      for (auto& [sql, args] : stmts_) {
        if (auto r = tx.execParams(sql, args); !r) return std::unexpected(r.error());
      }
      return {};
    });
    if (!st) {
      std::fprintf(stderr, "insert failed: %s\n", st.error().message().c_str());
      // Any insert failure ends the whole program with status 1 instead of leaving a half-filled
      // wall.
      std::exit(1);
    }
    stmts_.clear();
  }

  mq::db::Database& db_;
  std::string head_, rowText_;
  size_t cols_, rows_ = 0;
  std::vector<Param> pending_;
  std::vector<std::pair<std::string, std::vector<Param>>> stmts_;
};

// Returns -1 when the query fails or yields no row; `main` treats that as a non-empty table.
int64_t count(mq::db::Database& db, const char* table) {
  auto r = db.queryRow(fmt::format("SELECT COUNT(1) FROM {}", table));
  return r && *r ? (**r).getInt(0) : -1;
}

int usage() {
  std::fprintf(stderr,
               "usage: datagen_bench sqlite <db file> | mysql <dsn>  [--posts N] [--comments N] [--media N] "
               "[--likes N] [--topics N] [--seed N]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (argc < 3) return usage();
  o.kind = argv[1];
  o.target = argv[2];
  // Flags are read in pairs; a trailing flag with no value is ignored, and a non-numeric value
  // becomes 0.
  for (int i = 3; i + 1 < argc; i += 2) {
    std::string_view k = argv[i];
    int64_t v = std::strtoll(argv[i + 1], nullptr, 10);
    if (k == "--posts") o.posts = v;
    else if (k == "--comments") o.comments = v;
    else if (k == "--media") o.media = v;
    else if (k == "--likes") o.likes = v;
    else if (k == "--topics") o.topics = std::min<int64_t>(v, std::size(kTopics));
    else if (k == "--seed") o.seed = static_cast<uint64_t>(v);
    else return usage();
  }
  // At least 100 posts keeps `post50` (posts - 7) and the hidden-post range (1 to posts - 10)
  // valid.
  if ((o.kind != "sqlite" && o.kind != "mysql") || o.posts < 100 || o.topics < 1) return usage();
  rng.seed(o.seed);
  auto t0 = std::chrono::steady_clock::now();

  auto opened = mq::db::open(o.kind, o.target);
  if (!opened) {
    std::fprintf(stderr, "open failed: %s\n", opened.error().message().c_str());
    return 1;
  }
  mq::db::Database& db = **opened;
  if (auto s = mq::db::Migrate(db); !s) {
    std::fprintf(stderr, "%s\n", s.error().message().c_str());
    return 1;
  }
  // Generation needs empty tables so the counters and the printed ids match the rows written.
  for (const char* t : {"posts", "comments", "medias", "likes", "topics"}) {
    if (int64_t n = count(db, t); n != 0) {
      std::fprintf(stderr, "table %s is not empty (%lld rows): generate into a fresh installation\n", t,
                   static_cast<long long>(n));
      return 1;
    }
  }

  // Posts are spread over the last 400 days, one every ~5 minutes, the
  // newest shortly before now; ids follow time.
  const int64_t now = mq::unixNow();
  const int64_t span = 400LL * 86400;
  std::vector<int64_t> postTime(o.posts + 1);
  // Posts are evenly spaced plus 0-60 s jitter: with 100,000 posts over 34,560,000 s the step is
  // 345.6 s, post 1 is at now - span and the newest about 345 s before now. Index 0 is unused.
  for (int64_t id = 1; id <= o.posts; ++id) postTime[id] = now - span + span * (id - 1) / o.posts + uniform(0, 60);

  {
    BatchInserter ins(db, "INSERT INTO topics(name,created_at)", 2);
    // Topics are dated one day before the oldest post.
    for (int64_t i = 0; i < o.topics; ++i) ins.add({std::string(kTopics[i]), mq::formatRFC3339(now - span - 86400)});
    ins.finish();
  }

  // The post with exactly 50 comments: a recent one, so its page is one a
  // visitor opens from the first screens of the wall.
  const int64_t post50 = o.posts - 7;

  // Comments per post: skewed towards recent posts, at most 40 each, so
  // that post50 is the only one with 50.
  std::vector<int64_t> nComments(o.posts + 1, 0);
  // With fewer than 50 comments in total, all of them go to `post50`.
  nComments[post50] = std::min<int64_t>(50, o.comments);
  for (int64_t left = o.comments - nComments[post50]; left > 0;) {
    // Raising a uniform value to 0.6 pushes ids towards the newest posts: u = 0.5 gives 0.5^0.6 ≈
    // 0.66, id ≈ 66,000 of 100,000.
    int64_t id = 1 + static_cast<int64_t>(static_cast<double>(o.posts) * std::pow(unit(), 0.6));
    // The cap of 40 keeps `post50` the only post with 50; the loop ends only if the remaining
    // comments fit under these caps.
    if (id > o.posts || id == post50 || nComments[id] >= 40) continue;
    ++nComments[id];
    --left;
  }
  // Likes: distinct (post, fingerprint) pairs, also skewed towards recent.
  std::vector<int64_t> nLikes(o.posts + 1, 0);
  for (int64_t left = o.likes; left > 0;) {
    // Exponent 0.4 skews likes further towards recent posts: u = 0.5 gives about 0.76 of the id
    // range.
    int64_t id = 1 + static_cast<int64_t>(static_cast<double>(o.posts) * std::pow(unit(), 0.4));
    if (id > o.posts || nLikes[id] >= 500) continue;
    ++nLikes[id];
    --left;
  }
  // A few hidden posts (status 0), never post50 nor the newest ten.
  std::vector<char> hidden(o.posts + 1, 0);
  // Makes posts/200 draws; repeated ids collapse, so slightly fewer than 0.5 % end up hidden.
  for (int64_t i = 0; i < o.posts / 200; ++i) {
    int64_t id = uniform(1, o.posts - 10);
    if (id != post50) hidden[id] = 1;
  }

  int64_t admins = 0, badged = 0;
  {
    BatchInserter ins(db,
                      "INSERT INTO posts(id,user_id,nickname,content,topic_id,ip,fingerprint,status,like_count,"
                      "comment_count,is_admin,badges,created_at)",
                      13);
    for (int64_t id = 1; id <= o.posts; ++id) {
      // About 0.3 % of posts are by an admin, and admins never get badges.
      int64_t isAdmin = unit() < 0.003 ? 1 : 0;
      std::string badges;
      if (isAdmin) {
        ++admins;
      } else if (unit() < 0.04) {
        double u = unit();
        // Of the 4 % of non-admin posts with badges, 60 % get VIP, 30 % get the author badge and
        // 10 % get both.
        badges = mq::BadgesJSON(u < 0.6 ? std::vector<std::string>{"VIP"}
                                : u < 0.9 ? std::vector<std::string>{"优质作者"}
                                          : std::vector<std::string>{"VIP", "年度之星"});
        ++badged;
      }
      std::string nick(isAdmin ? std::string_view("管理员") : pick(kNicknames));
      // One post in ten has no topic (0).
      int64_t topic = unit() < 0.9 ? uniform(1, o.topics) : 0;
      // Values follow the column order of the INSERT head; a braced list is evaluated left to
      // right, so the draw order and the data for a seed are fixed. One post in ten gets a user id
      // from 1 to 5000.
      ins.add({id, unit() < 0.1 ? uniform(1, 5000) : 0, std::move(nick), text(postLength()), topic, ip(), hex(32),
               hidden[id] ? 0 : 1, nLikes[id], nComments[id], isAdmin, std::move(badges),
               mq::formatRFC3339(postTime[id])});
    }
    ins.finish();
  }

  {
    struct C {
      int64_t at, post;
    };
    std::vector<C> all;
    all.reserve(static_cast<size_t>(o.comments));
    for (int64_t id = 1; id <= o.posts; ++id)
      for (int64_t k = 0; k < nComments[id]; ++k)
        all.push_back({std::min(now - 1, postTime[id] + uniform(30, 3 * 86400)), id});
    // Comments are inserted in time order; the stable sort keeps equal times in post order.
    std::stable_sort(all.begin(), all.end(), [](const C& a, const C& b) { return a.at < b.at; });
    BatchInserter ins(db, "INSERT INTO comments(post_id,user_id,nickname,content,ip,fingerprint,status,created_at)", 8);
    for (const C& c : all) {
      // 80 % of comments are 2-30 code points, the rest 30-150.
      size_t len = unit() < 0.8 ? static_cast<size_t>(uniform(2, 30)) : static_cast<size_t>(uniform(30, 150));
      ins.add({c.post, 0, std::string(pick(kNicknames)), text(len), ip(), hex(32), 1, mq::formatRFC3339(c.at)});
    }
    ins.finish();
  }

  {
    // Media: about 40 % of posts carry pictures (1-9), a few a video, until
    // the total is reached; newest posts first so the wall shows pictures.
    BatchInserter ins(db, "INSERT INTO medias(post_id,type,path,created_at)", 4);
    int64_t left = o.media;
    // Walks from the newest post down and wraps back to the newest after post 1, until `left`
    // reaches zero.
    for (int64_t id = o.posts; left > 0; id = id > 1 ? id - 1 : o.posts) {  // wraps round until the total
      // Each visit picks the post with probability 0.45, so after a wrap a post may gain more
      // media.
      if (unit() >= 0.45) continue;
      // Half of the picked posts get one item, the rest 2-9, cut to `left` so the total is exact.
      int64_t n = std::min<int64_t>(left, unit() < 0.5 ? 1 : uniform(2, 9));
      // The date part of the timestamp without dashes: "2025-03-04" becomes "20250304", the folder
      // in the path.
      std::string day = mq::formatRFC3339(postTime[id]).substr(0, 10);
      day.erase(std::remove(day.begin(), day.end(), '-'), day.end());
      for (int64_t k = 0; k < n; ++k) {
        bool video = unit() < 0.05;
        ins.add({id, video ? "video" : "image",
                 fmt::format("/uploads/{}/{}{}", day, hex(16), video ? ".mp4" : ".webp"),
                 mq::formatRFC3339(postTime[id])});
      }
      left -= n;
    }
    ins.finish();
  }

  {
    BatchInserter ins(db, "INSERT INTO likes(post_id,user_id,fingerprint,created_at)", 4);
    for (int64_t id = 1; id <= o.posts; ++id)
      for (int64_t k = 0; k < nLikes[id]; ++k)
        ins.add({id, 0, hex(32), mq::formatRFC3339(std::min(now - 1, postTime[id] + uniform(10, 86400)))});
    ins.finish();
  }

  // Consistency: the counters equal the rows.
  auto bad = db.queryRow(
      "SELECT COUNT(1) FROM posts p WHERE p.comment_count <> (SELECT COUNT(1) FROM comments c WHERE c.post_id=p.id) "
      "OR p.like_count <> (SELECT COUNT(1) FROM likes l WHERE l.post_id=p.id)");
  // A failed query yields -1, which the check below counts as inconsistent.
  int64_t inconsistent = bad && *bad ? (**bad).getInt(0) : -1;
  auto c50 = db.queryRow("SELECT COUNT(1) FROM comments WHERE post_id=?", post50);

  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("generated in %.1f s: %lld topics, %lld posts (%lld admin, %lld with badges, %lld hidden), "
              "%lld comments, %lld media, %lld likes; inconsistent counters: %lld\n",
              secs, static_cast<long long>(count(db, "topics")), static_cast<long long>(count(db, "posts")),
              static_cast<long long>(admins), static_cast<long long>(badged),
              static_cast<long long>(std::count(hidden.begin(), hidden.end(), 1)),
              static_cast<long long>(count(db, "comments")), static_cast<long long>(count(db, "medias")),
              static_cast<long long>(count(db, "likes")), static_cast<long long>(inconsistent));
  // Fails unless every counter matches its rows and `post50` has exactly min(50, comments)
  // comments.
  if (inconsistent != 0 || !c50 || !*c50 || (**c50).getInt(0) != std::min<int64_t>(50, o.comments)) {
    std::fprintf(stderr, "consistency check failed\n");
    return 1;
  }
  // These three lines are the machine-readable tail; `mid` is simply posts / 2.
  std::printf("post50=%lld\nmid=%lld\nmax=%lld\n", static_cast<long long>(post50),
              static_cast<long long>(o.posts / 2), static_cast<long long>(o.posts));
  return 0;
}
