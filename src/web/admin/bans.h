#pragma once
// Bans by client address or browser fingerprint. A (type, value) pair is
// stored at most once; the request pipeline refuses banned clients on the
// publishing paths.
#include <string_view>

#include "db/database.h"
#include "web/context.h"

namespace mq::web::admin {

// Adds the ban unless it exists; an empty value adds nothing. Returns
// whether a row was added.
Outcome<bool> addBan(db::Executor& db, std::string_view btype, std::string_view bvalue, std::string_view now);

}  // namespace mq::web::admin
