/*
 * Runs the credential functions against the real credential manager of the user who starts the
 * tests. Tests that write entries take their name from a ScratchTarget, whose destructor deletes
 * the entry however the test ends. WriteRawBlob, CountEntries and direct CredReadW calls bypass
 * the tested functions, to plant blobs Store would not be given and to see what was really saved.
 */
#include "internal/platform/credentials/credentials.h"

#include <windows.h>
#include <wincred.h>

#include <gtest/gtest.h>

#include "internal/platform/core/strutil.h"
#include "internal/platform/core/syserror.h"
#include "internal/platform/core/utf.h"

namespace {

// A target unique to this test and this run; removed again at the end.
struct ScratchTarget {
  std::string name;
  ScratchTarget() {
    // GoogleTest has a current test only while one runs, so a ScratchTarget must be created inside
    // a test body.
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    name = std::string("QuillmereTests/") + info->name() + "/" + std::to_string(::GetCurrentProcessId());
  }
  // The result is ignored because the entry may already be gone, as after the deletes in the
  // round-trip test.
  ~ScratchTarget() { ::CredDeleteW(core::Widen(name).c_str(), CRED_TYPE_GENERIC, 0); }
};

void WriteRawBlob(const std::string& target, const std::string& blob) {
  std::wstring wtarget = core::Widen(target);
  std::wstring user = L"legacy";
  CREDENTIALW c{};
  c.Type = CRED_TYPE_GENERIC;
  c.TargetName = wtarget.data();
  c.CredentialBlobSize = static_cast<DWORD>(blob.size());
  c.CredentialBlob = reinterpret_cast<BYTE*>(const_cast<char*>(blob.data()));
  c.Persist = CRED_PERSIST_LOCAL_MACHINE;
  c.UserName = user.data();
  // ASSERT_TRUE needs a function returning void and leaves only this helper; the calling test goes
  // on and would then fail at its own read.
  ASSERT_TRUE(::CredWriteW(&c, 0));
}

int CountEntries(const std::string& target) {
  DWORD count = 0;
  // The array and its entries come back as one block, so a single CredFree releases them all.
  PCREDENTIALW* list = nullptr;
  // The call also fails when nothing matches, so a failure counts as 0 entries.
  if (!::CredEnumerateW(core::Widen(target).c_str(), 0, &count, &list)) return 0;
  ::CredFree(list);
  return static_cast<int>(count);
}

TEST(Credentials, RoundTripReplaceAndDelete) {
  ScratchTarget t;
  const std::string secret = "eyJhbGciOi.令牌.sig";

  ASSERT_TRUE(credentials::Store(t.name, "alice", secret).has_value());
  auto back = credentials::Read(t.name, "someone else");  // found by the target alone
  ASSERT_TRUE(back.has_value()) << back.error().text;
  EXPECT_EQ(*back, secret);

  {
    SCOPED_TRACE("the blob is the secret's UTF-8 bytes, kept on this machine");
    PCREDENTIALW raw = nullptr;
    ASSERT_TRUE(::CredReadW(core::Widen(t.name).c_str(), CRED_TYPE_GENERIC, 0, &raw));
    // These checks are EXPECT, not ASSERT, so that a mismatch still reaches the CredFree below.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(raw->CredentialBlob), raw->CredentialBlobSize), secret);
    EXPECT_EQ(raw->Persist, static_cast<DWORD>(CRED_PERSIST_LOCAL_MACHINE));
    EXPECT_EQ(core::Narrow(raw->UserName), "alice");
    ::CredFree(raw);
  }
  {
    SCOPED_TRACE("writing the target with another user replaces the entry");
    ASSERT_TRUE(credentials::Store(t.name, "bob", "second").has_value());
    EXPECT_EQ(credentials::Read(t.name, "alice").value_or("?"), "second");
    EXPECT_EQ(CountEntries(t.name), 1);
    PCREDENTIALW raw = nullptr;
    ASSERT_TRUE(::CredReadW(core::Widen(t.name).c_str(), CRED_TYPE_GENERIC, 0, &raw));
    EXPECT_EQ(core::Narrow(raw->UserName), "bob");
    ::CredFree(raw);
  }
  {
    SCOPED_TRACE("delete twice succeeds twice; reading then fails with the system's text");
    EXPECT_TRUE(credentials::Delete(t.name, "").has_value());
    EXPECT_TRUE(credentials::Delete(t.name, "").has_value());
    auto gone = credentials::Read(t.name, "bob");
    ASSERT_FALSE(gone.has_value());
    EXPECT_EQ(gone.error().text, "读取 Windows 凭据失败：" + core::SysErrorText(ERROR_NOT_FOUND));
    // The Win32 code must survive the wrapping, so callers can test for it without comparing
    // texts.
    EXPECT_TRUE(gone.error().Is(core::Win32Error(ERROR_NOT_FOUND)));
  }
}

TEST(Credentials, EmptySecretReadsAsEmptyContent) {
  ScratchTarget t;
  // Storing an empty secret succeeds; it is the later read that reports the missing content.
  ASSERT_TRUE(credentials::Store(t.name, "u", "").has_value());
  auto back = credentials::Read(t.name, "u");
  ASSERT_FALSE(back.has_value());
  EXPECT_EQ(back.error().text, "Windows 凭据内容为空");
}

TEST(Credentials, LegacyUTF16BlobsAreDecoded) {
  struct Case {
    const char* what;
    std::string blob;
    std::string want;
  };
  // Blobs with NULs carry an explicit length, as a plain literal would end at the first one. In
  // "\0001" the escape takes three octal digits, leaving NUL and then "1". The surrogate case has
  // the high bytes D8 and 00: one zero in two units is enough to decode it, and the lone D800
  // becomes U+FFFD.
  const Case cases[] = {
      {"UTF-16LE ASCII", std::string("t\0o\0k\0e\0n\0-\0001\0", 14), "token-1"},
      {"UTF-8 Chinese stays as it is", "访问令牌", "访问令牌"},
      {"one byte is never UTF-16", "x", "x"},
      {"UTF-16LE CJK text has no zero high bytes: taken as the bytes", std::string("\x3f\x8bq\x4e", 4),
       std::string("\x3f\x8bq\x4e", 4)},
      {"unpaired surrogate becomes U+FFFD", std::string("\x00\xd8" "a\0", 4), "\xEF\xBF\xBD" "a"},
      {"ASCII of even length stays", "abcd", "abcd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each pass makes the same name again, so the entry must be deleted at the end of the pass
    // before the next case writes its own.
    ScratchTarget t;
    WriteRawBlob(t.name, c.blob);
    auto back = credentials::Read(t.name, "");
    ASSERT_TRUE(back.has_value()) << back.error().text;
    EXPECT_EQ(*back, c.want);
  }
}

TEST(Credentials, LegacyBlobRule) {
  // The rule is called directly, so no entry is written. High bytes are counted at odd offsets
  // only, which is why "\0a\0b" with two zeros is still refused.
  const std::pair<std::string, bool> cases[] = {
      {"", false},
      {std::string("\0", 1), false},
      {std::string("a\0", 2), true},
      {"ab", false},
      {std::string("a\0bc", 4), true},          // 1 zero of 2 units: half is enough
      {std::string("abcd\0\0", 6), false},      // 1 zero of 3 units
      {std::string("a\0b\0c", 5), false},       // odd size
      {std::string("\0a\0b", 4), false},        // zeros at even offsets only
  };
  for (const auto& [blob, want] : cases) EXPECT_EQ(credentials::LooksLikeLegacyUTF16Blob(blob), want) << core::Quote(blob);
}

TEST(Credentials, NamesWithNulFailWithTheInvalidArgumentError) {
  // The length 3 keeps the NUL and the "b"; without it the name would be a valid "a".
  const std::string bad("a\0b", 3);
  const std::string invalid = core::InvalidArgumentError().text;
  EXPECT_EQ(credentials::Store(bad, "u", "s").error().text, invalid);
  // A fixed target needs no clean-up here: the bad user name is refused before anything is
  // written.
  EXPECT_EQ(credentials::Store("QuillmereTests/nul", bad, "s").error().text, invalid);
  EXPECT_EQ(credentials::Read(bad, "u").error().text, invalid);
  EXPECT_EQ(credentials::Delete(bad, "u").error().text, invalid);
}

TEST(Credentials, RefusedWriteNamesTheSystemErrorButNeverTheSecret) {
  ScratchTarget t;
  // Above the system's 2560-byte limit. Wine may store it anyway; Windows refuses it.
  const std::string secret = "S3CRET" + std::string(3000, 'k');
  auto st = credentials::Store(t.name, "u", secret);
  // The skip returns from the test, and the ScratchTarget still removes the entry that was stored.
  if (st.has_value()) GTEST_SKIP() << "this credential manager accepts long secrets";
  EXPECT_TRUE(core::HasPrefix(st.error().text, "写入 Windows 凭据失败："));
  EXPECT_EQ(st.error().text.find("S3CRET"), std::string::npos);
}

}  // namespace
