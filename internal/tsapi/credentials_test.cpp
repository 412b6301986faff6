/*
 * Tests the credential type from three sides: Validate's accept and refuse rules for token, OAuth
 * and base-URL cases with ZANTROBEL_DEV set or cleared; the text forms, which must show the
 * fingerprint and no secret; and the file round trip and load refusals. ScopedEnv sets the
 * development variable per case and restores it on destruction. The CredentialFile fixture gives
 * each test its own directory, where write() puts text at path() with a chosen mode. Load refusals
 * are checked as the path followed by a fixed suffix.
 */
#include "internal/tsapi/credentials.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/testdir.hpp"
#include "internal/jsonfile/jsonfile.hpp"

namespace tsapi {
namespace {

// Sets or clears an environment variable for one test (no other thread reads it meanwhile).
class ScopedEnv {
 public:
  // Keeps the prior value before changing it, so the destructor can restore exactly what was
  // there, unset included.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  // Each Validate case builds a new ScopedEnv inside the loop, so this runs at the end of every
  // iteration and no case's setting reaches the next.
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  // Points at the caller's string, which must outlive the object; every use here passes a literal.
  const char* name_;
  // nullopt means the variable was unset, which differs from being set to an empty string.
  std::optional<std::string> old_;
};

// Only Type, Token and BaseURL are set; the OAuth fields and Tailnet stay empty.
Credentials token(std::string t, std::string base = "") {
  return Credentials{.Type = "token", .Token = t, .BaseURL = base};
}

// The cases fix exact messages: a whitespace-only secret counts as empty, Type is matched
// case-sensitively ("Token" is refused) but the scheme is not ("HTTPS" passes), loopback covers
// any 127.x.y.z address, [::1] and localhost in any case but not a name that merely starts with
// localhost, and only the exact value "1" of ZANTROBEL_DEV allows plain http.
TEST(Credentials, Validate) {
  struct Case {
    Credentials c;
    const char* dev;  // ZANTROBEL_DEV, nullptr for unset
    std::string err;  // empty: valid
  } cases[] = {
      {token("tskey-api-x"), nullptr, ""},
      {token(" \t\n"), nullptr, "the API access token is empty"},
      {{.Type = "oauth", .ClientID = "id", .ClientSecret = "s"}, nullptr, ""},
      {{.Type = "oauth", .ClientID = "id", .ClientSecret = " "},
       nullptr,
       "an OAuth client needs both its client ID and its secret"},
      {{.Type = "oauth", .ClientID = "", .ClientSecret = "s"},
       nullptr,
       "an OAuth client needs both its client ID and its secret"},
      {{.Type = "oauth", .Token = "t"}, nullptr, "an OAuth client needs both its client ID and its secret"},
      {{.Type = "", .Token = "t"}, nullptr, "unknown credential type \"\""},
      {{.Type = "Token", .Token = "t"}, nullptr, "unknown credential type \"Token\""},
      {token("t", "https://api.example.com/"), nullptr, ""},
      {token("t", "HTTPS://api.example.com"), nullptr, ""},
      {token("t", "ftp://api.example.com"), nullptr, "API URL \"ftp://api.example.com\" isn't an http(s) URL"},
      {token("t", "https://"), nullptr, "API URL \"https://\" isn't an http(s) URL"},
      {token("t", "api.example.com"), nullptr, "API URL \"api.example.com\" isn't an http(s) URL"},
      {token("t", " https://api.example.com"), nullptr, "API URL \" https://api.example.com\" isn't an http(s) URL"},
      // Plain http only where the secret can't be overheard, or for development.
      {token("t", "http://127.0.0.1:8080"), nullptr, ""},
      {token("t", "http://127.9.8.7/"), nullptr, ""},
      {token("t", "http://[::1]:9/"), nullptr, ""},
      {token("t", "http://LocalHost:9"), nullptr, ""},
      {token("t", "http://api.example.com"), nullptr,
       "API URL \"http://api.example.com\" must use https: a plain-http address would send the credential in the "
       "clear"},
      {token("t", "http://localhost.example.com"), nullptr,
       "API URL \"http://localhost.example.com\" must use https: a plain-http address would send the credential in the "
       "clear"},
      {token("t", "http://128.0.0.1"), nullptr,
       "API URL \"http://128.0.0.1\" must use https: a plain-http address would send the credential in the clear"},
      {token("t", "http://api.example.com"), "1", ""},
      {token("t", "http://api.example.com"), "true",
       "API URL \"http://api.example.com\" must use https: a plain-http address would send the credential in the "
       "clear"},
  };
  for (const auto& c : cases) {
    // Several cases share a Type and URL, so the trace helps more with the URL than with the
    // message.
    SCOPED_TRACE(c.c.Type + " " + c.c.BaseURL);
    // Cases with nullptr clear the variable, so a value inherited from the test environment can't
    // change the outcome.
    ScopedEnv dev("ZANTROBEL_DEV", c.dev);
    auto s = c.c.Validate();
    if (c.err.empty()) {
      EXPECT_TRUE(s) << s.error().message();
    } else {
      // ASSERT ends the case before error() is read from a success value.
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().message(), c.err);
    }
  }
}

TEST(Credentials, TextFormsShowTheFingerprintNeverTheSecret) {
  // SHA-256 of "abc" begins ba7816bf8f01cfea.
  Credentials t = token("abc");
  EXPECT_EQ(t.Fingerprint(), "sha256:ba7816bf8f01cfea");
  EXPECT_EQ(t.String(), "tsapi.Credentials{token sha256:ba7816bf8f01cfea}");
  // Token is set to show it is ignored for an OAuth client: the fingerprint comes from
  // ClientSecret.
  Credentials o{.Type = "oauth", .Token = "ignored", .ClientID = "cid", .ClientSecret = "abc"};
  EXPECT_EQ(o.Fingerprint(), "sha256:ba7816bf8f01cfea");  // the client secret, not the token field
  EXPECT_EQ(token("").Fingerprint(), "none");
  // A client ID alone gives "none", since only the secret is hashed.
  EXPECT_EQ((Credentials{.Type = "oauth", .ClientID = "cid"}.Fingerprint()), "none");

  // Both secret fields carry the marker "SECRET", so one search checks that neither leaks.
  Credentials secretive{.Type = "oauth", .Token = "tok-SECRET-1", .ClientID = "cid", .ClientSecret = "cs-SECRET-2"};
  std::ostringstream os;
  os << secretive;
  // Five routes: String(), fmt with and without a width spec (the formatter pads String()), the
  // stream operator, and gtest's printer, which finds operator<< for the type.
  for (const std::string& text : {secretive.String(), fmt::format("{}", secretive), fmt::format("{:>80}", secretive),
                                  os.str(), ::testing::PrintToString(secretive)}) {
    EXPECT_EQ(text.find("SECRET"), std::string::npos) << "a text form holds a secret";
    // Also shows each form holds String()'s content rather than being empty.
    EXPECT_NE(text.find(secretive.Fingerprint()), std::string::npos);
  }
}

class CredentialFile : public ::testing::Test {
 protected:
  std::string path() const { return tmp_ / "config/credentials.json"; }
  // Defaults to 0600, so only cases that pass a mode test the permission refusal.
  void write(const std::string& text, mode_t mode = 0600) {
    ASSERT_TRUE(jsonfile::MkdirPrivate(tmp_ / "config"));
    // The temporary stream is flushed and closed at the end of this statement, before chmod runs.
    std::ofstream(path()) << text;
    ::chmod(path().c_str(), mode);
  }
  base::TestDir tmp_;
};

// The saved text is fixed: two-space indent, keys in the order type, token or clientId and
// clientSecret, tailnet, baseURL, empty fields left out, and a trailing newline.
TEST_F(CredentialFile, RoundTripsInItsOwnForm) {
  struct Case {
    Credentials c;
    std::string file;
  } cases[] = {
      {token("tskey-api-abc"), "{\n  \"type\": \"token\",\n  \"token\": \"tskey-api-abc\"\n}\n"},
      {{.Type = "oauth",
        .ClientID = "cid",
        .ClientSecret = "cs",
        .Tailnet = "example.com",
        .BaseURL = "http://127.0.0.1:9"},
       "{\n  \"type\": \"oauth\",\n  \"clientId\": \"cid\",\n  \"clientSecret\": \"cs\",\n  \"tailnet\": "
       "\"example.com\",\n"
       "  \"baseURL\": \"http://127.0.0.1:9\"\n}\n"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(SaveCredentials(path(), c.c));
    auto text = jsonfile::ReadFile(path());
    ASSERT_TRUE(text);
    // Compared with EXPECT_TRUE so that a mismatch prints no file content.
    EXPECT_TRUE(*text == c.file) << "the file's form differs";
    struct stat st {};
    ASSERT_EQ(::stat(path().c_str(), &st), 0);
    // Masking with 0777 drops the file-type bits from st_mode.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto back = LoadCredentials(path());
    ASSERT_TRUE(back) << back.error().message();
    // The defaulted operator== compares all six fields, so nothing is lost in the round trip.
    EXPECT_EQ(*back, c.c);
  }
}

TEST_F(CredentialFile, SaveValidatesFirst) {
  auto s = SaveCredentials(path(), token("  "));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "the API access token is empty");
  struct stat st {};
  // stat failing shows no file was written: validation comes before any write.
  EXPECT_NE(::stat(path().c_str(), &st), 0);
}

TEST_F(CredentialFile, LoadRefusals) {
  // Cleared so that the plain-http case below is refused.
  ScopedEnv dev("ZANTROBEL_DEV", nullptr);
  auto missing = LoadCredentials(path());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::is(missing.error(), ErrNoCredentials()));
  // base::is sees through a wrapped error as well as the bare one.
  EXPECT_TRUE(base::is(base::wrap("status", missing.error()), ErrNoCredentials()));
  EXPECT_EQ(ErrNoCredentials().message(),
            "no Tailscale API credential is set: create an API access token at "
            "https://login.tailscale.com/admin/settings/keys, then run `zantrobel auth set` to store it");

  // Keys are matched without regard to case ("TYPE" and "Token" are read), a group bit alone
  // (0640) is refused, numbers out of range are refused before any field type check, and syntax
  // errors give a byte offset rather than the bytes.
  struct Case {
    std::string text;
    mode_t mode;
    std::string err;  // after "<path>"
  } cases[] = {
      {"{\"type\":\"token\",\"token\":\"t\"}", 0644,
       " is readable by other users (mode -rw-r--r--); replace the credential and store the new one with `zantrobel "
       "auth set`, which saves it readable only by you"},
      {"{\"type\":\"token\",\"token\":\"t\"}", 0640,
       " is readable by other users (mode -rw-r-----); replace the credential and store the new one with `zantrobel "
       "auth set`, which saves it readable only by you"},
      {"{\"type\":\"token\",\"token\":\"\"}", 0600, ": the API access token is empty"},
      {"{\"type\":\"magic\"}", 0600, ": unknown credential type \"magic\""},
      {"{\"TYPE\":\"token\",\"Token\":\"t\",\"baseURL\":\"http://api.example.com\"}", 0600,
       ": API URL \"http://api.example.com\" must use https: a plain-http address would send the credential in the "
       "clear"},
      {"[1]", 0600, ": json: cannot unmarshal array into value of type tsapi.Credentials"},
      {"{\"type\":\"token\",\"token\":true}", 0600, ": json: cannot unmarshal bool into field token of type string"},
      {"{\"type\":\"token\",\"token\":1e999999}", 0600, ": invalid JSON: a number is out of range"},
      {"{\"type\":\"token\",\"token\":\"t\",\"tailnet\":-1e400}", 0600, ": invalid JSON: a number is out of range"},
      {"{\"type\":" + std::string(1001, '['), 0600, ": invalid JSON at byte 1008"},
      {"{\"type\":\"token\",\"token\":\"\xff\"}", 0600, ": invalid JSON at byte 26"},
      {"{\"type\":1}", 0600, ": json: cannot unmarshal number into field type of type string"},
      {"{\"type\":\"oauth\",\"clientId\":[]}", 0600,
       ": json: cannot unmarshal array into field clientId of type string"},
      {"{\"type\":\"oauth\",\"clientSecret\":{}}", 0600,
       ": json: cannot unmarshal object into field clientSecret of type string"},
      {"{\"type\":\"token\",\"tailnet\":false}", 0600,
       ": json: cannot unmarshal bool into field tailnet of type string"},
      {"{\"type\":\"token\",\"baseURL\":2}", 0600, ": json: cannot unmarshal number into field baseURL of type string"},
  };
  // Every case rewrites the same file, so write() sets both content and mode each time.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    write(c.text, c.mode);
    auto got = LoadCredentials(path());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), path() + c.err);
    // Unreadable, malformed or refused files must not look like a missing one.
    EXPECT_FALSE(base::is(got.error(), ErrNoCredentials()));
  }

  // A hand-edited file with the secret left unquoted: the message must not quote it back.
  for (std::string text :
       {"{\"type\":\"token\",\"token\":tskey-api-SECRET}", "{\"type\":\"token\",\"token\":31415926535}",
        "{\"type\":\"token\",\"token\":31415926535e999}"}) {
    // Default mode 0600, so the refusal comes from parsing, not permissions.
    write(text);
    auto got = LoadCredentials(path());
    ASSERT_FALSE(got);
    // The message still starts with the path, so the person knows which file to fix.
    EXPECT_TRUE(got.error().message().starts_with(path() + ": ")) << got.error().message();
    EXPECT_EQ(got.error().message().find("SECRET"), std::string::npos) << "the message quotes the file";
    EXPECT_EQ(got.error().message().find("31415926535"), std::string::npos) << "the message quotes the file";
  }
}

}  // namespace
}  // namespace tsapi
