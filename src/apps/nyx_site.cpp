// The `nyx` members setting, post, comment, user, stats (not yet built: the installer adds nothing).
#include "apps/nyx_support.h"

namespace mq::apps {

Status installSite(Runtime&, JS::HandleObject) { return {}; }

}  // namespace mq::apps
