#pragma once
// The wall's cards: the Card record, the keyset-paged feed query (three
// queries per page whatever its size), the single card, visibility,
// topics and notices, and the home, detail and icon handlers.
#include <optional>
#include <string>
#include <vector>

#include "core/value.h"
#include "http/request.h"
#include "http/response.h"

namespace mq::web {

struct CommentItem {
  std::string Nickname, Content, CreatedAt;
};

struct Card {
  int64_t ID = 0;
  int64_t UserID = 0;
  std::string Nickname;
  std::string Content;
  std::string Topic;
  std::vector<std::string> Images;
  std::vector<std::string> Videos;
  int64_t Likes = 0;
  int64_t CommentCount = 0;
  int64_t IsAdmin = 0;
  std::string BadgesRaw;
  std::vector<std::string> Badges;
  std::vector<CommentItem> Comments;
  bool nullComments = false;  // a single card without comments shows null
  std::string CreatedAt;

  // The record templates read (fields ID, Nickname, Images, ...).
  Value toRecord() const;
  // The JSON object of the API (id, nickname, images, ...).
  Value toAPI() const;
};

// One feed page: visible posts with id < before (before <= 0: newest),
// newest first, optionally of one topic (exact name).
std::vector<Card> fetchCards(int64_t before, int64_t limit, const std::string& topic);
// "?,?,?" for n ids.
std::string buildIN(size_t n);
std::optional<Card> singleCard(int64_t id);
bool isVisible(int64_t id);
// Visible comments of a post, oldest first, as maps nickname/content/created_at.
List allComments(int64_t id);
// Topics as maps id/name, by id.
List listTopics();
struct Notice {
  int64_t id = 0;
  std::string title, content;
};
Notice latestNotice();

void Index(http::Request& req, http::Response& res);
void PostDetail(http::Request& req, http::Response& res);
void Favicon(http::Request& req, http::Response& res);

}  // namespace mq::web
