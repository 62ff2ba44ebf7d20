/*
 * Checks how reply bytes become readable lines, and how a recorder picks the reset replies out of
 * a port's traffic. The recorder takes over the port's ops and hostData when it is built, so the
 * fixture's calls through port_.ops reach it first and the scripted functions after it. Those find
 * their ScriptedPort through hostData, take their reads from its queue and note the calls in
 * order. The port must be set up before a recorder is built, since the recorder's end has to give
 * back the same ops and hostData.
 */
#include "host/handshake_reply.h"

#include <deque>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace spcball::host {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::vector<std::uint8_t> bytesOf(const std::string& text) {
  return {text.begin(), text.end()};
}

struct LinesCase {
  const char* label;
  std::string reply;
  std::vector<std::string> lines;
};

TEST(PrintableReplyLines, KeepsWholeReadableLinesOnly) {
  const std::vector<LinesCase> cases = {
      {"a reset banner",
       "\r@1 Spaceball alive and well after a reset.\r@2 Firmware version 2.63 created on "
       "14-Mar-1994.\r",
       {"@1 Spaceball alive and well after a reset.",
        "@2 Firmware version 2.63 created on 14-Mar-1994."}},
      {"line feeds end lines too, blanks are trimmed", "  one \r\ntwo\n", {"one", "two"}},
      {"a line with a control byte is noise", "go\x01od\rfine\r", {"fine"}},
      {"a line with a byte outside ASCII is noise", "caf\xe9\rok\r", {"ok"}},
      {"an unended last line may be cut short", "whole\rcut sho", {"whole"}},
      {"nothing but line ends and blanks", "\r\n  \r", {}},
      {"nothing at all", "", {}},
  };
  for (const LinesCase& c : cases) {
    EXPECT_EQ(printableReplyLines(bytesOf(c.reply)), c.lines) << c.label;
  }
}

// A port whose reads deliver scripted runs and which notes what it was asked.
struct ScriptedPort {
  std::deque<std::string> reads;
  std::vector<std::string> calls;
  void* hostDataSeen = nullptr;
};

// The cast holds only while hostData is the fixture's own scripted_, so a recorder in between must
// let these functions see the original pointer, not its own.
ScriptedPort* scripted(iqPort* port) {
  return static_cast<ScriptedPort*>(port->hostData);
}

extern "C" {
static int32_t scriptedOpen(iqPort* port) {
  scripted(port)->calls.push_back("open");
  return 0;
}
static int32_t scriptedClose(iqPort* port) {
  scripted(port)->calls.push_back("close");
  return 0;
}
static int32_t scriptedControl(iqPort* port, int32_t code, void*) {
  scripted(port)->calls.push_back("control " + std::to_string(code));
  return 0;
}
static int32_t scriptedReserved(iqPort*) {
  return 1;
}
static int32_t scriptedRead(iqPort* port, int32_t* length, void* buffer) {
  ScriptedPort& self = *scripted(port);
  self.calls.push_back("read");
  // With the queue empty the read succeeds with no bytes. The incoming length is not looked at, so
  // a scripted run must fit the caller's buffer of 1024 bytes.
  std::string run;
  if (!self.reads.empty()) {
    run = self.reads.front();
    self.reads.pop_front();
  }
  run.copy(static_cast<char*>(buffer), run.size());
  *length = static_cast<int32_t>(run.size());
  return 0;
}
static int32_t scriptedWrite(iqPort* port, int32_t*, const void*) {
  scripted(port)->calls.push_back("write");
  return 0;
}
}

const iqPortOps kScriptedOps{scriptedOpen,     scriptedClose, scriptedControl, scriptedReserved,
                             scriptedReserved, scriptedRead,  scriptedWrite};

class HandshakeReplyRecorderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_.fd = -1;
    port_.ops = &kScriptedOps;
    port_.hostData = &scripted_;
  }

  // What a reset handshake does to the port: its mark, a drain, the reset command and the reply
  // read; when the reply is accepted, the setup commands, a drain and the closing mark.
  void handshake(bool accepted) {
    control(IQ_PORT_HANDSHAKE);
    read();
    write();
    read();
    if (accepted) {
      for (int command = 0; command < 6; ++command) {
        write();
      }
      read();
      control(IQ_PORT_HANDSHAKE);
    }
  }
  void control(int32_t code) { port_.ops->PortControl(&port_, code, nullptr); }
  void read() {
    char buffer[1024];
    int32_t length = 1023;
    port_.ops->PortRead(&port_, &length, buffer);
  }
  void write() {
    int32_t length = 8;
    port_.ops->PortWrite(&port_, &length, "\r@RESET\r");
  }

  ScriptedPort scripted_;
  iqPort port_{};
};

TEST_F(HandshakeReplyRecorderTest, RecordsTheReadAfterEachHandshakesFirstWrite) {
  HandshakeReplyRecorder recorder(port_);
  // Two failed handshakes and a successful one, as a probe at three rates makes them.
  scripted_.reads = {"stale", "", "", "garbled\x8f", "", "@1 Spaceball\r", "after setup"};
  // Each handshake takes a drain and then a reply from the queue: "stale" and nothing, nothing and
  // the garbled run, nothing and the banner, with "after setup" left for the closing drain. A
  // failed handshake makes no closing mark, so the next mark must start a new record, while the
  // mark that closes the third must not add one.
  handshake(false);
  handshake(false);
  handshake(true);
  EXPECT_THAT(recorder.replies(),
              ElementsAre(IsEmpty(), bytesOf("garbled\x8f"), bytesOf("@1 Spaceball\r")));
}

TEST_F(HandshakeReplyRecorderTest, PassesEveryCallOnAndGivesThePortBack) {
  {
    HandshakeReplyRecorder recorder(port_);
    port_.ops->PortOpen(&port_);
    handshake(true);
    port_.ops->PortClose(&port_);
    EXPECT_EQ(port_.hostData, &recorder);
  }
  // One "control 6" opens the handshake and one closes it; the six writes after the second read
  // are the setup commands.
  EXPECT_THAT(scripted_.calls,
              ElementsAre("open", "control 6", "read", "write", "read", "write", "write", "write",
                          "write", "write", "write", "read", "control 6", "close"));
  EXPECT_EQ(port_.ops, &kScriptedOps);
  EXPECT_EQ(port_.hostData, &scripted_);
}

}  // namespace
}  // namespace spcball::host
