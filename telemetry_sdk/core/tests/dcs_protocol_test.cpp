/*
 * Tests the data collection client. SubmitToDcs posts one JSON event, reads the answer for a
 * per-file upload URL, then PUTs each file's bytes to that URL. DataCollectionFake answers events
 * and records uploads. TransferFixture supplies config writes, log capture and the InCopy guard,
 * which every test checks before doing anything. The tests cover the exact wire format, how each
 * kind of answer maps to an ErrorCode and message text, uploads that must not happen, unreachable
 * and unconfigured endpoints, event field order, endpoint settings, and two naming helpers.
 */
#include "telemetry_sdk/core/dcs_protocol.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/core/clock.h"
#include "platform/testing/telemetry_services.h"
#include "telemetry_sdk/core/kpc_query.h"
#include "telemetry_sdk/core/tests/transfer_fixture.h"

namespace Velqa::Telemetry {
namespace {

using Platform::Testing::DataCollectionFake;
using Platform::Testing::LoopbackHttpServer;

// Their first two digits, "aa" and "01", give the file names report-aa.bin and report-01.bin.
const std::string kShaA = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
const std::string kShaB = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

class DcsProtocolTest : public Testing::TransferFixture {
 protected:
  void SetUp() override {
    TransferFixture::SetUp();
    if (!InCopy()) return;
    // The slot's value is what the event request carries as its X-VELQA-APIKEY header.
    ASSERT_TRUE(DataCollectionKeySlot().Protect("dcs-key", 7));
  }

  static void UseEndpoint(const std::string& url) {
    // The production URL setting is pointed at the given server, so production submissions reach
    // the fake.
    WriteConfig(R"({"Telemetry.DcsUrl.Production": ")" + url + R"("})");
  }

  // A production submission of the given files, each holding `content`.
  struct Report {
    std::shared_ptr<const std::string> bytes;  // what every file's source reads
    DcsSubmission submission;
    DcsResponse response;
    ErrorCode Submit() { return SubmitToDcs(submission, response); }
  };
  // All files read one shared string held by the Report. Moving the Report moves only the
  // shared_ptr, so the pointers handed to DataSource::FromBuffer stay valid.
  static Report MakeReport(const std::vector<std::string>& shas, const std::string& content) {
    Report report;
    report.bytes = std::make_shared<const std::string>(content);
    report.submission.category = 2;
    report.submission.subcategory = 7;
    report.submission.clientType = ClientType::Production;
    report.submission.serverType = ServerType::Production;
    report.submission.timeoutMs = 10000;
    for (const std::string& sha : shas) {
      DcsFile file;
      file.sha256 = sha;
      file.size = content.size();
      file.name = "report-" + sha.substr(0, 2) + ".bin";
      file.type = 3;
      file.content = DataSource::FromBuffer(report.bytes->data(), report.bytes->size());
      report.submission.files.push_back(std::move(file));
    }
    return report;
  }
};

TEST_F(DcsProtocolTest, OneAcceptedFileIsPutWithItsExactBytes) {
  if (!InCopy()) return;
  DataCollectionFake fake;
  UseEndpoint(fake.EventsUrl());
  fake.AnswerEvent(200, fake.AcceptingAnswer({kShaB}, "evt-0042"));
  // The length is passed explicitly so the embedded zero and the 0xff byte are kept, 13 bytes in
  // all.
  const std::string content("report\0bytes\xff", 13);
  Report report = MakeReport({kShaB}, content);
  EXPECT_EQ(report.Submit(), ErrorCode::Success);
  EXPECT_EQ(report.response.result, ErrorCode::Success);
  // The file id is filled in from the answer.
  EXPECT_EQ(report.submission.files[0].fileId, kShaB);

  const auto events = fake.Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].method, "POST");
  EXPECT_EQ(events[0].Header("X-VELQA-APIKEY"), "dcs-key");
  EXPECT_EQ(events[0].body, BuildEventJson(report.submission));
  const auto uploads = fake.Uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].method, "PUT");
  EXPECT_EQ(uploads[0].body, content);
  // The upload sends an exact Content-Length with no chunked encoding, and leaves the API key off.
  EXPECT_EQ(uploads[0].Header("Content-Length"), "13");
  EXPECT_EQ(uploads[0].Header("Transfer-Encoding"), "");
  EXPECT_EQ(uploads[0].Header("X-VELQA-APIKEY"), "");
  // The tag "0042" is the last four characters of the event id.
  EXPECT_TRUE(Logged("[i] [DCS] [Event 0042] Sent with HTTP status: 200, files 1, event_id: evt-0042")) << LogBytes();
  EXPECT_TRUE(Logged("[i] [DCS] [Upload 0042] Sent with HTTP status: 200, event_id: evt-0042, file_id: " + kShaB +
                     ", name: report-01.bin, size: 13 bytes"))
      << LogBytes();
}

TEST_F(DcsProtocolTest, TheEventAnswerDecidesTheResult) {
  if (!InCopy()) return;
  struct Case {
    const char* what;
    int status;
    std::string body;  // "ACCEPT" answers with upload URLs for the files
    std::vector<std::string> files;
    ErrorCode result;
    std::string messageText;
    size_t uploads;
  };
  // This case renames the file in the answer to an upper-case copy of its SHA; the case still
  // succeeds with one upload, so matching ignores case.
  const std::string upperA = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
  // Some cases fail before any upload. A 204, a body that is not JSON, or a body with no status
  // all read as status -1. A nonzero status, or an answer naming an unsubmitted file, fails with
  // that status. Two files but no entries fails without message text, and so does a file split
  // into two parts. In the last case both files are uploaded although each upload is answered 429.
  const std::vector<Case> cases = {
      {"too many requests", 429, R"({"status":1})", {kShaA}, ErrorCode::TooManyRequests,
       "request failed with http status 429", 0},
      {"no content", 204, "", {kShaA}, ErrorCode::DcsInvalidServerStatus, "bad status value: -1", 0},
      {"not JSON", 200, "<nope>", {kShaA}, ErrorCode::DcsInvalidServerStatus, "bad status value: -1", 0},
      {"no status", 200, R"({"files":{}})", {kShaA}, ErrorCode::DcsInvalidServerStatus, "bad status value: -1", 0},
      {"refused", 200, R"({"status":3,"files":{}})", {kShaA}, ErrorCode::DcsInvalidServerStatus,
       "bad status value: 3", 0},
      {"unknown file", 200, R"({"status":0,"files":{")" + kShaB + R"(":{}}})", {kShaA},
       ErrorCode::DcsInvalidServerStatus, "bad status value: 0", 0},
      {"no files named", 200, R"({"status":0,"files":{}})", {kShaA, kShaB}, ErrorCode::DcsSendFailed, "", 0},
      {"upper-case key", 200, "ACCEPT-UPPER", {kShaA}, ErrorCode::Success, "", 1},
      {"two parts", 200,
       R"({"status":0,"files":{")" + kShaA + R"(":{"status":0,"upload":{"parts":[{"url":"http://127.0.0.1:9/a/b?c"},{"url":"http://127.0.0.1:9/d/e?f"}]}}}})",
       {kShaA}, ErrorCode::DcsSendFailed, "", 0},
      {"server error", 500, "oops", {kShaA}, ErrorCode::DcsSendFailed, "request failed with http status 500", 0},
      {"upload refused", 200, "ACCEPT-500", {kShaA}, ErrorCode::DcsSendFailed, "", 1},
      {"upload throttled", 200, "ACCEPT-429", {kShaA, kShaB}, ErrorCode::TooManyRequests, "", 2},
  };
  for (const Case& c : cases) {
    DataCollectionFake fake;
    UseEndpoint(fake.EventsUrl());
    std::string body = c.body;
    // rfind with position 0 tests for the prefix. The number after "ACCEPT-" (7 characters)
    // becomes AcceptingAnswer's third argument.
    if (body == "ACCEPT-UPPER") {
      body = fake.AcceptingAnswer({kShaA});
      body.replace(body.find(kShaA), kShaA.size(), upperA);
    } else if (body.rfind("ACCEPT-", 0) == 0) {
      body = fake.AcceptingAnswer(c.files, "evt-0042", std::stoi(body.substr(7)));
    }
    fake.AnswerEvent(c.status, body);
    Report report = MakeReport(c.files, "data");
    EXPECT_EQ(report.Submit(), c.result) << c.what;
    EXPECT_EQ(report.response.messageText, c.messageText) << c.what;
    EXPECT_EQ(fake.Events().size(), 1u) << c.what;
    EXPECT_EQ(fake.Uploads().size(), c.uploads) << c.what;
  }
  // A 429 is logged as a warning that includes the body.
  EXPECT_TRUE(Logged("[w] [DCS] [Event] Too many requests, HTTP status: 429, body: {\"status\":1}")) << LogBytes();
  EXPECT_TRUE(Logged("[e] [DCS] [Upload 0042] Fail with HTTP status: 500, CURLcode: CURLE_OK, CURL message: , "
                     "status: 0, message = , details: , event_id: evt-0042, file_id: " +
                     kShaA + ", name: report-aa.bin, size: 4 bytes, body: "))
      << LogBytes();
  // Only 200 and 429 answers are read, so the failure line of a 500 shows no event id (four blanks for the tag).
  EXPECT_TRUE(Logged("[e] [DCS] [Event     ] Fail with HTTP status: 500, CURLcode: CURLE_OK, CURL message: , "
                     "status: -1, message: , details: , , event_id: , body: oops"))
      << LogBytes();
}

TEST_F(DcsProtocolTest, FilesThatMayNotGoAreNotUploaded) {
  if (!InCopy()) return;
  // An HTTPS event whose answer names an upload URL in clear.
  DataCollectionFake secure;
  // An HTTPS event whose answer names a plain-HTTP upload URL fails before any upload, so the
  // clear server sees no request.
  secure.server.EnableTls();
  WriteBundle(secure.server.CaCertificatePem());
  LoopbackHttpServer clear;
  clear.Script("/files/x", {200, "", ""});
  UseEndpoint(secure.EventsUrl());
  secure.AnswerEvent(200, R"({"status":0,"event_id":"e1","files":{")" + kShaA +
                              R"(":{"status":0,"upload":{"parts":[{"url":")" + clear.Url("/files/x?sig=1") +
                              R"("}]}}}})");
  Report https = MakeReport({kShaA}, "data");
  EXPECT_EQ(https.Submit(), ErrorCode::DcsSendFailed);
  EXPECT_EQ(secure.Events().size(), 1u);
  EXPECT_TRUE(clear.Requests().empty());

  // A declared size above 500 MiB.
  DataCollectionFake fake;
  UseEndpoint(fake.EventsUrl());
  fake.AnswerEvent(200, fake.AcceptingAnswer({kShaA}));
  Report large = MakeReport({kShaA}, "data");
  // 500 MiB is 524,288,000 bytes, so this is one byte over. The declared size is checked, not the
  // four bytes actually held.
  large.submission.files[0].size = 524288001;
  EXPECT_EQ(large.Submit(), ErrorCode::DcsSendFailed);
  EXPECT_EQ(large.response.messageText, "file size exceeded upload limit of 500.0 MB");
  EXPECT_TRUE(fake.Uploads().empty());
}

TEST_F(DcsProtocolTest, UnreachableAndDisabledEndpoints) {
  if (!InCopy()) return;
  {
    LoopbackHttpServer gone;
    const std::string url = gone.Url("/v1/events");
    gone.Stop();
    UseEndpoint(url);
    Report report = MakeReport({kShaA}, "data");
    // Curl code 7 means the connection could not be made; it maps to ConnectError.
    EXPECT_EQ(report.Submit(), ErrorCode::ConnectError);
    EXPECT_EQ(report.response.curlCode, 7u);
  }
  {
    DataCollectionFake fake;
    fake.server.StallAnswers(true);
    UseEndpoint(fake.EventsUrl());
    Report report = MakeReport({kShaA}, "data");
    // A deadline five seconds in the past leaves the request 1 ms, the lowest value, and curl
    // times out with code 28.
    report.submission.deadline = static_cast<std::int64_t>(GetTickCount64()) - 5000;
    EXPECT_EQ(report.Submit(), ErrorCode::ConnectError);
    EXPECT_EQ(report.submission.remainingMs, 1);
    EXPECT_EQ(report.response.curlCode, 28u);
    fake.server.StallAnswers(false);
  }
  {
    // The production endpoint is empty unless configured: nothing leaves the machine.
    DataCollectionFake fake;
    // With no production URL configured, curl fails with code 3 and the fake receives nothing.
    WriteConfig("{}");
    Report report = MakeReport({kShaA}, "data");
    EXPECT_EQ(report.Submit(), ErrorCode::DcsSendFailed);
    EXPECT_EQ(report.response.curlCode, 3u);
    EXPECT_TRUE(fake.server.Requests().empty());
  }
}

TEST_F(DcsProtocolTest, TheEventListsTheReportInItsOrder) {
  if (!InCopy()) return;
  // These product fields feed the event. The empty product type yields no key at all, and
  // format_ver appears only for the file where it is set.
  State().productId = 7;
  State().productVersion = "2.1";
  State().productType = "";
  State().productCustomerName = "Acme";
  State().installId = "inst-1";
  Report report = MakeReport({kShaA, kShaB}, "abc");
  report.submission.files[1].formatVersion = 4;
  const OsFacts& os = GetOsFacts();
  const std::string expected =
      R"({"cat":2,"subcat":7,"client":1,"prod_id":7,"prod_ver":"2.1","prod_customer_name":"Acme",)"
      R"("install_id":"inst-1","os_ver":")" +
      std::to_string(os.major) + "." + std::to_string(os.minor) + "." + std::to_string(os.build) +
      R"(","os_arch":)" + std::to_string(os.architecture) + R"(,"os_type":1,"os_lang":")" + os.language +
      R"(","files":{")" + kShaA + R"(":{"size":3,"name":"report-aa.bin","type":3},")" + kShaB +
      R"(":{"size":3,"name":"report-01.bin","type":3,"format_ver":4}}})";
  EXPECT_EQ(BuildEventJson(report.submission), expected);

  // A product id of -1 drops prod_id, and an empty file list drops the files key.
  State().productId = -1;
  report.submission.files.clear();
  const std::string bare = BuildEventJson(report.submission);
  EXPECT_EQ(bare.find("prod_id"), std::string::npos);
  EXPECT_EQ(bare.find("files"), std::string::npos);
}

TEST_F(DcsProtocolTest, EndpointsAreSettingsReadAtEachRequest) {
  if (!InCopy()) return;
  struct Case {
    ServerType type;
    const char* events;
    const char* query;
  };
  // Production and acceptance default to empty URLs. Devel defaults to plain HTTP on port 1080.
  // None and any unknown value such as 9 fall to HTTPS on port 51080.
  const Case defaults[] = {
      {ServerType::Production, "", ""},
      {ServerType::Acceptance, "", ""},
      {ServerType::Devel, "http://localhost:1080/v1/events", "http://localhost:1080/files/v1/query"},
      {ServerType::None, "https://localhost:51080/v1/events", "https://localhost:51080/files/v1/query"},
      {static_cast<ServerType>(9), "https://localhost:51080/v1/events", "https://localhost:51080/files/v1/query"},
  };
  WriteConfig("{}");
  DcsSubmission submission;
  KPC::Query::Impl query;
  for (const Case& c : defaults) {
    submission.serverType = c.type;
    query.serverType = c.type;
    EXPECT_EQ(GetEventsUrl(submission), c.events) << static_cast<int>(c.type);
    EXPECT_EQ(GetQueryUrl(query), c.query) << static_cast<int>(c.type);
  }
  // A setting overrides the default, and a setting that is present but empty yields an empty URL
  // instead of the default. The same objects are reused after the write, which shows the URLs are
  // read again on each call.
  WriteConfig(R"({"Telemetry.DcsUrl.Acceptance": "https://127.0.0.1:1/e", "Telemetry.KpcUrl.Devel": ""})");
  submission.serverType = ServerType::Acceptance;
  query.serverType = ServerType::Devel;
  EXPECT_EQ(GetEventsUrl(submission), "https://127.0.0.1:1/e");
  EXPECT_EQ(GetQueryUrl(query), "");
}

TEST(DcsNames, FileIdsAndLogTags) {
  struct Case {
    const char* url;
    const char* id;
  };
  for (const Case& c : {Case{"https://h/a/x?y=1", "x"}, Case{"https://h/a/x", ""}, Case{"https://h/a/x?y=/z", "z"},
                        Case{"x?y", ""}, Case{"", ""}, Case{"https://h/?q", ""}})
    EXPECT_EQ(GetFileIdFromUrl(c.url), c.id) << c.url;
  // The tag keeps the last four characters and is left-padded with spaces to four.
  EXPECT_EQ(MakeLogTag(""), "    ");
  EXPECT_EQ(MakeLogTag("ab"), "  ab");
  EXPECT_EQ(MakeLogTag("event-1234"), "1234");
}

}  // namespace
}  // namespace Velqa::Telemetry
