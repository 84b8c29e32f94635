// The `nyx` members http, mail, media (not yet built: the installer adds nothing).
#include "apps/nyx_support.h"

namespace mq::apps {

Status installOutside(Runtime&, JS::HandleObject) { return {}; }

}  // namespace mq::apps
