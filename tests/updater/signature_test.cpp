// The publisher's signature: the trailer, the rule a keyed build applies, and download_update
// deleting what fails it.
#include <gtest/gtest.h>

#include <map>

#include "download_cases.h"
#include "signing.h"
#include "tls_server.h"
#include "text.h"
#include "updater.h"

namespace fs = std::filesystem;
namespace up = vantory::updater;
using namespace vantory::test;

namespace {

// The rule over a whole file as the scan sees it: its last bytes and the digest of the rest.
std::optional<std::string> judge(const std::string& file, const up::Trust& trust) {
  // When the file is no longer than a trailer, cut is 0, so the whole file is read as the trailer
  // and the digest is of an empty body; for "MZ" (2 bytes), the trailer is "MZ" and the body is
  // empty.
  const std::size_t cut = file.size() > up::kTrailerSize ? file.size() - up::kTrailerSize : 0;
  return up::signature_failure(std::string_view(file).substr(cut), digest_of(file.substr(0, cut)), trust);
}

// Each row pairs a file and a Trust with the expected failure text; an empty optional means the
// rule accepts the file.
TEST(Signature, Rule) {
  const TestKey ours, next, theirs;
  const std::string body = bytes(5000, 3);
  const std::string good = signed_file(body, ours, "5.2.4");
  const up::Trust trust{{ours.pub}, "5.2.3"};
  const std::optional<std::string> ok;
  const std::string bad(up::kBadSignature), none(up::kUnsigned), older(up::kNotNewer);
  // Offset 16 of the trailer is the first byte of the little-endian format field, so writing 2
  // there turns format 1 into format 2 and leaves every other byte as signed.
  auto with_format = [&](std::uint32_t f) {
    std::string s = good;
    s[good.size() - up::kTrailerSize + 16] = static_cast<char>(f);
    return s;
  };
  // The row that copies 8 bytes at good.size() - 108 from good puts our key's id over the other
  // key's id, so the id matches a trusted key but the signature still does not verify.
  const std::vector<std::tuple<const char*, std::string, up::Trust, std::optional<std::string>>> rows = {
      {"signed by our key, newer", good, trust, ok},
      {"a version newer by its number, not its text", signed_file(body, ours, "5.10.0"), {{ours.pub}, "5.9.9"}, ok},
      {"signed by the next key while both are built in", signed_file(body, next, "5.2.4"), {{ours.pub, next.pub}, "5.2.3"}, ok},
      {"no trailer", body, trust, none},
      {"empty file", "", trust, none},
      {"shorter than a trailer", "MZ", trust, none},
      {"signed by another key", signed_file(body, theirs, "5.2.4"), trust, bad},
      {"another key under our key's id", signed_file(body, theirs, "5.2.4").replace(good.size() - 108, 8, good, good.size() - 108, 8), trust, bad},
      {"a byte of the installer flipped", flip(good, 100), trust, bad},
      {"the last byte before the trailer flipped", flip(good, body.size() - 1), trust, bad},
      {"a byte of the version flipped", flip(good, good.size() - 100), trust, bad},
      {"a byte of the signature flipped", flip(good, good.size() - 1), trust, bad},
      {"the trailer cut short by a byte", good.substr(0, good.size() - 1), trust, bad},
      {"the trailer cut to its marker", good.substr(0, body.size() + 16), trust, bad},
      {"bytes after the trailer: it no longer ends the file", good + "x", trust, none},
      {"an unknown format", with_format(2), trust, bad},
      {"the same version", signed_file(body, ours, "5.2.3"), trust, older},
      {"the same version written longer", signed_file(body, ours, "5.2.3.0"), trust, older},
      {"an older version", signed_file(body, ours, "5.1.9"), trust, older},
      {"a development build checks nothing", body, {{}, "5.2.3"}, ok},
      {"a development build takes an older signed one too", signed_file(body, theirs, "1.0.0"), {{}, "5.2.3"}, ok},
  };
  // SCOPED_TRACE tags any failure in the loop with the row's name.
  for (const auto& [name, file, t, expected] : rows) {
    SCOPED_TRACE(name);
    EXPECT_EQ(judge(file, t), expected);
  }
}

// The trailer is a 16-byte marker, a 4-byte format, an 8-byte key id and a 36-byte NUL-padded
// version, followed by the signature; these checks pin those offsets.
TEST(Signature, TrailerIsWhatTheFormatSays) {
  const TestKey key;
  const std::string body = "installer";
  const std::string file = signed_file(body, key, "5.2.4");
  ASSERT_EQ(file.size(), body.size() + up::kTrailerSize);
  const std::string t = file.substr(body.size());
  EXPECT_EQ(t.substr(0, 16), "VantorySignature");
  EXPECT_EQ(t.substr(16, 4), std::string("\x01\x00\x00\x00", 4));
  const up::KeyId id = up::key_id(key.pub);
  EXPECT_EQ(t.substr(20, 8), std::string(id.begin(), id.end()));
  EXPECT_EQ(t.substr(28, 36), "5.2.4" + std::string(31, '\0'));
  auto parsed = up::parse_trailer(t);
  ASSERT_EQ(parsed.kind, up::ParsedTrailer::Ok);
  EXPECT_EQ(parsed.trailer.version, "5.2.4");
  // The signature covers the trailer's head together with the body's digest, so a change to either
  // one fails, as the flipped rows in Rule show.
  EXPECT_TRUE(up::ed25519_verify(key.pub, up::signed_message(parsed.trailer.head, digest_of(body)), parsed.trailer.signature));

  // A version field with anything after its padding, or that is no version, is not read at all.
  for (const std::string& field : {std::string("5.2.4\0x", 7), std::string("5.2.4 "), std::string("v5.2.4"), std::string("")}) {
    // Each candidate is padded with NULs to the field's 36 bytes; "5.2.4\0x" has a byte after its
    // padding, so it is refused even though it starts with a valid version.
    std::string odd = t;
    odd.replace(28, 36, field + std::string(36 - field.size(), '\0'));
    EXPECT_EQ(up::parse_trailer(odd).kind, up::ParsedTrailer::Malformed) << field;
  }
}

// make_trailer refuses text that is no key, a key of another type, and any version the rule could
// not read back.
TEST(Signature, SigningRefusesWhatItCannotSign) {
  const TestKey key;
  const auto body = digest_of("x");
  EXPECT_FALSE(up::make_trailer("not a key", "5.2.4", body));
  // The EC key is written as PEM into a memory BIO; its text is copied into ec_pem before BIO_free
  // releases the buffer that data points into.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> ec(EVP_EC_gen("P-256"), EVP_PKEY_free);
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, ec.get(), nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  std::string ec_pem(data, static_cast<std::size_t>(BIO_get_mem_data(bio, &data)));
  BIO_free(bio);
  auto not_ed = up::make_trailer(ec_pem, "5.2.4", body);
  ASSERT_FALSE(not_ed);
  EXPECT_EQ(not_ed.error(), "the signing key is not an Ed25519 key");
  for (const char* v : {"", "5.2.x", "1.2.3.4.5", "1234567890.1"}) EXPECT_FALSE(up::make_trailer(key.pem, v, body)) << v;
}

TEST(Signature, Versions) {
  const std::vector<std::tuple<const char*, const char*, int>> rows = {
      {"5.2.4", "5.2.3", 1}, {"5.2.3", "5.2.3", 0}, {"5.2.3", "5.2.3.0", 0}, {"5.10.0", "5.9.0", 1},
      {"6", "5.99.99", 1},   {"5.2", "5.2.1", -1},  {"0.0.1", "0.0.0", 1},   {"999999999.0", "1.0", 1},
  };
  for (const auto& [a, b, sign] : rows) {
    EXPECT_EQ(up::compare_versions(a, b), sign) << a << " vs " << b;
    EXPECT_EQ(up::compare_versions(b, a), -sign) << b << " vs " << a;
  }
  // Five parts, a ten-digit part, signs, spaces and empty parts are all refused as version text.
  for (const char* no : {"", ".", "5.", ".5", "5..2", "5.2.3.4.5", "1234567890", "5.2a", "+5", " 5"})
    EXPECT_FALSE(up::is_version_text(no)) << no;
}

// download_update in a keyed build: a file that fails the rule is deleted, whether or not a
// digest was given, and a digest given is still checked.
TEST(Signature, DownloadKeepsOnlySignedNewerInstallers) {
  const TestKey ours, theirs;
  // A 200 KiB body, so each download is larger than a trivial response.
  const std::string body = bytes(200 * 1024, 5);
  const auto files = signature_cases(body, ours, theirs);
  const std::string& good = files.at("/good");
  // The handlers hold references into files; files is declared before server, so it is destroyed
  // after the server has stopped.
  TlsServer server([&files](httplib::Server& s, TlsServer&) {
    for (const auto& [path, content] : files)
      s.Get(path, [&content](const auto&, auto& res) { res.set_content(content, "application/octet-stream"); });
  });
  // The folder name carries the process id, so runs in separate processes do not share a folder.
  const fs::path root = fs::temp_directory_path() / ("vantory-signed-dl-" + std::to_string(getpid()));
  up::DownloadSettings settings;
  settings.updates_dir = root / "updates";
  settings.trusted_loopback_pem = server.pem();
  settings.trust = {{ours.pub}, "5.2.3"};
  // Lowercase hex, the form download_update reports in r->sha256.
  const std::string good_sha = [&] {
    const auto d = digest_of(good);
    return vantory::hex_lower(d);
  }();
  // An empty digest is treated like no digest. A wrong digest's error shows the first 16 hex
  // characters of the expected digest and of the actual one.
  const std::vector<std::tuple<const char*, std::optional<std::string>, std::string>> rows = {
      {"/good", std::nullopt, ""},
      {"/good", "", ""},
      {"/good", good_sha, ""},
      {"/good", std::string(64, 'a'), "安装包完整性校验失败：期望 aaaaaaaaaaaaaaaa，实际 " + good_sha.substr(0, 16)},
      {"/unsigned", std::nullopt, "安装包未签名"},
      {"/unsigned", "", "安装包未签名"},
      {"/theirs", std::nullopt, "安装包签名无效"},
      {"/flipped", std::nullopt, "安装包签名无效"},
      {"/cut", std::nullopt, "安装包签名无效"},
      {"/same", std::nullopt, "安装包版本不高于当前版本"},
  };
  for (const auto& [path, sha, error] : rows) {
    SCOPED_TRACE(std::string(path) + " " + sha.value_or("(no digest)"));
    // The folder is cleared for each row, so the emptiness check below sees only what this row
    // left.
    fs::remove_all(root);
    Recorder rec;
    auto r = up::download_update(server.url(path), sha, settings, rec.events());
    if (error.empty()) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(read_all(fs::u8path(r->path)), good);
      EXPECT_EQ(r->sha256, good_sha);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), error);
      // The refused file is deleted, not just reported.
      EXPECT_TRUE(entries(settings.updates_dir).empty()) << "a refused file stays";
      EXPECT_TRUE(rec.ready.empty());
    }
  }
  // The updates folder is removed here because this test has no fixture TearDown.
  fs::remove_all(root);
}

}  // namespace
