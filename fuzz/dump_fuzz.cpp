// The legacy SQL dump reader. The input is read as a dump, whole and in 1-,
// 3- and 7-byte pieces, once wanting rows and once only counting them: every
// reading must give the same events (rows, statements with their offsets,
// warnings) and the counted reading the same statements. Offsets stay inside
// the input, a statement's tuples are the rows it gave, and no tuple holds
// more columns than the reader's limit.
#include <cstdlib>
#include <string>
#include <vector>

#include "migrate/dump_reader.h"

using namespace mq::migrate;

namespace {

class Transcript final : public DumpSink {
 public:
  Transcript(bool want, uint64_t size) : want_(want), size_(size) {}
  std::vector<std::string> events;  // rows and warnings
  std::vector<std::string> statements;

  bool wantRows(std::string_view) override { return want_; }
  void onRow(std::string_view table, const std::vector<std::string>& columns,
             std::vector<std::string>& values) override {
    if (!want_ || values.size() > kMaxDumpColumns) abort();
    ++rows_;
    std::string e = "row ";
    e.append(table);
    for (const auto& c : columns) e += "\x1f" + c;
    e += '\x1e';
    for (const auto& v : values) e += std::to_string(v.size()) + ":" + v;
    events.push_back(std::move(e));
  }
  void onStatement(const DumpStatement& st) override {
    if (st.begin > st.end || st.end > size_) abort();
    if (want_ && st.kind == DumpStatement::Kind::Insert && st.tuples != rows_) abort();
    rows_ = 0;
    std::string s = std::to_string(static_cast<int>(st.kind)) + " " + st.table;
    for (const auto& c : st.columns) s += "\x1f" + c;
    s += " " + std::to_string(st.tuples) + " " + std::to_string(st.begin) + "-" + std::to_string(st.end);
    statements.push_back(s);
    events.push_back(std::move(s));
  }
  void onWarning(const std::string& message) override { events.push_back("warning " + message); }

 private:
  bool want_;
  uint64_t size_;
  uint64_t rows_ = 0;
};

Transcript read(std::string_view text, size_t piece, bool want) {
  Transcript t(want, text.size());
  DumpReader r(t);
  if (piece == 0) r.feed(text);
  for (size_t i = 0; piece && i < text.size(); i += piece) r.feed(text.substr(i, piece));
  r.finish();
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Transcript whole = read(text, 0, true);
  for (size_t piece : {1, 3, 7})
    if (read(text, piece, true).events != whole.events) abort();
  if (read(text, 7, false).statements != whole.statements) abort();
  return 0;
}
