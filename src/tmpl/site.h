#pragma once
// The site's template set: the process-wide set every page renders from,
// built from the embedded templates/*.html and then from the template folders
// of enabled plugins (whose definitions replace the built-in ones), and the
// seven site functions registered in every set.
//
// Request threads take the current set with currentSet() and use it without
// locks; RebuildTemplates() builds a whole new set and swaps it in.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/embedded.h"
#include "core/error.h"
#include "core/value.h"
#include "tmpl/template.h"

namespace mq::tmpl {

// --- The seven site functions -------------------------------------------

// HTML-escapes the text, then turns each line feed into "<br>".
Html nl2br(std::string_view text);
// RFC 3339 text → local "MM-DD hh:mm"; any other text is returned unchanged.
std::string datefmt(const std::string& text);
// The text when it has at most n code points, else its first n and "...".
std::string snippet(std::string_view text, int64_t n);
// The first code point of the text, "匿" when the text is empty.
std::string substr0(std::string_view text);
// Executes template `name` of the set that is executing on this thread (or,
// outside an execution, the current set) and returns its output as trusted
// HTML. On failure logs "页面模板 %s 渲染失败: %v" and returns
// "<p>页面渲染失败</p>"; empty HTML when no set exists yet.
Html pageContent(std::string_view name, const Value& data);

// The seven functions under their template names: nl2br, datefmt, snippet,
// substr0, plus1, minus1, pageContent.
FuncMap siteFuncs();

// --- The process-wide set ------------------------------------------------

// Adds functions to every set built from now on (the web layer registers its
// own here). Call before SetupTemplates, or rebuild afterwards.
void RegisterFuncs(const FuncMap& funcs);

// Where plugin template folders come from: returns the `templates` folders
// of the enabled plugins. Unset (or returning nothing) until plugins exist.
using TemplateDirsProvider = std::function<std::vector<std::string>()>;
void SetTemplateDirsProvider(TemplateDirsProvider provider);

// Remembers the embedded file tree, marks the set as ready and builds it.
// An embedded template that does not parse stops the process (mq::fatal).
void SetupTemplates();
// The same with an explicit file list (paths like "templates/x.html"); the
// files must outlive the process's use of the set.
void SetupTemplates(std::span<const embedded::File> files);

// Builds a new set: site and registered functions, every embedded
// templates/*.html, then every plugin folder that holds at least one
// non-folder entry ending (case-insensitively) in ".html" — its "*.html"
// files parsed in name order, logging "已应用插件模板覆盖: %s" on success or
// "插件模板覆盖失败 %s: %v" on a parse failure (files parsed before it stay).
// Unlistable folders are skipped silently. Then publishes the set. Does
// nothing before SetupTemplates.
void RebuildTemplates();

// The published set, or null before SetupTemplates.
std::shared_ptr<const TemplateSet> currentSet();
// A number that changes whenever another set is published. Output kept
// from a set is keyed by it: read the number first, then currentSet(), so
// output is never filed under a number newer than its set.
uint64_t currentSetNumber();

// Renders a plugin view: a fresh set with the site functions, the file
// `folder`/`name` read and parsed (nothing cached), template `name` executed
// with `data`. A name that is empty, absolute or has a ".." component is
// refused with "非法的模板名"; a file that, links followed, lies outside the
// folder never renders; files over 1 MiB are refused. Error texts name the
// template, never a path.
Result<std::string> RenderTemplate(const std::string& folder, const std::string& name, const Value& data);

}  // namespace mq::tmpl
