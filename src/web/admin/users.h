#pragma once
// The user list of the back office (permission users), 20 users a page,
// with enabling, disabling and deleting. Deleting a user deletes their
// posts (with the post cascade) and keeps their comments and likes on
// other posts.
#include "web/context.h"

namespace mq::web::admin {

Done AdminUsers(Ctx& c);       // GET /admin/users
Done AdminUserStatus(Ctx& c);  // POST /admin/users/status
Done AdminUserDelete(Ctx& c);  // POST /admin/users/delete

}  // namespace mq::web::admin
