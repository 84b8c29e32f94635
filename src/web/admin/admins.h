#pragma once
// The administrator list of the back office (permission admins), with
// creation and deletion.
//
// Who may do what, so that holding `admins` does not lead to more:
//   - only a super administrator creates a super administrator or grants
//     `admins`; any other holder of `admins` grants only permissions it
//     holds itself;
//   - only a super administrator deletes a super administrator;
//   - nobody deletes the account in use or the last super administrator
//     (checked inside one transaction, so two super administrators deleting
//     each other at once cannot leave none).
#include <string>
#include <vector>

#include "db/models.h"
#include "web/context.h"

namespace mq::web::admin {

// The permission list a new administrator gets from the form's perm_*
// boxes ("1"), in catalogue order.
std::vector<std::string> checkedPermissions(const http::Request& req);
// Whether `actor` may create an administrator of `role` ("super" or
// "custom") with `perms`: "" when it may, otherwise the refusal's message.
std::string grantRefusal(const Admin& actor, std::string_view role, const std::vector<std::string>& perms);

Done AdminAdmins(Ctx& c);  // GET /admin/admins
Done AdminCreate(Ctx& c);  // POST /admin/admins/create
Done AdminDelete(Ctx& c);  // POST /admin/admins/delete

}  // namespace mq::web::admin
