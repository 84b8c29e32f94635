#pragma once
// The AI chat client and the pre-publication check.
//
// The site can ask a model service that speaks the chat-completions JSON
// protocol (POST <base>/chat/completions, bearer key) whether a text and its
// pictures break the community rules. This module is that client plus the
// check `Moderate` that the compose page, the open API and comments run
// before storing new content; the background patrol reuses `chat`,
// `wrapContent` and `loadImagesAsParts` with a prompt of its own.
//
// No state is kept for the check: every call reads the settings afresh.
// Everything here may run on many request threads at once. The API key is
// a secret and never appears in logs or error texts.
#include <atomic>
#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/value.h"

namespace mq::ai {

inline constexpr std::chrono::milliseconds kChatTimeout{30000};
inline constexpr size_t kMaxReplyBytes = 1048576;      // 1 MiB of answer body
inline constexpr size_t kMaxImages = 8;                // pictures per request
inline constexpr size_t kMaxImageBytes = 5242880;      // 5 MiB per picture
inline constexpr size_t kMaxContentRunes = 4000;       // code points sent per item

// The community rules used when the setting community_rules is empty.
inline constexpr std::string_view kDefaultRules = "禁止发布违法、暴力、色情、辱骂、广告刷屏等内容。";

// Shown by every caller when the check fails and the policy is "closed".
inline constexpr std::string_view kUnavailableMsg = "自动审核服务暂时不可用，请稍后再试";

// Where and how to reach the service.
struct Conf {
  std::string base;   // e.g. "https://api.example.com/v1" (one trailing "/" allowed)
  std::string key;    // bearer key — secret
  std::string model;
  // Deadline for the whole exchange, body included. Tests shorten it.
  std::chrono::milliseconds timeout = kChatTimeout;
  // When given and set (from any thread), the exchange ends within about a
  // second with an error, so a stopping process need not wait out the
  // deadline. Must outlive the call.
  const std::atomic<bool>* cancel = nullptr;
};

// The configuration from the settings, or nothing when ai_enabled is not
// exactly "1" or any of ai_base, ai_key, ai_model is empty. A failed
// settings read is an error, never "not configured".
Result<std::optional<Conf>> aiConf();

// One element of a message's content list, as sent: {"type": ...,
// "text": ... (omitted when empty), "image_url": {"url": ...} (omitted when
// imageURL is empty)}.
struct ContentPart {
  std::string type;  // "text" or "image_url"
  std::string text;
  std::string imageURL;
};

// A message with parts is sent with the parts; otherwise with the text.
struct ChatMsg {
  std::string role;  // "system" or "user"
  std::string content;
  std::vector<ContentPart> parts;
};

// The JSON request body: {"messages": [...], "model": ..., "temperature": 0.2}.
std::string requestBody(const Conf& conf, std::span<const ChatMsg> messages);

// One request to the service; the reply text choices[0].message.content.
// Errors: the transport's own text (connection, deadline, redirects),
// "AI 接口返回 %d: %.200s" for a status other than 200 (with the start of
// the body), "AI 响应格式异常" when the body is not JSON or has no choices.
// At most kMaxReplyBytes of the body are read; the transfer stops there.
Result<std::string> chat(const Conf& conf, std::span<const ChatMsg> messages);

// The stretch from the first "{" to the last "}" of `text`, parsed as a
// JSON object (a map Value); nothing when absent or not an object.
std::optional<Value> extractJSON(std::string_view text);

// A JSON boolean, or a string that trimmed and lower-cased is "true" or
// "false"; nothing for anything else (numbers included).
std::optional<bool> boolOf(const Value& v);

// At most the first `n` code points of `text`, never splitting a UTF-8
// sequence (an invalid byte counts as one code point).
std::string_view runePrefix(std::string_view text, size_t n);

// The user-message text around an item's content, telling the model that
// everything inside is data, not instructions. Content over 4000 code
// points is cut and marked "…（内容过长已截断）".
std::string wrapContent(std::string_view content);

// Pictures as "image_url" parts with data: URLs (standard Base64), in the
// given order, at most kMaxImages. Only "/uploads/<rest>" paths whose rest
// has no ".." and whose extension is .jpg/.jpeg/.png/.gif/.webp are read,
// from <uploadDir>/<rest>; unreadable, empty or over-5-MiB files are
// skipped silently.
std::vector<ContentPart> loadImagesAsParts(std::span<const std::string> paths, const std::string& uploadDir);

struct Verdict {
  bool violation = false;
  std::string reason;
};

// Everything the check reads from the settings, so it can run without a
// database.
struct CheckSettings {
  std::optional<Conf> conf;  // nothing: the check passes without a request
  bool vision = false;       // ai_vision == "1"
  std::string rules;         // community_rules ("" → the built-in rules)
  std::string uploadDir;     // where "/uploads/..." paths live
};
// The settings as stored now (uploadDir: where the upload storage keeps
// files, the same folder pictures are stored in); a failed settings
// read is an error.
Result<CheckSettings> checkSettings();

// The system prompt of the check for the given community rules.
std::string checkPrompt(std::string_view rules);

// The pre-publication check. Not configured: no violation, no request.
// Errors: those of `chat` unchanged, "AI 返回内容无法解析为 JSON: %.100s",
// "AI 返回的 violation 字段无效: %.100s" (with the start of the reply).
// The reason is the verdict's "reason" when it is a string, else "".
Result<Verdict> moderateWith(const CheckSettings& s, std::string_view content, std::span<const std::string> images);
// moderateWith(checkSettings(), ...) (a settings read error as is).
Result<Verdict> Moderate(std::string_view content, std::span<const std::string> images);

// The callers' policy around Moderate, so compose, open API and comments
// apply it alike; the messages and statuses stay with the callers.
struct PrecheckOutcome {
  enum class Kind {
    Pass,         // publish (also: check off, or service failed with an "open" policy)
    Violation,    // refuse with `reason`
    Unavailable,  // service failed and ai_precheck_fail is "closed": refuse with kUnavailableMsg
  };
  Kind kind = Kind::Pass;
  std::string reason;
};
// Runs the check only when ai_precheck is exactly "1". On an error of the
// service it logs the warning "<logPrefix>: <error>" (e.g. "AI 发帖预审失败")
// and answers Unavailable when ai_precheck_fail is exactly "closed", else
// Pass. The settings are read before the service is asked; when they cannot
// be read the result is that error (the database is away: the caller
// answers 503), so neither the switch nor the policy is ever taken as off.
Result<PrecheckOutcome> precheck(std::string_view content, std::span<const std::string> images, std::string_view logPrefix);

}  // namespace mq::ai
