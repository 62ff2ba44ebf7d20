/*
 * Decodes the fuzz input into steps, applies them to a fixed set of in-process sessions and stops
 * at the first rule that breaks. runServerSessions makes one Input and one Run, and Run::step
 * reads an opcode with its arguments, acts on the sessions and then calls check. The clients share
 * the device, shaping, profiles, log and tuning hooks, which context() gathers for the sessions.
 * Time is the value now_, moved by the input and not by a real clock.
 */
#include "fuzz/session_harness.h"

#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "bridges/spnav/device_info.h"
#include "bridges/spnav/profiles.h"
#include "bridges/spnav/program_names.h"
#include "bridges/spnav/protocol.h"
#include "bridges/spnav/session.h"
#include "bridges/spnav/shaping.h"
#include "bridges/spnav/translator.h"
#include "bridges/spnav/tuning.h"

namespace spcball::fuzzing {
namespace {

using spnav::Session;
using Clock = std::chrono::steady_clock;

// step picks a client from two opcode bits, so more than four clients would leave some that no
// opcode can choose.
constexpr std::size_t kClients = 3;
constexpr std::size_t kQueueCapacity = 64;
// A single time step reaches this with an argument of 50 or more, since 50 * 10 ms = 500 ms.
constexpr std::chrono::milliseconds kFirstWordGrace{500};

// The codes a request step chooses from: every one the server knows, and one it does not.
constexpr std::uint32_t kCodes[] = {spnav::wire::kSetName,
                                    spnav::wire::kSetSensitivity,
                                    spnav::wire::kGetSensitivity,
                                    spnav::wire::kSetEventMask,
                                    spnav::wire::kGetEventMask,
                                    spnav::wire::kDeviceName,
                                    spnav::wire::kDevicePath,
                                    spnav::wire::kDeviceAxes,
                                    spnav::wire::kDeviceButtons,
                                    spnav::wire::kDeviceUsbId,
                                    spnav::wire::kDeviceType,
                                    spnav::wire::kGetGlobalSensitivity,
                                    spnav::wire::kGetAxisSensitivity,
                                    spnav::wire::kGetDeadZone,
                                    spnav::wire::kGetInvert,
                                    spnav::wire::kGetAxisMap,
                                    spnav::wire::kSetSerialDevice,
                                    spnav::wire::kTuneWatch,
                                    spnav::wire::kTuneGetGlobal,
                                    spnav::wire::kTuneGetAxis,
                                    spnav::wire::kTuneSetGlobal,
                                    spnav::wire::kTuneSetAxis,
                                    spnav::wire::kTuneApply,
                                    spnav::wire::kTuneReload,
                                    spnav::wire::kTuneConfigFile,
                                    0x4242};

// The input, taken a byte at a time; past its end every byte reads 0.
class Input {
 public:
  // Borrows the buffer without copying it, so the data must outlive this object.
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool done() const { return at_ >= size_; }
  std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  // Reads four bytes, highest first: 00 00 01 02 gives 258 and FF FF FF FE gives -2. The value is
  // built unsigned so that shifting into the top bit is well defined.
  std::int32_t word() {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      value = (value << 8) | byte();
    }
    return static_cast<std::int32_t>(value);
  }
  // Unlike byte(), this does not pad with zeros: when the input runs out the result is shorter
  // than `count`, so callers must go by its size.
  std::vector<std::byte> bytes(std::size_t count) {
    std::vector<std::byte> out;
    for (std::size_t i = 0; i < count && !done(); ++i) {
      out.push_back(static_cast<std::byte>(byte()));
    }
    return out;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// Copies the value as it lies in memory, so words keep the host's byte order. T must be trivially
// copyable.
template <typename T>
std::vector<std::byte> bytesOf(const T& value) {
  std::vector<std::byte> out(sizeof value);
  std::memcpy(out.data(), &value, sizeof value);
  return out;
}

struct Client {
  // Filled for each client by Run's constructor and refilled in place afterwards, which is why the
  // code dereferences it without a test.
  std::optional<Session> session;
  Clock::time_point connectedAt;
  // Carries the answer from one check to the next. connect clears it, but the restart step does
  // not, so a restored session must still be decided if the old one was.
  bool decided = false;  // its protocol has been settled
};

class Run {
 public:
  Run() {
    for (std::size_t i = 0; i < kClients; ++i) {
      connect(i);
    }
  }

  std::string step(Input& input) {
    const std::uint8_t opcode = input.byte();
    // Bits 4-5 can say 3, which wraps to client 0: opcode 0x35 is action 5 on client 0. Bits 6-7
    // are ignored.
    const std::size_t which = ((opcode >> 4) & 3) % kClients;
    Client& client = clients_[which];
    switch (opcode & 0x0F) {
      case 0:
      case 1:
      case 2:
      case 3:
        send(which, input.bytes(input.byte()));
        break;
      case 4: {
        spnav::wire::Request request;
        // The table has 26 codes, so byte 25 picks the unknown 0x4242 and byte 26 wraps round to
        // kSetName. Data words past the end of the input become 0.
        request.type = spnav::wire::kRequestTag | kCodes[input.byte() % std::size(kCodes)];
        for (std::int32_t& word : request.data) {
          word = input.word();
        }
        send(which, bytesOf(request));
        break;
      }
      case 5:
        sendName(which, input);
        break;
      case 6:
        now_ += std::chrono::milliseconds(10 * input.byte());
        for (Client& each : clients_) {
          // Looks at all clients, since the clock is common to them. A restart keeps connectedAt,
          // so a client that is still undecided does not gain a new grace period by it.
          if (each.session->protocol() == Session::Protocol::kUndecided &&
              now_ - each.connectedAt >= kFirstWordGrace) {
            each.session->settleOnVersion0();
          }
        }
        break;
      case 7: {
        spnav::DeviceRecord record;
        for (std::int32_t& axis : record.axes) {
          axis = static_cast<std::int16_t>((input.byte() << 8) | input.byte());
        }
        // The period is the harness time since the last motion step, whichever client the opcode
        // named; it is 0 when no time step came between the two.
        record.periodMs = static_cast<std::uint32_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(now_ - lastMotion_).count());
        lastMotion_ = now_;
        offerToAll(record);
        break;
      }
      case 8: {
        const std::uint8_t what = input.byte();
        spnav::DeviceRecord record;
        record.kind = (what & 0x80) != 0 ? spnav::DeviceRecord::Kind::kPress
                                         : spnav::DeviceRecord::Kind::kRelease;
        // Values 12 to 15 wrap to buttons 0 to 3: the byte 0x8D is a press of button 1.
        record.button = (what & 0x0F) % 12;
        offerToAll(record);
        break;
      }
      case 9:
        drain(client, 4 * std::size_t{input.byte()});
        break;
      case 10:
        // The new set must be in place before the loop, because context() hands each session the
        // profiles held at that moment.
        profiles_ = profileSet(input.byte());
        for (Client& each : clients_) {
          each.session->chooseShaping(context());
        }
        break;
      case 11:
        client.session->identifyProgram(context());
        break;
      case 12: {
        // The snapshot is taken into a local first because emplace destroys the old session before
        // it builds the new one. The id is carried over as well, unlike in connect, which gives
        // out a new one.
        const Session::Snapshot snapshot = client.session->snapshot();
        client.session.emplace(client.session->id(), kQueueCapacity, snapshot, context(),
                               peerOf(which));
        if (client.session->name() != snapshot.name) {
          return "a restart changed the client's name";
        }
        break;
      }
      case 13:
        connect(which);
        break;
      default:
        // Sends one bare word, not a whole request record, with the version in its low byte. The
        // mask on the opcode leaves just 14 and 15 to arrive here.
        send(which,
             bytesOf(spnav::wire::kRequestTag | spnav::wire::kChangeProtocol | input.byte()));
        break;
    }
    return check();
  }

 private:
  // Credentials go with the place in the array and not with the connection: a client that replaces
  // another at index 1 has pid 1001 and is root's again.
  static std::optional<spnav::PeerCredentials> peerOf(std::size_t which) {
    // The second client is root's, who may change the settings; the others are a user's.
    return spnav::PeerCredentials{static_cast<long>(1000 + which), which == 1 ? 0 : 1000};
  }

  // Bit 0 adds the first profile and bit 1 the second, so 3 gives both and 4 gives an empty set;
  // the higher bits have no effect.
  static std::vector<spnav::Profile> profileSet(std::uint8_t choice) {
    std::vector<spnav::Profile> profiles;
    spnav::Shaping doubled;
    doubled.sensitivity = 2.0f;
    if ((choice & 1) != 0) {
      profiles.push_back({"FreeCAD", doubled});
    }
    if ((choice & 2) != 0) {
      profiles.push_back({"blender*", spnav::Shaping{}});
    }
    return profiles;
  }

  // Made anew for each call, so that it reflects the current profiles_. It carries a pointer to
  // tuning_, which belongs to this Run.
  spnav::SessionContext context() {
    return spnav::SessionContext{device_, shaping_, profiles_, log_, programNames_, &tuning_};
  }

  // Replaces whatever session the place held. The id counter moves on each time, so a newcomer
  // does not share an id with the client before it, and `decided` is cleared because a new session
  // may rightly be undecided.
  void connect(std::size_t which) {
    Client& client = clients_[which];
    client.session.emplace(nextId_++, kQueueCapacity, shaping_, peerOf(which));
    client.connectedAt = now_;
    client.decided = false;
  }

  void send(std::size_t which, const std::vector<std::byte>& bytes) {
    if (!clients_[which].session->receive(std::span(bytes), context())) {
      connect(which);  // its replies overflowed: the server lets it go
    }
  }

  // A name as libspnav sends it: chunks of 24 bytes, each in a record without the tag.
  void sendName(std::size_t which, Input& input) {
    const std::vector<std::byte> name = input.bytes(2 * std::size_t{input.byte()});
    std::size_t at = 0;
    // The body runs at least once so that an empty name is still sent, as one record with length
    // 0.
    do {
      spnav::wire::Request chunk;
      chunk.type = spnav::wire::kSetName;
      const std::size_t left = name.size() - at;
      const std::size_t taken = std::min(left, spnav::wire::kStringChunk);
      // An empty vector may have a null data(), which memcpy must not be given even for zero
      // bytes.
      if (taken > 0) {
        std::memcpy(chunk.data.data(), name.data() + at, taken);
      }
      // The first record tells the whole length; later ones carry the continuation flag and the
      // bytes left, this chunk included. A name of 50 bytes goes out as 24, 24 and 2 bytes with
      // 50, flag | 26 and flag | 2.
      chunk.data[spnav::wire::kStatusWord] =
          at == 0 ? static_cast<std::int32_t>(name.size())
                  : spnav::wire::kStringContinued | static_cast<std::int32_t>(left);
      // If send replaces the client midway, the remaining chunks go to its successor, which then
      // sees continuations without a beginning.
      send(which, bytesOf(chunk));
      at += taken;
    } while (at < name.size());
  }

  // A client replaced here does not get the record that its predecessor could not take.
  void offerToAll(const spnav::DeviceRecord& record) {
    for (std::size_t i = 0; i < kClients; ++i) {
      if (!clients_[i].session->offer(record)) {
        connect(i);  // too far behind to be served
      }
    }
  }

  // Writes to the client as the server does, once its protocol is settled: up to `most` bytes
  // of what waits, as a socket with little room takes them.
  static void drain(Client& client, std::size_t most) {
    if (!client.session->readyToWrite()) {
      return;
    }
    std::array<iovec, 16> slices{};
    // At most 16 slices are gathered, so `waiting` counts what those hold and may be less than the
    // whole queue. Consuming is limited to that amount, as after a real gathered write.
    const std::size_t used = client.session->queue().gather(slices);
    std::size_t waiting = 0;
    for (std::size_t i = 0; i < used; ++i) {
      waiting += slices[i].iov_len;
    }
    if (const std::size_t taken = std::min(most, waiting); taken > 0) {
      client.session->queue().consume(taken);
    }
  }

  // Runs after a step and returns the first broken rule, looking at the log before the clients.
  std::string check() {
    for (const std::string& line : logged_) {
      // The accepted range is 0x20 to 0x7E, so a tab, a newline or a byte of a UTF-8 sequence in
      // client-supplied text counts as broken.
      if (std::any_of(line.begin(), line.end(), [](char c) {
            const auto byte = static_cast<unsigned char>(c);
            return byte < 0x20 || byte > 0x7E;
          })) {
        return "a log line holds a byte that is not printable: " + spnav::printable(line);
      }
    }
    // Each line is examined once, and the log does not grow over a long input.
    logged_.clear();
    for (Client& client : clients_) {
      const Session& session = *client.session;
      if (session.name().size() > spnav::kLongestClientName) {
        return "a client's name is longer than the longest kept";
      }
      if (session.queue().size() > kQueueCapacity) {
        return "a client's queue holds more than its capacity";
      }
      const bool decided = session.protocol() != Session::Protocol::kUndecided;
      if (client.decided && !decided) {
        return "a client's protocol went back to undecided";
      }
      client.decided = decided;
    }
    return "";
  }

  Clock::time_point now_{};
  Clock::time_point lastMotion_{};
  unsigned nextId_ = 1;
  spnav::DeviceInfo device_{"Spaceball", "/dev/ttyUSB0"};
  spnav::Shaping shaping_;
  std::vector<spnav::Profile> profiles_;
  std::vector<std::string> logged_;
  // The lambda holds `this`, so a Run must stay where it was built: a copy would log into the
  // original.
  std::function<void(const std::string&)> log_ = [this](const std::string& line) {
    logged_.push_back(line);
  };
  // Names are known for pid 1000 alone, which peerOf gives to client 0; the other clients get an
  // empty list.
  spnav::ProgramNames programNames_ = [](long pid) {
    return pid == 1000 ? std::vector<std::string>{"blender-3.4", "blender"}
                       : std::vector<std::string>{};
  };
  // Applying and reloading do nothing here, so a tuning request leaves shaping_ and the file
  // system as they are.
  spnav::TuningHooks tuning_{.serverUid = 1000,
                             .apply = [](const std::string&, const spnav::Shaping&) {},
                             .reload = [] {},
                             .configFile = [] { return std::string("/etc/spcball/config.toml"); }};
  // Declared last so that the sessions are destroyed before the members that context() passes to
  // them.
  std::array<Client, kClients> clients_;
};

}  // namespace

// Each step takes at least its opcode byte, so the loop ends. An empty input runs no step and
// returns an empty text.
std::string runServerSessions(const std::uint8_t* data, std::size_t size) {
  Input input(data, size);
  Run run;
  while (!input.done()) {
    if (std::string broken = run.step(input); !broken.empty()) {
      return broken;
    }
  }
  return "";
}

}  // namespace spcball::fuzzing
