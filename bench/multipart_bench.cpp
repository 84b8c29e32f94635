// Cost of the multipart reader on hostile and ordinary bodies, fed in
// 64 KiB pieces as the server feeds it: transport padding after a boundary
// (refused at the line cap: the time and buffer must not grow with the
// padding sent), a preamble line that never ends, and a large file part
// spilled to disk. Prints time, bytes consumed and the largest look-ahead.
#include <chrono>
#include <cstdio>
#include <string>

#include "http/multipart.h"

namespace {

struct Run {
  double seconds;
  size_t fed;
  size_t peak;
  bool ok;
};

// Feeds `head`, then `total` bytes of `filler`, then `tail`, stopping at the
// first refusal.
Run feed(const std::string& head, char filler, size_t total, const std::string& tail) {
  mq::http::MultipartParser p("B", {});
  auto t0 = std::chrono::steady_clock::now();
  std::string chunk(64 << 10, filler);
  mq::Status st = p.feed(head);
  size_t fed = head.size();
  while (st && fed < total) {
    st = p.feed(chunk);
    fed += chunk.size();
  }
  if (st) st = p.feed(tail);
  if (st) st = p.finish();
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return {s, fed, p.peakBuffered(), bool(st)};
}

void print(const char* name, const Run& r) {
  std::printf("%-40s %8.4f s  fed %10zu B  peak look-ahead %8zu B  %s\n", name, r.seconds, r.fed, r.peak,
              r.ok ? "accepted" : "refused");
}

}  // namespace

int main() {
  const size_t hundredMB = 100u << 20;
  print("--B + 100 MB of spaces", feed("--B", ' ', hundredMB, "\r\n--B--\r\n"));
  print("part boundary + 100 MB of tabs",
        feed("--B\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nv\r\n--B", '\t', hundredMB, "\r\n--B--\r\n"));
  print("preamble line of 100 MB of NULs", feed("", '\0', hundredMB, "\r\n--B--\r\n"));
  print("100 MB file part (spilled)",
        feed("--B\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a.bin\"\r\n\r\n", 'x', hundredMB,
             "\r\n--B--\r\n"));
}
