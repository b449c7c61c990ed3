/*
 * Tests one protection-cloud query run through KPC::Query::Impl::Execute against loopback fakes
 * inside an installed copy, plus a plain parsing test of ParseQueryResponse. Each fixture case
 * stores the API key and install id, points the production KPC URL at a fake, and builds a KpcFile
 * as a submission would. It then runs Execute once and checks the returned value, the KpcResult,
 * the requests the fake received and the log. The cases cover OK and pending verdicts, upload
 * requests and their limits, huge sizes, mismatched answers, waiting for a verdict and transport
 * failures.
 */
#include "telemetry_sdk/core/kpc_query.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "platform/testing/telemetry_services.h"
#include "telemetry_sdk/core/dcs_protocol.h"
#include "telemetry_sdk/core/tests/transfer_fixture.h"

namespace Velqa::Telemetry {
namespace {

using Platform::Testing::LoopbackHttpServer;
using Platform::Testing::ProtectionCloudFake;

// The fakes are scripted under this hash; its last four characters match the 1234 in the expected
// log tags.
const std::string kSha = "c0ffee0000000000000000000000000000000000000000000000000000001234";
// Ten bytes with an embedded NUL, so the length is passed explicitly; the plain char pointer
// constructor would stop at the NUL.
const std::string kSample = std::string("MZ\x90\0sample", 10);

class KpcQueryTest : public Testing::TransferFixture {
 protected:
  void SetUp() override {
    TransferFixture::SetUp();
    // Outside the installed copy the set-up stops here, and every fixture test returns at its own
    // InCopy check.
    if (!InCopy()) return;
    // The stored key is what the query and upload send as X-VELQA-APIKEY; the install id appears
    // as user_randid in their metadata.
    ASSERT_TRUE(ProtectionCloudKeySlot().Protect("kpc-key", 7));
    State().installId = "inst-9";
  }

  static void UseEndpoint(const std::string& url) {
    // Only the production KPC URL is set; the transport case writes an empty object instead, which
    // leaves the query without an endpoint.
    WriteConfig(R"({"Telemetry.KpcUrl.Production": ")" + url + R"("})");
  }

  // A file as the submission makes it: name and path, no wait for the verdict.
  static KpcFile MakeFile(std::uint64_t size = kSample.size()) {
    // The size may differ from the content, so a case can claim 150 MiB or 5000000000 bytes while
    // only ten bytes exist.
    KpcFile file;
    file.sha256 = kSha;
    file.size = size;
    file.content = DataSource::FromBuffer(kSample.data(), kSample.size());
    file.fileName = "setup.exe";
    file.filePath = "C:\\Users\\X\\setup.exe";
    return file;
  }

  // The query stays next to its result so tests can read timeoutMs and remainingMs after Execute.
  struct Run {
    KPC::Query::Impl query;
    KpcResult result;
    std::int32_t returned = 0;
  };
  static Run Execute(const KpcFile& file) {
    Run run;
    // The query only points at the file, so the file must outlive the Run; every caller keeps it
    // as a local for that reason.
    run.query.file = &file;
    run.returned = run.query.Execute(run.result);
    return run;
  }
};

TEST_F(KpcQueryTest, AnOkVerdictTakesOneQuery) {
  if (!InCopy()) return;
  ProtectionCloudFake cloud;
  UseEndpoint(cloud.QueryUrl());
  cloud.Script(kSha, {R"({"status":"OK","cat":3,"det_name":"Trojan.X","known":true,"ttl":60})"});
  const KpcFile file = MakeFile();
  const Run run = Execute(file);
  // Across these cases Execute returns 1 for success and 0 for failure.
  EXPECT_EQ(run.returned, 1);
  EXPECT_EQ(run.result.result, 1);
  EXPECT_EQ(run.result.detName, "Trojan.X");
  EXPECT_EQ(run.result.uploadCount, 0u);
  const auto queries = cloud.Queries();
  ASSERT_EQ(queries.size(), 1u);
  EXPECT_EQ(queries[0].Header("X-VELQA-APIKEY"), "kpc-key");
  const OsFacts& os = GetOsFacts();
  // The expected body holds the size 10, the path with backslashes doubled by JSON escaping, and
  // metadata from the install id and this machine's OS facts, so it is built at run time.
  EXPECT_EQ(queries[0].body,
            R"({"flags":1,"sha256":{")" + kSha +
                R"(":{"size":10,"gen_data":{"file_path":"C:\\Users\\X\\setup.exe","file_name":"setup.exe"}}},)"
                R"("metadata":{"user_randid":"inst-9","os_type":1,"os_arch":)" +
                std::to_string(os.architecture) + R"(,"os_lang":")" + os.language + R"(","os_vmajor":)" +
                std::to_string(os.major) + R"(,"os_vminor":)" + std::to_string(os.minor) + R"(,"os_vbuild":)" +
                std::to_string(os.build) + "}}");
  EXPECT_TRUE(cloud.Uploads().empty());
  // The logged TTL of 60 s is the ttl from the scripted answer.
  EXPECT_TRUE(Logged("[i] [KPC] [Query 1234] Sent with HTTP status: 200, status: OK, TTL: 60s, sha256: " + kSha))
      << LogBytes();
}

TEST_F(KpcQueryTest, APendingVerdictSucceedsOnlyWhenItsTtlFitsTheTime) {
  if (!InCopy()) return;
  struct Case {
    int ttl;
    std::int32_t returned;
  };
  // Against the 10 s query timeout, a pending ttl of 5 s is accepted and returns 1, while 15 s
  // returns 0; waitForVerdict is unset, so both send a single query.
  for (const Case& c : {Case{5, 1}, Case{15, 0}}) {
    ProtectionCloudFake cloud;
    UseEndpoint(cloud.QueryUrl());
    cloud.Script(kSha, {R"({"status":"IN_PROGRESS","ttl":)" + std::to_string(c.ttl) + "}"});
    const KpcFile file = MakeFile();
    const Run run = Execute(file);
    EXPECT_EQ(run.returned, c.returned) << c.ttl;
    EXPECT_EQ(cloud.Queries().size(), 1u) << c.ttl;
  }
}

TEST_F(KpcQueryTest, AnUploadRequestSendsTheSampleAndItsParameters) {
  if (!InCopy()) return;
  ProtectionCloudFake cloud;
  UseEndpoint(cloud.QueryUrl());
  cloud.Script(kSha, {R"({"status":"UPLOAD","ttl":1,"upload_to":")" + cloud.UploadUrl() + R"("})"});
  const KpcFile file = MakeFile();
  const Run run = Execute(file);
  EXPECT_EQ(run.returned, 1);
  EXPECT_EQ(run.result.uploadCount, 1u);
  // The query's 10 s grew to the upload's 120 s, once.
  EXPECT_EQ(run.query.timeoutMs, 120000u);
  // Over 100000 ms left shows the upload gets the 120 s budget, less the short time the loopback
  // transfer took.
  EXPECT_GT(run.query.remainingMs, 100000);
  EXPECT_EQ(cloud.Queries().size(), 1u);
  const auto uploads = cloud.Uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].Header("X-VELQA-APIKEY"), "kpc-key");
  // Exactly two parts, in order: the sample as octet-stream under the file's name, then
  // params.json starting with gen_data and carrying the same metadata as the query.
  const auto parts = uploads[0].Parts();
  ASSERT_EQ(parts.size(), 2u) << uploads[0].body;
  EXPECT_EQ(parts[0].name, "file");
  EXPECT_EQ(parts[0].fileName, "setup.exe");
  EXPECT_EQ(parts[0].contentType, "application/octet-stream");
  EXPECT_EQ(parts[0].content, kSample);
  EXPECT_EQ(parts[1].name, "params");
  EXPECT_EQ(parts[1].fileName, "params.json");
  EXPECT_EQ(parts[1].contentType, "application/json");
  EXPECT_EQ(parts[1].content.rfind(R"({"gen_data":{"file_path":)", 0), 0u) << parts[1].content;
  EXPECT_NE(parts[1].content.find(R"(,"metadata":{"user_randid":"inst-9")"), std::string::npos);
  EXPECT_TRUE(Logged("[i] [KPC] [Upload 1234] Sent with HTTP status: 200")) << LogBytes();
}

TEST_F(KpcQueryTest, SamplesThatMayNotGoAreNotUploaded) {
  if (!InCopy()) return;
  struct Case {
    const char* what;
    std::uint64_t size;
    bool secureQuery;
    std::int32_t returned;
    size_t uploads;
    std::string messageText;
  };
  // 150 MiB is 150 × 1024 × 1024 = 157286400 bytes and is still uploaded; one byte more is refused
  // with the message. The third case queries over TLS but gives a plain-HTTP upload_to, which is
  // refused with no message text.
  const Case cases[] = {
      {"exactly 150 MiB", 157286400, false, 1, 1, ""},
      {"one byte more", 157286401, false, 0, 0, "file size exceeded upload limit of 150.0 MB or content was null"},
      {"upload in clear for an HTTPS query", 10, true, 0, 0, ""},
  };
  for (const Case& c : cases) {
    ProtectionCloudFake cloud;
    LoopbackHttpServer clear;
    // The clear server counts every request that reaches it, so a refused plain-HTTP upload shows
    // as zero requests there.
    clear.Script("/files/v1/upload", {200, "{}", "application/json"});
    std::string uploadTo = cloud.UploadUrl();
    if (c.secureQuery) {
      cloud.server.EnableTls();
      // The CA bundle makes the TLS query succeed, so only the upload decision is being tested.
      WriteBundle(cloud.server.CaCertificatePem());
      uploadTo = clear.Url("/files/v1/upload");
    }
    UseEndpoint(cloud.QueryUrl());
    cloud.Script(kSha, {R"({"status":"UPLOAD","upload_to":")" + uploadTo + R"("})"});
    const KpcFile file = MakeFile(c.size);
    const Run run = Execute(file);
    EXPECT_EQ(run.returned, c.returned) << c.what;
    EXPECT_EQ(cloud.Queries().size(), 1u) << c.what;
    EXPECT_EQ(cloud.Uploads().size() + clear.Requests().size(), c.uploads) << c.what;
    EXPECT_EQ(run.result.messageText, c.messageText) << c.what;
  }
}

TEST_F(KpcQueryTest, AHugeFileIsQueriedWithTheLowBitsOfItsSize) {
  if (!InCopy()) return;
  ProtectionCloudFake cloud;
  UseEndpoint(cloud.QueryUrl());
  cloud.Script(kSha, {R"({"status":"OK"})"});
  // 5000000000 − 4294967296 = 705032704, so only the low 32 bits of the size reach the body.
  const KpcFile file = MakeFile(5000000000ull);
  EXPECT_EQ(Execute(file).returned, 1);
  ASSERT_EQ(cloud.Queries().size(), 1u);
  EXPECT_NE(cloud.Queries()[0].body.find(R"(":{"size":705032704,"gen_data")"), std::string::npos);
}

TEST_F(KpcQueryTest, AnAnswerForAnotherKeyIsABadSchema) {
  if (!InCopy()) return;
  LoopbackHttpServer cloud;
  // The answer is keyed by the uppercased hash, so no entry matches the lowercase key sent. The
  // status stays empty and the log reports a bad schema.
  std::string upper = kSha;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  cloud.Script("/files/v1/query", {200, R"({"sha256":{")" + upper + R"(":{"status":"OK"}}})", "application/json"});
  UseEndpoint(cloud.Url("/files/v1/query"));
  const KpcFile file = MakeFile();
  const Run run = Execute(file);
  EXPECT_EQ(run.returned, 0);
  EXPECT_EQ(run.result.messageText, "bad status value: ");
  EXPECT_NE(LogBytes().find("[e] [KPC] [Query 1234] Fail with HTTP status: 200, CURLcode: CURLE_OK, message: bad "
                            "json schema, status: , TTL: 0s, sha256: " +
                            kSha),
            std::string::npos)
      << LogBytes();
}

TEST_F(KpcQueryTest, WaitingForTheVerdictEndsAfterNineteenAnswers) {
  if (!InCopy()) return;
  ProtectionCloudFake cloud;
  UseEndpoint(cloud.QueryUrl());
  // A ttl of 0 always fits the time left, so waiting continues until the answer limit ends it.
  cloud.Script(kSha, {R"({"status":"IN_PROGRESS","ttl":0})"});
  KpcFile file = MakeFile();
  file.waitForVerdict = true;
  const Run run = Execute(file);
  EXPECT_EQ(run.returned, 0);
  // Nineteen answers evaluated; the query sent after the last of them is not.
  EXPECT_EQ(cloud.Queries().size(), 20u);
}

TEST_F(KpcQueryTest, TransportFailuresAndADisabledEndpointFail) {
  if (!InCopy()) return;
  {
    // With no KPC URL configured the transfer fails with curl code 3, which is
    // CURLE_URL_MALFORMAT.
    WriteConfig("{}");
    const KpcFile file = MakeFile();
    const Run run = Execute(file);
    EXPECT_EQ(run.returned, 0);
    EXPECT_EQ(run.result.curlCode, 3u);
  }
  {
    ProtectionCloudFake cloud;
    UseEndpoint(cloud.QueryUrl());
    const KpcFile file = MakeFile();  // not scripted: 404
    const Run run = Execute(file);
    EXPECT_EQ(run.returned, 0);
    EXPECT_EQ(run.result.messageText, "bad http status 404");
  }
}

// Members read with the wrong JSON type are ignored: cat as a string and known as an integer leave
// hasCat and hasKnown false. Other mappings are as observed: dynamic gives 2, −5.5 gives 0, false
// gives 2, 4294967297 (2^32 + 1) gives 1, and 2.9 gives 2.
TEST(KpcAnswer, VerdictMembersAreReadWithTheirTypes) {
  KpcFile file;
  file.sha256 = "ab";
  KPC::Query::Impl query;
  query.file = &file;
  KpcResult result;
  result.body =
      R"({"sha256":{"ab":{"status":"OK","cat":"7","known":1,"ttl":30,"classification_type":"dynamic",)"
      R"("first_seen":-5.5,"is_installer":false,"times_requested":4294967297,"prevalence_band":2.9}}})";
  ASSERT_TRUE(ParseQueryResponse(query, result));
  EXPECT_EQ(result.status, "OK");
  EXPECT_FALSE(result.hasCat);
  EXPECT_FALSE(result.hasKnown);
  EXPECT_EQ(result.ttl, 30u);
  EXPECT_EQ(result.classification, 2);
  EXPECT_EQ(result.firstSeen, 0u);
  EXPECT_EQ(result.isInstaller, 2);
  EXPECT_EQ(result.timesRequested, 1);
  EXPECT_EQ(result.prevalenceBand, 2);

  struct FirstSeen {
    const char* json;
    std::uint64_t value;
  };
  // An integer −1 and the overflowing 1e300 both end as UINT64_MAX, unlike the fractional −5.5
  // above, which ended as 0.
  for (const FirstSeen& c : {FirstSeen{"1700000000", 1700000000}, FirstSeen{"1e300", UINT64_MAX},
                             FirstSeen{"18446744073709551615", UINT64_MAX}, FirstSeen{"-1", UINT64_MAX}}) {
    // These bodies hold only first_seen and still parse, so status and the other members are
    // optional.
    result.body = std::string(R"({"sha256":{"ab":{"first_seen":)") + c.json + "}}}";
    ASSERT_TRUE(ParseQueryResponse(query, result)) << c.json;
    EXPECT_EQ(result.firstSeen, c.value) << c.json;
  }

  // A later answer that cannot be read leaves the earlier fields.
  for (const char* bad : {"not json", R"({"sha256":[]})", R"({"sha256":{"ab":1}})"}) {
    // Text that is not JSON, sha256 that is not an object, and an entry that is not an object all
    // fail. Each leaves status as read from the first body, and the message text reads bad json
    // schema.
    result.body = bad;
    EXPECT_FALSE(ParseQueryResponse(query, result)) << bad;
    EXPECT_EQ(result.status, "OK");
  }
  EXPECT_EQ(result.messageText, "bad json schema");
}

}  // namespace
}  // namespace Velqa::Telemetry
