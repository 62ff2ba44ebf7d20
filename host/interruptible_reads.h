// Blocking reads of a port that a stop still ends. A thread that waits in read() wakes once per
// packet and makes no other call; a watcher thread waits for the stop descriptors instead, and
// interrupts the read with a signal when one becomes readable.
#ifndef HOST_INTERRUPTIBLE_READS_H_
#define HOST_INTERRUPTIBLE_READS_H_

#include <pthread.h>

#include <atomic>
#include <csignal>
#include <cstdint>
#include <span>
#include <thread>
#include <vector>

#include "host/serial_port.h"

namespace spcball::host {

// Made on the thread that reads, which it serves until destroyed. While it lives the port's
// descriptor blocks, and the calling thread takes the interrupting signal (SIGURG, which nothing
// else sends to a process that has not asked for it, and ignored by default). A handler the
// process set for it is kept, and must then not restart the calls it interrupts. Throws
// std::system_error when the watcher cannot be started.
class InterruptibleReads {
 public:
  InterruptibleReads(int fd, std::vector<int> stopDescriptors, std::atomic<bool>& stop);
  ~InterruptibleReads();
  InterruptibleReads(const InterruptibleReads&) = delete;
  InterruptibleReads& operator=(const InterruptibleReads&) = delete;

  // Waits for what the port has and reads it; kNothing when a signal interrupted the wait, after
  // which the caller looks at `stop`.
  ReadOutcome read(std::span<std::uint8_t> buffer) const noexcept;

 private:
  void watch();

  int fd_;
  int fileFlags_;
  std::vector<int> stopDescriptors_;
  std::atomic<bool>& stop_;
  int leave_ = -1;  // eventfd: the reader is done, the watcher ends
  pthread_t reader_;
  sigset_t readerMask_{};
  std::thread watcher_;
};

}  // namespace spcball::host

#endif  // HOST_INTERRUPTIBLE_READS_H_
