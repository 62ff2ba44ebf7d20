// One client's side of the conversation: the protocol it speaks, its requests and settings, and
// its outgoing queue. No I/O happens here; the server hands in the bytes the client sent and
// writes out what the queue holds.
//
// A new client is undecided: it gets nothing until its first word tells whether it speaks
// version 1 (a protocol change request) or version 0 (anything else: a sensitivity), or until the
// server settles it on version 0 because it stayed silent. Events that come meanwhile wait in the
// queue, so that none can be taken for the answer to the protocol change.
#ifndef BRIDGES_SPNAV_SESSION_H_
#define BRIDGES_SPNAV_SESSION_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "bridges/spnav/desktop_buttons.h"
#include "bridges/spnav/device_info.h"
#include "bridges/spnav/outgoing_queue.h"
#include "bridges/spnav/profiles.h"
#include "bridges/spnav/program_names.h"
#include "bridges/spnav/protocol.h"
#include "bridges/spnav/shaping.h"
#include "bridges/spnav/translator.h"
#include "bridges/spnav/tuning.h"

namespace spcball::spnav {

// Longer client names are cut to this many bytes.
inline constexpr std::size_t kLongestClientName = 256;

// A name for a log line: only printable ASCII survives, the rest becomes '?'.
std::string printable(const std::string& text);

// What a client's requests may read, what its shaping is chosen from, and where the session
// reports what a person running the server may want to know. The session keeps pointing into
// `shaping` or `profiles` until chooseShaping() is called again with new ones.
struct SessionContext {
  const DeviceInfo& device;
  const Shaping& shaping;  // for clients that no profile matches
  const std::vector<Profile>& profiles;
  const std::function<void(const std::string&)>& log;
  const ProgramNames& programNames;
  // What tuning clients may do; none: their requests fail.
  const TuningHooks* tuning = nullptr;
  // Who the desktop client is, and the focus it reports; none: its requests fail.
  DesktopButtons* buttons = nullptr;
};

class Session {
 public:
  enum class Protocol : std::uint8_t { kUndecided, kVersion0, kVersion1 };

  // What a restarted server needs to go on with the client as if it had never stopped: its
  // settings, the request it was halfway through sending, and what it must still be sent.
  struct Snapshot {
    Protocol protocol = Protocol::kUndecided;
    bool started = false;  // a byte has gone out
    float sensitivity = 1.0f;
    std::uint32_t eventMask = wire::kDefaultEventMask;
    std::string name;
    std::string nameInProgress;
    int nameStillToCome = -1;
    std::string profileName;
    bool programIdentified = false;
    std::vector<std::string> programNames;
    // Buttons the client has been sent a press for and no release since (bit N: button N).
    std::uint32_t heldButtons = 0;
    std::vector<std::byte> partialRequest;
    std::vector<OutgoingMessage> pending;  // see OutgoingQueue::kept()
    bool refusalLogged = false;
    bool halfDoubleLogged = false;
    int namesLogged = 0;

    friend bool operator==(const Snapshot&, const Snapshot&) = default;
  };

  // Shapes with `shaping` until the client's name chooses a profile.
  Session(unsigned id, std::size_t queueCapacity, const Shaping& shaping,
          std::optional<PeerCredentials> peer = std::nullopt)
      : id_(id), peer_(peer), shaping_(&shaping), queue_(queueCapacity) {
    kept_.partialRequest.reserve(wire::kRecordSize);
  }
  // Goes on from where another process left the client: its profile is chosen anew from
  // `context`, what it was still to be sent is queued, and every button it was told is held gets
  // a release, as when the device is lost, since the presses and releases of the meantime are
  // gone.
  Session(unsigned id, std::size_t queueCapacity, const Snapshot& snapshot,
          const SessionContext& context, std::optional<PeerCredentials> peer = std::nullopt);

  Snapshot snapshot() const;
  // Counts the changes to what snapshot() answers, but for its motion (none is kept).
  std::uint64_t changes() const { return changes_ + queue_.keptChanges(); }

  // Handles the client's bytes, which may end in the middle of a message. False when the replies
  // overflowed the queue: the client must go.
  bool receive(std::span<const std::byte> bytes, const SessionContext& context);
  // The client said nothing in its time to speak first: it speaks version 0.
  void settleOnVersion0();
  // A record's motion as one client's shaping and sensitivity made it, for the next client with
  // the same two: most clients share them, and shaping is the dearest part of an offer. Made
  // anew for each record.
  struct SharedShaping {
    const Shaping* shaping = nullptr;
    float sensitivity = 0;
    Axes axes{};
  };
  // Queues `record`, shaped for this client, if the client wants its kind. False when the queue
  // overflowed: the client must go.
  bool offer(const DeviceRecord& record, SharedShaping& shared);
  bool offer(const DeviceRecord& record) {
    SharedShaping alone;
    return offer(record, alone);
  }
  // Chooses the client's shaping anew from `context` by its name, as when the profiles changed;
  // logs the choice when the client has a name and its profile is not the one it had.
  void chooseShaping(const SessionContext& context);
  // Learns the names of the client's program, once: at the first call, which the server makes
  // before the client's first record and the session itself before answering a request that
  // reads its shaping, so that a program which renames itself after connecting is known by its
  // new name. While the client has given no name of its own, they choose its profile, and the
  // choice is logged when one matches.
  void identifyProgram(const SessionContext& context);

  // For the desktop client, which gets no motion or button records: a kChordPress or
  // kChordRelease record. False when the queue overflowed: the client must go.
  bool offerChord(const wire::Record& record);
  // Every press and release, whatever the button map does with it, for a tuning client, which
  // shows them: a kDeviceButtonEvent record. False when the queue overflowed.
  bool offerDeviceButton(const DeviceRecord& record);
  // Whether the client attached as the desktop client (it may have been replaced since).
  bool isDesktop() const { return desktop_; }

  bool readyToWrite() const { return kept_.protocol != Protocol::kUndecided && !queue_.empty(); }

  unsigned id() const { return id_; }
  Protocol protocol() const { return kept_.protocol; }
  float sensitivity() const { return kept_.sensitivity; }
  std::uint32_t eventMask() const { return kept_.eventMask; }
  // As the client sent it, cut to kLongestClientName bytes; empty until it sends one.
  const std::string& name() const { return kept_.name; }
  // The chosen profile's name, empty while the global shaping applies.
  const std::string& profileName() const { return kept_.profileName; }
  // The names of its program once identifyProgram() has learnt them.
  const std::vector<std::string>& programNames() const { return kept_.programNames; }
  const Shaping& shaping() const { return *shaping_; }
  // "client 3 (pid 1234, uid 1000)", with the name once the client has given one:
  // "client 3 "FreeCAD" (pid 1234, uid 1000)".
  std::string label() const;
  OutgoingQueue& queue() { return queue_; }
  const OutgoingQueue& queue() const { return queue_; }

 private:
  bool handleWord(std::uint32_t word, const SessionContext& context);
  // Logs the first refusal only: a client that sends garbage must not flood the log.
  void refuse(const SessionContext& context, const std::string& what);
  bool handleRequest(const wire::Request& request, const SessionContext& context);
  // The requests of one group each (protocol.h), with their reply as far as it is made.
  bool answerOwnSetting(const wire::Request& request, wire::Request& reply,
                        const SessionContext& context);
  bool answerDevice(const wire::Request& request, wire::Request& reply,
                    const SessionContext& context);
  bool answerShaping(const wire::Request& request, wire::Request& reply,
                     const SessionContext& context);
  bool setSensitivity(float sensitivity, const wire::Request& reply, const SessionContext& context);
  void takeNameChunk(const wire::Request& request, const SessionContext& context);
  bool replyText(const wire::Request& request, const std::string& text);
  bool replyStatus(wire::Request reply, bool success);
  void choose(const SessionContext& context, bool logAlways);
  // The kTune requests (session_tuning.cpp).
  bool handleTune(const wire::Request& request, const SessionContext& context);
  bool takeWatchChunk(const wire::Request& request, const SessionContext& context);
  bool applyStaged(wire::Request reply, const SessionContext& context);
  // Points the session at the shaping of the profile it watches.
  void chooseWatched(const SessionContext& context);
  // kDesktopAttach and kDesktopFocus (session_desktop.cpp).
  bool handleDesktop(const wire::Request& request, const SessionContext& context);
  bool takeFocusChunk(const wire::Request& request, const SessionContext& context);

  unsigned id_;
  std::optional<PeerCredentials> peer_;
  const Shaping* shaping_;
  // What a restart keeps of the client, but for what the queue holds: snapshot() takes
  // `started` and `pending` from the queue.
  Snapshot kept_;
  TuneState tune_;
  bool desktop_ = false;
  std::string focusInProgress_;
  int focusStillToCome_ = -1;
  OutgoingQueue queue_;
  std::uint64_t changes_ = 0;
};

}  // namespace spcball::spnav

#endif  // BRIDGES_SPNAV_SESSION_H_
