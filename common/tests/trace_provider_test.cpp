/*
 * Checks the trace provider: registration, how a session's level and flags decide which trace
 * points write, and what a written message carries. The trace points follow the program's pattern
 * of asking IsTraceEnabled before WriteTraceMessage. ReadTraceMessages returns every message
 * recorded so far for the control GUID. Each test runs in its own TempSystemRoot and unregisters
 * the provider in TearDown.
 */
#include "common/trace_provider.h"

#include <gtest/gtest.h>

#include "platform/testing/temp_root.h"

using namespace Velqa;
using Platform::EventTrace::ReadTraceMessages;

namespace {

constexpr USHORT kMessengerPoint = 10;

// A trace point as the program writes them.
void MessengerPoint(const char* text, std::int64_t value) {
  if (IsTraceEnabled(kTraceLevelInformation, 0)) WriteTraceMessage(kMessengerTraceGuid, kMessengerPoint, text, value);
}
void AnonymizationPoint(const std::string& text) {
  if (IsTraceEnabled(kTraceLevelVerbose, 0)) WriteTraceMessage(kAnonymizationTraceGuid, 11, text);
}

class TraceProviderTest : public ::testing::Test {
 protected:
  void TearDown() override { UnregisterTraceProvider(); }
  Platform::Testing::TempSystemRoot m_root;
};

}  // namespace

TEST_F(TraceProviderTest, SessionLevelAndFlagsDecideWhatIsWritten) {
  // Messenger points need level 4 or more and anonymization points level 5, and both need flag 1.
  // expected keeps a running total because each read returns all earlier messages too.
  struct Case {
    UCHAR level;
    ULONG flags;
    bool messenger;
    bool anonymization;
  } cases[] = {
      {4, 1, true, false}, {5, 1, true, true}, {3, 1, false, false}, {5, 0, false, false}, {5, 2, false, false},
  };
  EXPECT_EQ(RegisterTraceProvider(), ERROR_SUCCESS);
  // Written before any session enables the provider, so it is never counted.
  MessengerPoint("before", 1);
  size_t expected = 0;
  for (const auto& c : cases) {
    ASSERT_TRUE(Platform::EventTrace::EnableProvider(kTraceProviderControlGuid, c.level, c.flags));
    MessengerPoint("text", -1);
    AnonymizationPoint("C:\\Users\\X");
    expected += (c.messenger ? 1 : 0) + (c.anonymization ? 1 : 0);
    EXPECT_EQ(ReadTraceMessages(kTraceProviderControlGuid).size(), expected)
        << "level " << int(c.level) << " flags " << c.flags;
  }
  ASSERT_TRUE(Platform::EventTrace::DisableProvider(kTraceProviderControlGuid));
  EXPECT_FALSE(IsTraceEnabled(1, 0));
  MessengerPoint("after", 2);
  EXPECT_EQ(ReadTraceMessages(kTraceProviderControlGuid).size(), expected);
}

TEST_F(TraceProviderTest, MessagesCarryTheirArguments) {
  ASSERT_TRUE(Platform::EventTrace::EnableProvider(kTraceProviderControlGuid, 4, 1));
  // Registering after the session was enabled still picks up its level and flags, as the two
  // records below show.
  RegisterTraceProvider();  // the session is already running
  MessengerPoint("ab", 0x0102030405060708);
  MessengerPoint(nullptr, 0);
  const auto records = ReadTraceMessages(kTraceProviderControlGuid);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].messageGuid, kMessengerTraceGuid);
  EXPECT_EQ(records[0].number, kMessengerPoint);
  EXPECT_EQ(records[0].flags, 43u);
  ASSERT_EQ(records[0].arguments.size(), 2u);
  // The text is stored with its terminating zero and the 64-bit value low byte first; a null text
  // is written as "NULL".
  EXPECT_EQ(records[0].arguments[0], (std::vector<std::uint8_t>{'a', 'b', 0}));
  EXPECT_EQ(records[0].arguments[1], (std::vector<std::uint8_t>{8, 7, 6, 5, 4, 3, 2, 1}));
  EXPECT_EQ(records[1].arguments[0], (std::vector<std::uint8_t>{'N', 'U', 'L', 'L', 0}));
}

TEST_F(TraceProviderTest, RegistrationLifecycle) {
  EXPECT_FALSE(IsTraceEnabled(1, 0));
  UnregisterTraceProvider();  // nothing registered: nothing happens
  RegisterTraceProvider();
  ASSERT_TRUE(Platform::EventTrace::EnableProvider(kTraceProviderControlGuid, 4, 1));
  EXPECT_TRUE(IsTraceEnabled(4, 0));
  EXPECT_FALSE(IsTraceEnabled(4, 1));
  UnregisterTraceProvider();
  // A second unregister does nothing, like the one made before registering.
  UnregisterTraceProvider();
  EXPECT_FALSE(IsTraceEnabled(1, 0));

  TraceControlBlock block;
  ULONG size = 99;
  // The control callback refuses a registration-info request and reports that no data was written,
  // clearing size from 99 to 0.
  EXPECT_EQ(TraceControlCallback(WMI_REGINFO, &block, &size, nullptr), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(size, 0u);
}
