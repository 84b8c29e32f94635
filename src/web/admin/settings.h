#pragma once
// The site settings page of the back office (permission settings).
//
// GET shows the settings in the form (with the theme list); POST saves the
// whole form at once, in one transaction, and the settings cache is updated
// as it commits, so every thread serves the new values from the next read.
//
// Saving, per kind of field:
//   - text fields are trimmed; an empty one keeps the stored value, except
//     `theme_bg`, which an empty field clears;
//   - secret fields (`smtp_pass`, `ai_key`, `metrics_token`) are never
//     sent back to the browser: the form shows them empty with a mark that
//     a value is stored. A typed value replaces it, an empty field keeps it,
//     and the box `<key>_clear` = "1" clears it;
//   - the eight switches store "1" when sent as exactly "1", else "0";
//     `ai_precheck_fail` stores "closed" when sent as exactly "closed",
//     else "open";
//   - `theme`, when sent, must name "default" or an installed theme (its
//     last path element is stored).
// Over-long values, a malformed background address or SMTP port are
// refused with 400 and nothing is stored; a database failure is 503.
// With plugin apps running, the collected text values pass through the
// filter "filter.settings.save" before they are stored.
#include <string_view>

#include "web/context.h"

namespace mq::web::admin {

Done AdminSettings(Ctx& c);      // GET /admin/settings
Done AdminSettingsSave(Ctx& c);  // POST /admin/settings

}  // namespace mq::web::admin
