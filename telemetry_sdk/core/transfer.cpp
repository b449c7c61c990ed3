/*
 * Runs one HTTP request through a libcurl easy handle, which is a JSON POST, a multipart POST, a
 * binary upload or a plain request, and streams the response into a caller's stream. Run builds a
 * TransferContext on its own stack and hands it to every callback: WriteFunction and
 * HeaderFunction filter the response, ReadFunction feeds upload data from a DataSource, and
 * SslCtxFunction attaches the TLS capture hooks. The Set helper keeps only the first setup error
 * in m_lastCode, so one failed option skips all later options and the perform call. CA trust comes
 * from the Windows machine Root store or from a PEM bundle file, with one retry against the other
 * store when peer verification fails.
 */
#include "telemetry_sdk/core/transfer.h"

#include <openssl/crypto.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "common/data_folders.h"
#include "common/json_storage.h"
#include "platform/core/handles.h"
#include "platform/core/system_root.h"
#include "platform/security/cert_store.h"
#include "telemetry_sdk/core/log.h"
#include "telemetry_sdk/core/process_state.h"
#include "telemetry_sdk/core/tls_capture.h"

namespace Velqa::Telemetry {
namespace {

constexpr char kJsonType[] = "Content-Type: application/json";
constexpr char kMultipartType[] = "Content-Type: multipart/form-data";
constexpr char kExpectContinue[] = "Expect: 100-continue";
constexpr char kBinaryType[] = "Content-Type: application/binary";
constexpr char kNoChunking[] = "Transfer-Encoding:";
constexpr char kContentTypePrefix[] = "Content-Type: ";
constexpr std::size_t kExcerptLength = 1024;

// Pairs each literal with its length, leaving out the terminating NUL.
#define CURL_CODE_NAME(text) {text, sizeof(text) - 1}
// Indexed by the numeric code, so each entry's position must equal its code value.
constexpr CurlCodeName kCurlCodeNames[] = {
    CURL_CODE_NAME("CURLE_OK"),
    CURL_CODE_NAME("CURLE_UNSUPPORTED_PROTOCOL"),
    CURL_CODE_NAME("CURLE_FAILED_INIT"),
    CURL_CODE_NAME("CURLE_URL_MALFORMAT"),
    CURL_CODE_NAME("CURLE_NOT_BUILT_IN"),
    CURL_CODE_NAME("CURLE_COULDNT_RESOLVE_PROXY"),
    CURL_CODE_NAME("CURLE_COULDNT_RESOLVE_HOST"),
    CURL_CODE_NAME("CURLE_COULDNT_CONNECT"),
    CURL_CODE_NAME("CURLE_WEIRD_SERVER_REPLY"),
    CURL_CODE_NAME("CURLE_REMOTE_ACCESS_DENIED"),
    CURL_CODE_NAME("CURLE_FTP_ACCEPT_FAILED"),
    CURL_CODE_NAME("CURLE_FTP_WEIRD_PASS_REPLY"),
    CURL_CODE_NAME("CURLE_FTP_ACCEPT_TIMEOUT"),
    CURL_CODE_NAME("CURLE_FTP_WEIRD_PASV_REPLY"),
    CURL_CODE_NAME("CURLE_FTP_WEIRD_227_FORMAT"),
    CURL_CODE_NAME("CURLE_FTP_CANT_GET_HOST"),
    CURL_CODE_NAME("CURLE_HTTP2"),
    CURL_CODE_NAME("CURLE_FTP_COULDNT_SET_TYPE"),
    CURL_CODE_NAME("CURLE_PARTIAL_FILE"),
    CURL_CODE_NAME("CURLE_FTP_COULDNT_RETR_FILE"),
    CURL_CODE_NAME("CURLE_OBSOLETE20"),
    CURL_CODE_NAME("CURLE_QUOTE_ERROR"),
    CURL_CODE_NAME("CURLE_HTTP_RETURNED_ERROR"),
    CURL_CODE_NAME("CURLE_WRITE_ERROR"),
    CURL_CODE_NAME("CURLE_OBSOLETE24"),
    CURL_CODE_NAME("CURLE_UPLOAD_FAILED"),
    CURL_CODE_NAME("CURLE_READ_ERROR"),
    CURL_CODE_NAME("CURLE_OUT_OF_MEMORY"),
    CURL_CODE_NAME("CURLE_OPERATION_TIMEDOUT"),
    CURL_CODE_NAME("CURLE_OBSOLETE29"),
    CURL_CODE_NAME("CURLE_FTP_PORT_FAILED"),
    CURL_CODE_NAME("CURLE_FTP_COULDNT_USE_REST"),
    CURL_CODE_NAME("CURLE_OBSOLETE32"),
    CURL_CODE_NAME("CURLE_RANGE_ERROR"),
    CURL_CODE_NAME("CURLE_OBSOLETE34"),
    CURL_CODE_NAME("CURLE_SSL_CONNECT_ERROR"),
    CURL_CODE_NAME("CURLE_BAD_DOWNLOAD_RESUME"),
    CURL_CODE_NAME("CURLE_FILE_COULDNT_READ_FILE"),
    CURL_CODE_NAME("CURLE_LDAP_CANNOT_BIND"),
    CURL_CODE_NAME("CURLE_LDAP_SEARCH_FAILED"),
    CURL_CODE_NAME("CURLE_OBSOLETE40"),
    CURL_CODE_NAME("CURLE_OBSOLETE41"),
    CURL_CODE_NAME("CURLE_ABORTED_BY_CALLBACK"),
    CURL_CODE_NAME("CURLE_BAD_FUNCTION_ARGUMENT"),
    CURL_CODE_NAME("CURLE_OBSOLETE44"),
    CURL_CODE_NAME("CURLE_INTERFACE_FAILED"),
    CURL_CODE_NAME("CURLE_OBSOLETE46"),
    CURL_CODE_NAME("CURLE_TOO_MANY_REDIRECTS"),
    CURL_CODE_NAME("CURLE_UNKNOWN_OPTION"),
    CURL_CODE_NAME("CURLE_SETOPT_OPTION_SYNTAX"),
    CURL_CODE_NAME("CURLE_OBSOLETE50"),
    CURL_CODE_NAME("CURLE_OBSOLETE51"),
    CURL_CODE_NAME("CURLE_GOT_NOTHING"),
    CURL_CODE_NAME("CURLE_SSL_ENGINE_NOTFOUND"),
    CURL_CODE_NAME("CURLE_SSL_ENGINE_SETFAILED"),
    CURL_CODE_NAME("CURLE_SEND_ERROR"),
    CURL_CODE_NAME("CURLE_RECV_ERROR"),
    CURL_CODE_NAME("CURLE_OBSOLETE57"),
    CURL_CODE_NAME("CURLE_SSL_CERTPROBLEM"),
    CURL_CODE_NAME("CURLE_SSL_CIPHER"),
    CURL_CODE_NAME("CURLE_PEER_FAILED_VERIFICATION"),
    CURL_CODE_NAME("CURLE_BAD_CONTENT_ENCODING"),
    CURL_CODE_NAME("CURLE_OBSOLETE62"),
    CURL_CODE_NAME("CURLE_FILESIZE_EXCEEDED"),
    CURL_CODE_NAME("CURLE_USE_SSL_FAILED"),
    CURL_CODE_NAME("CURLE_SEND_FAIL_REWIND"),
    CURL_CODE_NAME("CURLE_SSL_ENGINE_INITFAILED"),
    CURL_CODE_NAME("CURLE_LOGIN_DENIED"),
    CURL_CODE_NAME("CURLE_TFTP_NOTFOUND"),
    CURL_CODE_NAME("CURLE_TFTP_PERM"),
    CURL_CODE_NAME("CURLE_REMOTE_DISK_FULL"),
    CURL_CODE_NAME("CURLE_TFTP_ILLEGAL"),
    CURL_CODE_NAME("CURLE_TFTP_UNKNOWNID"),
    CURL_CODE_NAME("CURLE_REMOTE_FILE_EXISTS"),
    CURL_CODE_NAME("CURLE_TFTP_NOSUCHUSER"),
    CURL_CODE_NAME("CURLE_OBSOLETE75"),
    CURL_CODE_NAME("CURLE_OBSOLETE76"),
    CURL_CODE_NAME("CURLE_SSL_CACERT_BADFILE"),
    CURL_CODE_NAME("CURLE_REMOTE_FILE_NOT_FOUND"),
    CURL_CODE_NAME("CURLE_SSH"),
    CURL_CODE_NAME("CURLE_SSL_SHUTDOWN_FAILED"),
    CURL_CODE_NAME("CURLE_AGAIN"),
    CURL_CODE_NAME("CURLE_SSL_CRL_BADFILE"),
    CURL_CODE_NAME("CURLE_SSL_ISSUER_ERROR"),
    CURL_CODE_NAME("CURLE_FTP_PRET_FAILED"),
    CURL_CODE_NAME("CURLE_RTSP_CSEQ_ERROR"),
    CURL_CODE_NAME("CURLE_RTSP_SESSION_ERROR"),
    CURL_CODE_NAME("CURLE_FTP_BAD_FILE_LIST"),
    CURL_CODE_NAME("CURLE_CHUNK_FAILED"),
    CURL_CODE_NAME("CURLE_NO_CONNECTION_AVAILABLE"),
    CURL_CODE_NAME("CURLE_SSL_PINNEDPUBKEYNOTMATCH"),
    CURL_CODE_NAME("CURLE_SSL_INVALIDCERTSTATUS"),
    CURL_CODE_NAME("CURLE_HTTP2_STREAM"),
    CURL_CODE_NAME("CURLE_RECURSIVE_API_CALL"),
    CURL_CODE_NAME("CURLE_AUTH_ERROR"),
    CURL_CODE_NAME("CURLE_HTTP3"),
    CURL_CODE_NAME("CURLE_QUIC_CONNECT_ERROR"),
    CURL_CODE_NAME("CURLE_PROXY"),
    CURL_CODE_NAME("CURLE_SSL_CLIENTCERT"),
    CURL_CODE_NAME("CURLE_UNRECOVERABLE_POLL"),
    CURL_CODE_NAME("CURLE_TOO_LARGE"),
    CURL_CODE_NAME("CURLE_ECH_REQUIRED"),
    CURL_CODE_NAME("CURL_LAST"),
};
#undef CURL_CODE_NAME
// Guards the index-equals-code layout that GetCurlCodeName relies on.
static_assert(std::size(kCurlCodeNames) == 103);

// Compared against whole codes by AreAllConnectErrors.
constexpr std::uint32_t kConnectErrorCodes[] = {5, 6, 7, 27, 28, 34, 35, 83};

// Zero-fills the bytes in place; the string keeps its length.
void Cleanse(std::string& text) {
  if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
}

// curl_easy_unescape's result, zero-filled before it is released.
std::string Unescape(CURL* curl, const std::string& text) {
  int length = 0;
  // Returns an empty string when decoding fails, and the length comes from curl rather than from
  // strlen, so decoded NUL bytes are kept.
  char* decoded = curl_easy_unescape(curl, text.c_str(), static_cast<int>(text.size()), &length);
  if (!decoded) return {};
  std::string result(decoded, static_cast<std::size_t>(length));
  OPENSSL_cleanse(decoded, static_cast<std::size_t>(length));
  curl_free(decoded);
  return result;
}

// Readable store names for the retry log message; any other value prints as "None".
const wchar_t* StoreName(std::int32_t store) {
  switch (static_cast<CaStore>(store)) {
    case CaStore::Windows:
      return L"Windows";
    case CaStore::Cacert:
      return L"Cacert";
    default:
      return L"None";
  }
}

// Lets the header list be freed through a unique_ptr in Run.
struct SlistFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

}  // namespace

// Stores only the pointer, without copying, so the bytes must stay valid until the transfer has
// read them; kind 1 selects the buffer path in ReadFunction.
std::shared_ptr<DataSource> DataSource::FromBuffer(const void* bytes, std::uint64_t length) {
  auto source = std::make_shared<DataSource>();
  source->size = length;
  source->buffer = static_cast<const std::uint8_t*>(bytes);
  source->kind = 1;
  return source;
}

// Kind 2 makes ReadFunction delegate every read to the given reader.
std::shared_ptr<DataSource> DataSource::FromReader(std::uint64_t length, Reader reader, void* context) {
  auto source = std::make_shared<DataSource>();
  source->size = length;
  source->reader = std::move(reader);
  source->context = context;
  source->kind = 2;
  return source;
}

CurlCodeName GetCurlCodeName(std::int64_t code) {
  // A negative or too-large code yields an empty name of length 0 rather than reading past the
  // table.
  if (code < 0 || code >= static_cast<std::int64_t>(std::size(kCurlCodeNames))) return {"", 0};
  return kCurlCodeNames[code];
}

bool AreAllConnectErrors(const std::set<std::uint32_t>& codes) {
  // An empty set returns false, so "no errors" is never treated as "all connect errors".
  if (codes.empty()) return false;
  return std::all_of(codes.begin(), codes.end(), [](std::uint32_t code) {
    return std::find(std::begin(kConnectErrorCodes), std::end(kConnectErrorCodes), code) !=
           std::end(kConnectErrorCodes);
  });
}

std::string MakePrintableExcerpt(std::string_view text) {
  // Keeps at most the first 1024 bytes.
  std::string excerpt(text.substr(0, std::min(text.size(), kExcerptLength)));
  // Bytes outside printable ASCII become '.'; bytes of 128 and above are caught whether char is
  // signed (negative, below 32) or unsigned (above 126).
  for (char& c : excerpt)
    if (c < 32 || c > 126) c = '.';
  return excerpt;
}

std::string MachineRootStorePem() {
  // Returns an empty PEM when the store cannot be opened, which UseStore turns into trusting
  // nothing.
  HCERTSTORE store =
      CertOpenStore(CERT_STORE_PROV_SYSTEM_A, X509_ASN_ENCODING, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, "Root");
  if (!store) return {};
  std::string pem;
  // Passing the previous context back to CertEnumCertificatesInStore releases it, so the loop does
  // not free the contexts itself.
  for (PCCERT_CONTEXT cert = CertEnumCertificatesInStore(store, nullptr); cert;
       cert = CertEnumCertificatesInStore(store, cert)) {
    const unsigned char* der = cert->pbCertEncoded;
    X509* x509 = d2i_X509(nullptr, &der, static_cast<long>(cert->cbCertEncoded));
    // A certificate that fails to decode is skipped rather than ending the export.
    if (!x509) continue;
    BIO* bio = BIO_new(BIO_s_mem());
    if (bio && PEM_write_bio_X509(bio, x509) == 1) {
      char* data = nullptr;
      const long length = BIO_get_mem_data(bio, &data);
      pem.append(data, static_cast<size_t>(length));
    }
    BIO_free(bio);
    X509_free(x509);
  }
  CertCloseStore(store, 0);
  return pem;
}

// Any failure, such as an exception, an unmappable path or a missing or unreadable file, gives an
// empty string.
std::string CaBundlePem() {
  try {
    std::wstring path;
    const std::string name = GetConfigStorage().Get("Telemetry.CaBundleFile", "cabundle.pem");
    // Widens byte by byte, so only ASCII names convert faithfully.
    const std::wstring wide(name.begin(), name.end());
    // Treats "X:..." and paths that start with a backslash as absolute; anything else is resolved
    // against the module's directory.
    const bool absolute = wide.size() > 1 && (wide[1] == L':' || wide[0] == L'\\');
    path = absolute ? wide : JoinPath(GetModuleDirectory(nullptr), wide);
    std::filesystem::path host;
    if (!Platform::ToHostPath(path, host)) return {};
    std::ifstream in(host, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  } catch (...) {
    return {};
  }
}

Transfer::Transfer() : m_curl(NewCurl()) {}
Transfer::~Transfer() = default;

// An empty pointer on init failure makes every later Set record CURLE_FAILED_INIT.
std::shared_ptr<CURL> Transfer::NewCurl() {
  CURL* curl = curl_easy_init();
  if (!curl) return {};
  return std::shared_ptr<CURL>(curl, &curl_easy_cleanup);
}

std::shared_ptr<curl_mime> Transfer::NewMime(CURL* curl) {
  // A null handle and an init failure both give an empty pointer, which Run reports per part.
  curl_mime* mime = curl ? curl_mime_init(curl) : nullptr;
  if (!mime) return {};
  return std::shared_ptr<curl_mime>(mime, &curl_mime_free);
}

template <typename Value>
void Transfer::Set(CURLoption option, Value value) {
  // First error wins: once an option fails, later calls do nothing, so m_lastCode names the first
  // failing step.
  if (m_lastCode != 0) return;
  m_lastCode = m_curl ? static_cast<std::uint32_t>(curl_easy_setopt(m_curl.get(), option, value))
                       : static_cast<std::uint32_t>(CURLE_FAILED_INIT);
}

// The store's certificates replace every other CA source of the handle.
void Transfer::UseStore(std::int32_t store) {
  Set(CURLOPT_SSL_VERIFYPEER, 1L);
  Set(CURLOPT_SSL_VERIFYHOST, 2L);
  // Clears the file and directory CA sources so only the blob below supplies trust.
  Set(CURLOPT_CAINFO, static_cast<char*>(nullptr));
  Set(CURLOPT_CAPATH, static_cast<char*>(nullptr));
  const std::string pem = static_cast<CaStore>(store) == CaStore::Windows ? MachineRootStorePem() : CaBundlePem();
  // An empty store trusts nothing: no blob rather than a blob OpenSSL refuses to load.
  curl_blob blob{const_cast<char*>(pem.data()), pem.size(), CURL_BLOB_COPY};
  Set(CURLOPT_CAINFO_BLOB, pem.empty() ? nullptr : &blob);
}

bool Transfer::Run(std::ostream& sink, RequestKind kind, const std::string& apiKey, const std::string& url,
                   const std::optional<std::string>& expectedContentType, const std::optional<std::string>& body,
                   const std::shared_ptr<DataSource>& dataSource, const std::optional<std::vector<MimePart>>& parts,
                   const HANDLE* stopEvent, std::uint64_t maxResponseBytes, std::uint32_t timeoutMs, bool) {
  // Clears the previous run's result so each run starts with no error and no status.
  m_lastCode = 0;
  m_httpStatus = 0;
  m_mime.reset();

  // Lives on this stack frame and is pointed to by the write, header, TLS and socket callbacks, so
  // it must outlive every perform call below.
  TransferContext context;
  context.sink = &sink;
  context.dataSource = dataSource;
  context.expectedContentType = expectedContentType.value_or(std::string());
  context.maxResponseBytes = maxResponseBytes;

  std::unique_ptr<curl_slist, SlistFree> headers;
  // curl_slist_append returns the list head, which is the same pointer once the list is non-empty;
  // releasing first keeps reset from freeing the list it is about to own. A failed append leaves
  // the old list untouched.
  const auto append = [&headers](const std::string& line) {
    curl_slist* list = curl_slist_append(headers.get(), line.c_str());
    if (list) {
      (void)headers.release();
      headers.reset(list);
    }
  };
  std::string keyLine;
  if (!m_curl) m_lastCode = CURLE_FAILED_INIT;

  // The branch is picked by kind together with its payload; a kind without its payload falls
  // through to the plain request at the end.
  if (kind == RequestKind::Multipart && parts) {
    keyLine = "X-VELQA-APIKEY: " + apiKey;
    append(keyLine);
    append(kMultipartType);
    append(kExpectContinue);
    m_mime = NewMime(m_curl.get());
    for (const MimePart& part : *parts) {
      // Error codes are set here so that the option calls and the perform call are skipped.
      if (!m_mime) {
        LogMessage(L"[e] [Transfer] mime not initialized");
        m_lastCode = 24;
        continue;
      }
      curl_mimepart* mimePart = curl_mime_addpart(m_mime.get());
      if (!mimePart) {
        LogMessage(L"[e] [Transfer] mime part creation failed");
        m_lastCode = 20;
        continue;
      }
      // After any earlier failure the remaining parts are not filled in, but the loop still runs
      // to the end.
      if (m_lastCode != 0) continue;
      const curl_off_t size = part.data ? static_cast<curl_off_t>(part.data->size) : 0;
      // Each part is read through ReadFunction from its own DataSource; a part without data is
      // sent with size 0.
      CURLcode code = curl_mime_data_cb(mimePart, size, &Transfer::ReadFunction, nullptr, nullptr, part.data.get());
      if (code != CURLE_OK) {
        LogMessage(L"[e] [Transfer] curl_mime_data_cb() failed, %d", static_cast<int>(code));
      } else if ((code = curl_mime_name(mimePart, part.name.c_str())) != CURLE_OK) {
        LogMessage(L"[e] [Transfer] curl_mime_name() failed, %d", static_cast<int>(code));
      } else if ((code = curl_mime_filename(mimePart, part.fileName.c_str())) != CURLE_OK) {
        LogMessage(L"[e] [Transfer] curl_mime_filename() failed, %d", static_cast<int>(code));
      } else if ((code = curl_mime_type(mimePart, part.contentType.c_str())) != CURLE_OK) {
        LogMessage(L"[e] [Transfer] curl_mime_type() failed, %d", static_cast<int>(code));
      }
      // A failed step stops the else-if chain, so this records the first failing call for the
      // part, or CURLE_OK when all four succeed.
      m_lastCode = static_cast<std::uint32_t>(code);
    }
    Set(CURLOPT_URL, url.c_str());
    Set(CURLOPT_POST, 1L);
    Set(CURLOPT_MIMEPOST, m_mime.get());
  } else if (kind == RequestKind::Json && body) {
    keyLine = "X-VELQA-APIKEY: " + apiKey;
    append(keyLine);
    append(kJsonType);
    Set(CURLOPT_URL, url.c_str());
    Set(CURLOPT_POST, 1L);
    // The body must stay alive until perform ends, because this passes a pointer to it.
    Set(CURLOPT_POSTFIELDS, body->c_str());
    Set(CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
  } else if (kind == RequestKind::Binary && dataSource && dataSource->size != 0) {
    append(kBinaryType);
    append("Content-Length: " + std::to_string(dataSource->size));
    // A header with no value removes the one curl would add, so the upload is sent with the
    // explicit Content-Length instead of chunked.
    append(kNoChunking);
    Set(CURLOPT_URL, url.c_str());
    Set(CURLOPT_UPLOAD, 1L);
    Set(CURLOPT_READFUNCTION, &Transfer::ReadFunction);
    Set(CURLOPT_READDATA, static_cast<void*>(dataSource.get()));
  } else {
    Set(CURLOPT_URL, url.c_str());
  }
  // curl_slist_append copies the line, so wiping the local key string leaves the header list
  // intact.
  Cleanse(keyLine);

  // Zero means no limit, both here and in WriteFunction.
  if (maxResponseBytes != 0) Set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(maxResponseBytes));
  Set(CURLOPT_HTTPHEADER, headers.get());
  Set(CURLOPT_TIMEOUT_MS, static_cast<long>(timeoutMs));
  Set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeoutMs));
  // Without a stop event no progress callback is installed, so the transfer cannot be stopped from
  // outside.
  if (stopEvent) {
    Set(CURLOPT_NOPROGRESS, 0L);
    Set(CURLOPT_XFERINFOFUNCTION, &Transfer::XferInfoFunction);
    Set(CURLOPT_XFERINFODATA, const_cast<void*>(static_cast<const void*>(stopEvent)));
  }

  // Verification stays on whatever the server type; "None" falls back to the bundle.
  std::int32_t store = static_cast<std::int32_t>(State().caStore);
  // Windows stays Windows; every other setting, "None" included, uses the bundle.
  if (store != static_cast<std::int32_t>(CaStore::Windows)) store = static_cast<std::int32_t>(CaStore::Cacert);
  // Only an explicit Windows or Cacert setting earns the second attempt with the other store.
  const bool retryable = State().caStore == CaStore::Windows || State().caStore == CaStore::Cacert;
  UseStore(store);
  // A redirect of an HTTPS request must not carry the key or the data in clear.
  if (url.rfind("https://", 0) == 0 || url.rfind("HTTPS://", 0) == 0) Set(CURLOPT_REDIR_PROTOCOLS_STR, "https");

  // The credentials are percent-decoded, joined as "user:password" and wiped after curl has taken
  // its own copy.
  TelemetryProxySettings proxy = GetTelemetryProxySettings();
  if (proxy.enabled) {
    const std::string address = proxy.server + ":" + std::to_string(static_cast<int>(proxy.port));
    Set(CURLOPT_PROXY, address.c_str());
    Set(CURLOPT_PROXYTYPE, static_cast<long>(proxy.type));
    if (!proxy.user.empty() || !proxy.password.empty()) {
      std::string user = Unescape(m_curl.get(), proxy.user);
      std::string password = Unescape(m_curl.get(), proxy.password);
      std::string joined = user + ":" + password;
      Set(CURLOPT_PROXYUSERPWD, joined.c_str());
      Cleanse(user);
      Cleanse(password);
      Cleanse(joined);
    }
  }
  // The settings' own copies are wiped whether or not a proxy is used.
  Cleanse(proxy.user);
  Cleanse(proxy.password);

  Set(CURLOPT_WRITEFUNCTION, &Transfer::WriteFunction);
  Set(CURLOPT_WRITEDATA, static_cast<void*>(&context));
  Set(CURLOPT_HEADERFUNCTION, &Transfer::HeaderFunction);
  Set(CURLOPT_HEADERDATA, static_cast<void*>(&context));
  Set(CURLOPT_SSL_CTX_FUNCTION, &Transfer::SslCtxFunction);
  Set(CURLOPT_SSL_CTX_DATA, static_cast<void*>(&context));
  Set(CURLOPT_SOCKOPTFUNCTION, &Transfer::SocketFunction);
  Set(CURLOPT_SOCKOPTDATA, static_cast<void*>(&context));
  // Up to five redirects are followed; HTTPS requests are limited to HTTPS targets above.
  Set(CURLOPT_FOLLOWLOCATION, 1L);
  Set(CURLOPT_MAXREDIRS, 5L);
  // Keeps curl from using signals, which matters when transfers run on several threads.
  Set(CURLOPT_NOSIGNAL, 1L);
  // The connection must close inside this run: its TLS callbacks point at this run's context.
  Set(CURLOPT_FORBID_REUSE, 1L);
  // Perform runs only when every option was set without error.
  if (m_lastCode == 0) {
    m_lastCode = static_cast<std::uint32_t>(curl_easy_perform(m_curl.get()));
    // Example: with the Windows setting, the first attempt uses the machine Root store; a
    // verification failure switches to the bundle, clears the captured chain and the byte count,
    // and tries once more.
    if (m_lastCode == CURLE_PEER_FAILED_VERIFICATION && retryable) {
      // Cleared before UseStore so its Set calls are not skipped by the failed first attempt.
      m_lastCode = 0;
      store = store == static_cast<std::int32_t>(CaStore::Windows) ? static_cast<std::int32_t>(CaStore::Cacert)
                                                                    : static_cast<std::int32_t>(CaStore::Windows);
      UseStore(store);
      LogMessage(L"[w] [Transfer] Verification failed, retrying with %s store [certificates: %zu]", StoreName(store),
                 context.tls.certificates.size());
      context.tls.certificates.clear();
      context.received = 0;
      if (m_lastCode == 0) m_lastCode = static_cast<std::uint32_t>(curl_easy_perform(m_curl.get()));
    }
  }

  // The status stays 0 when no response was received.
  if (m_curl) {
    long status = 0;
    if (curl_easy_getinfo(m_curl.get(), CURLINFO_RESPONSE_CODE, &status) == CURLE_OK)
      m_httpStatus = static_cast<std::uint32_t>(status);
    // The list dies below; the handle must not keep pointing at it.
    curl_easy_setopt(m_curl.get(), CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
  }
  headers.reset();

  // A verification failure also logs the captured server chain so the untrusted certificate can be
  // seen.
  if (m_lastCode != 0) {
    const CurlCodeName name = GetCurlCodeName(m_lastCode);
    const char* error = curl_easy_strerror(static_cast<CURLcode>(m_lastCode));
    if (m_lastCode == CURLE_PEER_FAILED_VERIFICATION)
      LogMessage(L"[e] [Transfer] %S: %S [certificates: %zu]\r\n%S", name.text, error,
                 context.tls.certificates.size(), FormatCertificateChain(context.tls.certificates).c_str());
    else
      LogMessage(L"[e] [Transfer] %S: %S", name.text, error);
  }

  try {
    // Unregisters the sockets recorded in this run's context, so CloseActiveSockets no longer sees
    // them; lock timeouts and exceptions are only logged.
    if (!SocketRegistry::Instance().RemoveSockets(context.tls.sockets))
      LogMessage(L"[w] [Transfer] Run: timeout trying to lock the mutex");
  } catch (const std::exception& e) {
    LogMessage(L"[e] [Transfer] Run: exception trying to lock the mutex: %S", e.what());
  } catch (...) {
    LogMessage(L"[e] [Transfer] Run: exception trying to lock the mutex");
  }
  // Always true; the outcome is in m_lastCode and m_httpStatus.
  return true;
}

// Returning anything other than n makes curl abort the transfer with a write error.
std::size_t Transfer::WriteFunction(char* data, std::size_t size, std::size_t count, void* user) {
  try {
    auto* context = static_cast<TransferContext*>(user);
    const std::size_t n = size * count;
    if (n == 0 || !context) return 0;
    // Example: with a 1000-byte limit, chunks of 600 and 600 bring the count to 1200, and the
    // second chunk is refused.
    if (context->maxResponseBytes != 0) {
      context->received += n;
      if (context->received > context->maxResponseBytes) {
        LogMessage(L"[e] [Transfer] WriteFunction(): server returned too many bytes (%zu, %zu)",
                   static_cast<std::size_t>(context->received), static_cast<std::size_t>(context->maxResponseBytes));
        return 0;
      }
    }
    context->sink->write(data, static_cast<std::streamsize>(n));
    if (context->sink->bad() || context->sink->fail()) {
      LogMessage(L"[e] [Transfer] WriteFunction(): error writing to stream");
      return 0;
    }
    return n;
  } catch (...) {
    return 0;
  }
}

// Returning 0 instead of n aborts the transfer; every header passes when no content type is
// expected.
std::size_t Transfer::HeaderFunction(char* line, std::size_t size, std::size_t count, void* user) {
  try {
    auto* context = static_cast<TransferContext*>(user);
    const std::size_t n = size * count;
    if (!context || context->expectedContentType.empty()) return n;
    const std::string_view header(line, n);
    const std::string_view prefix(kContentTypePrefix);
    // The match is case-sensitive and needs exactly one space after the colon; other headers pass
    // untouched.
    if (header.substr(0, prefix.size()) != prefix) return n;
    std::string value(header.substr(prefix.size()));
    while (!value.empty() && std::strchr(" \t\r\n\v\f", value.back()) && value.back() != '\0') value.pop_back();
    // A prefix match, so "application/json; charset=utf-8" passes when "application/json" is
    // expected.
    if (value.rfind(context->expectedContentType, 0) == 0) return n;
    LogMessage(L"[e] [Transfer] HeaderFunction(): server returned an unexpected mimeType of %S instead of %S",
               value.c_str(), context->expectedContentType.c_str());
    return 0;
  } catch (...) {
    return 0;
  }
}

// Returning 0 tells curl the data has ended; CURL_READFUNC_ABORT stops the transfer.
std::size_t Transfer::ReadFunction(char* buffer, std::size_t size, std::size_t count, void* user) {
  try {
    auto* source = static_cast<DataSource*>(user);
    if (!source) return CURL_READFUNC_ABORT;
    if (source->kind == 1) {
      const auto wanted = static_cast<std::int32_t>(size * count);
      if (wanted <= 0) return CURL_READFUNC_ABORT;
      // Example: size 10, offset 8 and a 16-byte request copy 2 bytes and move offset to 10; the
      // next call returns 0.
      const std::uint64_t left = source->size > source->offset ? source->size - source->offset : 0;
      const std::size_t copied = static_cast<std::size_t>(std::min<std::uint64_t>(wanted, left));
      if (copied) std::memcpy(buffer, source->buffer + source->offset, copied);
      source->offset += copied;
      return copied;
    }
    if (source->kind == 2) {
      if (!source->reader) return CURL_READFUNC_ABORT;
      // The reader gets the DataSource itself, not its context field, and tracks its own position.
      return source->reader(buffer, size, count, source);
    }
    // An unknown kind reads as empty data.
    return 0;
  } catch (...) {
    return CURL_READFUNC_ABORT;
  }
}

// Any non-zero return makes curl abort the transfer; 42 marks a signalled stop event and 1 an
// exception.
int Transfer::XferInfoFunction(void* stopEvent, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  try {
    const auto* event = static_cast<const HANDLE*>(stopEvent);
    if (event && *event && WaitForSingleObject(*event, 0) == WAIT_OBJECT_0) return 42;
    return 0;
  } catch (...) {
    return 1;
  }
}

// Overwritten for each socket curl creates, so after a redirect it holds the newest one.
int Transfer::SocketFunction(void* context, curl_socket_t socket, curlsocktype) {
  if (context) static_cast<TransferContext*>(context)->socket = socket;
  return CURL_SOCKOPT_OK;
}

// The capture hooks get the run's TransferContext as their argument; the result is always
// CURLE_OK, so a missing argument only leaves the hooks out.
CURLcode Transfer::SslCtxFunction(CURL* handle, void* sslContext, void* context) {
  if (handle && sslContext && context) {
    auto* ssl = static_cast<SSL_CTX*>(sslContext);
    SSL_CTX_set_msg_callback_arg(ssl, context);
    SSL_CTX_set_msg_callback(ssl, &Handshake);
    // The verify callback leaves OpenSSL's verdict unchanged, so certificate checking still
    // decides the result.
    SSL_CTX_set_verify(ssl, SSL_VERIFY_PEER, &VerifyPeerCallback);
  }
  return CURLE_OK;
}

}  // namespace Velqa::Telemetry
