// The API card written directly is byte for byte what toJSON writes for
// Card::toAPI, for the fields whose form varies (null or list, escapes,
// malformed text, empty and full lists).
#include <gtest/gtest.h>

#include "core/value.h"
#include "web/feed.h"

using mq::web::Card;

TEST(CardJSON, DirectWriterMatchesTheValueWriter) {
  Card plain;
  Card full;
  full.ID = 9007199254740993;
  full.UserID = -1;
  full.Nickname = "小明 \"<b>&\" \\ \n\t\x01";
  full.Content = "bad \xff\xfe utf8 \xe2\x80\xa8 line sep";
  full.Topic = "校园";
  full.Images = {"/uploads/none/a.webp", "http://x/b.png"};
  full.Videos = {"/uploads/v.mp4"};
  full.Likes = 12;
  full.CommentCount = 5;
  full.IsAdmin = 1;
  full.Badges = {"管理员", "<script>"};
  full.Comments = {{"甲", "一", "2026-12-14T13:06:57Z"}, {"", "", ""}};
  full.CreatedAt = "2026-12-14T13:06:57Z";
  Card single = full;  // a single card without comments shows null
  single.Comments.clear();
  single.nullComments = true;
  Card singleWith = full;
  singleWith.nullComments = true;
  for (const Card* c : {&plain, &full, &single, &singleWith}) {
    std::string direct;
    c->appendAPIJSON(direct);
    EXPECT_EQ(direct, mq::toJSON(c->toAPI()));
  }
}
