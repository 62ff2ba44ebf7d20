// Who may connect: the server's limit of clients, and each user's, so that one local user cannot
// lock the others out. A refusal is logged once for as long as the limit stays reached, so that
// knocking on a full server cannot grow the log.
#ifndef BRIDGES_SPNAV_ADMISSION_H_
#define BRIDGES_SPNAV_ADMISSION_H_

#include <cstddef>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "bridges/spnav/tuning.h"

namespace spcball::spnav {

class Admission {
 public:
  Admission(std::size_t maxClients, std::size_t maxClientsPerUser,
            std::function<void(const std::string&)> log)
      : maxClients_(maxClients), maxClientsPerUser_(maxClientsPerUser), log_(std::move(log)) {}

  // Whether the server and the peer's user have room for one more client; counts it in when
  // they have.
  bool admit(const PeerCredentials& peer);
  // Counts in a client that is served without asking (one kept across a restart).
  void add(long uid) {
    ++clientsOf_[uid];
    ++clients_;
  }
  // A client of `uid` left: its room is free, and a refusal at the limit it held is news again.
  void release(long uid);

 private:
  std::size_t maxClients_;
  std::size_t maxClientsPerUser_;
  std::function<void(const std::string&)> log_;
  std::size_t clients_ = 0;
  std::map<long, std::size_t> clientsOf_;
  bool fullLogged_ = false;
  std::set<long> usersAtLimit_;  // refusals of these users are logged already
};

}  // namespace spcball::spnav

#endif  // BRIDGES_SPNAV_ADMISSION_H_
