// The `nyx` members db, table (not yet built: the installer adds nothing).
#include "apps/nyx_support.h"

namespace mq::apps {

Status installDB(Runtime&, JS::HandleObject) { return {}; }

}  // namespace mq::apps
