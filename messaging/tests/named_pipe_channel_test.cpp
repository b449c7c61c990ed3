/*
 * Checks NamedPipeChannel on a real message-mode named pipe. The fixture makes the first server
 * instance, connects a client to it, and wraps both ends: the server end reads and stamps messages
 * with kClientPid, and the client end writes. A framed message is a 4-byte length message followed
 * by the text as a second pipe message, which RawWrite can send directly to reach error paths.
 * Further tests cover the size limit, the reason a read gives for ending, memory use, failed
 * writes, cancelling a read, and the free functions ReadPipeWithTimeout and
 * ReadPipeMessageWithTimeout.
 */
#include "messaging/named_pipe_channel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <system_error>
#include <thread>

#include "common/last_error_exception.h"
#include "common/testing/log_capture.h"
#include "messaging/json_message_serializer.h"
#include "platform/files/file.h"
#include "platform/ipc/named_pipe.h"
#include "platform/testing/resident_size.h"
#include "platform/testing/temp_root.h"

namespace Messaging {
namespace {

// Open creates this name with FILE_FLAG_FIRST_PIPE_INSTANCE, so reopening needs the earlier
// handles closed first.
constexpr wchar_t kName[] = L"\\\\.\\pipe\\Channel.Tests";
constexpr DWORD kClientPid = 4242;

// The length's four bytes are taken in host byte order, as one length message.
std::string Frame(std::uint32_t length) { return std::string(reinterpret_cast<const char*>(&length), 4); }

// A JSON message text of exactly `size` bytes.
std::string TextOfSize(size_t size) {
  // The head is 26 bytes and the tail 2, so the payload fills size minus 28 bytes. A size below 28
  // would wrap the unsigned subtraction.
  const std::string head = R"({"service":"s","payload":")";
  const std::string tail = R"("})";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

class NamedPipeChannelTest : public ::testing::Test {
 protected:
  void SetUp() override { Open(PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE); }

  void Open(DWORD pipeMode) {
    // The 2048-byte buffers mean any larger message blocks the writer until the reader drains it.
    serverPipe = CreateNamedPipeW(kName, PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE, pipeMode,
                                  PIPE_UNLIMITED_INSTANCES, 2048, 2048, 0, nullptr);
    ASSERT_NE(serverPipe, INVALID_HANDLE_VALUE);
    clientPipe = CreateFileW(kName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(clientPipe, INVALID_HANDLE_VALUE);
    ConnectNamedPipe(serverPipe, nullptr);
    // The reader stamps every message it reads with kClientPid; the writer uses pid 0.
    reader = std::make_unique<NamedPipeChannel>(serverPipe, kClientPid, nullptr,
                                                std::make_unique<JsonMessageSerializer>());
    writer = std::make_unique<NamedPipeChannel>(clientPipe, 0, nullptr, std::make_unique<JsonMessageSerializer>());
  }

  // One pipe message past the channel, as a peer of any kind could send it.
  void RawWrite(const std::string& bytes) {
    DWORD written = 0;
    // One WriteFile call is one pipe message, so a frame and its text sent this way stay two
    // messages.
    ASSERT_TRUE(WriteFile(clientPipe, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr));
  }
  // One pipe message, or nothing when none is there.
  std::string RawRead(DWORD size) {
    DWORD available = 0;
    // Peeking first keeps this from blocking when the pipe is empty.
    if (!PeekNamedPipe(serverPipe, nullptr, 0, nullptr, &available, nullptr) || available == 0) return {};
    std::string buffer(size, '\0');
    DWORD read = 0;
    ReadFile(serverPipe, buffer.data(), size, &read, nullptr);
    buffer.resize(read);
    return buffer;
  }
  static std::string EofReason(const Message& message) {
    EXPECT_TRUE(IsEofMessage(message)) << message.service;
    return message.payload.isNull() ? std::string("<none>") : message.payload["error"].asString();
  }

  // Log lines of the given level that start with `text`, all in the channel's category.
  size_t Logged(Logging::LogSeverity level, const std::string& text) const {
    size_t count = 0;
    for (const auto& line : log.Lines())
      if (line.level == level && line.message.rfind(text, 0) == 0 && line.category == "Msg") ++count;
    return count;
  }

  Logging::Testing::LogCapture log;
  Platform::Testing::TempSystemRoot root;
  HANDLE serverPipe = nullptr;
  HANDLE clientPipe = nullptr;
  std::unique_ptr<NamedPipeChannel> reader;
  std::unique_ptr<NamedPipeChannel> writer;
};

Message Request(size_t payloadSize) {
  Message message;
  message.id = 77;
  message.service = "echo-2";
  message.method = "Echo";
  message.payload["text"] = std::string(payloadSize, 'p');
  return message;
}

TEST_F(NamedPipeChannelTest, MessagesArriveWhole_StampedWithTheClient) {
  // The sizes are empty, small and 1 MiB. A 1 MiB write exceeds the pipe buffer, so writing runs
  // on another thread while the test reads.
  for (size_t size : {size_t{0}, size_t{100}, size_t{1} << 20}) {
    auto sent = std::async(std::launch::async, [&] { writer->Write(Request(size)); });
    const Message blocking = reader->Read();
    sent.get();
    EXPECT_EQ(blocking.id, 77u);
    EXPECT_EQ(blocking.service, "echo-2");
    EXPECT_EQ(blocking.payload["text"].asString().size(), size);
    EXPECT_EQ(blocking.clientPid, kClientPid);

    sent = std::async(std::launch::async, [&] { writer->Write(Request(size)); });
    // This read has a time-out; the blocking read above has none. Both must stamp the client pid.
    const Message polled = reader->Read(10000);
    sent.get();
    EXPECT_EQ(polled.payload, blocking.payload) << EofReason(polled);
    EXPECT_EQ(polled.clientPid, kClientPid);
  }
  // The other way, into the client's end of the pipe.
  reader->Write(Request(3));
  EXPECT_EQ(writer->Read().payload["text"].asString(), "ppp");
}

TEST_F(NamedPipeChannelTest, FullSizeTextPassesAndOneByteMoreIsRefusedUnread) {
  const std::string full = TextOfSize(MaxMessageSize);
  auto sent = std::async(std::launch::async, [&] {
    // Frame and text go as two separate pipe messages, the way the channel frames them.
    RawWrite(Frame(MaxMessageSize));
    RawWrite(full);
  });
  const Message message = reader->Read();
  sent.get();
  EXPECT_EQ(message.service, "s");
  // 28 is the head and tail that TextOfSize adds around the payload.
  EXPECT_EQ(message.payload.asString().size(), MaxMessageSize - 28);

  // One byte over the limit is refused from the frame alone.
  RawWrite(Frame(MaxMessageSize + 1));
  RawWrite("left alone");
  EXPECT_EQ(EofReason(reader->Read()), "<none>");
  EXPECT_EQ(Logged(Logging::LogSeverity::Warning,
                   "NamedPipeChannel::ReadBuffer message size 33554433 exceeds max size 33554432. ClientPID: 4242"),
            1u);
  // The text after a refused frame is left unread in the pipe.
  EXPECT_EQ(RawRead(64), "left alone");

  RawWrite(Frame(MaxMessageSize + 1));
  // The timed read reports the same refusal as an EOF reason with the error text, where the
  // blocking read gave no reason.
  EXPECT_EQ(EofReason(reader->Read(1000)),
            "Failed to read buffer, error=DoReadBuffer: message size 33554433 exceeds maximum 33554432. Error=4336");
}

TEST_F(NamedPipeChannelTest, ReadWithTimeOutTellsWhyItEnded) {
  struct Case {
    std::string frame;  // the length message; empty for none
    std::string text;   // the text message; empty for none
    int timeoutMs;
    std::string reason;
  };
  // The cases are: nothing sent, an empty frame, a frame whose text never comes, a JSON array, an
  // object without service, text that is not JSON, and an 8-byte message read as the 4-byte
  // length.
  const Case cases[] = {
      {"", "", 0, "Failed to read buffer, error=DoReadBuffer size: Timeout after 0ms. Error=1460"},
      {"", "", 120, "Failed to read buffer, error=DoReadBuffer size: Timeout after 120ms. Error=1460"},
      {Frame(0), "", 1000, "Failed to read buffer"},
      {Frame(10), "", 120, "Failed to read buffer, error=DoReadBuffer payload: Timeout after "},
      {Frame(5), "[1,2]", 1000, "Failed to read buffer, logic error="},
      {Frame(2), "{}", 1000, "Failed to read buffer, error code=Invalid message format: "},
      {Frame(8), "not json", 1000, "Failed to read buffer, error code=Invalid message format: "},
      {"abcdefgh", "", 1000, "Failed to read buffer, error=DoReadBuffer size: ReadFile failed. Error=234"},
  };
  for (const auto& c : cases) {
    if (!c.frame.empty()) RawWrite(c.frame);
    if (!c.text.empty()) RawWrite(c.text);
    const auto start = std::chrono::steady_clock::now();
    const std::string reason = EofReason(reader->Read(c.timeoutMs));
    EXPECT_EQ(reason.substr(0, c.reason.size()), c.reason);
    // Each read must end within its own time-out plus two seconds, including the cases that fail
    // at once.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(c.timeoutMs + 2000));
    // Drains what the failed read left, so the next case starts on an empty pipe.
    while (!RawRead(64).empty()) {
    }  // whatever a failed read left behind
  }
}

TEST_F(NamedPipeChannelTest, BlockingReadRefusesBadFrames) {
  RawWrite(Frame(0));
  // A blocking read of a zero-length frame gives an EOF without reason.
  EXPECT_EQ(EofReason(reader->Read()), "<none>");
  RawWrite(Frame(2));
  RawWrite("{}");
  try {
    reader->Read();
    ADD_FAILURE() << "no error";
  } catch (const std::system_error& e) {
    // A well-formed text without service makes the blocking read throw code 87, not return EOF.
    EXPECT_EQ(e.code().value(), 87);
  }
  // A text longer than its announced length is refused by the pipe, not guessed at.
  RawWrite(Frame(2));
  RawWrite("{}{}");
  EXPECT_EQ(EofReason(reader->Read()), "<none>");
  // Drains the unread rest of the over-long text.
  RawRead(64);
  // A peer that leaves in the middle of a frame.
  RawWrite(Frame(100));
  writer->Close();
  EXPECT_EQ(EofReason(reader->Read()), "<none>");
  // The peer leaving mid-frame and the over-long text each log one ReadFromPipe warning, with 109
  // and 234 respectively.
  EXPECT_EQ(Logged(Logging::LogSeverity::Warning, "NamedPipeChannel::ReadFromPipe failed. Error: 109, Handle: "), 1u);
  EXPECT_EQ(Logged(Logging::LogSeverity::Warning, "NamedPipeChannel::ReadFromPipe failed. Error: 234, Handle: "), 1u);
}

// A peer may announce the largest frame and send it slowly, or never: the
// channel holds only what has arrived.
TEST_F(NamedPipeChannelTest, AFrameCostsMemoryOnlyAsItsBytesArrive) {
  // The bound is 8 MiB, far below the 32 MiB the frame announces.
  constexpr size_t kBound = size_t{8} << 20;  // well below the 32 MiB announced
  const size_t before = Platform::Testing::ResidentBytes();
  RawWrite(Frame(MaxMessageSize));
  auto read = std::async(std::launch::async, [&] { return reader->Read(); });
  // The read must still be waiting after 500 ms, because none of the announced bytes have come.
  ASSERT_EQ(read.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout);
  EXPECT_LT(Platform::Testing::ResidentBytes(), before + kBound);
  // Closing the writer ends the waiting read with an EOF that has no reason.
  writer->Close();
  EXPECT_EQ(EofReason(read.get()), "<none>");

  // A text shorter than announced is read as far as it goes.
  reader.reset();
  writer.reset();
  Open(PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE);
  RawWrite(Frame(1000));
  // This 19-byte text stands for a 1000-byte frame and is parsed as it is.
  RawWrite(R"({"service":"short"})");
  EXPECT_EQ(reader->Read().service, "short");
}

TEST_F(NamedPipeChannelTest, WriteToAPeerThatLeftClosesTheChannel) {
  reader.reset();  // closes the server's end
  try {
    writer->Write(Request(1));
    ADD_FAILURE() << "no error";
  } catch (const std::system_error& e) {
    // Either of the two codes can come from a peer that has gone; the text is what the test
    // checks.
    EXPECT_TRUE(e.code().value() == 232 || e.code().value() == 109) << e.code().value();
    EXPECT_EQ(std::string(e.what()).rfind("The connection was broken.", 0), 0u) << e.what();
  }
  EXPECT_EQ(Logged(Logging::LogSeverity::Warning, "NamedPipeChannel::WriteToPipe failed. Error: "), 1u);
  // Once a write has failed the channel is closed, so the next write returns without trying and
  // logs nothing more.
  EXPECT_NO_THROW(writer->Write(Request(1)));
  EXPECT_EQ(Logged(Logging::LogSeverity::Warning, "NamedPipeChannel::WriteToPipe failed."), 1u) << "closed: not tried";
  EXPECT_TRUE(IsEofMessage(writer->Read()));
  // The timed read on the closed channel gives the invalid-handle reason.
  EXPECT_EQ(EofReason(writer->Read(10)), "The handle is invalid");
}

TEST_F(NamedPipeChannelTest, CancelWakesABlockedReadOrClosesAnIdleChannel) {
  auto blocked = std::async(std::launch::async, [&] { return reader->Read(); });
  EXPECT_EQ(blocked.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  // Cancelling while a read waits ends that read with an EOF.
  reader->CancelReadOperation();
  EXPECT_TRUE(IsEofMessage(blocked.get()));

  // The channel stays open after waking a reader.
  writer->Write(Request(1));
  EXPECT_EQ(reader->Read().id, 77u);

  writer->Write(Request(1));
  reader->CancelReadOperation();  // nothing waits: the channel closes, unread data or not
  EXPECT_EQ(Logged(Logging::LogSeverity::Debug,
                   "NamedPipeChannel::CancelReadOperation: no pending I/O, closing handle to unblock reader. "
                   "ClientPID: 4242"),
            1u);
  const auto start = std::chrono::steady_clock::now();
  // The read after the close returns an EOF within a second, even though a message was still
  // waiting.
  EXPECT_TRUE(IsEofMessage(reader->Read()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

TEST_F(NamedPipeChannelTest, CancelReachesAReadThatIsAboutToWait) {
  // Cancels racing the start of reads: each read ends, none is left waiting.
  for (int i = 0; i < 200; ++i) {
    SCOPED_TRACE(i);
    // Each round opens a new channel on a new client handle; the shared_ptr keeps it alive for the
    // async read.
    auto channel = std::make_shared<NamedPipeChannel>(
        CreateFileW(kName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr), 0, nullptr,
        std::make_unique<JsonMessageSerializer>());
    auto read = std::async(std::launch::async, [channel] { return channel->Read(); });
    // The cancel may come before the read starts waiting or after; either way the read must end.
    channel->CancelReadOperation();
    ASSERT_EQ(read.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(IsEofMessage(read.get()));
  }
}

TEST_F(NamedPipeChannelTest, PollingReadsOfRawPipes) {
  char buffer[8] = {};
  auto later = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    RawWrite("pid!");
  });
  // Nothing is there yet, so the read waits for the 4 bytes written after 150 ms.
  ReadPipeWithTimeout(serverPipe, buffer, 4, 5000, "label");
  later.get();
  EXPECT_EQ(std::string(buffer, 4), "pid!");

  RawWrite("12345678");
  // The 8-byte buffer takes an 8-byte message whole; 4 is the fewest bytes accepted.
  EXPECT_EQ(ReadPipeMessageWithTimeout(serverPipe, buffer, 8, 4, 1000, "label"), 8u);
  RawWrite("123456789");
  try {
    // A 9-byte message does not fit the 8-byte buffer, so ReadFile's error 234 is thrown behind
    // the label.
    ReadPipeMessageWithTimeout(serverPipe, buffer, 8, 4, 1000, "label");
    ADD_FAILURE() << "no error";
  } catch (const Velqa::last_error_exception& e) {
    EXPECT_STREQ(e.what(), "label: ReadFile failed. Error=234");
  }
  // Drains the rest of the message that did not fit.
  RawRead(64);
  // Shorter than the minimum: it waits for more until the time-out.
  RawWrite("12");
  try {
    ReadPipeMessageWithTimeout(serverPipe, buffer, 8, 4, 100, "label");
    ADD_FAILURE() << "no error";
  } catch (const Velqa::last_error_exception& e) {
    EXPECT_STREQ(e.what(), "label: Timeout after 100ms. Error=1460");
    // error() returns the same code that what() shows after Error=.
    EXPECT_EQ(e.error(), 1460u);
  }
}

TEST_F(NamedPipeChannelTest, MessageReadRefusesAByteTypePipeAtOnce) {
  reader.reset();
  writer.reset();
  // Reopens the pipe in byte mode, so a message read has no message boundaries to use.
  Open(PIPE_TYPE_BYTE | PIPE_READMODE_BYTE);
  char buffer[8];
  const auto start = std::chrono::steady_clock::now();
  try {
    ReadPipeMessageWithTimeout(serverPipe, buffer, 8, 4, 10000, "label");
    ADD_FAILURE() << "no error";
  } catch (const Velqa::last_error_exception& e) {
    EXPECT_STREQ(e.what(), "label: Pipe is not a message-mode pipe. Error=1");
  }
  // The refusal comes at once, not after the 10-second time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

}  // namespace
}  // namespace Messaging
