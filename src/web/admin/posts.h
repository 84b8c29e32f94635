#pragma once
// The post list of the back office (permission posts): 20 posts a page,
// hidden ones included, with deletion and banning of a post's author.
// Deletion and banning answer {"ok":true} to the page script
// (X-Requested-With: XMLHttpRequest), otherwise 303 back to the list.
#include "web/context.h"

namespace mq::web::admin {

Done AdminPosts(Ctx& c);       // GET /admin/posts
Done AdminPostDelete(Ctx& c);  // POST /admin/posts/delete
Done AdminPostBan(Ctx& c);     // POST /admin/posts/ban

}  // namespace mq::web::admin
