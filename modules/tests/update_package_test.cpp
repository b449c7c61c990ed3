/*
 * Unit tests for the package helpers: manifest parsing and the inputs it refuses, the
 * relative-path guard, numeric version comparison, ECDSA manifest signatures, the update-source
 * URL filter, and loading a signed package from a folder. Manifest() builds manifest JSON as text.
 * Signatures and package folders come from the helpers in update_packages.h. The last test runs
 * against a temporary system root whose drive C holds the package. Each test checks the inputs
 * that are accepted and a list of near-miss inputs that must be refused.
 */
#include "modules/update_package/update_package.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "modules/tests/update_packages.h"
#include "platform/testing/temp_root.h"

namespace {

using namespace UpdatePackage;
using UpdatePackageTesting::PackageKey;

// A well-formed SHA-256 hex string of 64 lowercase digits, used where only the shape of the hash
// matters.
const std::string kHash(64, 'a');

// Wraps a files JSON fragment in a complete manifest with a fixed module and version, so each case
// varies only the files array; the fragment is pasted in verbatim, so a malformed fragment gives
// malformed JSON.
std::string Manifest(const std::string& files) {
  return R"({"module": "tarvex-sdk", "version": "1.2.3", "files": )" + files + "}";
}

TEST(UpdatePackageManifest, OnlyWellFormedManifestsWithSafePathsAreRead) {
  // The first entry uses uppercase hex and a forward slash, and the second has size 0, which is
  // accepted.
  auto manifest = ParseManifest(Manifest(R"([{"path": "bin/a.dll", "sha256": ")" + std::string(64, 'A') +
                                         R"(", "size": 3}, {"path": "b.sys", "sha256": ")" + kHash + R"(", "size": 0}])"));
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->module, "tarvex-sdk");
  EXPECT_EQ(manifest->version, "1.2.3");
  ASSERT_EQ(manifest->files.size(), 2u);
  // The parser turns '/' into '\\' and lowercases the hash, so stored paths and hashes have one
  // canonical form.
  EXPECT_EQ(manifest->files[0].path, "bin\\a.dll");
  EXPECT_EQ(manifest->files[0].sha256, std::string(64, 'a'));
  EXPECT_EQ(manifest->files[0].size, 3u);

  // One valid entry, repeated below to build a manifest with duplicate paths.
  const std::string file = R"({"path": "a.dll", "sha256": ")" + kHash + R"(", "size": 1})";
  // Each text must be refused: a non-object root, text that is not JSON, files that are not an
  // array or hold a non-object, a numeric, missing or empty module or version, a short hash, a
  // negative or string size, a non-hex digit, and two entries naming the same path, including two
  // that differ only in letter case.
  for (const std::string& text : std::vector<std::string>{
           std::string("[]"), std::string("not json"), Manifest("{}"), Manifest("[1]"),
           R"({"module": 1, "version": "1", "files": []})", R"({"module": "m", "files": []})",
           R"({"module": "", "version": "1", "files": []})",
           Manifest(R"([{"path": "a.dll", "sha256": "abc", "size": 1}])"),
           Manifest(R"([{"path": "a.dll", "sha256": ")" + kHash + R"(", "size": -1}])"),
           Manifest(R"([{"path": "a.dll", "sha256": ")" + kHash + R"(", "size": "1"}])"),
           Manifest(R"([{"path": "a.dll", "sha256": ")" + std::string(63, 'a') + R"(g", "size": 1}])"),
           Manifest("[" + file + ", " + file + "]"),
           Manifest("[" + file + R"(, {"path": "A.DLL", "sha256": ")" + kHash + R"(", "size": 1}])"),
       })
    EXPECT_FALSE(ParseManifest(text)) << text;
}

// The guard accepts plain relative names with either separator and dots inside a name. It refuses
// empty paths, '.' and '..' segments, rooted, drive-relative and UNC paths, alternate streams,
// doubled or trailing separators, names ending in a dot or a blank, wildcards, control characters
// and a pipe.
TEST(UpdatePackageManifest, PathsCannotLeaveTheProgramFolder) {
  for (const char* safe : {"a.dll", "sub/a.dll", "sub\\deeper\\a.dll", "a..b", ".hidden"})
    EXPECT_TRUE(IsSafeRelativePath(safe)) << safe;
  for (const char* unsafe : {"", "..\\x", "../x", "sub/../../x", "..", ".", "./a", "\\x", "/x", "C:x", "C:\\x",
                             "a.dll:stream", "\\\\server\\share\\x", "sub//a", "a.", "a ", "sub\\", "a?b", "a*",
                             "a\tb", "con|x"})
    EXPECT_FALSE(IsSafeRelativePath(unsafe)) << unsafe;
  // A 261-character name is refused, so a length limit at or below 260 applies.
  EXPECT_FALSE(IsSafeRelativePath(std::string(261, 'a')));
}

// Versions compare field by field as numbers: "1.10" is above "1.9", missing fields count as 0 so
// "1.2" equals "1.2.0", leading zeros do not matter, "" equals "0", and a trailing letter orders
// "1.2b" above "1.2a".
TEST(UpdatePackageVersions, NumbersCompareByValue) {
  const struct {
    const char* a;
    const char* b;
    int order;
  } cases[] = {{"1.2.3", "1.2.3", 0}, {"1.10", "1.9", 1},   {"1.2", "1.2.0", 0},  {"1.2", "1.2.1", -1},
               {"2", "10", -1},        {"01.2", "1.2", 0},  {"1.2b", "1.2a", 1}, {"", "0", 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(CompareVersions(c.a, c.b), c.order) << c.a << " " << c.b;
    // Each case is also checked with its arguments swapped, so the result must be antisymmetric.
    EXPECT_EQ(CompareVersions(c.b, c.a), -c.order) << c.b << " " << c.a;
  }
}

// A signature from Sign verifies only with its own P-256 public key over the identical manifest
// bytes. Another key, one extra blank, one flipped bit, a P-384 key, an empty or undecodable PEM
// and an empty signature are all refused.
TEST(UpdatePackageSignature, OnlyTheConfiguredP256KeyOverTheExactManifestVerifies) {
  const PackageKey key, other;
  const PackageKey p384("P-384");
  const std::string manifest = Manifest("[]");
  const std::string signature = key.Sign(manifest);
  EXPECT_TRUE(VerifySignature(manifest, signature, key.PublicPem()));
  EXPECT_FALSE(VerifySignature(manifest, signature, other.PublicPem()));
  EXPECT_FALSE(VerifySignature(manifest + " ", signature, key.PublicPem()));
  std::string flipped = signature;
  // Flips the low bit of the middle byte of the DER signature.
  flipped[flipped.size() / 2] ^= 1;
  EXPECT_FALSE(VerifySignature(manifest, flipped, key.PublicPem()));
  // Even a correct P-384 signature checked with its own key fails, so the verifier requires the
  // P-256 curve.
  EXPECT_FALSE(VerifySignature(manifest, p384.Sign(manifest), p384.PublicPem()));
  EXPECT_FALSE(VerifySignature(manifest, signature, ""));
  EXPECT_FALSE(VerifySignature(manifest, signature, "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n"));
  EXPECT_FALSE(VerifySignature(manifest, "", key.PublicPem()));
}

TEST(UpdatePackageSource, OnlyFoldersAndLoopbackHttpAreSources) {
  const struct {
    const char* url;
    bool accepted;
    bool http;
  } cases[] = {
      {"http://127.0.0.1:8080/updates/", true, true},
      {"http://127.9.9.9/u", true, true},
      {"http://localhost/u", true, true},
      {"http://LOCALHOST:1/u", true, true},
      {"http://[::1]:80/u", true, true},
      {"C:\\updates", true, false},
      {"c:/updates", true, false},
      {"file:///C:/updates", true, false},
      {"https://127.0.0.1/u", false, false},
      {"https://update.example/u", false, false},
      {"http://update.example/u", false, false},
      {"http://10.0.0.1/u", false, false},
      {"http://127.0.0.1@update.example/u", false, false},
      {"http://update.example#@127.0.0.1/", false, false},
      {"http://localhost.update.example/u", false, false},
      {"ftp://127.0.0.1/u", false, false},
      {"file://server/share", false, false},
      {"\\\\server\\share", false, false},
      {"updates", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    const auto source = ParseSource(c.url);
    EXPECT_EQ(source.has_value(), c.accepted) << c.url;
    // The http flag is checked only for accepted sources.
    if (source) EXPECT_EQ(source->http, c.http) << c.url;
  }
}

// Loads a signed folder package from drive C of a temporary root. Expected outcomes: Ready with
// the file contents; Nothing for a module with no folder; CheckFailed for a wrong or empty key,
// for a module name that is a parent reference, and for a file whose content no longer matches the
// manifest.
TEST(UpdatePackageLoad, AFolderPackageIsReadAndCheckedBeforeAnythingElse) {
  Platform::Testing::TempSystemRoot root;
  const PackageKey key, other;
  UpdatePackageTesting::WritePackage(root.DriveC() / "updates", "tarvex-sdk", "2.0", {{"a.dll", "new a"}}, key);
  const Source source{false, L"C:\\updates", ""};
  Package package;
  std::string reason;
  // The second argument is the HTTP options; a default set is passed here.
  EXPECT_EQ(LoadPackage(source, {}, "tarvex-sdk", key.PublicPem(), package, reason), LoadStatus::Ready) << reason;
  EXPECT_EQ(package.contents.at("a.dll"), "new a");
  // No engine folder exists under updates, so the answer is Nothing rather than a failure.
  EXPECT_EQ(LoadPackage(source, {}, "engine", key.PublicPem(), package, reason), LoadStatus::Nothing);
  EXPECT_EQ(LoadPackage(source, {}, "tarvex-sdk", other.PublicPem(), package, reason), LoadStatus::CheckFailed);
  EXPECT_EQ(LoadPackage(source, {}, "tarvex-sdk", "", package, reason), LoadStatus::CheckFailed);
  EXPECT_EQ(reason, "no package key configured");
  // ".." as a module name is refused as a check failure instead of being read as the folder above
  // updates.
  EXPECT_EQ(LoadPackage(source, {}, "..", key.PublicPem(), package, reason), LoadStatus::CheckFailed);
  // Overwrites the packaged file after signing with bytes of the same length, so only the hash
  // differs from the manifest.
  UpdatePackageTesting::WriteBytes(root.DriveC() / "updates" / "tarvex-sdk" / "files" / "a.dll", "new b");
  EXPECT_EQ(LoadPackage(source, {}, "tarvex-sdk", key.PublicPem(), package, reason), LoadStatus::CheckFailed);
  EXPECT_EQ(reason, "size or hash of a.dll differ");
}

}  // namespace
