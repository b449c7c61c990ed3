// Update packages as the stand-in update libraries read them from a server:
// the manifest, its paths and versions, the signature and the source URL.
// The first input byte picks the part; the rest is the input.

#include <algorithm>
#include <cctype>
#include <string>

#include "fuzz/fuzz_target.h"
#include "modules/update_package/update_package.h"

namespace {

// A P-256 public key (of a key no one keeps): signatures must fail against it.
const char kPublicKey[] =
    "-----BEGIN PUBLIC KEY-----\n"
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE6PDun97syXBLMgot4FJ7YpMwzbDw\n"
    "/eI6ZCTkA5r9Bf10OjkhJKwbo67+N/xDT/HTGJ6uI1gfi9DNx1S+77dXqg==\n"
    "-----END PUBLIC KEY-----\n";

}  // namespace

// The first input byte selects one of five checks, and the remaining bytes are the text under
// test. With the byte 7, 7 % 5 = 2 selects the signature check.
TARVEX_FUZZ_TARGET(update_package) {
  // Empty input has no selector byte.
  if (size == 0) return 0;
  const std::string input(Fuzz::Text(data + 1, size - 1));
  switch (data[0] % 5) {
    case 0: {
      const auto manifest = UpdatePackage::ParseManifest(input);
      if (!manifest) break;
      // Any manifest the parser accepts must name a module and a version, and every file entry
      // must have a path that passes IsSafeRelativePath with no '/' left, and a hash of exactly 64
      // lower-case hex digits.
      FUZZ_CHECK(!manifest->module.empty() && !manifest->version.empty(), "a manifest without module or version");
      for (const auto& file : manifest->files) {
        FUZZ_CHECK(UpdatePackage::IsSafeRelativePath(file.path), "an accepted path that leaves the folder");
        FUZZ_CHECK(file.path.find('/') == std::string::npos, "a path with '/' left in it");
        FUZZ_CHECK(file.sha256.size() == 64 && std::all_of(file.sha256.begin(), file.sha256.end(),
                                                            [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) && !std::isupper(static_cast<unsigned char>(c)); }),
                   "a hash that is not 64 lower-case digits");
      }
      break;
    }
    case 1:
      if (UpdatePackage::IsSafeRelativePath(input)) {
        FUZZ_CHECK(input.find(':') == std::string::npos, "a drive or stream accepted");
        // Splits on both separators: "a\b" gives "a" and "b"; "a\" leaves an empty final part, and
        // "a/../b" yields "..", both of which must already have been rejected.
        std::size_t start = 0;
        for (;;) {
          const std::size_t end = input.find_first_of("\\/", start);
          const std::string part = input.substr(start, end == std::string::npos ? std::string::npos : end - start);
          FUZZ_CHECK(!part.empty() && part != "." && part != "..", "an empty, current or parent part accepted");
          if (end == std::string::npos) break;
          start = end + 1;
        }
      }
      break;
    case 2: {
      // Odd sizes give the extra byte to the second half: 5 bytes split as 2 + 3.
      const auto half = input.size() / 2;
      FUZZ_CHECK(!UpdatePackage::VerifySignature(input.substr(0, half), input.substr(half), kPublicKey),
                 "a signature verified without the private key");
      // The same text serves as data, signature and key together; no such combination may verify.
      FUZZ_CHECK(!UpdatePackage::VerifySignature(input, input, input), "a signature verified with its own text as key");
      break;
    }
    case 3: {
      const auto half = input.size() / 2;
      const std::string a = input.substr(0, half), b = input.substr(half);
      // Checks antisymmetry across the two halves and reflexivity on the first half.
      FUZZ_CHECK(UpdatePackage::CompareVersions(a, b) == -UpdatePackage::CompareVersions(b, a),
                 "version order not antisymmetric");
      FUZZ_CHECK(UpdatePackage::CompareVersions(a, a) == 0, "a version differs from itself");
      break;
    }
    case 4:
      // Any source accepted as plain http must point at the loopback address; "/x" is appended so
      // the check sees a URL with a path.
      if (const auto source = UpdatePackage::ParseSource(input); source && source->http)
        FUZZ_CHECK(UpdatePackage::IsLoopbackHttpUrl(source->url + "/x"), "an http source off the machine");
      break;
  }
  return 0;
}
