#include "pal_url.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

namespace {

struct parsed {
  url_t u;
  std::string buf = std::string(URL_BUF_SIZE, '\0');
  int rc;
  explicit parsed(const std::string& text) { rc = url_parser(&u, buf.data(), buf.size(), text.c_str()); }
};

TEST(UrlParserTest, AllPartsWithBracketedHost) {
  parsed p("wyp://user:pa:ss@[fe80::1]:6688/dir/sub?a=1&b=x%20y#frag");
  ASSERT_EQ(0, p.rc);
  EXPECT_STREQ("wyp", p.u.scheme);
  EXPECT_STREQ("user", p.u.user);
  EXPECT_STREQ("pa:ss", p.u.password);  // split at the first colon only
  EXPECT_STREQ("fe80::1", p.u.host);
  EXPECT_EQ(6688, p.u.port);
  EXPECT_STREQ("/dir/sub", p.u.path);
  EXPECT_STREQ("a=1&b=x%20y", p.u.query);
  EXPECT_STREQ("frag", p.u.fragment);
}

TEST(UrlParserTest, PlainHostDefaultsAndTrimming) {
  parsed a("  \"'wyps://host.example:6686'\"  ");
  ASSERT_EQ(0, a.rc);
  EXPECT_STREQ("wyps", a.u.scheme);
  EXPECT_STREQ("", a.u.user);
  EXPECT_STREQ("", a.u.password);
  EXPECT_STREQ("host.example", a.u.host);
  EXPECT_EQ(6686, a.u.port);
  EXPECT_STREQ("/", a.u.path);
  EXPECT_STREQ("", a.u.query);

  parsed b("wyp://bob@[::1]/x");
  EXPECT_STREQ("bob", b.u.user);
  EXPECT_STREQ("", b.u.password);
  EXPECT_STREQ("::1", b.u.host);
  EXPECT_EQ(0, b.u.port);
  EXPECT_STREQ("/x", b.u.path);

  parsed c("wyp:\\\\h\\d\\e?  k=v");  // backslashes read as slashes
  EXPECT_STREQ("h", c.u.host);
  EXPECT_STREQ("/d/e", c.u.path);
  EXPECT_STREQ("k=v", c.u.query);
}

TEST(UrlParserTest, LocalPathsAndProfiles) {
  parsed w("C:\\data\\my dir?recurse=1");
  EXPECT_STREQ("file", w.u.scheme);
  EXPECT_STREQ("C:/data/my dir", w.u.path);
  EXPECT_STREQ("recurse=1", w.u.query);
  EXPECT_STREQ("", w.u.host);

  parsed l("/srv/a#b");
  EXPECT_STREQ("file", l.u.scheme);
  EXPECT_STREQ("/srv/a#b", l.u.path);

  parsed n("///office/docs?x=1");
  EXPECT_STREQ("name", n.u.scheme);
  EXPECT_STREQ("office", n.u.host);
  EXPECT_STREQ("/docs", n.u.path);
  EXPECT_STREQ("x=1", n.u.query);
}

TEST(UrlParserTest, OddPlacesOfAtHashAndDigits) {
  // An "@" anywhere makes everything before it the user information.
  parsed a("wyp://host/dir@x/y");
  EXPECT_STREQ("host/dir", a.u.user);
  EXPECT_STREQ("x", a.u.host);
  EXPECT_STREQ("/y", a.u.path);

  parsed f("wyp://h/p#only");
  EXPECT_STREQ("/p", f.u.path);
  EXPECT_STREQ("", f.u.query);
  EXPECT_STREQ("only", f.u.fragment);

  parsed g("wyp://h/p#skipped?q=1#f");
  EXPECT_STREQ("q=1", g.u.query);
  EXPECT_STREQ("f", g.u.fragment);

  // Eleven digits overflow 32 bits: held at the top instead of wrapping.
  parsed big("wyp://h:99999999999/x");
  EXPECT_EQ(INT_MAX, big.u.port);
  EXPECT_STREQ("/x", big.u.path);
}

TEST(UrlParserTest, CutsToBuffersAndRefusesNull) {
  std::string longurl = "wyp://h/" + std::string(20000, 'a') + "?q=1";
  parsed p(longurl);
  ASSERT_EQ(0, p.rc);
  EXPECT_EQ(URL_BUF_SIZE - 1 - 7, strlen(p.u.path));  // 8191 characters used in all
  EXPECT_STREQ("", p.u.query);

  url_t u;
  char small[12];
  ASSERT_EQ(0, url_parser(&u, small, sizeof small, "wyp://user:password@host/path"));
  EXPECT_STREQ("wyp", u.scheme);
  EXPECT_STREQ("user", u.user);
  EXPECT_STREQ("", u.host);  // no room left: cut, never written past

  EXPECT_EQ(-1, url_parser(&u, small, sizeof small, nullptr));
  EXPECT_EQ(-1, url_parser(nullptr, small, sizeof small, "x"));

  char path[8];
  EXPECT_EQ(0, url_get_path("wyp://h/abcdefghij?x", path, sizeof path));
  EXPECT_STREQ("/abcdef", path);
  EXPECT_EQ(-1, url_get_path("?only=query", path, sizeof path));
}

class UrlSetQueryTest : public ::testing::Test {
 protected:
  char url[URL_BUF_SIZE];
  int set(const char* start, const char* key, const char* val, int mode) {
    str_cpy(url, sizeof url, start);
    return url_set_query(url, sizeof url, key, val, mode);
  }
};

TEST_F(UrlSetQueryTest, SetAlways) {
  ASSERT_EQ(0, set("wyp://h/p?a=1&b=2", "a", "x y", URL_SET_ALWAYS));
  EXPECT_STREQ("wyp://h/p?a=x%20y&b=2", url);
  ASSERT_EQ(0, set("wyp://h/p?a=1&ab=2&a=3", "a", "9", URL_SET_ALWAYS));
  EXPECT_STREQ("wyp://h/p?a=9&ab=2&a=9", url);
  ASSERT_EQ(0, set("wyp://h/p?b=2", "a", "1", URL_SET_ALWAYS));
  EXPECT_STREQ("wyp://h/p?b=2&a=1", url);
  ASSERT_EQ(0, set("wyp://h/p?", "a", "1", URL_SET_ALWAYS));
  EXPECT_STREQ("wyp://h/p?a=1", url);
  str_cpy(url, sizeof url, "wyp://h/p?read_timeout=30");
  ASSERT_EQ(0, url_set_query(url, sizeof url, "read_timeout", 5, URL_SET_ALWAYS));
  EXPECT_STREQ("wyp://h/p?read_timeout=5", url);
}

TEST_F(UrlSetQueryTest, SetNotExistSetExistDelete) {
  ASSERT_EQ(0, set("wyp://h/p", "k", "v", URL_SET_NOT_EXIST));
  EXPECT_STREQ("wyp://h/p?k=v", url);
  ASSERT_EQ(0, set("wyp://h/p?k=old&z=1", "k", "v", URL_SET_NOT_EXIST));
  EXPECT_STREQ("wyp://h/p?k=old&z=1", url);

  ASSERT_EQ(0, set("wyp://h/p?z=1", "k", "v", URL_SET_EXIST));
  EXPECT_STREQ("wyp://h/p?z=1", url);
  ASSERT_EQ(0, set("wyp://h/p", "k", "v", URL_SET_EXIST));
  EXPECT_STREQ("wyp://h/p", url);
  ASSERT_EQ(0, set("wyp://h/p?z=1&k=old", "k", "v", URL_SET_EXIST));
  EXPECT_STREQ("wyp://h/p?z=1&k=v", url);

  ASSERT_EQ(0, set("wyp://h/p?a=1&b=2", "a", "", URL_DEL_EXIST));
  EXPECT_STREQ("wyp://h/p?b=2", url);
  ASSERT_EQ(0, set("wyp://h/p?a=1&b=2&a=3", "a", "", URL_DEL_EXIST));
  EXPECT_STREQ("wyp://h/p?b=2", url);
  ASSERT_EQ(0, set("wyp://h/p?a=1", "a", "", URL_DEL_EXIST));
  EXPECT_STREQ("wyp://h/p", url);
  ASSERT_EQ(0, set("wyp://h/p", "a", "", URL_DEL_EXIST));
  EXPECT_STREQ("wyp://h/p", url);
}

TEST_F(UrlSetQueryTest, RefusalsLeaveTheUrlAndLogTheReason) {
  struct {
    const char* key;
    const char* val;
    int mode;
    const char* reason;
  } cases[] = {
      {"a=b", "1", URL_SET_ALWAYS, "mode=[set_always] error: key cannot contain [;/\\\"'?:@# &=]"},
      {"a b", "1", URL_SET_EXIST, "key cannot contain ["},
      {"", "1", URL_SET_NOT_EXIST, "mode=[set_not_exist] error: key cannot be empty"},
      {"k", nullptr, URL_SET_ALWAYS, "key or val cannot be null"},
      {nullptr, "1", URL_DEL_EXIST, "key or val cannot be null"},
      {"k", "", URL_SET_ALWAYS, "val cannot be empty"},
      {"k", "1", 7, "mode=[unknown]"},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(-1, set("wyp://h/p?z=1", c.key, c.val, c.mode));
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_STREQ("wyp://h/p?z=1", url);
    EXPECT_NE(std::string::npos, log.find("url=[wyp://h/p?z=1] key=[")) << log;
    EXPECT_NE(std::string::npos, log.find(c.reason)) << log;
  }
  testing::internal::CaptureStderr();
  EXPECT_EQ(-1, set("wyp://h/p", "a=b", "1", URL_SET_ALWAYS));
  EXPECT_NE(std::string::npos,
            testing::internal::GetCapturedStderr().find(
                "url=[wyp://h/p] key=[a=b] val=[1] escape=[1] mode=[set_always] error: key cannot contain"));
}

TEST_F(UrlSetQueryTest, NeverGrowsPastTheBuffer) {
  char small[16] = "wyp://h/p";
  EXPECT_EQ(-1, url_set_query(small, sizeof small, "key", "value", URL_SET_ALWAYS));
  EXPECT_STREQ("wyp://h/p", small);
  EXPECT_EQ(0, url_set_query(small, sizeof small, "k", "v", URL_SET_ALWAYS));
  EXPECT_STREQ("wyp://h/p?k=v", small);

  std::string big = "wyp://h/" + std::string(URL_BUF_SIZE - 20, 'a');
  EXPECT_EQ(-1, set(big.c_str(), "k", std::string(200, 'v').c_str(), URL_SET_ALWAYS));
  EXPECT_EQ(big, url);
}

TEST(UrlEscapeTest, EscapeClassesAndLimits) {
  char out[64];
  ASSERT_EQ(0, str_escape_url_args("a b#%&+;=?\x7f\x80~/:@\t\"", out, sizeof out));
  EXPECT_STREQ("a%20b%23%25%26%2B%3B%3D%3F%7F%80~/:@%09\"", out);
  EXPECT_EQ(-1, str_escape_url_args("  ", out, 6));  // "%20%20" needs 7 bytes
  EXPECT_STREQ("", out);
  EXPECT_EQ(0, str_escape_url_args("  ", out, 7));

  std::string big(3000, ' ');  // 9000 bytes escaped: over the URL limit
  std::string wide(20000, '\0');
  EXPECT_EQ(-1, str_escape_url_args(big.c_str(), wide.data(), wide.size()));
}

TEST(UrlEscapeTest, UnescapeRules) {
  char out[32];
  ASSERT_EQ(0, str_unescape_url_args("%41%6a%4A%2b%3D", out, sizeof out));
  EXPECT_STREQ("AjJ+=", out);
  ASSERT_EQ(0, str_unescape_url_args("x%zq", out, sizeof out));
  EXPECT_STREQ("xzq", out);  // "%" before a non-hex character is dropped
  ASSERT_EQ(0, str_unescape_url_args("x%4zq", out, sizeof out));
  EXPECT_STREQ("xq", out);  // "%", one digit and the non-hex character go
  ASSERT_EQ(0, str_unescape_url_args("100%", out, sizeof out));
  EXPECT_STREQ("100", out);
  ASSERT_EQ(0, str_unescape_url_args("1%4", out, sizeof out));
  EXPECT_STREQ("1", out);
  EXPECT_EQ(-1, str_unescape_url_args("abcd", out, 4));
  EXPECT_EQ(0, str_unescape_url_args("abcd", out, 5));

  char esc[64];
  const char* raw = "k=v&x y;#\xc3\xa9";
  ASSERT_EQ(0, str_escape_url_args(raw, esc, sizeof esc));
  ASSERT_EQ(0, str_unescape_url_args(esc, out, sizeof out));
  EXPECT_STREQ(raw, out);
}

TEST(UrlEscapeTest, QueryValue) {
  char out[16];
  const char* q = " a = 1 &b= x%20y &c=3&flag&d=4";
  ASSERT_EQ(0, url_query_get_value(q, "a", out, sizeof out));
  EXPECT_STREQ("1", out);
  ASSERT_EQ(0, url_query_get_value(q, "b", out, sizeof out));
  EXPECT_STREQ("x y", out);
  EXPECT_EQ(-1, url_query_get_value(q, "d", out, sizeof out));  // walk ends at "flag"
  EXPECT_EQ(-1, url_query_get_value(q, "zz", out, sizeof out));
  EXPECT_EQ(-1, url_query_get_value("c=123456789", "c", out, 5));
  EXPECT_EQ(-1, url_query_get_value("", "c", out, sizeof out));
}

TEST(PathTest, IsAbsolute) {
  for (const char* p : {"C:x", "z:\\", "/x", "\\x", "~/x", "wyp://h/x", "dir\\a:\\b"})
    EXPECT_TRUE(path_is_absolute(p)) << p;
  for (const char* p : {"", "rel/x", "1:x", ".\\x", "a\\b"}) EXPECT_FALSE(path_is_absolute(p)) << p;
  EXPECT_FALSE(path_is_absolute(nullptr));
}

TEST(PathTest, Build) {
  char out[PATH_BUF_SIZE];
  EXPECT_STREQ("/a/b", path_build(out, sizeof out, "/a", "b"));
  EXPECT_STREQ("/a/b", path_build(out, sizeof out, "/a/", "b"));
  EXPECT_STREQ("a\\b", path_build(out, sizeof out, "a\\", "b"));
  EXPECT_STREQ("/b", path_build(out, sizeof out, "", "b"));
  EXPECT_STREQ("/a//b", path_build(out, sizeof out, "/a", "/b"));  // the name's own slash stays

  std::string longdir(5000, 'd');
  ASSERT_NE(nullptr, path_build(out, sizeof out, longdir.c_str(), "x"));
  EXPECT_EQ(PATH_BUF_SIZE - 1, strlen(out));
  char tiny[4];
  EXPECT_STREQ("/a/", path_build(tiny, sizeof tiny, "/a", "bcd"));
  EXPECT_EQ(nullptr, path_build(tiny, sizeof tiny, nullptr, "x"));
}

TEST(PathTest, Clean) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"  \"/a//b///c\"  ", "/a/b/c"},
      {"\\a\\\\b\\c\\", "/a/b/c/"},
      {"////", "/"},
      {"\\\\", "/"},
      {"file:///tmp//x", "/tmp//x"},  // only the prefix goes
      {"file:\\\\rel", "rel"},
      {"a/./b/../c", "a/b/../c"},
      {"./a", "a"},
      {"././", "."},
      {"a/.", "a/."},
      {"/./x/.hidden/.", "/x/.hidden/."},
      {"../../x", "../../x"},
      {"//server/share", "/server/share"},
      {"", ""},
  };
  for (const auto& c : cases) {
    std::string s = c.in;
    EXPECT_STREQ(c.out, path_clean(s.data())) << c.in;
  }
  EXPECT_EQ(nullptr, path_clean(nullptr));
}

TEST(VersionTest, ToU64AndCompare) {
  EXPECT_EQ(1ull << 48, str_version_to_u64("1"));
  EXPECT_EQ((1ull << 48) | (7ull << 32) | (8ull << 16), str_version_to_u64("1.7.8"));
  EXPECT_EQ((2ull << 48) | 4, str_version_to_u64("2.0.0.4"));
  EXPECT_EQ(0u, str_version_to_u64("0.9"));
  EXPECT_EQ(0u, str_version_to_u64("1.2.3.4.5"));
  EXPECT_EQ(0u, str_version_to_u64(nullptr));
  EXPECT_EQ((1ull << 48) | (0xffffull << 32), str_version_to_u64("1.99999"));

  EXPECT_EQ(-1, str_version_cmp("1.7.8", "1.7.10"));
  EXPECT_EQ(1, str_version_cmp("1.10", "1.9.9"));
  EXPECT_EQ(0, str_version_cmp("1.7.8", "1.7.8.0"));
  EXPECT_EQ(-1, str_version_cmp("1.5.3", "1.5.4"));
}

}  // namespace

TEST(UrlForLog, HidesPasswordsAndProxyUrlsOnly) {
  EXPECT_EQ(url_for_log("wyp://ann:s3cret@host:6688/d?x=1"), "wyp://ann:***@host:6688/d?x=1");
  EXPECT_EQ(url_for_log("wyps://ann@host/d"), "wyps://ann@host/d");
  EXPECT_EQ(url_for_log("wyp://host/a@b:c"), "wyp://host/a@b:c") << "an at sign in the path is no user";
  EXPECT_EQ(url_for_log("wyp://u:p:q@[::1]:1/x"), "wyp://u:***@[::1]:1/x");
  EXPECT_EQ(url_for_log("wyp://h/d?read_timeout=5&proxy_url=aHR0cDovL3U6cEBoOjE=&pack=lz4"),
            "wyp://h/d?read_timeout=5&proxy_url=***&pack=lz4");
  EXPECT_EQ(url_for_log("wyp://h/d?proxy_url=abc"), "wyp://h/d?proxy_url=***");
  EXPECT_EQ(url_for_log("/local/path:with@odd"), "/local/path:with@odd");
  EXPECT_EQ(url_for_log(nullptr), "");
}
