// The `nyx` members view (not yet built: the installer adds nothing).
#include "apps/nyx_support.h"

namespace mq::apps {

Status installViewObject(Runtime&, JS::HandleObject) { return {}; }

}  // namespace mq::apps
