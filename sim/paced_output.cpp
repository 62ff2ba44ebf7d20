/*
 * Keeps the device's outgoing bytes as a queue of chunks and writes as many as the line would have
 * carried by now, or all of them when unpaced. Queueing on an empty queue starts the pacer, and
 * each write reports back what it took so that the next delivery times follow. The byte count must
 * always equal the unwritten bytes in the chunks, since pacing and wake-up times are worked out
 * from it.
 */
#include "sim/paced_output.h"

#include <algorithm>
#include <cerrno>

#include <unistd.h>

namespace spcball::sim {
namespace {

using namespace std::chrono_literals;

// Paced bytes go out in slices of about this much line time rather than one write per byte.
constexpr auto kPacingSlice = 5ms;

}  // namespace

PacedOutput::PacedOutput(const SimulatorOptions& options)
    : paced_(options.paced), bytePacing_(options.bytePacing), onPacketSent_(options.onPacketSent) {}

void PacedOutput::queue(std::vector<std::uint8_t> bytes, ChunkKind kind, Clock::time_point now,
                        std::optional<Packet> packet) {
  // An empty chunk alone in the queue would leave write nothing to send, so it would never be
  // removed.
  if (bytes.empty()) {
    return;
  }
  if (chunks_.empty()) {
    pacer_.queueStarted(now);
  }
  queuedBytes_ += bytes.size();
  // The packet is kept only when there is a hook, so write can call the hook without testing it.
  chunks_.push_back({std::move(bytes), kind, 0, onPacketSent_ ? packet : std::nullopt});
}

void PacedOutput::clear() {
  chunks_.clear();
  queuedBytes_ = 0;
  waitingForRoom_ = false;
}

PacedOutput::Written PacedOutput::write(int fd, Clock::time_point now) {
  Written written;
  if (chunks_.empty()) {
    return written;
  }
  waitingForRoom_ = false;
  std::size_t allowed = paced_ ? pacer_.bytesDue(now, queuedBytes_) : queuedBytes_;
  while (allowed > 0 && !chunks_.empty()) {
    Chunk& chunk = chunks_.front();
    // A write never crosses into the next chunk, so each chunk's end is seen and counted. With
    // byte pacing the loop still sends all that is due, one byte per call.
    const std::size_t count =
        std::min(paced_ && bytePacing_ ? 1 : allowed, chunk.bytes.size() - chunk.written);
    const ssize_t result = ::write(fd, chunk.bytes.data() + chunk.written, count);
    if (result < 0 && errno == EINTR) {
      continue;
    }
    if (result < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        waitingForRoom_ = true;
      } else {
        written.lineFailed = true;
      }
      break;
    }
    const auto sent = static_cast<std::size_t>(result);
    chunk.written += sent;
    allowed -= sent;
    queuedBytes_ -= sent;
    written.bytes += sent;
    if (paced_) {
      pacer_.consumed(sent);
    }
    if (chunk.written == chunk.bytes.size()) {
      if (chunk.packet) {
        onPacketSent_(*chunk.packet, Clock::now());
      }
      written.packets += chunk.kind == ChunkKind::kPacket ? 1 : 0;
      written.banners += chunk.kind == ChunkKind::kBanner ? 1 : 0;
      chunks_.pop_front();
    }
    // A short write means the terminal took only part, so the rest waits for room.
    if (sent < count) {
      waitingForRoom_ = true;
      break;
    }
  }
  if (chunks_.empty()) {
    lineIdleAt_ = paced_ ? pacer_.lineFreeAt() : now;
  }
  return written;
}

std::optional<PacedOutput::Clock::time_point> PacedOutput::nextWriteAt(
    Clock::time_point now) const {
  if (chunks_.empty() || waitingForRoom_) {
    return std::nullopt;
  }
  if (!paced_) {
    return now;
  }
  // At 9600 bits per second 5 ms holds 4 whole bytes, so the wake-up is when the fourth is
  // delivered. At 300 it holds none, and the clamp raises that to 1.
  const auto slice = bytePacing_ ? 1 : static_cast<std::size_t>(kPacingSlice / pacer_.byteTime());
  return pacer_.deliveredAt(std::clamp<std::size_t>(slice, 1, queuedBytes_) - 1);
}

}  // namespace spcball::sim
