// Token protection with DPAPI: the blob opens only for the same user (on the same machine, for a
// local account), in the same marked text form as the Linux protector writes.
#include <windows.h>
#include <dpapi.h>
#include <wincrypt.h>

#include <memory>

#include "protect.h"
#include "win.h"

namespace vantory::platform::win {

namespace {

// Binds the blob to this program's purpose: another program's DPAPI text does not open here.
constexpr char entropy_text[] = "com.vantory.desktop token v1";

DATA_BLOB entropy() {
  return {static_cast<DWORD>(sizeof entropy_text - 1), reinterpret_cast<BYTE*>(const_cast<char*>(entropy_text))};
}

struct LocalFreer {
  void operator()(BYTE* p) const { LocalFree(p); }
};

}  // namespace

Result<std::string> protect_text(std::string_view clear) {
  using R = Result<std::string>;
  DATA_BLOB in{static_cast<DWORD>(clear.size()), reinterpret_cast<BYTE*>(const_cast<char*>(clear.data()))};
  DATA_BLOB extra = entropy();
  DATA_BLOB out{};
  if (!CryptProtectData(&in, L"Vantory Desktop", &extra, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
    return R::fail("保护数据失败：" + error_text(GetLastError()));
  std::unique_ptr<BYTE, LocalFreer> blob(out.pbData);
  DWORD n = 0;
  constexpr DWORD flags = CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF;
  if (!CryptBinaryToStringA(out.pbData, out.cbData, flags, nullptr, &n))
    return R::fail("保护数据失败：" + error_text(GetLastError()));
  std::string text(n, '\0');
  if (!CryptBinaryToStringA(out.pbData, out.cbData, flags, text.data(), &n))
    return R::fail("保护数据失败：" + error_text(GetLastError()));
  text.resize(n);
  return std::string(protected_marker) + text;
}

Result<std::string> unprotect_text(std::string_view text) {
  using R = Result<std::string>;
  if (!is_protected_text(text)) return R::fail("文本未受保护");
  auto body = text.substr(protected_marker.size());
  // Only the characters protect_text writes: CryptStringToBinary would skip anything else.
  bool base64 = !body.empty() && body.size() % 4 == 0 &&
                body.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=") ==
                    std::string_view::npos;
  std::string raw;
  DWORD n = 0;
  if (base64 && CryptStringToBinaryA(body.data(), static_cast<DWORD>(body.size()), CRYPT_STRING_BASE64, nullptr, &n,
                                     nullptr, nullptr)) {
    raw.resize(n);
    base64 = CryptStringToBinaryA(body.data(), static_cast<DWORD>(body.size()), CRYPT_STRING_BASE64,
                                  reinterpret_cast<BYTE*>(raw.data()), &n, nullptr, nullptr) != 0;
    raw.resize(n);
  } else {
    base64 = false;
  }
  if (!base64) return R::fail("无法解除保护：数据已损坏");
  DATA_BLOB in{static_cast<DWORD>(raw.size()), reinterpret_cast<BYTE*>(raw.data())};
  DATA_BLOB extra = entropy();
  DATA_BLOB out{};
  if (!CryptUnprotectData(&in, nullptr, &extra, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
    return R::fail("无法解除保护：该数据属于其他用户或其他设备");
  std::unique_ptr<BYTE, LocalFreer> blob(out.pbData);
  return std::string(reinterpret_cast<const char*>(out.pbData), out.cbData);
}

}  // namespace vantory::platform::win
