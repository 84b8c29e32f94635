#include "http/multipart.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "http/headers.h"

namespace mq::http {

namespace {

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Parameters of a header value such as `form-data; name="a"; filename="b.jpg"`
// (keys lower-cased, quoted strings unescaped). The value before the first
// ';' is returned in `type`.
std::vector<std::pair<std::string, std::string>> headerParams(std::string_view v, std::string& type) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t semi = v.find(';');
  type = lowerAscii(trimSpace(v.substr(0, semi)));
  if (semi == std::string_view::npos) return out;
  v.remove_prefix(semi + 1);
  while (!v.empty()) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t' || v.front() == ';')) v.remove_prefix(1);
    size_t eq = v.find_first_of("=;");
    if (eq == std::string_view::npos || v[eq] == ';') {
      v.remove_prefix(eq == std::string_view::npos ? v.size() : eq);
      continue;
    }
    std::string key = lowerAscii(trimSpace(v.substr(0, eq)));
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
      value = std::string(trimSpace(v.substr(0, end)));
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

enum class After { NeedMore, Final, Next, NotBoundary };

// Classifies the bytes after "--boundary": "--" ends the form; optional
// spaces and a line end start the next part; anything else means the
// match was content. `len` receives the bytes to consume on Next.
After classify(std::string_view s, bool atEof, size_t& len) {
  if (s.empty()) return atEof ? After::NotBoundary : After::NeedMore;
  if (s[0] == '-') {
    if (s.size() < 2) return atEof ? After::NotBoundary : After::NeedMore;
    return s[1] == '-' ? After::Final : After::NotBoundary;
  }
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  if (i == s.size()) return atEof ? After::NotBoundary : After::NeedMore;
  if (s[i] == '\n') {
    len = i + 1;
    return After::Next;
  }
  if (s[i] == '\r') {
    if (i + 1 == s.size()) return atEof ? After::NotBoundary : After::NeedMore;
    if (s[i + 1] == '\n') {
      len = i + 2;
      return After::Next;
    }
  }
  return After::NotBoundary;
}

// The length of the longest end of `v` that begins `delim` (and could be
// completed by the next piece).
size_t partialDelimiter(std::string_view v, std::string_view delim) {
  size_t k = std::min(v.size(), delim.size() - 1);
  for (; k > 0; --k)
    if (v.substr(v.size() - k) == delim.substr(0, k)) return k;
  return 0;
}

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

// ---- parser ----

MultipartParser::MultipartParser(std::string boundary, MultipartLimits limits)
    : boundary_("--" + std::move(boundary)), limits_(std::move(limits)) {
  valueBudget_ = limits_.maxMemory + (10ull << 20);
  fileBudget_ = limits_.maxMemory;
}

MultipartParser::~MultipartParser() = default;

Status MultipartParser::fail(std::string msg) {
  state_ = State::Failed;
  error_ = Error(std::move(msg));
  spill_.reset();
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
    peakBuffered_ = std::max(peakBuffered_, buf_.size());
    in_ = buf_;
    st = run(false);
  }
  in_ = {};
  peakBuffered_ = std::max(peakBuffered_, buf_.size() - std::min(pos_, buf_.size()));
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

Status MultipartParser::run(bool atEof) {
  for (;;) {
    std::string_view v = in_.substr(pos_);
    switch (state_) {
      case State::Done:
      case State::Failed:
        return {};

      case State::Preamble: {
        // The first boundary line begins the body or follows a line end.
        size_t from = 0;
        for (;;) {
          size_t i = v.find(boundary_, from);
          if (i == std::string_view::npos) {
            size_t keep = std::min(v.size(), boundary_.size());
            size_t drop = v.size() - keep;
            if (drop > 0) {
              prevNewline_ = v[drop - 1] == '\n';
              pos_ += drop;
            }
            return {};
          }
          bool lineStart = i == 0 ? prevNewline_ : v[i - 1] == '\n';
          if (!lineStart) {
            from = i + 1;
            continue;
          }
          size_t len = 0;
          After a = classify(v.substr(i + boundary_.size()), atEof, len);
          if (a == After::NeedMore) {
            pos_ += i;
            prevNewline_ = true;
            return {};
          }
          if (a == After::NotBoundary) {
            from = i + 1;
            continue;
          }
          if (a == After::Final) {
            pos_ = in_.size();
            state_ = State::Done;
            return {};
          }
          // The line end of the first boundary line tells how lines end.
          std::string_view line = v.substr(i + boundary_.size(), len);
          nl_ = line.ends_with("\r\n") ? "\r\n" : "\n";
          delim_ = nl_ + boundary_;
          pos_ += i + boundary_.size() + len;
          if (auto st = startPart(); !st) return st;
          break;
        }
        break;
      }

      case State::Headers: {
        size_t nlPos = v.find('\n');
        if (nlPos == std::string_view::npos) {
          if (headerBytes_ + v.size() > limits_.maxPartHeaderBytes) return fail("multipart 分段头过大");
          if (atEof) return {};
          return {};
        }
        headerBytes_ += nlPos + 1;
        if (headerBytes_ > limits_.maxPartHeaderBytes) return fail("multipart 分段头过大");
        std::string_view line = v.substr(0, nlPos);
        if (line.ends_with('\r')) line.remove_suffix(1);
        pos_ += nlPos + 1;
        if (line.empty()) {
          if (auto st = beginBody(); !st) return st;
          state_ = State::Body;
        } else {
          parseHeaderLine(line);
        }
        break;
      }

      case State::Body: {
        size_t from = 0;
        for (;;) {
          size_t i = v.find(delim_, from);
          if (i == std::string_view::npos) {
            // Everything except a possible start of the delimiter is content.
            size_t keep = atEof ? 0 : partialDelimiter(v, delim_);
            size_t emit = v.size() - keep;
            if (emit > 0) {
              if (auto st = partData(v.substr(0, emit)); !st) return st;
              pos_ += emit;
            }
            return {};
          }
          size_t len = 0;
          After a = classify(v.substr(i + delim_.size()), atEof, len);
          if (a == After::NotBoundary) {
            from = i + 1;
            continue;
          }
          if (i > 0) {
            if (auto st = partData(v.substr(0, i)); !st) return st;
          }
          if (a == After::NeedMore) {
            pos_ += i;
            return {};
          }
          if (auto st = endPart(); !st) return st;
          if (a == After::Final) {
            pos_ = in_.size();
            state_ = State::Done;
            return {};
          }
          pos_ += i + delim_.size() + len;
          if (auto st = startPart(); !st) return st;
          break;
        }
        break;
      }
    }
  }
}

Status MultipartParser::startPart() {
  if (++parts_ > limits_.maxParts) return fail("multipart 表单分段过多");
  state_ = State::Headers;
  headerBytes_ = 0;
  disposition_.clear();
  partType_.clear();
  return {};
}

void MultipartParser::parseHeaderLine(std::string_view line) {
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return;  // tolerated, as browsers never send it
  std::string_view name = trimSpace(line.substr(0, colon));
  std::string_view value = trimSpace(line.substr(colon + 1));
  if (equalsFold(name, "Content-Disposition")) disposition_.assign(value);
  else if (equalsFold(name, "Content-Type")) partType_.assign(value);
}

Status MultipartParser::beginBody() {
  std::string type;
  auto ps = headerParams(disposition_, type);
  partName_ = type == "form-data" ? paramOf(ps, "name") : std::string();
  std::string filename = paramOf(ps, "filename");
  isFile_ = !filename.empty();
  value_.clear();
  cur_ = FilePart{};
  spill_.reset();
  if (isFile_) {
    cur_.field = partName_;
    cur_.filename = baseName(filename);
    cur_.contentType = partType_;
    // Accounting for the bookkeeping of one file, as a bound on many tiny files.
    if (!partName_.empty()) {
      uint64_t overhead = 200 + headerBytes_;
      if (overhead > valueBudget_) return fail("multipart 表单过大");
      valueBudget_ -= overhead;
    }
  }
  return {};
}

Status MultipartParser::partData(std::string_view bytes) {
  if (partName_.empty()) return {};  // parts without a field name are skipped
  if (!isFile_) {
    if (bytes.size() > valueBudget_) return fail("multipart 表单字段超出内存上限");
    valueBudget_ -= bytes.size();
    memUsed_ += bytes.size();
    value_.append(bytes);
    return {};
  }
  cur_.size += bytes.size();
  if (spill_) {
    spilledBytes_ += bytes.size();
    return spill_->append(bytes);
  }
  if (cur_.size <= fileBudget_) {
    memUsed_ += bytes.size();
    cur_.memory.append(bytes);
    return {};
  }
  // Over the memory budget: move this file to disk and stream the rest there.
  auto tf = TempFile::create(limits_.tempDir);
  if (!tf) return fail(tf.error().message());
  spill_ = std::move(*tf);
  if (auto st = spill_->append(cur_.memory); !st) return fail(st.error().message());
  if (auto st = spill_->append(bytes); !st) return fail(st.error().message());
  spilledBytes_ += cur_.memory.size() + bytes.size();
  memUsed_ -= cur_.memory.size();
  std::string().swap(cur_.memory);
  return {};
}

Status MultipartParser::endPart() {
  if (partName_.empty()) return {};
  if (!isFile_) {
    form_.values[partName_].push_back(std::move(value_));
    value_.clear();
    return {};
  }
  if (spill_) {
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
