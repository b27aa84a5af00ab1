// The download table, shared by the Linux suite (tests/updater/download_test.cpp) and the Windows
// one (tests/windows/download_test.cpp, run under wine against the same routes served natively):
// the bodies, the cases and what each case must leave behind. No transport or TLS library here.
#pragma once

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "download_bodies.h"
#include "updater.h"

namespace vantory::test {

namespace up = vantory::updater;

// Builds the upper-case digest cases. The cast to unsigned char keeps bytes above 0x7f out of
// `std::toupper`'s undefined range.
inline std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Reads in binary so the bytes compare exactly with the expected body. A file that cannot be
// opened reads as an empty string, which then fails the comparison instead of throwing.
inline std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Collects what a download reports through its two callbacks. Each push happens under the mutex,
// so the callbacks may run on any thread. The lambdas capture `this`, so a Recorder must outlive
// the download it is handed to. expect_outcome reads the vectors without the lock, only after
// download_update has returned.
struct Recorder {
  std::mutex m;
  std::vector<up::DownloadProgress> progress;
  std::vector<std::string> ready;
  // The braces fill DownloadEvents in declaration order: the progress callback first, then the
  // ready callback.
  up::DownloadEvents events() {
    return {[this](const up::DownloadProgress& p) {
              std::lock_guard l(m);
              progress.push_back(p);
            },
            [this](const std::string& p) {
              std::lock_guard l(m);
              ready.push_back(p);
            }};
  }
};

// ExactError compares the whole message, ErrorPrefix only its start (for messages whose tail
// varies), and Success requires a file whose content is `body`.
enum class Expect { ExactError, ErrorPrefix, Success };
// The shape the progress events must have beyond the checks every success gets. Any adds nothing.
enum class Events { Any, OnlyLast, Rising, NoLength };

struct Case {
  const char* name;
  std::string url;  // a path on the test server, or a whole address
  // std::nullopt means no digest is passed, so no check is made.
  std::optional<std::string> sha;
  Expect expect;
  std::string error;  // the whole message or its start
  const std::string* body = nullptr;  // the file's content on success
  Events events = Events::Any;
};

// `sha256_hex` gives the lower-case hex SHA-256 of a text (each suite brings its own).
inline std::vector<Case> download_cases(const std::function<std::string(const std::string&)>& sha256_hex) {
  // One digest of kBody serves as the right answer for /file and as the wrong one for /big.
  const std::string digest = sha256_hex(kBody);
  // A 64-character wrong digest. The message cites only its first 16 characters:
  // "aaaaaaaaaaaaaaaa".
  const std::string wrong(64, 'a');
  // Derived from kStallMs, which the suite also puts into the stall timeout. With 1500 the text is
  // "no data received for 1500 ms".
  const std::string stalled = "no data received for " + std::to_string(kStallMs) + " ms";
  // The mismatch messages show the given digest trimmed, lower-cased and cut to 16 characters,
  // then the first 16 of the real one. So "ABC" is cited as "abc", while blank-only digests, ASCII
  // or Unicode, count as no digest at all.
  return {
      {"plain", "/file", std::nullopt, Expect::Success, "", &kBody},
      {"small body: one event, the last", "/small", std::nullopt, Expect::Success, "", &kSmall, Events::OnlyLast},
      {"slow body: events rise", "/slow", std::nullopt, Expect::Success, "", &kSlow, Events::Rising},
      {"no Content-Length", "/no-length", std::nullopt, Expect::Success, "", &kSlow, Events::NoLength},
      {"digest lower case", "/file", digest, Expect::Success, "", &kBody},
      {"digest upper case", "/file", upper(digest), Expect::Success, "", &kBody},
      {"digest with blanks and a line break", "/file", "  " + digest + "\r\n", Expect::Success, "", &kBody},
      {"digest of blanks is skipped", "/file", " \t\n ", Expect::Success, "", &kBody},
      {"digest with Unicode white space around it", "/file", "\u3000" + digest + "\u00a0", Expect::Success, "", &kBody},
      {"digest of Unicode blanks is skipped", "/file", "\u3000\u00a0", Expect::Success, "", &kBody},
      {"digest of a body larger than a read-back chunk", "/big", upper(sha256_hex(kBig)), Expect::Success, "", &kBig},
      {"redirect to https is followed", "/to-https", digest, Expect::Success, "", &kBody},
      {"relative redirect is followed", "/to-relative", digest, Expect::Success, "", &kBody},
      {"wrong digest", "/file", wrong, Expect::ExactError,
       "安装包完整性校验失败：期望 aaaaaaaaaaaaaaaa，实际 " + digest.substr(0, 16)},
      {"wrong digest of a large body", "/big", digest, Expect::ExactError,
       "安装包完整性校验失败：期望 " + digest.substr(0, 16) + "，实际 " + sha256_hex(kBig).substr(0, 16)},
      {"short wrong digest", "/file", "ABC", Expect::ExactError,
       "安装包完整性校验失败：期望 abc，实际 " + digest.substr(0, 16)},
      {"404", "/missing", std::nullopt, Expect::ExactError, "下载失败，HTTP 404 Not Found"},
      {"status without a phrase", "/odd-status", std::nullopt, Expect::ExactError,
       "下载失败，HTTP 599 <unknown status code>"},
      {"redirect to http is refused", "/to-http", std::nullopt, Expect::ExactError,
       "请求失败：refused to follow a redirect to a non-HTTPS address"},
      {"redirect to a malformed https address", "/to-malformed", std::nullopt, Expect::ExactError,
       "请求失败：the redirect's target is not a valid address"},
      {"redirect loop", "/loop", std::nullopt, Expect::ExactError, "请求失败：Maximum (10) redirects followed"},
      {"truncated body", "/truncated", std::nullopt, Expect::ErrorPrefix, "数据块读取失败："},
      {"body stalls", "/stall-body", std::nullopt, Expect::ExactError, "数据块读取失败：" + stalled},
      {"head never comes", "/stall-head", std::nullopt, Expect::ExactError, "请求失败：" + stalled},
      {"nothing listens", "https://127.0.0.1:1/file", std::nullopt, Expect::ErrorPrefix, "请求失败："},
      {"malformed address", "https://", std::nullopt, Expect::ErrorPrefix, "请求失败："},
  };
}

// Lists only the top level of the folder, not recursively. A missing folder yields an empty list
// instead of an exception, so failures that never create the folder still pass the checks.
inline std::vector<std::filesystem::path> entries(const std::filesystem::path& updates) {
  std::vector<std::filesystem::path> out;
  if (std::filesystem::exists(updates))
    for (auto& e : std::filesystem::directory_iterator(updates)) out.push_back(e.path());
  return out;
}

// What one case's download must have returned, emitted and left in `updates`.
inline void expect_outcome(const Case& c, const vantory::Result<up::Downloaded>& result, const Recorder& rec,
                           const std::filesystem::path& updates) {
  namespace fs = std::filesystem;
  // Any failure: no value, the right message, no ready event, and a folder holding at most a
  // partial download of a read failure.
  if (c.expect != Expect::Success) {
    // gtest builds the streamed message only when the assertion fails, that is when `result` holds
    // a value. So `result->path` is only read when it exists.
    ASSERT_FALSE(result) << "path " << result->path;
    if (c.expect == Expect::ExactError)
      EXPECT_EQ(result.error(), c.error);
    else
      EXPECT_TRUE(result.error().starts_with(c.error)) << result.error();
    EXPECT_TRUE(rec.ready.empty());
    for (auto& e : entries(updates)) {
      // Old entries are gone; only a partial download of a failed read may stay.
      EXPECT_TRUE(c.error.starts_with("数据块读取失败")) << "left behind: " << e;
    }
    // A digest mismatch must also remove the file it just downloaded, not only the old entries.
    if (c.error.starts_with("安装包完整性校验失败")) EXPECT_TRUE(entries(updates).empty());
    return;
  }
  // Success: exactly one new file with the expected name, bytes and mode, one ready event with its
  // path, and a consistent progress stream.
  ASSERT_TRUE(result) << result.error();
  // The returned path is UTF-8 text, so it is converted with u8path. The ready event must carry
  // the same string (checked below).
  const fs::path file = fs::u8path(result->path);
  // The seeded old installer and old-dir must be gone, leaving the new installer as the only
  // entry.
  EXPECT_EQ(entries(updates), std::vector<fs::path>{file}) << "old installers must be gone";
  EXPECT_EQ(file.parent_path(), updates);
  // Prefix plus at least 16 digits with no leading zero, as installer_file_name gives for
  // microseconds since the epoch. For example, 1734567890123456 is 16 digits.
  EXPECT_TRUE(std::regex_match(file.filename().string(), std::regex(R"(VantoryDesktop_setup_[1-9][0-9]{15,}\.exe)")))
      << file.filename();
  EXPECT_EQ(read_all(file), *c.body);
#ifndef _WIN32
  // On POSIX the installer must be exactly 0700. Masking with perms::all drops the set-id and
  // sticky bits from the comparison.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_all);
#endif
  EXPECT_EQ(rec.ready, std::vector<std::string>{result->path});

  // Even a body that arrives in one read must produce a final event.
  ASSERT_FALSE(rec.progress.empty());
  // The final event reports every byte: downloaded equals total equals the body size, percent is
  // exactly 100 and speed is 0.
  const auto& last = rec.progress.back();
  EXPECT_EQ(last.downloaded, c.body->size());
  EXPECT_EQ(last.total, c.body->size());
  EXPECT_EQ(last.percent, 100.0);
  EXPECT_EQ(last.speed_bps, 0u);
  // Neither downloaded nor percent may ever go down between consecutive events.
  for (size_t i = 1; i < rec.progress.size(); ++i) {
    EXPECT_GE(rec.progress[i].downloaded, rec.progress[i - 1].downloaded);
    EXPECT_GE(rec.progress[i].percent, rec.progress[i - 1].percent);
  }
  // The events before the final one, which the per-case shapes below judge, since the final one
  // was checked above.
  const std::vector<up::DownloadProgress> before_last(rec.progress.begin(), rec.progress.end() - 1);
  switch (c.events) {
    case Events::OnlyLast:
      // The 4 KiB body must produce nothing but the final event.
      EXPECT_EQ(rec.progress.size(), 1u);
      break;
    case Events::Rising:
      ASSERT_GE(before_last.size(), 2u);  // the body takes a second: several intervals end
      for (auto& p : before_last) {
        EXPECT_EQ(p.total, c.body->size());
        // Percent must follow from the two counts. For example, 40960 of 81920 bytes gives 50.0;
        // EXPECT_DOUBLE_EQ allows only a few ULPs of difference.
        EXPECT_DOUBLE_EQ(p.percent, 100.0 * static_cast<double>(p.downloaded) / static_cast<double>(p.total));
        // Speed must be positive while bytes are still arriving. Only the final event carries 0.
        EXPECT_GT(p.speed_bps, 0u);
      }
      break;
    case Events::NoLength:
      // Without Content-Length the interim events report total 0 and percent 0. The final event
      // checked above still reports total as the body size, so that size comes from the bytes
      // received.
      ASSERT_GE(before_last.size(), 1u);
      for (auto& p : before_last) {
        EXPECT_EQ(p.total, 0u);
        EXPECT_EQ(p.percent, 0.0);
      }
      break;
    case Events::Any:
      break;
  }
}

}  // namespace vantory::test
