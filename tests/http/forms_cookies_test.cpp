/*
 * Exercises the URL-encoded form and cookie helpers through their public calls: unescape and
 * parseQuery, the escapers and encodeValues, Request's form, query and cookie lookups on requests
 * built by Request::make, Set-Cookie serialisation, and the Headers map. Each test builds its
 * input directly and compares exact strings, so any change to escaping, ordering or quoting shows
 * up as a mismatch.
 */
#include <gtest/gtest.h>

#include "http/cookies.h"
#include "http/forms.h"
#include "http/request.h"
#include "http/response.h"

namespace mq::http {
namespace {

TEST(Forms, UnescapeTable) {
  // Each case gives the input, whether '+' should read as a space, whether decoding should
  // succeed, and the text expected on success.
  struct Case { const char* in; bool plus; bool ok; const char* out; };
  for (auto c : std::vector<Case>{
           {"a+b%20c", true, true, "a b c"},
           {"a+b", false, true, "a+b"},
           {"%E8%A1%A8%e7%99%BD", true, true, "表白"},
           {"100%", true, false, ""},
           {"%4", true, false, ""},
           {"%zz", true, false, ""},
       }) {
    auto r = unescape(c.in, c.plus);
    // A truncated or non-hex escape gives no value at all rather than a partial string, so the out
    // of a failing row is never compared.
    ASSERT_EQ(r.has_value(), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(*r, c.out) << c.in;
    }
  }
}

TEST(Forms, ParseQueryKeepsOrderAndReportsTheFirstBadPair) {
  Values v;
  // Empty pairs between '&&' are dropped, a bare key reads as one empty value, and a repeated key
  // keeps its values in order.
  EXPECT_TRUE(parseQuery("a=1&b=x+y&a=2&&flag&c=", v));
  EXPECT_EQ(v["a"], (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(v["b"], (std::vector<std::string>{"x y"}));
  EXPECT_EQ(v["flag"], (std::vector<std::string>{""}));
  EXPECT_EQ(v["c"], (std::vector<std::string>{""}));

  Values w;
  // Both the bad escape in a and the ';' inside the third pair are refused, so the call returns
  // false, yet b, parsed between them, is kept.
  EXPECT_FALSE(parseQuery("a=%zz&b=2&c=1;d=2", w));
  EXPECT_FALSE(w.contains("a"));
  EXPECT_EQ(firstValue(w, "b"), "2");  // good pairs survive a bad one
  EXPECT_FALSE(w.contains("c"));
}

TEST(Forms, EscapeRoundTrip) {
  EXPECT_EQ(queryEscape("a b&c=表"), "a+b%26c%3D%E8%A1%A8");
  EXPECT_EQ(pathEscape("a b/c"), "a%20b%2Fc");
  // The output has a before msg, whatever the initialiser order, and each value of a repeated key
  // becomes its own pair.
  EXPECT_EQ(encodeValues(Values{{"msg", {"已保存 ok"}}, {"a", {"1", "2"}}}), "a=1&a=2&msg=%E5%B7%B2%E4%BF%9D%E5%AD%98+ok");
}

TEST(Forms, RequestFormValuePrefersBodyThenQuery) {
  Headers h;
  h.set("Content-Type", "application/x-www-form-urlencoded; charset=UTF-8");
  Request r = Request::make("POST", "/p?a=q&only=query&a=q2", h, "a=body&b=%E4%BD%A0+x");
  // The body is read as a form because the Content-Type is URL-encoded despite its charset
  // parameter; formValue takes the body's a over the query's, while query() gives the first of the
  // two query values.
  EXPECT_EQ(r.formValue("a"), "body");
  EXPECT_EQ(r.formValue("only"), "query");
  EXPECT_EQ(r.postFormValue("only"), "");
  EXPECT_EQ(r.postFormValue("b"), "你 x");
  EXPECT_EQ(r.query("a"), "q");
  EXPECT_EQ(r.bodyProblem(), BodyProblem::None);

  // GET bodies are not forms; a bad escape marks the body malformed.
  EXPECT_EQ(Request::make("GET", "/p", h, "a=1").postFormValue("a"), "");
  Request bad = Request::make("POST", "/p", h, "_csrf=%zz");
  EXPECT_EQ(bad.bodyProblem(), BodyProblem::Malformed);
  // Once the body is marked malformed, no post value is returned, not even from the pair that held
  // the bad escape.
  EXPECT_EQ(bad.postFormValue("_csrf"), "");
}

TEST(Cookies, FirstCookieOfANameWinsAndBadOnesAreSkipped) {
  Headers h;
  // The pair with a space in its name and the one with a backslash in its value are skipped, the
  // quotes around q's value are stripped, and a second Cookie header is read too.
  h.add("Cookie", "nyx_csrf=first; bad name=1; q=\"quoted\"; nyx_csrf=second; semi=a\\b");
  h.add("Cookie", "later=1");
  Request r = Request::make("GET", "/", h);
  EXPECT_EQ(r.cookie("nyx_csrf"), "first");
  EXPECT_EQ(r.cookie("q"), "quoted");
  EXPECT_EQ(r.cookie("later"), "1");
  EXPECT_EQ(r.cookie("semi"), "");
  EXPECT_FALSE(r.hasCookie("missing"));
}

TEST(Cookies, SetCookieSerialisation) {
  Cookie c{"nyx_csrf", "abc", "/", "", 2592000, true, false, SameSite::Lax};
  EXPECT_EQ(serializeCookie(c), "nyx_csrf=abc; Path=/; Max-Age=2592000; HttpOnly; SameSite=Lax");
  // The ';' and the double quote are removed from the value, which is then quoted because it keeps
  // a space; the path loses its ';'; a zero Max-Age and SameSite::Unset add no attribute.
  EXPECT_EQ(serializeCookie(Cookie{"s", "a b;\"c", "/x;y", "", 0, false, false, SameSite::Unset}), "s=\"a bc\"; Path=/xy");
  // An invalid name makes serializeCookie return an empty string instead of a header.
  EXPECT_EQ(serializeCookie(Cookie{.name = "bad name", .value = "v"}), "");

  Response res;
  res.deleteCookie("nyx_user");
  // Deletion sends both an Expires at the epoch and Max-Age=0.
  EXPECT_EQ(res.headers().get("Set-Cookie"), "nyx_user=; Path=/; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Max-Age=0");
}

TEST(Headers, CaseInsensitiveMultiValued) {
  Headers h;
  h.add("Set-Cookie", "a=1");
  h.add("set-cookie", "b=2");
  h.set("Content-Type", "text/plain");
  EXPECT_EQ(h.values("SET-COOKIE").size(), 2u);
  h.set("content-type", "text/html");
  EXPECT_EQ(h.get("Content-Type"), "text/html");
  // set on a name already present replaces it whatever the case, leaving the two Set-Cookie fields
  // plus one Content-Type.
  EXPECT_EQ(h.fields().size(), 3u);
  h.del("Set-Cookie");
  EXPECT_FALSE(h.has("set-cookie"));
}

}  // namespace
}  // namespace mq::http
