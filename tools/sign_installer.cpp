// Appends the publisher's signature trailer to an installer (src/updater/signature.h):
//   sign_installer KEY.pem VERSION FILE
// KEY.pem is the Ed25519 private key (VANTORY_SIGNING_KEY in scripts/package), VERSION the
// installer's own version. A file that already ends in a trailer is refused, not signed twice.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "signature.h"

namespace up = vantory::updater;

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: sign_installer KEY.pem VERSION FILE\n");
    return 2;
  }
  auto fail = [&](const std::string& why) {
    std::fprintf(stderr, "sign_installer: %s: %s\n", argv[3], why.c_str());
    return 1;
  };
  std::ifstream key_in(argv[1], std::ios::binary);
  if (!key_in) return fail(std::string("cannot read the key ") + argv[1]);
  std::ostringstream key;
  key << key_in.rdbuf();
  std::ifstream in(argv[3], std::ios::binary);
  if (!in) return fail("cannot read it");
  const std::string body((std::istreambuf_iterator<char>(in)), {});
  in.close();
  if (up::parse_trailer(body).kind != up::ParsedTrailer::None) return fail("it is signed already");
  auto trailer = up::make_trailer(key.str(), argv[2],
                                  up::sha256_bytes({reinterpret_cast<const unsigned char*>(body.data()), body.size()}));
  if (!trailer) return fail(trailer.error());
  std::ofstream out(argv[3], std::ios::binary | std::ios::app);
  out.write(trailer->data(), static_cast<std::streamsize>(trailer->size()));
  out.close();
  if (!out) return fail("cannot append the trailer");
  return 0;
}
