/*
 * Pins down the JSON text of ReportManifest. ToJson writes members in a fixed order, and FromJson
 * reads that text back. FromJson rejects anything that is not a single strict JSON object with a
 * numeric category, and it falls back to defaults for members of the wrong type. Which submission
 * and archive fields it reads depends on the manifest's version, so a round trip keeps only the
 * fields that version carries. DataTypeName maps data type numbers to their names.
 */
#include "telemetry_sdk/core/report_manifest.h"

#include <gtest/gtest.h>

#include <string>

namespace Velqa::Telemetry {
namespace {

// Sets each field to a value that strains the text form: subcategory near the top of the unsigned
// range, a timeout above the int32 range, quotes and control characters in strings, a negative
// size and one over 32 bits, and a source size at the uint64 maximum.
ReportManifest EveryFieldSet() {
  ReportManifest m;
  m.version = 2;
  m.category = 3;
  m.subcategory = 0xFFFFFFFEu;
  m.serverType = 3;
  m.index = 4;
  m.timeout = 4000000000u;
  m.submissions.push_back({"C:\\W\\R\\0000", "C:\\Users\\X\\a \"b\".exe", "tool\x01\x1f\t.exe", 4, false, true,
                           std::string(64, 'a'), -5, 0});
  m.submissions.push_back({"", "", "logs.tar.zst", 5, true, false, "", 9000000000LL, 1});
  ReportArchiveFile source{"C:\\W\\R\\0001", "sub/dir\\a.txt", 18446744073709551615ull, 3, true, 2};
  ReportArchiveFile plain{"C:\\W\\R\\0002", "b.txt", 1, 6, false, -1};
  m.archives.push_back({"logs.tar.zst", 11, 22, {source, plain}});
  m.archives.push_back({"empty", 0, 0, {}});
  return m;
}

TEST(ReportManifestText, EveryFieldRoundTripsByteForByte) {
  const std::string text = EveryFieldSet().ToJson();
  EXPECT_EQ(text,
            R"({"version":2,"category":3,"subcategory":-2,"server_type":3,"index":4,"timeout":4000000000,)"
            R"("submissions":[{"name":"tool\u0001\u001F\t.exe","path":"C:\\W\\R\\0000","pathpii":"C:\\Users\\X\\a \"b\".exe",)"
            R"("size":-5,"sha256":")" + std::string(64, 'a') + R"(","dataType":4,"utfType":0,"anonymize":true},)"
            R"({"name":"logs.tar.zst","path":"","pathpii":"","size":9000000000,"sha256":"","dataType":5,"utfType":1,"archive":true}],)"
            R"("archives":[{"logs.tar.zst":{"size":11,"maxSize":22,"files":[)"
            R"({"path":"C:\\W\\R\\0001","archivePath":"sub/dir\\a.txt","size":18446744073709551615,"dataType":3,"anonymize":true,"utfType":2},)"
            R"({"path":"C:\\W\\R\\0002","archivePath":"b.txt","size":1,"dataType":6,"utfType":-1}]}},)"
            R"({"empty":{"size":0,"maxSize":0,"files":[]}}]})");
  ReportManifest read;
  ASSERT_TRUE(read.FromJson(text));
  EXPECT_EQ(read.ToJson(), text);
  EXPECT_EQ(read.subcategory, 0xFFFFFFFEu);
  EXPECT_EQ(read.timeout, 4000000000u);
  ASSERT_EQ(read.archives.size(), 2u);
  // The source size survives at the uint64 maximum, and the subcategory written as -2 reads back
  // as the same unsigned value.
  EXPECT_EQ(read.archives[0].files[0].size, 18446744073709551615ull);
}

TEST(ReportManifestText, ReadingRulesAndDefaults) {
  struct Case {
    const char* text;
    bool accepted;
    std::string expected;  // the manifest written back, when accepted
  };
  // What an accepted text with only category 3 writes back: a missing version reads as 0, unlike
  // the 2 of a manifest built in code, and server type 1 and timeout 120000 are the defaults.
  const std::string bare = R"({"version":0,"category":3,"subcategory":0,"server_type":1,"index":0,"timeout":120000})";
  // Rejected are texts without a numeric category, a top-level array, a trailing comma, trailing
  // text, a comment and empty input. Surrounding whitespace is accepted, members of the wrong type
  // take their defaults, and the timeout is kept only from version 2, so version 1 reads 5000 as
  // 120000.
  const Case cases[] = {
      {R"({"version":2})", false, ""},
      {R"({"category":"3"})", false, ""},
      {R"([{"category":3}])", false, ""},
      {R"({"category":3,})", false, ""},
      {R"({"category":3} x)", false, ""},
      {R"({"category":3 /* c */})", false, ""},
      {"", false, ""},
      {R"({"category":3})", true, bare},
      {" {\"category\":3}\n\t", true, bare},
      {R"({"category":3,"version":"2","subcategory":true,"server_type":null,"index":[]})", true, bare},
      {R"({"category":3,"version":1,"timeout":5000})", true,
       R"({"version":1,"category":3,"subcategory":0,"server_type":1,"index":0,"timeout":120000})"},
      {R"({"category":3,"version":2,"timeout":5000})", true,
       R"({"version":2,"category":3,"subcategory":0,"server_type":1,"index":0,"timeout":5000})"},
      {R"({"category":3,"version":2,"timeout":"5000"})", true,
       R"({"version":2,"category":3,"subcategory":0,"server_type":1,"index":0,"timeout":120000})"},
      // A submission without utfType; flags written false are read false; a negative size stays.
      {R"({"category":3,"version":1,"submissions":[7,{"name":"a","size":-3,"archive":false,"anonymize":false,"x":1}]})", true,
       R"({"version":1,"category":3,"subcategory":0,"server_type":1,"index":0,"timeout":120000,)"
       R"("submissions":[{"name":"a","path":"","pathpii":"","size":-3,"sha256":"","dataType":0,"utfType":-1}]})"},
      // Version 0 knows no anonymize flag in a submission.
      {R"({"category":3,"submissions":[{"name":"a","anonymize":true,"size":1.5}]})", true,
       R"({"version":0,"category":3,"subcategory":0,"server_type":1,"index":0,"timeout":120000,)"
       R"("submissions":[{"name":"a","path":"","pathpii":"","size":0,"sha256":"","dataType":0,"utfType":-1}]})"},
      // Only the first member of an archive element counts; "{}" and non-objects are skipped;
      // a negative source size reads as 0; a value that is not an object gives an empty archive.
      {R"({"category":3,"version":1,"archives":[{},5,{"a":{"size":4,"maxSize":"x","files":[)"
       R"({"path":"p","size":-1,"dataType":3,"anonymize":true,"utfType":1},9]},"b":{}},{"c":1}]})",
       true,
       R"({"version":1,"category":3,"subcategory":0,"server_type":1,"index":0,"timeout":120000,"archives":[)"
       R"({"a":{"size":4,"maxSize":0,"files":[{"path":"p","archivePath":"","size":0,"dataType":3,"anonymize":true,"utfType":1}]}},)"
       R"({"c":{"size":0,"maxSize":0,"files":[]}}]})"},
      // Version 0 sources: dataType 0, anonymize false, utfType -1 whatever the text holds.
      {R"({"category":3,"archives":[{"a":{"files":[{"path":"p","size":2,"dataType":3,"anonymize":true,"utfType":1}]}}]})",
       true,
       R"({"version":0,"category":3,"subcategory":0,"server_type":1,"index":0,"timeout":120000,"archives":[)"
       R"({"a":{"size":0,"maxSize":0,"files":[{"path":"p","archivePath":"","size":2,"dataType":0,"utfType":-1}]}}]})"},
  };
  // Writing an accepted manifest back shows exactly which members were read and which defaults
  // filled in.
  for (const Case& c : cases) {
    ReportManifest m;
    EXPECT_EQ(m.FromJson(c.text), c.accepted) << c.text;
    if (c.accepted) {
      EXPECT_EQ(m.ToJson(), c.expected) << c.text;
    }
  }
}

// A manifest built in code starts at version 2, and empty submissions and archives lists are left
// out of its text.
TEST(ReportManifestText, AnEmptyReportHasSixMembers) {
  ReportManifest m;
  m.category = 1;
  m.subcategory = 3;
  EXPECT_EQ(m.ToJson(), R"({"version":2,"category":1,"subcategory":3,"server_type":1,"index":0,"timeout":120000})");
}

// Numbers outside the known range, such as 7 or -1, give an empty string.
TEST(ReportManifestText, DataTypeNames) {
  EXPECT_STREQ(DataTypeName(0), "None");
  EXPECT_STREQ(DataTypeName(4), "Executable");
  EXPECT_STREQ(DataTypeName(6), "Generic");
  EXPECT_STREQ(DataTypeName(7), "");
  EXPECT_STREQ(DataTypeName(-1), "");
}

}  // namespace
}  // namespace Velqa::Telemetry
