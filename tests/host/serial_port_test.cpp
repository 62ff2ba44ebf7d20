/*
 * Runs the port operations against a pseudo-terminal, so that the kernel's own line handling is
 * part of what is checked. The fixture opens the slave by its path through the operation table,
 * while the test plays the device on the master side. Since the port never waits for input, a test
 * first sends, then waits for the descriptor to become readable, and only then reads. Open
 * failures are tested apart from the fixture, because they need no working line.
 */
#include "host/serial_port.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "host/temporary_path.h"
#include "tests/host/captured_log.h"
#include "tests/host/pseudo_terminal.h"

namespace spcball::host {
namespace {

using testing::CapturedLog;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using testing::PseudoTerminal;
using testing::waitReadable;

// Holds one line and one port that starts closed; each test opens it itself, so that the closed
// state can be tested too. The port's name points into the string line_ owns, so line_ must
// outlive its use.
class SerialPortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Marks the port closed. The zero left by value initialisation would be a valid descriptor,
    // usually standard input.
    port_.fd = -1;
    port_.name = line_.slavePath().c_str();
    port_.settings = "8N1,9600";
    port_.ops = &serialPortOps();
  }
  // Runs after tests that have closed the port or never opened it as well, which relies on
  // PortClose accepting a closed port.
  void TearDown() override { port_.ops->PortClose(&port_); }

  int32_t open() { return port_.ops->PortOpen(&port_); }
  int32_t control(int32_t code, const char* argument = nullptr) {
    return port_.ops->PortControl(&port_, code, const_cast<char*>(argument));
  }
  // `length` goes in as the capacity and comes back as the number of bytes read. An empty result
  // therefore means an open line with nothing to deliver, as a status other than 0 fails the test
  // here.
  std::vector<std::uint8_t> read(int32_t capacity) {
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(capacity));
    int32_t length = capacity;
    EXPECT_EQ(port_.ops->PortRead(&port_, &length, buffer.data()), 0);
    EXPECT_GE(length, 0);
    buffer.resize(static_cast<std::size_t>(length));
    return buffer;
  }
  int32_t write(const std::string& text) {
    int32_t length = static_cast<int32_t>(text.size());
    const int32_t result = port_.ops->PortWrite(&port_, &length, text.data());
    // A short write would show here: the count handed back must still be the whole size.
    EXPECT_EQ(length, static_cast<int32_t>(text.size()));
    return result;
  }
  termios attributes() {
    termios current{};
    EXPECT_EQ(tcgetattr(port_.fd, &current), 0);
    return current;
  }

  PseudoTerminal line_;
  iqPort port_{};
};

TEST_F(SerialPortTest, OpensRawWithoutFlowControlSoEveryByteArrivesUnchanged) {
  ASSERT_EQ(open(), 0);
  ASSERT_NE(port_.fd, -1);
  EXPECT_NE(fcntl(port_.fd, F_GETFL) & O_NONBLOCK, 0);
  const termios current = attributes();
  EXPECT_EQ(current.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
  EXPECT_EQ(current.c_iflag & (IXON | IXOFF | IXANY | ICRNL | INLCR | IGNCR | ISTRIP), 0u);
  EXPECT_EQ(current.c_oflag & OPOST, 0u);
  EXPECT_EQ(current.c_cflag & CRTSCTS, 0u);
  // CLOCAL makes the line ignore the modem control lines, and CREAD lets it receive at all.
  EXPECT_EQ(current.c_cflag & (CLOCAL | CREAD), tcflag_t{CLOCAL | CREAD});
  EXPECT_EQ(current.c_cflag & CSIZE, tcflag_t{CS8});
  EXPECT_EQ(cfgetospeed(&current), speed_t{B9600});

  // XON, XOFF, CR, LF and the escape character are data to the driver.
  const std::vector<std::uint8_t> bytes{0x11, 0x13, 'D', 0x0D, 0x0A, '^', 0x00, 0xFF};
  line_.send(bytes);
  ASSERT_TRUE(waitReadable(port_.fd));
  EXPECT_THAT(read(1023), ElementsAreArray(bytes));
}

// In packet reads every byte value still arrives as it was sent, and a read brings a packet only
// once its CR is there.
TEST_F(SerialPortTest, PacketReadsDeliverEveryByteUpToEachCr) {
  ASSERT_EQ(open(), 0);
  ASSERT_TRUE(enablePacketReads(port_.fd));
  std::vector<std::uint8_t> everyValue;
  for (int value = 0; value < 256; ++value) {
    // CR would end the run early, so it is left out here and added last: 255 other values and one
    // CR make 256 bytes.
    if (value != 0x0D) {
      everyValue.push_back(static_cast<std::uint8_t>(value));
    }
  }
  everyValue.push_back(0x0D);
  line_.send(everyValue);
  // LF ends a line too, so the bytes may come in more than one read; none is held past the CR.
  std::vector<std::uint8_t> received;
  while (received.size() < everyValue.size()) {
    ASSERT_TRUE(waitReadable(port_.fd)) << received.size() << " bytes received";
    const std::vector<std::uint8_t> run = read(1023);
    received.insert(received.end(), run.begin(), run.end());
  }
  EXPECT_THAT(received, ElementsAreArray(everyValue));

  // One send carries a whole packet and the start of the next. The first read stops after the four
  // bytes up to the CR although it has room for 1023; 'D', 0x01 and 0x02 become readable once 0x0D
  // follows, and then arrive together with 0x03 as five bytes.
  line_.send(std::vector<std::uint8_t>{'K', 0x00, 0x20, 0x0D, 'D', 0x01, 0x02});
  ASSERT_TRUE(waitReadable(port_.fd));
  EXPECT_THAT(read(1023), ElementsAreArray(std::vector<std::uint8_t>{'K', 0x00, 0x20, 0x0D}));
  EXPECT_TRUE(read(1023).empty()) << "the bytes after the CR wait for theirs";
  line_.send(std::vector<std::uint8_t>{0x03, 0x0D});
  ASSERT_TRUE(waitReadable(port_.fd));
  EXPECT_THAT(read(1023), ElementsAreArray(std::vector<std::uint8_t>{'D', 0x01, 0x02, 0x03, 0x0D}));
}

// Packet reads rest on the terminal's canonical mode, which holds input until a line ends.
// Applying settings must clear it even when they equal those in force; otherwise "@1", which has
// no line end, would never become readable.
TEST_F(SerialPortTest, ApplyingSettingsEndsPacketReads) {
  ASSERT_EQ(open(), 0);
  ASSERT_TRUE(enablePacketReads(port_.fd));
  EXPECT_NE(attributes().c_lflag & ICANON, 0u);
  ASSERT_EQ(control(IQ_PORT_APPLY_SETTINGS, "8N1,9600"), 0);
  EXPECT_EQ(attributes().c_lflag & ICANON, 0u);
  line_.send("@1");
  ASSERT_TRUE(waitReadable(port_.fd));
  EXPECT_THAT(read(1023), ElementsAreArray({'@', '1'}));
}

// One settings text and the termios values it must lead to. "5O1,2400", for example, means CS5,
// PARENB with PARODD, one stop bit and B2400.
struct AppliedSettings {
  const char* text;
  tcflag_t size;
  tcflag_t parity;  // PARENB and PARODD as set
  bool twoStopBits;
  speed_t speed;
};

class AppliedSettingsTest : public SerialPortTest,
                            public ::testing::WithParamInterface<AppliedSettings> {};

TEST_P(AppliedSettingsTest, ReadBackFromTheLine) {
  const AppliedSettings& expected = GetParam();
  ASSERT_EQ(open(), 0);
  ASSERT_EQ(control(IQ_PORT_APPLY_SETTINGS, expected.text), 0);
  // A pseudo-terminal keeps the rate and the stop bits but always runs 8 bits without parity,
  // so those two are checked on the attributes the port layer builds.
  const termios current = attributes();
  EXPECT_EQ((current.c_cflag & CSTOPB) != 0, expected.twoStopBits);
  EXPECT_EQ(cfgetispeed(&current), expected.speed);
  EXPECT_EQ(cfgetospeed(&current), expected.speed);
  EXPECT_EQ(current.c_iflag & (IXON | IXOFF), 0u);

  termios built = current;
  makeRawLine(built, parseLineSettings(expected.text).value());
  EXPECT_EQ(built.c_cflag & CSIZE, expected.size);
  EXPECT_EQ(built.c_cflag & (PARENB | PARODD), expected.parity);
  // Input parity checking must be on exactly when the text asks for a parity: on for "7E2,4800",
  // off for "6N2,115200".
  EXPECT_EQ((built.c_iflag & INPCK) != 0, expected.parity != 0);
  EXPECT_EQ((built.c_cflag & CSTOPB) != 0, expected.twoStopBits);
  EXPECT_EQ(cfgetospeed(&built), expected.speed);
}

INSTANTIATE_TEST_SUITE_P(Texts, AppliedSettingsTest,
                         ::testing::Values(AppliedSettings{"8N1,1200", CS8, 0, false, B1200},
                                           AppliedSettings{"8N1,19200", CS8, 0, false, B19200},
                                           AppliedSettings{"7E2,4800", CS7, PARENB, true, B4800},
                                           AppliedSettings{"5O1,2400", CS5, PARENB | PARODD, false,
                                                           B2400},
                                           AppliedSettings{"6N2,115200", CS6, 0, true, B115200}));

// The line is first set to 4800, which differs from the fixture's 9600. Most of the refused texts
// name 9600, so one that was applied in spite of the refusal, such as "8N3,9600", would show in
// the speed read back.
TEST_F(SerialPortTest, RefusesSettingsItCannotApplyAndKeepsTheLineAsItWas) {
  ASSERT_EQ(open(), 0);
  ASSERT_EQ(control(IQ_PORT_APPLY_SETTINGS, "8N1,4800"), 0);
  for (const char* text :
       {"", "8N1", "8N1,", "9N1,9600", "4N1,9600", "8X1,9600", "8n1,9600", "8N3,9600", "8N1;9600",
        "8N1,9601", "8N1,96a0", "8N1,-9600", "8N1, 9600", "8N1,99999999999999999999"}) {
    SCOPED_TRACE(text);
    CapturedLog log;
    EXPECT_EQ(control(IQ_PORT_APPLY_SETTINGS, text), 1);
    EXPECT_THAT(log.text(), HasSubstr("unsupported line settings \"" + std::string(text) + "\""));
    const termios after = attributes();
    EXPECT_EQ(cfgetospeed(&after), speed_t{B4800});
  }
  CapturedLog log;
  // With a null argument there is no text to quote, so only the general part of the message is
  // expected.
  EXPECT_EQ(control(IQ_PORT_APPLY_SETTINGS, nullptr), 1);
  EXPECT_THAT(log.text(), HasSubstr("unsupported line settings"));
}

// Bytes beyond the capacity stay in the line for the next read: of "12345", a read of 3 leaves
// "45". An empty line and a capacity of 0 both give an empty result and no error.
TEST_F(SerialPortTest, ReadDeliversWhatHasArrivedWithoutWaiting) {
  ASSERT_EQ(open(), 0);
  EXPECT_TRUE(read(1023).empty());

  line_.send("12345");
  ASSERT_TRUE(waitReadable(port_.fd));
  EXPECT_THAT(read(3), ElementsAreArray({'1', '2', '3'}));
  EXPECT_THAT(read(1023), ElementsAreArray({'4', '5'}));
  EXPECT_TRUE(read(1023).empty());
  EXPECT_TRUE(read(0).empty());
}

TEST_F(SerialPortTest, WriteDeliversTheWholeRunThroughAFullOutputBuffer) {
  ASSERT_EQ(open(), 0);
  // Far more than a pseudo-terminal buffers, so writes come back short and with EAGAIN.
  std::string bytes(256 * 1024, '\0');
  // The values count up and wrap after 256, so bytes lost or swapped within a stretch would show,
  // which a constant fill would hide.
  std::iota(bytes.begin(), bytes.end(), '\0');
  std::vector<std::uint8_t> received;
  // The master must be emptied while the write is under way. On a single thread the write would
  // wait for room that nobody makes.
  std::thread reader([&] { received = line_.receive(bytes.size(), std::chrono::seconds(20)); });
  EXPECT_EQ(write(bytes), 0);
  reader.join();
  ASSERT_EQ(received.size(), bytes.size());
  // Compared as a plain truth value, so that a mismatch does not print 262144 elements.
  EXPECT_TRUE(received == std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

// Both directions hold data when the request comes: unread input on the port's side and 8 bytes of
// output that the master has not read. Only the input may vanish. The 12 bytes sent afterwards
// show that the line still receives.
TEST_F(SerialPortTest, HandshakeRequestDropsUnreadInputButNotOutput) {
  ASSERT_EQ(open(), 0);
  line_.send("stale motion packets");
  ASSERT_TRUE(waitReadable(port_.fd));
  ASSERT_EQ(write("\r@RESET\r"), 0);

  EXPECT_EQ(control(IQ_PORT_HANDSHAKE), 0);
  EXPECT_TRUE(read(1023).empty());
  EXPECT_THAT(line_.receive(8), ElementsAreArray({'\r', '@', 'R', 'E', 'S', 'E', 'T', '\r'}));

  line_.send("@1 Spaceball");
  ASSERT_TRUE(waitReadable(port_.fd));
  EXPECT_EQ(read(1023).size(), 12u);
}

TEST_F(SerialPortTest, BeforeCloseRequestLetsTheLastCommandOut) {
  ASSERT_EQ(open(), 0);
  // The explicit length keeps the NUL inside the command; without it the string would end after
  // "\rFR".
  ASSERT_EQ(write(std::string("\rFR\0\r", 5)), 0);
  EXPECT_EQ(control(IQ_PORT_BEFORE_CLOSE), 0);
  EXPECT_EQ(port_.ops->PortClose(&port_), 0);
  EXPECT_EQ(port_.fd, -1);
  // Read after the port has closed, so the command must have left the port by then.
  EXPECT_THAT(line_.receive(5), ElementsAreArray({'\r', 'F', 'R', '\0', '\r'}));
}

// The port was never opened. Read and write report 1 and set the length to 0, so a caller that
// looks only at the length sees no bytes moved, while closing again counts as success. None of
// this may reach the log.
TEST_F(SerialPortTest, OperationsOnAClosedPortDoNothing) {
  CapturedLog log;
  std::uint8_t buffer[8];
  int32_t length = sizeof buffer;
  EXPECT_EQ(port_.ops->PortRead(&port_, &length, buffer), 1);
  EXPECT_EQ(length, 0);
  length = 4;
  EXPECT_EQ(port_.ops->PortWrite(&port_, &length, "abcd"), 1);
  EXPECT_EQ(length, 0);
  EXPECT_EQ(control(IQ_PORT_BEFORE_CLOSE), 1);
  EXPECT_EQ(port_.ops->PortClose(&port_), 0);
  EXPECT_EQ(log.text(), "");
}

// The master stays open between the two opens, so it is the same terminal that must accept the
// second one.
TEST_F(SerialPortTest, ReopensAfterCloseDespiteExclusiveMode) {
  ASSERT_EQ(open(), 0);
  ASSERT_EQ(port_.ops->PortClose(&port_), 0);
  ASSERT_EQ(open(), 0);
  line_.send("x");
  EXPECT_TRUE(waitReadable(port_.fd));
}

// A line that is gone and a line that is merely quiet both give length 0; the status tells them
// apart, 1 here against 0 for a quiet one.
TEST_F(SerialPortTest, ReadReportsTheLineGoneWhenTheOtherEndCloses) {
  ASSERT_EQ(open(), 0);
  line_.unplug();
  std::uint8_t buffer[16];
  int32_t length = sizeof buffer;
  EXPECT_EQ(port_.ops->PortRead(&port_, &length, buffer), 1);
  EXPECT_EQ(length, 0);
  EXPECT_EQ(readAvailable(port_.fd, buffer).status, ReadOutcome::Status::kGone);
}

TEST(SerialPortOpenTest, FailureNamesThePathAndTheReason) {
  iqPort port{};
  port.fd = -1;
  port.ops = &serialPortOps();
  {
    CapturedLog log;
    port.name = "/nonexistent/ttyUSB9";
    EXPECT_EQ(port.ops->PortOpen(&port), 1);
    EXPECT_EQ(port.fd, -1);
    EXPECT_THAT(log.text(), HasSubstr("/nonexistent/ttyUSB9: No such file or directory"));
    EXPECT_THAT(log.text(), HasSubstr("plugged in"));
  }
  {
    std::string path = host::temporaryPattern("spcball-host-test");
    // mkstemp writes the final name over the pattern, so `path` names a real, empty file
    // afterwards. It can be opened but is no terminal, which takes the failure past the open
    // itself.
    const int fd = mkstemp(path.data());
    ASSERT_NE(fd, -1);
    close(fd);
    CapturedLog log;
    port.name = path.c_str();
    EXPECT_EQ(port.ops->PortOpen(&port), 1);
    EXPECT_EQ(port.fd, -1);
    EXPECT_THAT(log.text(), HasSubstr(path + " is not a serial port"));
    std::remove(path.c_str());
  }
  {
    CapturedLog log;
    port.name = nullptr;
    EXPECT_EQ(port.ops->PortOpen(&port), 1);
    EXPECT_THAT(log.text(), HasSubstr("no device path"));
  }
}

}  // namespace
}  // namespace spcball::host
