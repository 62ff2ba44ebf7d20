// Where the server listens, the listening socket itself, and how a client reaches it.
#ifndef BRIDGES_SPNAV_SOCKET_PATH_H_
#define BRIDGES_SPNAV_SOCKET_PATH_H_

#include <sys/types.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace spcball::spnav {

// Why the server cannot serve: a path that cannot be found or used, another server, a file in
// the way. The message is complete and meant for the user.
class ServeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The path libspnav connects to when neither SPNAV_SOCKET nor /etc/spnavrc names one.
inline constexpr const char* kDefaultSocketPath = "/run/spnav.sock";
inline constexpr mode_t kDefaultSocketMode = 0600;

// What the socket path is chosen from. Empty texts count as unset.
struct SocketPathSources {
  std::optional<std::string> requested;         // --socket
  std::optional<std::string> spnavSocket;       // $SPNAV_SOCKET
  std::optional<std::string> runtimeDirectory;  // $XDG_RUNTIME_DIR
  bool root = false;                            // effective user id 0

  // `requested` as given; the rest from this process's environment and user.
  static SocketPathSources fromEnvironment(std::optional<std::string> requested);
};

// The first that is set of: the requested path, $SPNAV_SOCKET, kDefaultSocketPath for root,
// $XDG_RUNTIME_DIR/spnav.sock otherwise. Throws ServeError when none is set, or when
// XDG_RUNTIME_DIR is not an absolute path.
std::string chooseSocketPath(const SocketPathSources& sources);

// Where a client looks for the server, in order: the requested path as given, else $SPNAV_SOCKET,
// each alone; else kDefaultSocketPath and, for a user other than root,
// $XDG_RUNTIME_DIR/spnav.sock, where `spcball serve` listens for a user.
std::vector<std::string> clientSocketCandidates(const SocketPathSources& sources);

// A blocking AF_UNIX stream socket connected to the server at `path`, closed on exec. Throws
// std::runtime_error with the reason, meant for the user.
int connectToServer(const std::string& path);

// Whether a libspnav client finds `path` without being told (SPNAV_SOCKET).
bool clientsFindByDefault(std::string_view path);

// An octal mode of at most 0777 ("660", "0660"), or nothing.
std::optional<mode_t> parseSocketMode(std::string_view text);

// A listening AF_UNIX stream socket, non-blocking, at a path it owns for its lifetime, made with
// its mode from the start.
//
// At the path there may be nothing, or a stale socket that nobody listens on, which is replaced.
// A socket that accepts connections belongs to another server, and a file that is not a socket
// to someone else: both are left alone, and so is anything the server cannot examine.
class ListeningSocket {
 public:
  // Throws ServeError.
  ListeningSocket(const std::string& path, mode_t mode);
  // Takes a listening AF_UNIX stream socket that another program made and keeps its path, such
  // as the one systemd passes a socket-activated service: it is closed at the end, its path is
  // left alone.
  struct Passed {
    int descriptor;
  };
  explicit ListeningSocket(Passed passed);
  // Removes the path this socket created, unless another file has taken its place meanwhile.
  ~ListeningSocket();
  ListeningSocket(const ListeningSocket&) = delete;
  ListeningSocket& operator=(const ListeningSocket&) = delete;

  int descriptor() const { return fd_; }
  const std::string& path() const { return path_; }
  // Set when others may write the socket's directory without the sticky bit, for the log.
  const std::optional<std::string>& warning() const { return warning_; }

 private:
  std::string path_;
  int fd_ = -1;
  bool createdPath_ = false;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  std::optional<std::string> warning_;
};

}  // namespace spcball::spnav

#endif  // BRIDGES_SPNAV_SOCKET_PATH_H_
