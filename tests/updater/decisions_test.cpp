// The updater's decisions over plain values: what a head means, the length, redirect and digest
// rules, the progress figures, and the shared trim they rely on.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "decisions.h"
#include "text.h"

namespace up = vantory::updater;

namespace {

// Each row gives a head, then the expected kind, total and failure text. A 3xx is followed only
// with the first flag set, and 304 fails even then; a negative length gives total 0, and 206 is
// received like 200.
TEST(Decisions, HeadVerdicts) {
  using K = up::HeadVerdict::Kind;
  struct Row {
    up::ResponseHead head;
    K kind;
    std::uint64_t total;
    std::string failure;
  };
  const Row rows[] = {
      {{200, false, false, 1234}, K::Receive, 1234, ""},
      {{200, false, false, -1}, K::Receive, 0, ""},
      {{200, false, false, 0}, K::Receive, 0, ""},
      // A chunked body announces no length, whatever Content-Length says beside it.
      {{200, false, true, 1234}, K::Receive, 0, ""},
      {{206, false, false, 5}, K::Receive, 5, ""},
      {{302, true, false, 0}, K::Follow, 0, ""},
      {{308, true, false, 10}, K::Follow, 0, ""},
      {{302, false, false, 0}, K::Fail, 0, "下载失败，HTTP 302 Found"},
      {{304, true, false, 0}, K::Fail, 0, "下载失败，HTTP 304 Not Modified"},
      {{404, false, false, 9}, K::Fail, 0, "下载失败，HTTP 404 Not Found"},
      {{599, false, false, -1}, K::Fail, 0, "下载失败，HTTP 599 <unknown status code>"},
      {{0, false, false, -1}, K::Fail, 0, "下载失败，HTTP 0 <unknown status code>"},
      {{-7, false, false, -1}, K::Fail, 0, "下载失败，HTTP -7 <unknown status code>"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.head.status);
    auto v = up::judge_head(r.head);
    EXPECT_EQ(v.kind, r.kind);
    EXPECT_EQ(v.total, r.total);
    EXPECT_EQ(v.failure, r.failure);
  }
}

// The arguments are the announced length, the bytes received so far and whether the body has
// ended: too many bytes fail at once, too few only once the body has ended.
TEST(Decisions, LengthRuleCountsTheBytesReceived) {
  EXPECT_FALSE(up::length_failure(0, 1'000'000, true)) << "no length announced: any length";
  EXPECT_FALSE(up::length_failure(10, 10, true));
  EXPECT_FALSE(up::length_failure(10, 4, false));
  EXPECT_EQ(up::length_failure(10, 11, false), "数据块读取失败：the body is longer than its Content-Length of 10 bytes");
  EXPECT_EQ(up::length_failure(10, 4, true), "数据块读取失败：the body ended after 4 of 10 bytes");
  // The largest uint64 as both length and count must compare equal without any overflow.
  const auto max = std::numeric_limits<std::uint64_t>::max();
  EXPECT_FALSE(up::length_failure(max, max, true));
}

TEST(Decisions, RedirectRule) {
  using S = std::optional<std::string>;
  // The scheme is compared without regard to case; 10 hops under a limit of 10 pass and 11 fail. A
  // missing scheme stands for a target that is not a valid address.
  EXPECT_FALSE(up::redirect_refusal(S("https"), 1, 10));
  EXPECT_FALSE(up::redirect_refusal(S("HTTPS"), 10, 10));
  EXPECT_EQ(up::redirect_refusal(S("https"), 11, 10), "请求失败：Maximum (10) redirects followed");
  EXPECT_EQ(up::redirect_refusal(S("http"), 1, 10), "请求失败：refused to follow a redirect to a non-HTTPS address");
  EXPECT_EQ(up::redirect_refusal(S("ftp"), 1, 10), "请求失败：refused to follow a redirect to a non-HTTPS address");
  EXPECT_EQ(up::redirect_refusal(std::nullopt, 1, 10), "请求失败：the redirect's target is not a valid address");
}

TEST(Decisions, ProgressFigures) {
  // 250 of 1000 bytes is 25 percent; 500 bytes over 0.25 seconds is 2000 bytes per second.
  auto f = up::progress_figures(250, 1000, 500, 0.25);
  EXPECT_EQ(f.percent, 25.0);
  EXPECT_EQ(f.speed_bps, 2000u);
  // A total of 0 means no known length, so the percent stays 0 instead of being a division by
  // zero.
  EXPECT_EQ(up::progress_figures(5, 0, 5, 1.0).percent, 0.0);
  // The interval counts as at least 1 ms; a clock gone wrong gives a figure, not a division by 0.
  EXPECT_EQ(up::progress_figures(1, 0, 1000, 0.0).speed_bps, 1'000'000u);
  EXPECT_EQ(up::progress_figures(1, 0, 1000, -3.0).speed_bps, 1'000'000u);
  EXPECT_EQ(up::progress_figures(1, 0, 1000, std::nan("")).speed_bps, 1'000'000u);
  const auto max = std::numeric_limits<std::uint64_t>::max();
  // The maximum byte count over the 1 ms floor would be that count times 1000; the figure stays at
  // the uint64 maximum instead of wrapping.
  EXPECT_EQ(up::progress_figures(max, 1, max, 0.0).speed_bps, max);
  EXPECT_EQ(up::progress_figures(3, 7, 0, 1.0).speed_bps, 0u);
}

// White space of many kinds, multi-byte Unicode spaces among them, is cut from both ends and ASCII
// letters are lowered. Space inside, non-ASCII letters and a leading stray byte stay as given;
// only space gives the empty text.
TEST(Decisions, ExpectedDigestIsTrimmedOfEveryKindOfWhiteSpaceAndLowerCased) {
  const std::string hex = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  const std::pair<std::string, std::string> rows[] = {
      {hex, hex},
      {"BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD", hex},
      {"  " + hex + "\r\n", hex},
      {"\t\v\f" + hex + " ", hex},
      {"\u3000" + hex + "\u3000", hex},                 // ideographic space, as an IME types it
      {"\u00a0" + hex + "\u00a0\n", hex},                // no-break space, as a web page copies it
      {"\ufeff\u2003\u2028" + hex + "\u205f\u0085", hex},
      {" \t\n ", ""},
      {"\u3000\u00a0", ""},
      // Space inside is kept (and fails the comparison); other letters are left as they are.
      {"ab cd", "ab cd"},
      {"ÀBC", "Àbc"},
      {"\xff" + hex, "\xff" + hex},
  };
  for (const auto& [given, normal] : rows) EXPECT_EQ(up::normalize_expected_digest(given), normal) << given;
}

// At most 16 characters of each digest are shown and a shorter one is shown whole. Eighteen
// three-byte characters are cut to 16 characters, 48 bytes, never in the middle of one.
TEST(Decisions, DigestRuleShowsSixteenCharactersOfEach) {
  const std::string actual = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  EXPECT_FALSE(up::digest_failure(actual, actual));
  EXPECT_EQ(up::digest_failure(std::string(64, 'a'), actual),
            "安装包完整性校验失败：期望 aaaaaaaaaaaaaaaa，实际 ba7816bf8f01cfea");
  EXPECT_EQ(up::digest_failure("abc", actual), "安装包完整性校验失败：期望 abc，实际 ba7816bf8f01cfea");
  // Characters, not bytes: a multi-byte text is never cut inside a character.
  EXPECT_EQ(up::digest_failure("摘要摘要摘要摘要摘要摘要摘要摘要摘要", actual),
            "安装包完整性校验失败：期望 摘要摘要摘要摘要摘要摘要摘要摘要，实际 ba7816bf8f01cfea");
}

// hex_lower gives two lowercase digits per byte. utf8_or_replacement puts U+FFFD for each bad
// byte, so the two bytes of a cut-off character give two. utf8_prefix counts characters, not
// bytes.
TEST(Text, HexAndUtf8Helpers) {
  const unsigned char bytes[] = {0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(vantory::hex_lower(bytes), "000fa5ff");
  EXPECT_EQ(vantory::hex_lower({}), "");
  EXPECT_EQ(vantory::utf8_or_replacement("a\xffz\xe4\xb8"), "a\xEF\xBF\xBDz\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(vantory::utf8_or_replacement("中文"), "中文");
  EXPECT_EQ(vantory::utf8_prefix("中文abc", 3), "中文a");
  EXPECT_EQ(vantory::trim_space("\u3000 a b \u00a0"), "a b");
  // Two bytes of an ideographic space, missing its last byte, are not white space and come back
  // unchanged.
  EXPECT_EQ(vantory::trim_space("\xe3\x80"), "\xe3\x80") << "half a character is not white space";
}

}  // namespace
