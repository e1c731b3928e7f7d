// Proxy selection: the order of the three sources, the proxy file and its
// hexadecimal passwords, and the checks on what was chosen.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdlib>
#include <mutex>
#include <string>

#include "log_test_util.h"
#include "liblog.h"
#include "libnet.h"
#include "wytest.h"

namespace {

using wytest::TempDir;
using wytest::write_file;

class ProxyConf : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = write_file(dir_ / "wy_proxy.ini",
                       "[corp]\nproto = http\nip = 10.1.1.1\nport = 3128\nuser = bob\npwd = 7365637265743F\n\n"
                       "[anon]\nproto = socks5\nip = 10.1.1.2\nport = 1080\n\n"
                       "[nopwd]\nproto = socks4\nip = 10.1.1.3\nport = 1081\nuser = amy\npwd =\n\n"
                       "[odd]\nproto = http\nip = h\nport = 1\nuser = u\npwd = 616\n\n"
                       "[nothex]\nproto = http\nip = h\nport = 1\nuser = u\npwd = 6g\n\n"
                       "[upper]\nproto = HTTP\nip = h\nport = 1\n\n"
                       "[noip]\nproto = http\nport = 1\n\n"
                       "[noport]\nproto = http\nip = h\n");
    setenv("WY_PROXY_FILE", file_.c_str(), 1);
    unsetenv("http_proxy");
  }
  void TearDown() override {
    unsetenv("WY_PROXY_FILE");
    unsetenv("http_proxy");
  }
  // conf_proxy_get with the message of a failure in msg_.
  int get(const char* url, const char* name) {
    cdir_err err;
    p_ = proxy_conf();
    int r = conf_proxy_get(url, name, &p_, &err);
    msg_ = err.msg;
    code_ = err.verr;
    return r;
  }
  TempDir dir_;
  std::string file_;
  proxy_conf p_;
  std::string msg_;
  int code_ = 0;
};

TEST_F(ProxyConf, ProtocolNamesAreExact) {
  EXPECT_EQ(conf_proxy_2_id("http", nullptr), PROXY_TYPE_HTTP);
  EXPECT_EQ(conf_proxy_2_id("socks4", nullptr), PROXY_TYPE_SOCKS4);
  EXPECT_EQ(conf_proxy_2_id("socks5", nullptr), PROXY_TYPE_SOCKS5);
  cdir_err err;
  EXPECT_EQ(conf_proxy_2_id("HTTP", &err), -1);
  EXPECT_EQ(err.verr, -2);
  EXPECT_EQ(err.msg, "proxy protocol [HTTP] Unsupported\n");
  EXPECT_EQ(conf_proxy_2_id("socks", nullptr), -1);
}

TEST_F(ProxyConf, TheProxyUrlComesFirst) {
  setenv("http_proxy", "http://env:1/", 1);
  ASSERT_EQ(get("socks5://u:pw@10.9.9.9:1085", "corp"), 0) << msg_;
  EXPECT_EQ(p_.type, PROXY_TYPE_SOCKS5);
  EXPECT_EQ(p_.ip, "10.9.9.9");
  EXPECT_EQ(p_.port, 1085);
  EXPECT_EQ(p_.user, "u");
  EXPECT_EQ(p_.pwd, "pw");
  // Its own checks apply.
  EXPECT_EQ(get("http://10.9.9.9", nullptr), -1);
  EXPECT_EQ(msg_, "proxy port is empty");
  EXPECT_EQ(get("ftp://h:1", nullptr), -1);
  EXPECT_EQ(msg_, "proxy protocol [ftp] Unsupported\n");
}

TEST_F(ProxyConf, ANamedProxyFromTheFileWithItsHexPassword) {
  LogCapture log;
  ASSERT_EQ(get(nullptr, "corp"), 0) << msg_;
  EXPECT_EQ(p_.type, PROXY_TYPE_HTTP);
  EXPECT_EQ(p_.ip, "10.1.1.1");
  EXPECT_EQ(p_.port, 3128);
  EXPECT_EQ(p_.user, "bob");
  EXPECT_EQ(p_.pwd, "secret?");
  // The log names the proxy but never its password.
  std::string all = LogCapture::all();
  EXPECT_NE(all.find("use proxy=corp [http://bob:***@10.1.1.1:3128]"), std::string::npos) << all;
  EXPECT_EQ(all.find("secret"), std::string::npos) << all;

  ASSERT_EQ(get("", "anon"), 0) << msg_;
  EXPECT_EQ(p_.type, PROXY_TYPE_SOCKS5);
  EXPECT_TRUE(p_.user.empty());
  EXPECT_TRUE(p_.pwd.empty());
}

TEST_F(ProxyConf, LoadRebuildsTheUrlWithCredentialsOnlyWhenBothAreThere) {
  proxy_conf p;
  std::string url;
  cdir_err err;
  ASSERT_EQ(conf_proxy_load(file_.c_str(), "corp", &p, &url, &err), 0);
  EXPECT_EQ(url, "http://bob:secret?@10.1.1.1:3128");
  ASSERT_EQ(conf_proxy_load(file_.c_str(), "anon", &p, &url, &err), 0);
  EXPECT_EQ(url, "socks5://10.1.1.2:1080");
  ASSERT_EQ(conf_proxy_load(file_.c_str(), "nopwd", &p, &url, &err), 0);
  EXPECT_EQ(url, "socks4://10.1.1.3:1081");
  EXPECT_EQ(p.type, PROXY_TYPE_SOCKS4);
  EXPECT_EQ(p.user, "amy");

  EXPECT_EQ(conf_proxy_load((dir_ / "none.ini").c_str(), "corp", &p, &url, &err), -1);
  EXPECT_EQ(err.msg, "conf_load [" + (dir_ / "none.ini") + "] failed");
}

TEST_F(ProxyConf, BadFileEntriesAreRefused) {
  EXPECT_EQ(get(nullptr, "odd"), -1);
  EXPECT_EQ(code_, -2);
  EXPECT_EQ(msg_, "proxy pwd [616] invalid");
  EXPECT_EQ(get(nullptr, "nothex"), -1);
  EXPECT_EQ(msg_, "proxy pwd [6g] invalid");
  EXPECT_EQ(get(nullptr, "upper"), -1);
  EXPECT_EQ(msg_, "proxy protocol [HTTP] Unsupported\n");
  EXPECT_EQ(get(nullptr, "noip"), -1);
  EXPECT_EQ(msg_, "proxy ip is empty");
  EXPECT_EQ(get(nullptr, "noport"), -1);
  EXPECT_EQ(msg_, "proxy port is empty");
}

TEST_F(ProxyConf, AMissingNamedProxyFailsEvenWithHttpProxySet) {
  setenv("http_proxy", "http://env:8080", 1);
  EXPECT_EQ(get(nullptr, "gone"), -1);
  EXPECT_EQ(code_, -2);
  EXPECT_EQ(msg_, "proxy name [gone] does not exist");
  unsetenv("WY_PROXY_FILE");
  EXPECT_EQ(get(nullptr, "corp"), -1);
  EXPECT_EQ(msg_, "%WY_ENV_PROXY_FILE% Is NULL");
}

TEST_F(ProxyConf, HttpProxyOnlyWhenNothingIsNamed) {
  EXPECT_EQ(get(nullptr, nullptr), 1);
  EXPECT_EQ(p_.type, 0);
  EXPECT_EQ(get("", ""), 1);
  LogCapture log;
  setenv("http_proxy", "http://joe:hidden@10.2.2.2:8080/", 1);
  ASSERT_EQ(get(nullptr, ""), 0) << msg_;
  EXPECT_EQ(p_.type, PROXY_TYPE_HTTP);
  EXPECT_EQ(p_.ip, "10.2.2.2");
  EXPECT_EQ(p_.port, 8080);
  EXPECT_EQ(p_.user, "joe");
  EXPECT_EQ(p_.pwd, "hidden");
  std::string all = LogCapture::all();
  EXPECT_NE(all.find("use http_proxy=http://joe:***@10.2.2.2:8080"), std::string::npos) << all;
  EXPECT_EQ(all.find("hidden"), std::string::npos) << all;
  // A name given (and found) wins over the variable.
  ASSERT_EQ(get(nullptr, "anon"), 0);
  EXPECT_EQ(p_.ip, "10.1.1.2");
  setenv("http_proxy", "HTTP://10.2.2.2:8080", 1);
  EXPECT_EQ(get(nullptr, nullptr), -1);
}

}  // namespace
