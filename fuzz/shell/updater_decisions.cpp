// The updater's decisions over what a server sends: the head's verdict, the length and redirect
// rules and the digest rule with its normalisation, on arbitrary values and texts.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "decisions.h"

namespace up = vantory::updater;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The first 24 bytes give three 64-bit integers a, b and c; shorter inputs are skipped, and the
  // rest becomes the text.
  if (size < 24) return 0;
  std::int64_t a, b, c;
  std::memcpy(&a, data, 8);
  std::memcpy(&b, data + 8, 8);
  std::memcpy(&c, data + 16, 8);
  std::string_view text(reinterpret_cast<const char*>(data) + 24, size - 24);

  // Bits 0 and 1 of b become the two flags, with a and c as the outer fields.
  up::ResponseHead head{static_cast<long>(a), (b & 1) != 0, (b & 2) != 0, c};
  auto verdict = up::judge_head(head);
  // A Fail verdict must carry a message, and no other verdict may carry one.
  if ((verdict.kind == up::HeadVerdict::Fail) == verdict.failure.empty()) __builtin_trap();
  // A Receive verdict with a nonzero total must report exactly the c it was given.
  if (verdict.kind == up::HeadVerdict::Receive && verdict.total != 0 && static_cast<std::int64_t>(verdict.total) != c)
    __builtin_trap();

  const auto total = static_cast<std::uint64_t>(b), received = static_cast<std::uint64_t>(c);
  (void)up::length_failure(total, received, (a & 1) != 0);
  // Receiving exactly the announced total, with the flag set, must never count as a length
  // failure.
  if (up::length_failure(total, total, true)) __builtin_trap();
  (void)up::redirect_refusal(std::string(text), static_cast<int>(a % 64), 10);
  (void)up::progress_figures(received, total, static_cast<std::uint64_t>(a), static_cast<double>(b) / 1e9);

  const std::string expected = up::normalize_expected_digest(text);
  if (up::normalize_expected_digest(expected) != expected) __builtin_trap();  // idempotent
  if (up::digest_failure(expected, expected)) __builtin_trap();
  // Against a fixed digest that differs from the normalised text, any failure that is reported
  // must include a message.
  auto failed = up::digest_failure(expected, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  if (failed && failed->empty()) __builtin_trap();
  return 0;
}
