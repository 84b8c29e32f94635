#pragma once
// The review queue on the publishing side: whether a new post or comment
// is published, held for a moderator, or refused.
//
// `review_mode` (setting): "off" or absent — the AI pre-check refuses what
// it flags, as without a queue; "flagged" — what the pre-check would refuse
// is held instead, with the AI's reason; "all" — every new post and
// comment is held (the pre-check, when on, still runs to give the
// moderator its reason, and a pre-check that cannot answer holds instead
// of refusing). Content from administrators is never held.
//
// A held row has status 2: every query for visible content (status=1)
// leaves it out. Its reason is an ai_logs row with action "hold" and the
// target "post" or "comment". Its author sees it through a signed ticket
// (`heldTicket`) that the publishing answer hands out, or, when signed in,
// on the profile; administrators see it in the back office.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "web/context.h"

namespace mq::web {

inline constexpr int kHeldStatus = 2;
inline constexpr std::string_view kHeldMsg = "已提交，等待审核";

enum class ReviewMode { Off, Flagged, All };
// Unavailable when the setting cannot be read.
Outcome<ReviewMode> reviewMode(const Services& svc);

struct Screening {
  bool hold = false;
  std::string reason;  // the AI's reason, when it gave one
};

// What the pre-check says about new text, under the review mode.
// `refusal` is how a refused text is answered: status and the text before
// the AI's reason ("内容未通过自动审核：") and after it.
struct Refusal {
  int status;
  std::string_view before, after;
};
Outcome<Screening> screen(Ctx& c, std::string_view content, std::span<const std::string> images,
                          std::string_view logPrefix, Refusal refusal, bool exempt);

// Writes the reason of a held row (an ai_logs row with action "hold").
Status recordHold(db::Executor& db, std::string_view target, int64_t id, std::string_view reason,
                  std::string_view now);

// A ticket that shows held post `postId` to whoever holds it (30 days).
std::string heldTicket(const Services& svc, int64_t postId);
bool heldTicketValid(const Services& svc, int64_t postId, std::string_view ticket);

}  // namespace mq::web
