#pragma once
// What the other member files share with nyx.db: the table prefix of an
// app and whether the running call is inside nyx.db.tx.
//
// An app's statements are fenced (db/fence.h): its own tables only (unless
// it declares db.admin), one statement per call, at most 1000 rows and
// kResultBytes bytes of result, and never past the deadline of the call
// that runs them. Inside nyx.db.tx the script reaches the database through
// the transaction object only: nyx.db.query/get/exec/tx and the site data
// members fail at once with kInsideTxMessage instead of waiting for the
// connection the transaction holds.
#include <cstddef>
#include <string>
#include <string_view>

namespace mq::apps {

inline constexpr size_t kMaxRows = 1000;
inline constexpr size_t kResultBytes = size_t{8} << 20;
inline constexpr const char* kInsideTxMessage = "nyx.db.tx 进行中：事务内请通过 tx.query / tx.get / tx.exec 访问数据库";

// "pl_" + the slug with hyphens as underscores + "_".
std::string tablePrefix(std::string_view slug);
// Whether the calling worker thread runs an app's nyx.db.tx now.
bool inAppTransaction();

}  // namespace mq::apps
