#pragma once
// Request bodies as the page script and browsers send them: URL-encoded
// forms, multipart forms, and the small fixtures that go into them.
#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace mqtest {

using Fields = std::vector<std::pair<std::string, std::string>>;

inline std::string urlEncode(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') out += static_cast<char>(c);
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

inline std::string form(const Fields& fields) {
  std::string out;
  for (const auto& [k, v] : fields) out += (out.empty() ? "" : "&") + urlEncode(k) + "=" + urlEncode(v);
  return out;
}

// One multipart part; a file part when `filename` is set.
struct Part {
  Part(std::string n, std::string v, std::string f = "", std::string t = "")
      : name(std::move(n)), value(std::move(v)), filename(std::move(f)), type(std::move(t)) {}
  std::string name, value, filename, type;
};

inline constexpr const char* kBoundary = "mqBoundary7";

inline std::string multipart(const std::vector<Part>& parts, const std::string& boundary = kBoundary) {
  std::string b;
  for (const auto& p : parts) {
    b += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
    if (!p.filename.empty()) b += "; filename=\"" + p.filename + "\"";
    b += "\r\n";
    if (!p.type.empty()) b += "Content-Type: " + p.type + "\r\n";
    b += "\r\n" + p.value + "\r\n";
  }
  return b + "--" + boundary + "--\r\n";
}

// The four digits drawn in a captcha picture, in order.
inline std::string captchaDigits(const std::string& svg) {
  std::regex re(R"(>(\d)</text>)");
  std::string out;
  for (auto it = std::sregex_iterator(svg.begin(), svg.end(), re); it != std::sregex_iterator(); ++it) out += (*it)[1];
  return out;
}

// A 2×2 red PNG (valid, tiny).
inline const std::string kPng(
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x02\x00\x00\x00\x02\x08\x02"
    "\x00\x00\x00\xfd\xd4\x9a\x73\x00\x00\x00\x10\x49\x44\x41\x54\x78\x9c\x63\xf8\xcf\xc0\x00\x44\x0c\x10\x0a"
    "\x00\x1f\xee\x03\xfd\x8b\x5f\x14\xd4\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82",
    73);

inline std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Regular files under a folder (recursively), as paths relative to it.
inline std::vector<std::string> filesUnder(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec); !ec && it != std::filesystem::end(it);
       it.increment(ec))
    if (it->is_regular_file()) out.push_back(std::filesystem::relative(it->path(), dir).string());
  return out;
}

}  // namespace mqtest
