#pragma once
// The site as app scripts reach it: the data behind nyx.setting, nyx.post,
// nyx.comment, nyx.user and nyx.stats, the mail and upload services, and
// template views of an app's folder. The app system calls these through
// its host functions (apps/app.h); arguments arrive checked for count.
//
// Every failure is a text the script may see: database faults are logged
// and reported as "数据库操作失败", storage faults as "保存文件失败", so no
// library text or path reaches a script. Threading: any thread.
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/value.h"

namespace mq::web {

// One operation by name (see apps::Host::site for the list).
Result<Value> appSiteCall(std::string_view op, const List& args);

// nyx.mail.send: the site's SMTP settings.
Status appSendMail(std::string_view to, std::string_view subject, std::string_view body);

// nyx.media: the upload storage (pictures normalised to WebP with the
// decoded-pixel cap, videos checked by extension and size).
Result<std::string> appSaveImage(std::string_view bytes);
Result<std::string> appSaveVideo(std::string_view bytes, const std::string& name);

// A template view of an app folder (tmpl::RenderTemplate); fails with
// "当前环境未装配模板渲染能力" before the site's templates are set up.
Result<std::string> appRenderView(const std::string& folder, const std::string& name, const Value& data);

}  // namespace mq::web
