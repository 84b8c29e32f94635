/*
 * Decides whether new text is published, held or refused, from the review_mode setting, the
 * administrator flag and the AI pre-check's verdict. screen makes that decision. recordHold stores
 * a hold's reason. heldTicket and heldTicketValid sign and check access to a held post id.
 */
#include "web/review.h"

#include "ai/client.h"
#include "core/identity.h"

namespace mq::web {
namespace {
constexpr std::string_view kTicketKind = "held";
constexpr int64_t kTicketTTL = 30LL * 24 * 3600;
}  // namespace

Outcome<ReviewMode> reviewMode(const Services& svc) {
  auto v = svc.requireSetting("review_mode");
  if (!v) return std::unexpected(v.error());
  if (*v == "all") return ReviewMode::All;
  if (*v == "flagged") return ReviewMode::Flagged;
  // Any other value, including an empty one, means Off.
  return ReviewMode::Off;
}

Outcome<Screening> screen(Ctx& c, std::string_view content, std::span<const std::string> images,
                          std::string_view logPrefix, Refusal refusal, bool exempt) {
  // An exempt caller reads no setting and does no administrator lookup. Its mode is Off, so the
  // pre-check can still refuse it.
  auto mode = exempt ? Outcome<ReviewMode>(ReviewMode::Off) : reviewMode(c.svc());
  if (!mode) return std::unexpected(mode.error());
  if (!exempt) {
    auto admin = c.admin();
    if (!admin) return std::unexpected(admin.error());
    if (*admin) mode = ReviewMode::Off;
  }
  auto pc = ai::precheck(content, images, logPrefix);
  if (!pc) return dbFault(pc.error());
  using Kind = ai::PrecheckOutcome::Kind;
  if (pc->kind == Kind::Violation) {
    if (*mode == ReviewMode::Off)
      return refuse(refusal.status, std::string(refusal.before) + pc->reason + std::string(refusal.after));
    return Screening{true, pc->reason};
  }
  if (pc->kind == Kind::Unavailable) {
    // Nobody has to trust the service when a moderator looks anyway.
    if (*mode == ReviewMode::All) return Screening{true, "AI 预审暂不可用"};
    return unavailable("AI 预审服务不可用", std::string(ai::kUnavailableMsg));
  }
  // A passing text is held only in mode All. For example, Flagged plus a pass publishes at once
  // with no reason.
  return Screening{*mode == ReviewMode::All, {}};
}

Status recordHold(db::Executor& db, std::string_view target, int64_t id, std::string_view reason,
                  std::string_view now) {
  auto r = db.exec("INSERT INTO ai_logs(post_id,action,reason,target,created_at) VALUES(?,?,?,?,?)", id, "hold",
                   reason, target, now);
  if (!r) return std::unexpected(r.error());
  return {};
}

std::string heldTicket(const Services& svc, int64_t postId) {
  return signSessionWith(svc.secret, kTicketKind, postId, svc.unixNow() + kTicketTTL);
}

bool heldTicketValid(const Services& svc, int64_t postId, std::string_view ticket) {
  if (ticket.empty()) return false;
  auto id = verifySessionWith(svc.secret, kTicketKind, ticket, svc.unixNow());
  // The signed id must equal postId, so a ticket for post 7 does not open post 8. An expired or
  // badly signed ticket also fails.
  return id && *id == postId;
}

}  // namespace mq::web
