// What a thread does when its work throws: a program whose thread can no longer do its part
// (no memory left, no thread to be had) says so and ends, rather than going on without that part
// or being torn down by std::terminate with nothing said.
#ifndef HOST_THREAD_FAILURE_H_
#define HOST_THREAD_FAILURE_H_

#include <sys/uio.h>
#include <unistd.h>

#include <cstring>
#include <exception>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace spcball::host {

// The status a program ends with when one of its threads fails.
inline constexpr int kThreadFailedStatus = 1;

// Writes "spcball: `what`: `reason`\n" ("spcball: `reason`\n" when `what` is null) to standard
// error with one system call, needing neither memory nor a thread: for the moments when neither
// may be had. There is no one left to tell when even this fails.
inline void writeFailure(const char* what, const char* reason) noexcept {
  char prefix[] = "spcball: ";
  char separator[] = ": ";
  char end[] = "\n";
  iovec pieces[5];
  int count = 0;
  pieces[count++] = {prefix, sizeof prefix - 1};
  if (what != nullptr) {
    pieces[count++] = {const_cast<char*>(what), std::strlen(what)};
    pieces[count++] = {separator, sizeof separator - 1};
  }
  pieces[count++] = {const_cast<char*>(reason), std::strlen(reason)};
  pieces[count++] = {end, sizeof end - 1};
  [[maybe_unused]] const ssize_t written = ::writev(STDERR_FILENO, pieces, count);
}

// Runs `body`, the whole work of the thread named `what`. What it throws ends the program with
// kThreadFailedStatus once the reason is written; the other threads are not waited for, since
// the failing one may hold what they wait on.
template <typename Body>
void runThread(const char* what, Body&& body) noexcept {
  try {
    std::forward<Body>(body)();
  } catch (const std::exception& failure) {
    writeFailure(what, failure.what());
    ::_exit(kThreadFailedStatus);
  } catch (...) {
    writeFailure(what, "an exception of unknown type");
    ::_exit(kThreadFailedStatus);
  }
}

// Starts a thread named `what` for `body`, run as runThread runs it. Throws std::system_error
// "cannot start `what`: ..." when no thread can be had.
template <typename Body>
std::thread startThread(const char* what, Body body) {
  try {
    return std::thread([what, body = std::move(body)]() mutable { runThread(what, body); });
  } catch (const std::system_error& failure) {
    throw std::system_error(failure.code(), std::string("cannot start ") + what);
  }
}

}  // namespace spcball::host

#endif  // HOST_THREAD_FAILURE_H_
