// The `nyx` members cache, crypto (not yet built: the installer adds nothing).
#include "apps/nyx_support.h"

namespace mq::apps {

Status installCacheCrypto(Runtime&, JS::HandleObject) { return {}; }

}  // namespace mq::apps
