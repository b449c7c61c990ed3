/*
 * Reads a module's update package from a local folder or a loopback http server and checks it
 * before handing it back. LoadPackage drives the flow. Fetch picks FetchFile or FetchHttp from the
 * Source that ParseSource built. The manifest and its signature are fetched first, and
 * VerifySignature checks the raw manifest bytes before ParseManifest reads them. Each listed file
 * is then fetched and matched against its size and SHA-256, while IsSafeRelativePath and
 * IsLoopbackHttpUrl gate paths and URLs so that reads stay under the module's folder and on the
 * machine.
 */
#include "modules/update_package/update_package.h"

#include <curl/curl.h>
#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <set>

#include "modules/support/files.h"
#include "modules/support/json.h"
#include "modules/support/tables.h"
#include "platform/core/last_error.h"
#include "platform/core/win_errors.h"
#include "platform/files/module.h"

namespace UpdatePackage {
namespace {

// Upper bound on a path's length in characters; IsSafeRelativePath checks it before looking at any
// part.
constexpr std::size_t kMaxPathLength = 260;
// Cap on one http body: 512 << 20 is 536,870,912 bytes; Collect stops the transfer once a chunk
// would pass it.
constexpr std::size_t kMaxDownload = 512u << 20;

// True only for exactly 64 characters, each 0-9, a-f or A-F; ParseManifest lowercases first, so
// stored hashes are all in one case.
bool IsHex64(const std::string& text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// Lowercases byte by byte; the cast to unsigned char keeps bytes above 0x7F out of tolower's
// negative, undefined range.
std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Adapts a C free function to unique_ptr so each libcurl and OpenSSL handle below is released on
// every early return.
template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};

// libcurl write callback that appends each chunk to the std::string given as WRITEDATA. Returning
// 0 instead of the chunk size makes libcurl abort with a write error, so curl_easy_perform fails
// and FetchHttp reports Failed.
std::size_t Collect(char* data, std::size_t size, std::size_t count, void* target) {
  auto* content = static_cast<std::string*>(target);
  const std::size_t bytes = size * count;
  if (content->size() + bytes > kMaxDownload) return 0;  // ends the transfer
  content->append(data, bytes);
  return bytes;
}

// Gets one file over plain http. Only status 200 is Found and 404 is Missing; a transport error or
// any other status is Failed.
FetchStatus FetchHttp(const Source& source, const HttpOptions& options, const std::string& relative,
                      std::string& content) {
  std::string path = relative;
  std::replace(path.begin(), path.end(), '\\', '/');
  const std::string url = source.url + "/" + path;
  // The same parser that connects decides the host, so the check cannot be talked around.
  if (!IsLoopbackHttpUrl(url)) return FetchStatus::Failed;
  // The proxy is held to loopback too, checked by wrapping "host:port" in an http URL; otherwise
  // requests could leave the machine through it.
  if (!options.proxy.empty() && !IsLoopbackHttpUrl("http://" + options.proxy + "/")) return FetchStatus::Failed;
  std::unique_ptr<CURL, Deleter<CURL, curl_easy_cleanup>> curl(curl_easy_init());
  if (!curl) return FetchStatus::Failed;
  curl_slist* headers = nullptr;
  for (const auto& header : options.headers) headers = curl_slist_append(headers, header.c_str());
  std::unique_ptr<curl_slist, Deleter<curl_slist, curl_slist_free_all>> headerList(headers);
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // Only http is allowed and redirects are not followed, so a response cannot move the request to
  // another scheme or host past the loopback check.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps libcurl from using signals for its timeouts, which matters when it runs outside the main
  // thread.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Only the proxy given, never one from the environment.
  curl_easy_setopt(h, CURLOPT_PROXY, options.proxy.empty() ? "" : ("http://" + options.proxy).c_str());
  if (!options.proxy.empty() && !options.proxyUser.empty()) {
    curl_easy_setopt(h, CURLOPT_PROXYUSERNAME, options.proxyUser.c_str());
    curl_easy_setopt(h, CURLOPT_PROXYPASSWORD, options.proxyPassword.c_str());
  }
  // A zero timeout leaves libcurl's default in place.
  if (options.timeoutMs) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeoutMs));
  if (options.connectTimeoutMs)
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connectTimeoutMs));
  if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  // Cleared before the transfer so Collect's cap counts only this response.
  content.clear();
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &content);
  if (curl_easy_perform(h) != CURLE_OK) return FetchStatus::Failed;
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (status == 404) return FetchStatus::Missing;
  return status == 200 ? FetchStatus::Found : FetchStatus::Failed;
}

// Reads source.folder joined with relative. On failure GetLastError decides the status: a missing
// file or folder is Missing, and any other error is Failed.
FetchStatus FetchFile(const Source& source, const std::string& relative, std::string& content) {
  const std::wstring path = Standin::Join(source.folder, Standin::Widen(relative));
  if (auto read = Standin::ReadWholeFile(path)) {
    content = std::move(*read);
    return FetchStatus::Found;
  }
  const DWORD error = GetLastError();
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? FetchStatus::Missing : FetchStatus::Failed;
}

}  // namespace

// Splits at every '/' or '\' and rejects the path at the first bad part. For example, "a/b.dll"
// passes, while "/a" and "a//b" fail on an empty part, "a/" fails on its empty last part, "..\x"
// fails on "..", and "c:x" fails on ':'.
bool IsSafeRelativePath(std::string_view path) {
  if (path.empty() || path.size() > kMaxPathLength) return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = path.find_first_of("\\/", start);
    const std::string_view part = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // Empty parts also catch a leading root and doubled separators.
    if (part.empty() || part == "." || part == "..") return false;
    // Windows drops trailing dots and blanks: "x." would be "x".
    if (part.back() == '.' || part.back() == ' ') return false;
    for (char c : part) {
      const auto u = static_cast<unsigned char>(c);
      // Refuses control characters and the characters Windows forbids in names; refusing ':' also
      // rules out drive letters and alternate data streams.
      if (u < 0x20 || std::string_view("<>:\"|?*").find(c) != std::string_view::npos) return false;
    }
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

// Accepts only an object with nonempty string "module" and "version" and a "files" array. One bad
// entry rejects the whole manifest; it is not skipped.
std::optional<Manifest> ParseManifest(std::string_view text) {
  const auto root = Standin::ParseObject(text);
  if (!root) return std::nullopt;
  const Json::Value& module = (*root)["module"];
  const Json::Value& version = (*root)["version"];
  const Json::Value& files = (*root)["files"];
  if (!module.isString() || !version.isString() || !files.isArray()) return std::nullopt;
  Manifest manifest{module.asString(), version.asString(), {}};
  if (manifest.module.empty() || manifest.version.empty()) return std::nullopt;
  std::set<std::string> seen;
  for (const auto& file : files) {
    if (!file.isObject() || !file["path"].isString() || !file["sha256"].isString() || !file["size"].isUInt64())
      return std::nullopt;
    std::string path = file["path"].asString();
    const std::string sha256 = Lower(file["sha256"].asString());
    if (!IsSafeRelativePath(path) || !IsHex64(sha256)) return std::nullopt;
    // Stored paths always use '\', whichever separator the manifest wrote; LoadPackage turns them
    // back to '/' for fetching.
    std::replace(path.begin(), path.end(), '/', '\\');
    // Windows names ignore case: two spellings would be one file.
    if (!seen.insert(Lower(path)).second) return std::nullopt;
    manifest.files.push_back({path, sha256, file["size"].asUInt64()});
  }
  return manifest;
}

// Hashes the exact manifest bytes and checks the DER signature against that digest. Only an EC key
// of 256 bits on the prime256v1 group is accepted, so a key of another type or curve fails here.
bool VerifySignature(std::string_view manifest, std::string_view signature, std::string_view publicKeyPem) {
  if (publicKeyPem.empty() || signature.empty()) return false;
  std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>> bio(
      BIO_new_mem_buf(publicKeyPem.data(), static_cast<int>(publicKeyPem.size())));
  if (!bio) return false;
  std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>> key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_EC || EVP_PKEY_get_bits(key.get()) != 256) return false;
  char group[64] = {};
  size_t groupLength = 0;
  if (!EVP_PKEY_get_utf8_string_param(key.get(), "group", group, sizeof(group), &groupLength) ||
      std::string_view(group) != "prime256v1")
    return false;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  // EVP_PKEY_verify takes a precomputed digest, so the 32-byte SHA-256 is computed here and passed
  // in.
  SHA256(reinterpret_cast<const unsigned char*>(manifest.data()), manifest.size(), digest);
  std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>> context(EVP_PKEY_CTX_new(key.get(), nullptr));
  if (!context || EVP_PKEY_verify_init(context.get()) != 1) return false;
  return EVP_PKEY_verify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                         digest, sizeof(digest)) == 1;
}

// Returns -1, 0 or 1 and takes one part up to each '.'. When both parts are all digits, leading
// zeros go and the longer number wins: "1.10" against "1.9" gives 1. A side that runs out yields
// "", which equals a stripped "0", so "1.0" against "1" gives 0. Other parts compare as bytes.
int CompareVersions(std::string_view a, std::string_view b) {
  auto next = [](std::string_view& text) {
    const auto dot = text.find('.');
    std::string_view part = text.substr(0, dot);
    text = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
    return part;
  };
  while (!a.empty() || !b.empty()) {
    std::string_view x = next(a), y = next(b);
    const bool numbers = std::all_of(x.begin(), x.end(), ::isdigit) && std::all_of(y.begin(), y.end(), ::isdigit);
    if (numbers) {
      // find_first_not_of gives npos for an all-zero part; taking the min with the size strips the
      // whole part, so "000" becomes "" and equals "0".
      x.remove_prefix(std::min(x.find_first_not_of('0'), x.size()));
      y.remove_prefix(std::min(y.find_first_not_of('0'), y.size()));
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
    }
    if (const int order = x.compare(y)) return order < 0 ? -1 : 1;
  }
  return 0;
}

// Parses with libcurl's own URL parser. It accepts only the http scheme with a host of
// "localhost", the bracketed "[::1]", or a dotted IPv4 address whose first octet is 127, such as
// 127.5.0.1.
bool IsLoopbackHttpUrl(const std::string& url) {
  std::unique_ptr<CURLU, Deleter<CURLU, curl_url_cleanup>> parsed(curl_url());
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
  char* scheme = nullptr;
  char* host = nullptr;
  bool loopback = false;
  if (curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK && Lower(scheme) == "http") {
    const std::string name = Lower(host);
    in_addr v4{};
    if (name == "localhost" || name == "[::1]") {
      loopback = true;
    } else if (::inet_pton(AF_INET, name.c_str(), &v4) == 1) {
      loopback = (ntohl(v4.s_addr) >> 24) == 127;
    }
  }
  // curl_free accepts null, so both are released whichever get failed.
  curl_free(scheme);
  curl_free(host);
  return loopback;
}

std::optional<Source> ParseSource(const std::string& serverUrl) {
  Source source;
  const std::string lower = Lower(serverUrl);
  std::string folder;
  if (lower.rfind("file:///", 0) == 0) {
    folder = serverUrl.substr(8);
  } else if (lower.rfind("file://", 0) == 0) {
    return std::nullopt;  // a host in a file URL names another machine
  } else if (lower.rfind("http://", 0) == 0) {
    if (!IsLoopbackHttpUrl(serverUrl)) return std::nullopt;
    source.http = true;
    source.url = serverUrl;
    while (!source.url.empty() && source.url.back() == '/') source.url.pop_back();
    return source;
  } else {
    folder = serverUrl;
  }
  // A drive path: "X:\" or "X:/" and what follows.
  if (folder.size() < 3 || !std::isalpha(static_cast<unsigned char>(folder[0])) || folder[1] != ':' ||
      (folder[2] != '\\' && folder[2] != '/'))
    return std::nullopt;
  source.folder = Standin::Widen(folder);
  return source;
}

FetchStatus Fetch(const Source& source, const HttpOptions& options, const std::string& relative, std::string& content) {
  return source.http ? FetchHttp(source, options, relative, content) : FetchFile(source, relative, content);
}

LoadStatus LoadPackage(const Source& source, const HttpOptions& options, const std::string& module,
                       const std::string& publicKeyPem, Package& package, std::string& reason) {
  // The module id must be a single safe path part, because it becomes the first folder of every
  // fetched path.
  if (!IsSafeRelativePath(module) || module.find_first_of("\\/") != std::string::npos) {
    reason = "invalid module id";
    return LoadStatus::CheckFailed;
  }
  std::string manifestText;
  switch (Fetch(source, options, module + "/manifest.json", manifestText)) {
    // A missing manifest means no package and needs no key, so this check comes before the key
    // test.
    case FetchStatus::Missing: return LoadStatus::Nothing;
    case FetchStatus::Failed: reason = "manifest download failed"; return LoadStatus::DownloadFailed;
    case FetchStatus::Found: break;
  }
  std::string signature;
  const FetchStatus signatureStatus = Fetch(source, options, module + "/manifest.sig", signature);
  if (signatureStatus == FetchStatus::Failed) {
    reason = "signature download failed";
    return LoadStatus::DownloadFailed;
  }
  // The key is checked only after both downloads, so a transport failure still reports
  // DownloadFailed without a key.
  if (publicKeyPem.empty()) {
    reason = "no package key configured";
    return LoadStatus::CheckFailed;
  }
  if (signatureStatus == FetchStatus::Missing || !VerifySignature(manifestText, signature, publicKeyPem)) {
    reason = "manifest signature invalid";
    return LoadStatus::CheckFailed;
  }
  auto manifest = ParseManifest(manifestText);
  if (!manifest) {
    reason = "manifest invalid";
    return LoadStatus::CheckFailed;
  }
  // A validly signed manifest of another module is refused, so one module's package cannot be
  // served under another id.
  if (manifest->module != module) {
    reason = "manifest of module " + manifest->module;
    return LoadStatus::CheckFailed;
  }
  package.manifest = std::move(*manifest);
  package.contents.clear();
  for (const auto& file : package.manifest.files) {
    std::string content;
    std::string relative = file.path;
    std::replace(relative.begin(), relative.end(), '\\', '/');
    const FetchStatus status = Fetch(source, options, module + "/files/" + relative, content);
    if (status != FetchStatus::Found) {
      reason = "download of " + file.path + " failed";
      // A listed file the source lacks is a check failure, not a download failure.
      return status == FetchStatus::Missing ? LoadStatus::CheckFailed : LoadStatus::DownloadFailed;
    }
    // Size is compared first; a manifest size of 1024 with 1023 bytes received fails without
    // hashing.
    if (content.size() != file.size || Standin::Sha256Hex(content.data(), content.size()) != file.sha256) {
      reason = "size or hash of " + file.path + " differ";
      return LoadStatus::CheckFailed;
    }
    package.contents[file.path] = std::move(content);
  }
  return LoadStatus::Ready;
}

// "Update.PackagePublicKey" of "Tarvex.json" beside the running program; empty without one.
std::string ReadPackagePublicKey() {
  // 32768 wide characters is the longest extended-length path; a return equal to the buffer size
  // means truncation, so that case gives no key.
  wchar_t path[32768];
  const DWORD length = GetModuleFileNameW(nullptr, path, 32768);
  if (length == 0 || length >= 32768) return {};
  std::wstring folder(path, length);
  // Keeps everything up to and including the last separator, giving the program's folder.
  folder.resize(folder.find_last_of(L"\\/") + 1);
  const auto text = Standin::ReadWholeFile(folder + L"Tarvex.json");
  if (!text) return {};
  const auto config = Standin::ParseObject(*text);
  // A missing file, bad JSON or a non-string value all give an empty key, which LoadPackage
  // answers with CheckFailed.
  if (!config || !(*config)["Update.PackagePublicKey"].isString()) return {};
  return (*config)["Update.PackagePublicKey"].asString();
}

}  // namespace UpdatePackage
