#pragma once
// The package reader of the stand-in update libraries: where a package comes
// from, how its manifest and signature read, and its checks. A package is
//   <module id>/manifest.json  {"module", "version", "files": [{"path", "sha256", "size"}]}
//   <module id>/manifest.sig   DER ECDSA P-256 signature over the manifest's SHA-256
//   <module id>/files/<path>
// in a folder (a drive path or a file:// URL) or behind an http:// URL on a
// loopback host. Nothing here runs or installs what it reads.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace UpdatePackage {

struct ManifestFile {
  std::string path;  // relative, '\' separated
  std::string sha256;
  std::uint64_t size = 0;
};

struct Manifest {
  std::string module;
  std::string version;
  std::vector<ManifestFile> files;
};

// A manifest whose every member has its type, every path is safe, every hash is
// 64 hexadecimal digits and no path repeats; nothing for anything else.
std::optional<Manifest> ParseManifest(std::string_view text);

// Relative, without drive, stream, root, "." or ".." parts and without names
// Windows would read differently; '/' and '\' both separate.
bool IsSafeRelativePath(std::string_view path);

// Whether `signature` (DER) signs SHA-256(`manifest`) with the P-256 key in `publicKeyPem`.
bool VerifySignature(std::string_view manifest, std::string_view signature, std::string_view publicKeyPem);

// Dotted numbers compared part by part; a missing part counts as 0, a part
// that is no number compares as text.
int CompareVersions(std::string_view a, std::string_view b);

// Where packages are read from. Nothing for any other scheme or host: the
// reader never leaves the machine.
struct Source {
  bool http = false;
  std::wstring folder;  // a folder source
  std::string url;      // an http source, without a trailing '/'
};
std::optional<Source> ParseSource(const std::string& serverUrl);
// An http:// URL whose host is 127.0.0.0/8, [::1] or "localhost", as libcurl parses it.
bool IsLoopbackHttpUrl(const std::string& url);

enum class FetchStatus { Found, Missing, Failed };

struct HttpOptions {
  std::string proxy;  // "host:port" or empty
  std::string proxyUser;
  std::string proxyPassword;
  std::uint32_t timeoutMs = 0;
  std::uint32_t connectTimeoutMs = 0;
  std::vector<std::string> headers;  // "Name: value"
};

// One file of the package's folder: a missing one is Missing, anything else that fails Failed.
FetchStatus Fetch(const Source& source, const HttpOptions& options, const std::string& relative, std::string& content);

enum class LoadStatus { Nothing, Ready, DownloadFailed, CheckFailed };

struct Package {
  Manifest manifest;
  std::map<std::string, std::string> contents;  // by manifest path
};

// "Update.PackagePublicKey" of "Tarvex.json" beside the running program; empty without one.
std::string ReadPackagePublicKey();

// Reads and checks the package of `module`: Nothing without a manifest;
// CheckFailed without a key, for a bad signature, another module's manifest or
// a file whose size or hash differ; `reason` then says what failed.
LoadStatus LoadPackage(const Source& source, const HttpOptions& options, const std::string& module,
                       const std::string& publicKeyPem, Package& package, std::string& reason);

}  // namespace UpdatePackage
