#include "http/multipart.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "core/ascii.h"
#include "http/headers.h"

namespace mq::http {

namespace {

// Parameters of a header value such as `form-data; name="a"; filename="b.jpg"`
// (keys lower-cased, quoted strings unescaped). The value before the first
// ';' is returned in `type`.
std::vector<std::pair<std::string, std::string>> headerParams(std::string_view v, std::string& type) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t semi = v.find(';');
  type = asciiLower(trimASCIISpace(v.substr(0, semi)));
  if (semi == std::string_view::npos) return out;
  v.remove_prefix(semi + 1);
  while (!v.empty()) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t' || v.front() == ';')) v.remove_prefix(1);
    size_t eq = v.find_first_of("=;");
    if (eq == std::string_view::npos || v[eq] == ';') {
      v.remove_prefix(eq == std::string_view::npos ? v.size() : eq);
      continue;
    }
    std::string key = asciiLower(trimASCIISpace(v.substr(0, eq)));
    v.remove_prefix(eq + 1);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    std::string value;
    if (!v.empty() && v.front() == '"') {
      size_t i = 1;
      for (; i < v.size() && v[i] != '"'; ++i) {
        if (v[i] == '\\' && i + 1 < v.size()) ++i;
        value += v[i];
      }
      v.remove_prefix(std::min(v.size(), i + 1));
    } else {
      size_t end = v.find(';');
      value = std::string(trimASCIISpace(v.substr(0, end)));
      v.remove_prefix(end == std::string_view::npos ? v.size() : end);
    }
    out.emplace_back(std::move(key), std::move(value));
  }
  return out;
}

std::string paramOf(const std::vector<std::pair<std::string, std::string>>& ps, std::string_view key) {
  for (const auto& [k, v] : ps)
    if (k == key) return v;
  return {};
}

// The last element of a slash-separated path, as a browser-sent file name
// should be stored (never a path).
std::string baseName(std::string_view name) {
  while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
  size_t slash = name.rfind('/');
  if (slash != std::string_view::npos && name.size() > 1) name.remove_prefix(slash + 1);
  return std::string(name);
}

// Go's matchAfterPrefix for the bytes after "--boundary": +1 when they
// confirm a boundary (space, tab, CR, LF, "--", or the end of the body),
// -1 when they show it was content, 0 when more bytes are needed.
int afterBoundary(std::string_view s, bool atEof) {
  if (s.empty()) return atEof ? 1 : 0;
  char c = s[0];
  if (c == ' ' || c == '\t' || c == '\r' || c == '\n') return 1;
  if (c == '-') {
    if (s.size() == 1) return atEof ? -1 : 0;
    if (s[1] == '-') return 1;
  }
  return -1;
}

// The length of the longest end of `v` that begins `delim` (and could be
// completed by the next piece).
size_t partialDelimiter(std::string_view v, std::string_view delim) {
  size_t k = std::min(v.size(), delim.size() - 1);
  for (; k > 0; --k)
    if (v.substr(v.size() - k) == delim.substr(0, k)) return k;
  return 0;
}

std::string_view skipBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

const std::string kTooLarge = "multipart 表单过大";

}  // namespace

// ---- TempFile ----

Result<std::unique_ptr<TempFile>> TempFile::create(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::path base = dir.empty() ? std::filesystem::temp_directory_path(ec) : dir;
  if (ec) return fail("找不到临时目录: " + ec.message());
  std::string templ = (base / "mq-upload-XXXXXX").string();
  int fd = ::mkostemp(templ.data(), O_CLOEXEC);
  if (fd < 0) return fail("创建临时文件失败: " + std::string(std::strerror(errno)));
  return std::unique_ptr<TempFile>(new TempFile(templ, fd));
}

TempFile::~TempFile() {
  if (fd_ >= 0) ::close(fd_);
  std::error_code ec;
  std::filesystem::remove(path_, ec);
}

Status TempFile::append(std::string_view bytes) {
  if (fd_ < 0) {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd_ < 0) return fail("打开临时文件失败: " + std::string(std::strerror(errno)));
  }
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("写入临时文件失败: " + std::string(std::strerror(errno)));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Status TempFile::close() {
  if (fd_ < 0) return {};
  int rc = ::close(fd_);
  fd_ = -1;
  if (rc != 0 && errno != EINTR) return fail("写入临时文件失败: " + std::string(std::strerror(errno)));
  return {};
}

// ---- FilePart ----

std::unique_ptr<std::istream> FilePart::open() const {
  if (!spilled) return std::make_unique<std::istringstream>(memory);
  auto in = std::make_unique<std::ifstream>(spilled->path(), std::ios::binary);
  if (!*in) return nullptr;
  return in;
}

Result<std::string> FilePart::readAll() const {
  if (!spilled) return memory;
  std::ifstream in(spilled->path(), std::ios::binary);
  if (!in) return fail("读取上传文件失败: " + filename);
  std::string out;
  out.resize(size);
  in.read(out.data(), static_cast<std::streamsize>(size));
  if (static_cast<uint64_t>(in.gcount()) != size) return fail("读取上传文件失败: " + filename);
  return out;
}

// ---- boundary ----

Result<std::string> multipartBoundary(std::string_view contentType) {
  std::string type;
  auto ps = headerParams(contentType, type);
  if (type != "multipart/form-data") return fail("请求不是 multipart/form-data 表单");
  std::string b = paramOf(ps, "boundary");
  if (b.empty()) return fail("multipart 表单缺少 boundary");
  if (b.size() > 70) return fail("multipart 表单的 boundary 过长");
  return b;
}

// ---- quoted-printable ----

// Go's quotedprintable.Reader, fed in pieces: a line is decoded once it is
// complete (or at the end of the part), so the result never depends on how
// the body was cut.
struct MultipartParser::QuotedPrintable {
  static constexpr size_t kMaxLine = 4096;
  std::string line;

  // Decodes the complete lines of `in` into `out`.
  Status feed(std::string_view in, std::string& out) {
    while (!in.empty()) {
      size_t nl = in.find('\n');
      size_t take = nl == std::string_view::npos ? in.size() : nl + 1;
      if (line.size() + take > kMaxLine) return mq::fail("quoted-printable 行过长");
      line.append(in.substr(0, take));
      in.remove_prefix(take);
      if (nl == std::string_view::npos) break;
      if (auto st = decodeLine(false, out); !st) return st;
    }
    return {};
  }
  // Decodes what is left at the end of the part.
  Status finish(std::string& out) { return line.empty() ? Status{} : decodeLine(true, out); }

 private:
  Status decodeLine(bool atEnd, std::string& out) {
    std::string_view whole = line;
    bool hasLF = whole.ends_with('\n'), hasCRLF = whole.ends_with("\r\n");
    std::string_view l = whole;
    while (!l.empty() && (l.back() == ' ' || l.back() == '\t' || l.back() == '\r' || l.back() == '\n')) l.remove_suffix(1);
    bool soft = l.ends_with('=');
    const char* end = nullptr;
    if (soft) {
      std::string_view stripped = whole.substr(l.size());
      l.remove_suffix(1);
      if (!stripped.starts_with('\n') && !stripped.starts_with("\r\n") && !(stripped.empty() && !l.empty() && atEnd))
        return done(mq::fail("quoted-printable 编码无效：= 后有多余字符"));
    } else if (hasLF) {
      end = hasCRLF ? "\r\n" : "\n";
    }
    for (size_t i = 0; i < l.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(l[i]);
      if (c == '=') {
        int hi = i + 1 < l.size() ? hexValue(l[i + 1]) : -1;
        int lo = i + 2 < l.size() ? hexValue(l[i + 2]) : -1;
        if (hi >= 0 && lo >= 0) {
          out += static_cast<char>(hi * 16 + lo);
          i += 2;
          continue;
        }
        // A lone "=" before other text is taken literally, as Go does.
        if (i + 1 < l.size() && l[i + 1] != '\r' && l[i + 1] != '\n') {
          out += '=';
          continue;
        }
        return done(mq::fail("quoted-printable 编码无效"));
      }
      if (c != '\t' && c != '\r' && c != '\n' && c < 0x80 && (c < ' ' || c > '~'))
        return done(mq::fail("quoted-printable 内容含有无效字节"));
      out += static_cast<char>(c);
    }
    if (end) out += end;
    line.clear();
    return {};
  }
  Status done(Status st) {
    line.clear();
    return st;
  }
};

// ---- parser ----

MultipartParser::MultipartParser(std::string boundary, MultipartLimits limits)
    : boundary_("--" + std::move(boundary)), limits_(std::move(limits)) {
  // Text fields get 10 MiB beyond the memory budget, as in Go.
  valueBudget_ = limits_.maxMemory + (10ull << 20);
  fileBudget_ = limits_.maxMemory;
}

MultipartParser::~MultipartParser() = default;

Status MultipartParser::fail(std::string msg, bool tooLarge) {
  state_ = State::Failed;
  error_ = Error(std::move(msg));
  tooLarge_ = tooLarge;
  spill_.reset();
  qp_.reset();
  std::string().swap(line_);
  std::string().swap(buf_);
  return std::unexpected(error_);
}

Status MultipartParser::feed(std::string_view bytes) {
  if (state_ == State::Failed) return std::unexpected(error_);
  if (state_ == State::Done) return {};  // the epilogue is ignored
  Status st;
  if (pos_ >= buf_.size()) {
    // Nothing held back: parse the caller's bytes in place, keep only the rest.
    buf_.clear();
    pos_ = 0;
    in_ = bytes;
    st = run(false);
    if (state_ != State::Failed) buf_.assign(in_.substr(std::min(pos_, in_.size())));
    pos_ = 0;
  } else {
    buf_.erase(0, pos_);
    pos_ = 0;
    buf_.append(bytes);
    peakBuffered_ = std::max(peakBuffered_, buf_.size() + line_.size());
    in_ = buf_;
    st = run(false);
  }
  in_ = {};
  peakBuffered_ = std::max(peakBuffered_, buf_.size() - std::min(pos_, buf_.size()) + line_.size());
  return st;
}

Status MultipartParser::finish() {
  if (state_ == State::Failed) return std::unexpected(error_);
  if (state_ == State::Done) return {};
  in_ = buf_;
  auto st = run(true);
  in_ = {};
  if (!st) return st;
  if (state_ != State::Done) return fail("multipart 表单不完整：缺少结束边界");
  return {};
}

MultipartForm MultipartParser::take() { return std::move(form_); }

// "--B", optional blanks, then the body's line end. The first such line
// settles whether lines end in CRLF or LF.
bool MultipartParser::isDelimiterLine(std::string_view line) {
  if (!line.starts_with(boundary_)) return false;
  std::string_view rest = skipBlanks(line.substr(boundary_.size()));
  if (parts_ == 0 && rest == "\n") nl_ = "\n";
  return rest == nl_;
}

// "--B--", optional blanks, then the line end or the end of the body. A
// form with no part may end its only line in LF alone.
bool MultipartParser::isFinalLine(std::string_view line) const {
  if (!line.starts_with(boundary_) || !line.substr(boundary_.size()).starts_with("--")) return false;
  std::string_view rest = skipBlanks(line.substr(boundary_.size() + 2));
  return rest.empty() || rest == nl_ || (parts_ == 0 && rest == "\n");
}

Status MultipartParser::run(bool atEof) {
  for (;;) {
    std::string_view v = in_.substr(std::min(pos_, in_.size()));
    switch (state_) {
      case State::Done:
      case State::Failed:
        return {};

      case State::Preamble:
      case State::Headers:
      case State::BoundaryLine: {
        // Lines are copied out as they arrive, so a long one is never
        // scanned twice and is refused as soon as it passes the cap.
        size_t nl = v.find('\n');
        size_t take = nl == std::string_view::npos ? v.size() : nl + 1;
        size_t cap = limits_.maxPartHeaderBytes;
        if (state_ == State::Headers ? headerBytes_ + line_.size() + take > cap : line_.size() + take > cap)
          return fail(state_ == State::Headers ? "multipart 分段头过大" : "multipart 表单的行过长");
        line_.append(v.substr(0, take));
        pos_ += take;
        peakBuffered_ = std::max(peakBuffered_, line_.size());
        if (nl == std::string_view::npos && !atEof) return {};
        if (nl == std::string_view::npos && line_.empty()) {
          // End of the body between lines.
          if (state_ == State::Headers) return fail("multipart 表单不完整：分段头未结束");
          return {};
        }
        if (auto st = lineDone(nl == std::string_view::npos); !st) return st;
        break;
      }

      case State::Body: {
        if (bodyStart_) {
          // The line end of the blank header line doubles as the
          // boundary's: "--B" right at the start ends an empty part.
          if (v.size() < boundary_.size() && std::string_view(boundary_).starts_with(v) && !atEof) return {};
          if (v.starts_with(boundary_)) {
            int m = afterBoundary(v.substr(boundary_.size()), atEof);
            if (m == 0) return {};
            if (m > 0) {
              bodyStart_ = false;
              if (auto st = endPart(); !st) return st;
              pos_ += boundary_.size();
              line_ = boundary_;  // the boundary line is judged whole
              state_ = State::BoundaryLine;
              break;
            }
          }
          bodyStart_ = false;
        }
        size_t from = 0;
        for (;;) {
          size_t i = v.find(delim_, from);
          if (i == std::string_view::npos) {
            // Everything except a possible start of the delimiter is content.
            size_t keep = atEof ? 0 : partialDelimiter(v, delim_);
            size_t emit = v.size() - keep;
            if (emit > 0) {
              if (auto st = rawData(v.substr(0, emit)); !st) return st;
              pos_ += emit;
            }
            return {};
          }
          int m = afterBoundary(v.substr(i + delim_.size()), atEof);
          if (m < 0) {
            from = i + 1;
            continue;
          }
          if (i > 0) {
            if (auto st = rawData(v.substr(0, i)); !st) return st;
          }
          pos_ += i;
          if (m == 0) return {};
          if (auto st = endPart(); !st) return st;
          pos_ += delim_.size();
          line_ = boundary_;  // the boundary line is judged whole
          state_ = State::BoundaryLine;
          break;
        }
        break;
      }
    }
  }
}

// A complete line (or, when `atEnd`, the unfinished last one) of the
// preamble, a part's headers, or the boundary line after a part.
Status MultipartParser::lineDone(bool atEnd) {
  std::string line = std::move(line_);
  line_.clear();
  switch (state_) {
    case State::Preamble:
    case State::BoundaryLine:
      if (!atEnd && isDelimiterLine(line)) {
        delim_ = nl_ + boundary_;
        return startPart();
      }
      if (isFinalLine(line)) {
        state_ = State::Done;
        return {};
      }
      if (atEnd) return fail("multipart 表单不完整：缺少结束边界");
      if (state_ == State::BoundaryLine) return fail("multipart 表单的边界行无效");
      return {};  // a preamble line
    case State::Headers: {
      if (atEnd) return fail("multipart 表单不完整：分段头未结束");
      headerBytes_ += line.size();
      std::string_view l = line;
      l.remove_suffix(1);
      if (l.ends_with('\r')) l.remove_suffix(1);
      if (!l.empty()) {
        parseHeaderLine(l);
        return {};
      }
      if (auto st = beginBody(); !st) return st;
      state_ = State::Body;
      bodyStart_ = true;
      return {};
    }
    default:
      return {};
  }
}

Status MultipartParser::startPart() {
  if (++parts_ > limits_.maxParts)
    return fail(fmt::format("multipart 表单分段过多（最多 {} 个）", limits_.maxParts), true);
  state_ = State::Headers;
  headerBytes_ = 0;
  headers_.clear();
  return {};
}

void MultipartParser::parseHeaderLine(std::string_view line) {
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return;  // tolerated, as browsers never send it
  headers_.emplace_back(trimASCIISpace(line.substr(0, colon)), trimASCIISpace(line.substr(colon + 1)));
}

Status MultipartParser::beginBody() {
  std::string disposition, partType;
  bool quoted = false;
  for (const auto& [k, v] : headers_) {
    if (disposition.empty() && asciiEqualFold(k, "Content-Disposition")) disposition = v;
    else if (partType.empty() && asciiEqualFold(k, "Content-Type")) partType = v;
    else if (!quoted && asciiEqualFold(k, "Content-Transfer-Encoding")) quoted = asciiEqualFold(v, "quoted-printable");
  }
  std::string type;
  auto ps = headerParams(disposition, type);
  partName_ = type == "form-data" ? paramOf(ps, "name") : std::string();
  std::string filename = paramOf(ps, "filename");
  isFile_ = !filename.empty();
  value_.clear();
  cur_ = FilePart{};
  spill_.reset();
  qp_ = quoted ? std::make_unique<QuotedPrintable>() : nullptr;
  if (partName_.empty()) return {};  // skipped, as Go skips parts without a field name

  // What Go charges for keeping a field: its name and a map entry; for a
  // file also its header map (the decoded encoding header removed) and
  // the file's own bookkeeping.
  uint64_t cost = partName_.size() + 200;
  if (isFile_) {
    cost += 400 + 100;
    std::vector<std::string> seen;
    for (const auto& [k, v] : headers_) {
      if (quoted && asciiEqualFold(k, "Content-Transfer-Encoding")) continue;
      std::string key = asciiLower(k);
      if (std::find(seen.begin(), seen.end(), key) == seen.end()) {
        cost += key.size() + 200;
        seen.push_back(std::move(key));
      }
      cost += v.size();
    }
    cur_.field = partName_;
    cur_.filename = baseName(filename);
    cur_.contentType = partType;
  }
  if (cost > valueBudget_) return fail(kTooLarge, true);
  valueBudget_ -= cost;
  return {};
}

Status MultipartParser::rawData(std::string_view bytes) {
  if (partName_.empty()) return {};  // parts without a field name are skipped
  if (!qp_) return partData(bytes);
  std::string decoded;
  if (auto st = qp_->feed(bytes, decoded); !st) return fail(st.error().message());
  return decoded.empty() ? Status{} : partData(decoded);
}

Status MultipartParser::partData(std::string_view bytes) {
  if (!isFile_) {
    if (bytes.size() > valueBudget_) return fail(kTooLarge, true);
    valueBudget_ -= bytes.size();
    memUsed_ += bytes.size();
    value_.append(bytes);
    return {};
  }
  cur_.size += bytes.size();
  if (!spill_ && cur_.size <= fileBudget_) {
    memUsed_ += bytes.size();
    cur_.memory.append(bytes);
    return {};
  }
  uint64_t toDisk = bytes.size() + (spill_ ? 0 : cur_.memory.size());
  if (spilledBytes_ + toDisk > limits_.maxSpilledBytes)
    return fail(fmt::format("上传文件总量超过 {} 字节的上限", limits_.maxSpilledBytes), true);
  if (!spill_) {
    // Over the memory budget: move this file to disk and stream the rest there.
    auto tf = TempFile::create(limits_.tempDir);
    if (!tf) return fail(tf.error().message());
    spill_ = std::move(*tf);
    if (auto st = spill_->append(cur_.memory); !st) return fail(st.error().message());
    memUsed_ -= cur_.memory.size();
    std::string().swap(cur_.memory);
  }
  if (auto st = spill_->append(bytes); !st) return fail(st.error().message());
  spilledBytes_ += toDisk;
  return {};
}

Status MultipartParser::endPart() {
  if (qp_ && !partName_.empty()) {
    std::string decoded;
    if (auto st = qp_->finish(decoded); !st) return fail(st.error().message());
    if (!decoded.empty())
      if (auto st = partData(decoded); !st) return st;
  }
  qp_.reset();
  if (partName_.empty()) return {};
  if (!isFile_) {
    form_.values[partName_].push_back(std::move(value_));
    value_.clear();
    return {};
  }
  if (spill_) {
    // The descriptor goes now: a form may carry many spilled files.
    if (auto st = spill_->close(); !st) return fail(st.error().message());
    cur_.spilled = std::shared_ptr<const TempFile>(std::move(spill_));
  } else {
    fileBudget_ -= cur_.size;
    valueBudget_ -= std::min<uint64_t>(valueBudget_, cur_.size);
  }
  form_.files[partName_].push_back(std::move(cur_));
  cur_ = FilePart{};
  return {};
}

Result<MultipartForm> parseMultipart(std::string_view body, std::string_view boundary, MultipartLimits limits) {
  MultipartParser p{std::string(boundary), std::move(limits)};
  if (auto st = p.feed(body); !st) return std::unexpected(st.error());
  if (auto st = p.finish(); !st) return std::unexpected(st.error());
  return p.take();
}

}  // namespace mq::http
