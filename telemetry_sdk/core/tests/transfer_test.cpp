/*
 * Tests Transfer and its helpers against loopback HTTP and HTTPS servers that answer from scripts
 * and record what they receive. Each request goes through Transfer::Run into a string sink, and
 * the test then checks the last code, the HTTP status, the body and the requests the server saw.
 * Tests built on TransferFixture return at once unless InCopy() holds, and they share the
 * fixture's log, state, bundle file and the process-wide SocketRegistry. Separate tests cover the
 * curl code table, the built certificate bundle, the read callback, and forcing stalled TLS
 * sockets closed through CloseActiveSockets.
 */
#include "telemetry_sdk/core/transfer.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "platform/core/handles.h"
#include "platform/core/system_root.h"
#include "platform/ipc/event.h"
#include "platform/testing/certificates.h"
#include "platform/testing/installed_copy.h"
#include "platform/testing/loopback_http.h"
#include "telemetry_sdk/core/log.h"
#include "telemetry_sdk/core/process_state.h"
#include "telemetry_sdk/core/tests/library_log.h"
#include "telemetry_sdk/core/tests/transfer_fixture.h"
#include "telemetry_sdk/core/tls_capture.h"

namespace Velqa::Telemetry {
namespace {

using Platform::Testing::LoopbackHttpServer;
using Platform::Testing::ScriptedAnswer;

// Fixture for transfers. Get runs one request with no payload and no key of its own, so only the
// URL, type check, size limit, stop handle and time-out vary between calls.
class TransferTest : public Testing::TransferFixture {
 protected:
  // What a transfer left behind: its last curl code, the HTTP status and every byte written to the
  // sink.
  struct Outcome {
    std::uint32_t code;
    std::uint32_t status;
    std::string body;
  };
  // A limit of 0 means no size check. The 10 s default time-out keeps a hung server from blocking
  // the suite.
  static Outcome Get(const std::string& url, std::optional<std::string> type = std::nullopt, std::uint64_t limit = 0,
                     const HANDLE* stop = nullptr, std::uint32_t timeoutMs = 10000) {
    Transfer transfer;
    std::stringstream sink;
    transfer.Run(sink, static_cast<RequestKind>(0), "key", url, type, std::nullopt, nullptr, std::nullopt, stop, limit,
                 timeoutMs, true);
    return {transfer.LastCode(), transfer.HttpStatus(), sink.str()};
  }
};

TEST_F(TransferTest, RequestsWithoutTheirPayloadArePlainGetsWithoutTheKey) {
  // Every fixture test starts with this guard and passes without checking anything outside an
  // installed copy.
  if (!InCopy()) return;
  LoopbackHttpServer server;
  server.Script("/r", {200, "ok", "text/plain"});
  const std::vector<MimePart> noParts;
  auto emptySource = DataSource::FromBuffer("", 0);
  struct Case {
    RequestKind kind;
    std::shared_ptr<DataSource> source;
  };
  // Four payload-less shapes: Json and Multipart with no data, and Binary with either an empty
  // source or no source at all.
  for (const Case& c : {Case{RequestKind::Json, nullptr}, Case{RequestKind::Multipart, nullptr},
                        Case{RequestKind::Binary, emptySource}, Case{RequestKind::Binary, nullptr}}) {
    Transfer transfer;
    std::stringstream sink;
    transfer.Run(sink, c.kind, "secret-key", server.Url("/r"), std::nullopt, std::nullopt, c.source, std::nullopt,
                 nullptr, 0, 10000, true);
    EXPECT_EQ(transfer.LastCode(), 0u);
    EXPECT_EQ(transfer.HttpStatus(), 200u);
    EXPECT_EQ(sink.str(), "ok");
  }
  // None of the four may send the key, because a GET carries no body that it would authorise.
  for (const auto& request : server.Requests()) {
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.Header("X-VELQA-APIKEY"), "");
  }
  EXPECT_EQ(server.Requests().size(), 4u);
}

TEST_F(TransferTest, EachKindSendsItsHeadersAndBody) {
  if (!InCopy()) return;
  LoopbackHttpServer server;
  server.Script("/r", {200, "{}", "application/json"});
  // The length is given explicitly so the embedded NUL is kept. That makes 11 bytes, and the
  // Content-Length check below depends on it.
  const std::string bytes("binary\0data", 11);
  {
    Transfer transfer;
    std::stringstream sink;
    transfer.Run(sink, RequestKind::Json, "k1", server.Url("/r"), std::nullopt, std::string(R"({"a":1})"), nullptr,
                 std::nullopt, nullptr, 0, 10000, true);
    EXPECT_EQ(transfer.LastCode(), 0u);
  }
  {
    Transfer transfer;
    std::stringstream sink;
    transfer.Run(sink, RequestKind::Binary, "k2", server.Url("/r"), std::nullopt, std::nullopt,
                 DataSource::FromBuffer(bytes.data(), bytes.size()), std::nullopt, nullptr, 0, 10000, true);
    EXPECT_EQ(transfer.LastCode(), 0u);
  }
  {
    Transfer transfer;
    std::stringstream sink;
    const std::string params = R"({"p":2})";
    std::vector<MimePart> parts{
        MimePart("file", "sample.bin", "application/octet-stream", DataSource::FromBuffer(bytes.data(), bytes.size())),
        MimePart("params", "params.json", "application/json",
                 DataSource::FromReader(params.size(), [&params](char* out, std::size_t, std::size_t, DataSource* s) {
                   // Hands over everything from s->offset to the end in one call and advances the
                   // offset, so a second call returns 0 and ends the part.
                   const std::size_t n = params.size() - s->offset;
                   std::memcpy(out, params.data() + s->offset, n);
                   s->offset += n;
                   return n;
                 }))};
    transfer.Run(sink, RequestKind::Multipart, "k3", server.Url("/r"), std::nullopt, std::nullopt, nullptr, parts,
                 nullptr, 0, 10000, true);
    EXPECT_EQ(transfer.LastCode(), 0u);
  }
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].Header("X-VELQA-APIKEY"), "k1");
  EXPECT_EQ(requests[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].body, R"({"a":1})");

  // Binary uploads are PUTs with a fixed length and no chunking, and unlike the other two kinds
  // they do not carry the key header.
  EXPECT_EQ(requests[1].method, "PUT");
  EXPECT_EQ(requests[1].Header("X-VELQA-APIKEY"), "");
  EXPECT_EQ(requests[1].Header("Content-Type"), "application/binary");
  EXPECT_EQ(requests[1].Header("Content-Length"), "11");
  EXPECT_EQ(requests[1].Header("Transfer-Encoding"), "");
  EXPECT_EQ(requests[1].body, bytes);

  EXPECT_EQ(requests[2].method, "POST");
  EXPECT_EQ(requests[2].Header("X-VELQA-APIKEY"), "k3");
  EXPECT_EQ(requests[2].Header("Content-Type").rfind("multipart/form-data; boundary=", 0), 0u);
  const std::string& body = requests[2].body;
  const auto file = body.find(R"(name="file"; filename="sample.bin")");
  const auto params = body.find(R"(name="params"; filename="params.json")");
  ASSERT_NE(file, std::string::npos) << body;
  ASSERT_NE(params, std::string::npos) << body;
  // Parts appear in the body in vector order: the file part comes before the params part.
  EXPECT_LT(file, params);
  EXPECT_NE(body.find(bytes), std::string::npos);
  EXPECT_NE(body.find(R"({"p":2})"), std::string::npos);
}

TEST_F(TransferTest, TheLimitAndTheContentTypeCheckDecideOverTheAnswer) {
  if (!InCopy()) return;
  LoopbackHttpServer server;
  // The charset suffix must not fail a type check for "application/json", so the check compares
  // only the media type.
  server.Script("/ten", {200, "0123456789", "application/json; charset=utf-8"});
  server.Script("/stream", {200, "0123456789", "text/plain", "", true});
  server.Script("/html", {200, "<html/>", "text/html"});
  server.Script("/moved", {302, "", "text/html", "/ten"});
  server.Script("/lower", {200, "x", ""});
  struct Case {
    std::string path;
    std::optional<std::string> type;
    std::uint64_t limit;
    std::uint32_t code;
  };
  // Case /ten with limit 9 fails up front when the length is announced, with a code distinct from
  // the 23 that a streamed body (/stream, limit 9) gets after 10 bytes arrive. For /moved, the 302
  // answer's own text/html type fails the JSON check before the redirect is followed. Without a
  // type, the redirect is followed to /ten and succeeds.
  const Case cases[] = {
      {"/ten", "application/json", 10, 0},  // exactly the limit passes
      {"/stream", std::nullopt, 10, 0},
      {"/stream", std::nullopt, 9, 23},     // one byte more fails while it arrives
      {"/ten", std::nullopt, 9, 63},        // or at once when the length is announced
      {"/ten", std::nullopt, 0, 0},
      {"/html", "application/json", 0, 23},
      {"/moved", "application/json", 0, 23},  // the redirect's own answer is checked
      {"/moved", std::nullopt, 0, 0},
  };
  for (const Case& c : cases) {
    const Outcome outcome = Get(server.Url(c.path), c.type, c.limit);
    EXPECT_EQ(outcome.code, c.code) << c.path << " limit " << c.limit;
  }
  // The limit failure logs the received and allowed byte counts in that order: 10 arrived, 9
  // allowed.
  EXPECT_TRUE(Logged("[e] [Transfer] WriteFunction(): server returned too many bytes (10, 9)"));
  EXPECT_TRUE(Logged(
      "[e] [Transfer] HeaderFunction(): server returned an unexpected mimeType of text/html instead of "
      "application/json"));
  EXPECT_TRUE(Logged("[e] [Transfer] CURLE_WRITE_ERROR: Failed writing received data to disk/application"));
}

TEST_F(TransferTest, ASignalledStopEndsAStalledTransferAtOnce) {
  if (!InCopy()) return;
  LoopbackHttpServer server;
  server.Script("/slow", {200, "late", "text/plain"});
  server.StallAt(LoopbackHttpServer::Stall::AfterHeaders);
  // A manual-reset event that starts unset. The thread sets it 300 ms after the request stalls
  // following its headers.
  HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::thread signaller([stop] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    SetEvent(stop);
  });
  const auto start = std::chrono::steady_clock::now();
  // The 60 s time-out is far longer than the stop delay, so only the stop can end this in time.
  const Outcome outcome = Get(server.Url("/slow"), std::nullopt, 0, &stop, 60000);
  const auto took = std::chrono::steady_clock::now() - start;
  signaller.join();
  // The stall is lifted before the server goes out of scope so that it can shut down.
  server.StallAt(LoopbackHttpServer::Stall::None);
  // Code 42 is what a stop produces. The empty registry afterwards shows the transfer removed the
  // sockets it registered.
  EXPECT_EQ(outcome.code, 42u);
  // Far below the 60 s time-out: the stop ended it, not the clock.
  EXPECT_LT(took, std::chrono::seconds(10));
  EXPECT_TRUE(SocketRegistry::Instance().Entries().empty());
  CloseHandle(stop);
}

TEST_F(TransferTest, TheProxyGetsTheDecodedCredentials) {
  if (!InCopy()) return;
  LoopbackHttpServer target;
  target.Script("/r", {200, "ok", "text/plain"});
  LoopbackHttpServer proxy;
  // Forwards only with "agent:pa:ss": the encoded ':' must arrive decoded.
  proxy.ActAsConnectProxy("agent", "pa:ss");
  // State() is shared, so the proxy switch is turned off right after the request, before any
  // assertion can end the test early.
  State().proxyEnabled = true;
  State().proxyServer = "127.0.0.1";
  State().proxyPort = proxy.Port();
  State().proxyType = CURLPROXY_HTTP;
  ASSERT_TRUE(ProxyUserSlot().Protect("agent", 5));
  // The password is stored percent-encoded, 7 bytes with %3A for ':'. The proxy forwards only if
  // it receives the decoded "pa:ss".
  ASSERT_TRUE(ProxyPasswordSlot().Protect("pa%3Ass", 7));
  const Outcome outcome = Get(target.Url("/r"));
  State().proxyEnabled = false;
  EXPECT_EQ(outcome.code, 0u);
  EXPECT_EQ(outcome.status, 200u);
  EXPECT_EQ(outcome.body, "ok");
  ASSERT_EQ(proxy.Requests().size(), 1u);
  EXPECT_EQ(proxy.Requests()[0].target, target.Url("/r"));
  ASSERT_EQ(target.Requests().size(), 1u);
  // The credentials are sent only to the proxy; the tunnelled request reaching the target has no
  // Proxy-Authorization header.
  EXPECT_EQ(target.Requests()[0].Header("Proxy-Authorization"), "");
}

TEST_F(TransferTest, AFailedVerificationIsRetriedOnceWithTheMachineStore) {
  if (!InCopy()) return;
  LoopbackHttpServer server;
  // TLS 1.2 is pinned because certificates are captured from the TLS 1.2 handshake layout only,
  // and the logged "[certificates: 1]" depends on that capture.
  server.EnableTls(TLS1_2_VERSION);
  server.Script("/r", {200, "ok", "text/plain"});
  // An empty bundle makes the first verification fail, so success can only come from the retry
  // with the machine store where the CA was just trusted.
  WriteBundle("");
  ASSERT_TRUE(Platform::Testing::TrustInMachineRoot(server.CaCertificateDer()));
  const Outcome outcome = Get(server.Url("/r"));
  EXPECT_EQ(outcome.code, 0u);
  EXPECT_EQ(outcome.body, "ok");
  EXPECT_TRUE(Logged("[w] [Transfer] Verification failed, retrying with Windows store [certificates: 1]"))
      << LogBytes();
  // A retry that succeeds leaves only the warning and no Transfer error line.
  EXPECT_EQ(LogBytes().find("[e] [Transfer]"), std::string::npos);
}

TEST_F(TransferTest, TheBundleAloneIsEnoughAndNeitherStoreFailsWithTheChainInTheLog) {
  if (!InCopy()) return;
  LoopbackHttpServer trusted;
  trusted.EnableTls();
  trusted.Script("/r", {200, "ok", "text/plain"});
  WriteBundle(trusted.CaCertificatePem());
  EXPECT_EQ(Get(trusted.Url("/r")).code, 0u);

  LoopbackHttpServer stranger;
  stranger.EnableTls(TLS1_2_VERSION);
  const Outcome outcome = Get(stranger.Url("/r"));
  // Code 60 comes back after both the bundle and the machine store fail. No request reached the
  // server, so the failure happened during the handshake.
  EXPECT_EQ(outcome.code, 60u);
  EXPECT_TRUE(stranger.Requests().empty());
  const std::string log = LogBytes();
  EXPECT_TRUE(Logged("[w] [Transfer] Verification failed, retrying with Windows store [certificates: 1]")) << log;
  // The error line is followed by the captured chain dump with CRLF line ends, as produced by
  // FormatCertificateChain.
  const std::string head =
      "[e] [Transfer] CURLE_PEER_FAILED_VERIFICATION: SSL peer certificate or SSH remote key was not OK "
      "[certificates: 1]\r\nCertificate:\r\n";
  EXPECT_NE(log.find(head), std::string::npos) << log;
  EXPECT_NE(log.find("-----END CERTIFICATE-----\r\n"), std::string::npos);
  EXPECT_NE(log.find("[w] [Transfer] SSL_VERIFY_PEER callback error: 20 [certificates: 1] [issuer: CN = Tarvex Test "
                     "CA] [subject: CN = localhost]"),
            std::string::npos)
      << log;
  EXPECT_TRUE(SocketRegistry::Instance().Entries().empty());
}

TEST(TransferNames, CurlCodeNamesConnectErrorsAndExcerpts) {
  struct NameCase {
    std::int64_t code;
    const char* name;
  };
  // The table covers 0 through CURL_LAST at 102, including retired slots such as 34. Any code
  // above it, or a negative one, gets an empty name.
  for (const NameCase& c : {NameCase{0, "CURLE_OK"}, NameCase{34, "CURLE_OBSOLETE34"},
                            NameCase{60, "CURLE_PEER_FAILED_VERIFICATION"}, NameCase{99, "CURLE_UNRECOVERABLE_POLL"},
                            NameCase{101, "CURLE_ECH_REQUIRED"}, NameCase{102, "CURL_LAST"}, NameCase{103, ""},
                            NameCase{-1, ""}}) {
    const CurlCodeName name = GetCurlCodeName(c.code);
    EXPECT_EQ(std::string(name.text, name.length), c.name) << c.code;
  }
  // The table agrees with this libcurl's own texts where this libcurl knows the code.
  EXPECT_EQ(std::string(GetCurlCodeName(CURLE_UNRECOVERABLE_POLL).text), "CURLE_UNRECOVERABLE_POLL");

  // An empty list is not "all connect errors", and a single other code such as 60 makes the whole
  // list fail.
  EXPECT_FALSE(AreAllConnectErrors({}));
  EXPECT_TRUE(AreAllConnectErrors({5, 6, 7, 27, 28, 34, 35, 83}));
  EXPECT_FALSE(AreAllConnectErrors({7, 60}));

  // NUL, DEL and 0xFF each become '.', while '~' and space are kept. The second check shows output
  // is capped at 1024 characters.
  EXPECT_EQ(MakePrintableExcerpt(std::string("a\0b\x7f\xff~ ", 7)), "a.b..~ ");
  EXPECT_EQ(MakePrintableExcerpt(std::string(2000, 'x')).size(), 1024u);
}

TEST(TransferBundle, TheBuiltBundleHoldsOnlyReadableNamedCertificates) {
  // The bundle is looked for in a bin folder next to the folder holding the test executable.
  const auto file = std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin" / "cabundle.pem";
  ASSERT_TRUE(std::filesystem::exists(file));
  std::ifstream in(file, std::ios::binary);
  const std::string pem{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  size_t certificates = 0;
  // The loop reads certificates until PEM parsing fails, so the marker count below shows whether
  // every block parsed.
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    // The common name is read into a 256-byte buffer, so longer names are cut at that size.
    char name[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, name, sizeof name);
    // Headed by its own name and a rule of '=' as long.
    EXPECT_NE(pem.find(std::string(name) + "\n" + std::string(std::strlen(name), '=') + "\n-----BEGIN"),
              std::string::npos)
        << name;
    X509_free(cert);
    ++certificates;
  }
  BIO_free(bio);
  size_t markers = 0;
  for (size_t at = pem.find("-----BEGIN CERTIFICATE-----"); at != std::string::npos;
       at = pem.find("-----BEGIN CERTIFICATE-----", at + 1))
    ++markers;
  EXPECT_EQ(certificates, markers);
  // The bundle may hold at most six certificates.
  EXPECT_LE(certificates, 6u);
}

TEST(TransferReader, ABufferIsReadToItsEndAndAnEmptyReaderAborts) {
  const std::string bytes = "abcdef";
  auto source = DataSource::FromBuffer(bytes.data(), bytes.size());
  char out[4];
  // Each call copies at most size*nmemb bytes from the current offset: 4 bytes, then the last 2
  // ("ef"), then 0 at the end.
  EXPECT_EQ(Transfer::ReadFunction(out, 1, 4, source.get()), 4u);
  EXPECT_EQ(Transfer::ReadFunction(out, 1, 4, source.get()), 2u);
  EXPECT_EQ(std::string(out, 2), "ef");
  EXPECT_EQ(Transfer::ReadFunction(out, 1, 4, source.get()), 0u);
  // A zero element size aborts the transfer instead of reporting an end of data.
  EXPECT_EQ(Transfer::ReadFunction(out, 0, 4, source.get()), static_cast<std::size_t>(CURL_READFUNC_ABORT));
  // A reader that announces 3 bytes but has no callback aborts. A default DataSource reports end
  // of data instead.
  auto empty = DataSource::FromReader(3, nullptr);
  EXPECT_EQ(Transfer::ReadFunction(out, 1, 4, empty.get()), static_cast<std::size_t>(CURL_READFUNC_ABORT));
  DataSource nothing;
  EXPECT_EQ(Transfer::ReadFunction(out, 1, 4, &nothing), 0u);
}

}  // namespace
}  // namespace Velqa::Telemetry

namespace Velqa::Telemetry {
namespace {

class ForcedCloseTest : public TransferTest {};

TEST_F(ForcedCloseTest, AStalledTlsTransferEndsAtOnceWhenItsSocketIsClosed) {
  if (!InCopy()) return;
  // Runs once per TLS version. TLS 1.3 only works because the handshake callback registers the
  // socket from the first handshake message of any version.
  for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    LoopbackHttpServer server;
    server.EnableTls(version);
    WriteBundle(server.CaCertificatePem());
    server.StallAt(LoopbackHttpServer::Stall::AfterHandshake);
    Outcome outcome{};
    // The transfer runs on its own thread because the test must close its socket while the
    // transfer is blocked on the stalled server.
    std::thread transfer([&] { outcome = Get(server.Url("/r"), std::nullopt, 0, nullptr, 60000); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Polls for up to 20 s until the handshake callback has registered the socket. Closing before
    // then would find nothing to close.
    while (SocketRegistry::Instance().Entries().empty() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const auto start = std::chrono::steady_clock::now();
    // Exactly one established connection matches a registered entry, so exactly one is closed.
    EXPECT_EQ(CloseActiveSockets(), 1u) << version;
    transfer.join();
    // Far below the 60 s time-out: the close ended it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_NE(outcome.code, 0u);
    EXPECT_TRUE(SocketRegistry::Instance().Entries().empty());
    // The registry is empty once the transfer ends, so a second call finds nothing to close.
    EXPECT_EQ(CloseActiveSockets(), 0u);
    server.StallAt(LoopbackHttpServer::Stall::None);
  }
}

}  // namespace
}  // namespace Velqa::Telemetry
