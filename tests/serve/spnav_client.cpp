/*
 * Drives libspnav the way an application does, for tests that compare what arrives with expected
 * text. The constructor points the library at a socket and opens the connection, and receive() and
 * silentFor() wait on the library's descriptor. Events are recast as wire records, so describe()
 * words them like records read without the library.
 */
#include "tests/serve/spnav_client.h"

#include <poll.h>
#include <stdlib.h>

#include <spnav.h>

#include <array>

#include "tests/support/wait_until.h"

namespace spcball::spnav::testing {
namespace {

std::string describeEvent(const spnav_event& event, bool withPeriod) {
  wire::Record record{};
  if (event.type == SPNAV_EVENT_MOTION) {
    record = {wire::kMotionEvent, event.motion.x,
              event.motion.y,     event.motion.z,
              event.motion.rx,    event.motion.ry,
              event.motion.rz,    static_cast<std::int32_t>(event.motion.period)};
  } else if (event.type == SPNAV_EVENT_BUTTON) {
    record[0] = event.button.press != 0 ? wire::kPressEvent : wire::kReleaseEvent;
    record[1] = event.button.bnum;
  } else {
    // Other events keep only their type, with the rest of the record zero.
    record[0] = event.type;
  }
  return describe(record, withPeriod);
}

}  // namespace

SpnavClient::SpnavClient(const std::string& socketPath) {
  ::setenv("SPNAV_SOCKET", socketPath.c_str(), 1);
  opened_ = spnav_open() == 0;
}

SpnavClient::~SpnavClient() {
  if (opened_) {
    spnav_close();
  }
}

std::string SpnavClient::text(int (*query)(char*, int)) {
  std::array<char, 256> buffer{};
  if (query(buffer.data(), static_cast<int>(buffer.size())) < 0) {
    return "(failed)";
  }
  return buffer.data();
}

std::vector<std::string> SpnavClient::receive(std::size_t count, bool withPeriod,
                                              std::chrono::milliseconds timeout) {
  const spcball::testing::Deadline deadline(timeout);
  std::vector<std::string> events;
  while (events.size() < count) {
    pollfd descriptor{spnav_fd(), POLLIN, 0};
    // One deadline covers all `count` events, so each wait is shorter than the last. A poll error
    // ends the loop as a timeout does.
    if (deadline.pollTimeout() == 0 || ::poll(&descriptor, 1, deadline.pollTimeout()) <= 0) {
      break;
    }
    spnav_event event{};
    if (spnav_poll_event(&event) == 0) {
      break;  // readable, yet no event: the end of the connection or a record it does not know
    }
    events.push_back(describeEvent(event, withPeriod));
  }
  return events;
}

bool SpnavClient::silentFor(std::chrono::milliseconds quiet) {
  pollfd descriptor{spnav_fd(), POLLIN, 0};
  // Only a full timeout counts as silence. A closed connection makes the descriptor readable and
  // gives false.
  return ::poll(&descriptor, 1, static_cast<int>(quiet.count())) == 0;
}

}  // namespace spcball::spnav::testing
