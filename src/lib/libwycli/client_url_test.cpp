// Profile URLs and time-outs against a real configuration directory.
#include <gtest/gtest.h>

#include <cstdlib>

#include "libwycli.h"
#include "wytest.h"

namespace {

using wytest::TempDir;
using wytest::write_file;

class ClientUrl : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(dir_ / "wy_client.ini",
               "[conf]\nread_timeout = 40\n\n"
               "[session/srv]\nprot = wyp\nip = 10.0.0.1\nport = 7000\n"
               "user = bob\npwd = secret\nproxy = corp\n\n"
               "[session/tls]\nprot = wyp\nuse_ssl = 1\nip = fe80__1\n"
               "port = WYPS_DEF_PORT\npwd = nouser\n\n"
               "[session/pinned]\nprot = wyp\nuse_ssl = 1\nip = h\nssl_fp = AB:cd\n\n"
               "[session/plain]\nprot = wyp\nip = h\nport = WYP_DEF_PORT\n\n"
               "[session/here]\nprot = loc\n\n"
               "[session/odd]\nprot = ftp\n\n"
               "[session/noip]\nprot = wyp\n");
    setenv("WY_ENV_CONF_DIR", dir_.path().c_str(), 1);
    wy_conf_set_path("/nonexistent");
  }
  void TearDown() override { unsetenv("WY_ENV_CONF_DIR"); }
  std::string expand(const char* url, int want = 0) {
    char out[CLIENT_URL_SIZE] = "";
    cdir_err err;
    EXPECT_EQ(client_url_expand(url, out, &err), want) << url;
    last_err_ = err.msg;
    return out;
  }
  TempDir dir_;
  std::string last_err_;
};

TEST_F(ClientUrl, PlainUrlsAreOnlyNormalised) {
  EXPECT_EQ(expand(" \"wyp://h:1/a\\b\" "), "wyp://h:1/a/b");
  EXPECT_EQ(expand("/tmp/x"), "/tmp/x");
}

TEST_F(ClientUrl, Profiles) {
  EXPECT_EQ(expand("///srv"), "wyp://bob:secret@10.0.0.1:7000?proxy=corp");
  EXPECT_EQ(expand("///srv/data/x?read_timeout=3"), "wyp://bob:secret@10.0.0.1:7000/data/x?proxy=corp&read_timeout=3");
  EXPECT_EQ(expand("///tls/p"), "wyps://[fe80::1]/p");  // default port left out, no password without user
  EXPECT_EQ(expand("///plain/p"), "wyp://h/p");
  // The pin travels as the URL option; its form is checked where it is used.
  EXPECT_EQ(expand("///pinned/p"), "wyps://h/p?ssl-fp=AB:cd");
  EXPECT_EQ(expand("///here/var/data"), "/var/data");
  EXPECT_EQ(expand("///missing/p", -1), "");
  EXPECT_EQ(last_err_, "'missing' does not exist");
  expand("///odd/p", -1);
  EXPECT_EQ(last_err_, "Unsupported protocol [ftp]");
  expand("///noip/p", -1);
  EXPECT_EQ(last_err_, "Failed to get ip");
}

TEST_F(ClientUrl, TimeoutsAddOnlyWhatIsMissing) {
  char url[CLIENT_URL_SIZE] = "wyp://h/p?read_timeout=3";
  client_url_set_timeouts(url);
  EXPECT_STREQ(url, "wyp://h/p?read_timeout=3&connect_timeout=6&write_timeout=8");
  char url2[CLIENT_URL_SIZE] = "wyp://h/p";
  client_url_set_timeouts(url2);
  EXPECT_STREQ(url2, "wyp://h/p?connect_timeout=6&read_timeout=40&write_timeout=8");
}

}  // namespace
