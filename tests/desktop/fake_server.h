// A server for the desktop part that the test drives: it takes the desktop client, answers its
// protocol change, its attach and its focus as `spcball serve` does, and sends it the chords the
// test chooses.
#ifndef TESTS_DESKTOP_FAKE_SERVER_H_
#define TESTS_DESKTOP_FAKE_SERVER_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace spcball::desktop::testing {

class FakeServer {
 public:
  // Listens on `path`; throws std::runtime_error when it cannot.
  explicit FakeServer(const std::string& path);
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  // Takes the next client, answers its protocol change and its attach (with `attachStatus`,
  // 0 or a failure). False when none came, or it did not ask to attach, within `timeout`.
  bool acceptDesktop(std::chrono::milliseconds timeout, std::int32_t attachStatus = 0);
  // The next focus the client sends, answered; nothing when none comes within `timeout`.
  std::optional<std::string> nextFocus(std::chrono::milliseconds timeout);
  bool sendChord(bool press, int button, const std::vector<std::uint32_t>& keys);
  // Ends the connection, as a server that stops.
  void dropClient();
  // Whether the client ended the connection within `timeout`.
  bool clientGone(std::chrono::milliseconds timeout);

 private:
  bool read(void* data, std::size_t size, std::chrono::milliseconds timeout);
  bool send(const void* data, std::size_t size);

  std::string path_;
  int listening_ = -1;
  int client_ = -1;
};

}  // namespace spcball::desktop::testing

#endif  // TESTS_DESKTOP_FAKE_SERVER_H_
