// The end of an MPI process, when the package started MPI and finalises it itself (see communicator.h).
//
// A process that reached the end of its program while other ranks never arrived must not call
// MPI_Finalize, which waits for every rank; it ends the job instead. The status it ends the job with is
// the one its program ends with, and that is known only to the C library's exit(): the interpreter
// computes it from whatever ended the program (a SystemExit in any of its forms, an exit handler's
// failure) and hands it to exit() after its own finalisation. So the abort waits for exit() and
// carries its status; a watchdog aborts with status 1 if the process never gets there (an exit
// handler or a finaliser that waits, perhaps in a collective), or with the status of the exit call
// the interpreter's side saw end the program.
#include <mpi.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "comm/communicator.h"

namespace tavlo {
namespace comm {
namespace {

pid_t g_owner = 0;                   // the process that registered the finalisation (not a forked child)
std::atomic<bool> g_abort_armed{false};
std::atomic<bool> g_ending{false};  // the exit handler or the watchdog, whichever comes first, aborts
int g_rank = -1;
std::string g_ended_by;  // the exit call that ended the program, when the interpreter's side saw it

[[noreturn]] void abort_job(int code, const std::string& line) {
  if (g_ending.exchange(true))
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));  // the other one aborts the job
  const std::string text = "pytavlo: rank " + std::to_string(g_rank) + " " + line + "; aborting the MPI job\n";
  ssize_t written = write(2, text.data(), text.size());
  (void)written;
  MPI_Abort(MPI_COMM_WORLD, code);
  _exit(code);
}

void abort_with_exit_status(int status, void*) {
  const int code = status & 0xff;  // what the shell would have seen
  if (code) abort_job(code, "ended its program with exit status " + std::to_string(code));
  abort_job(1,
            "ended its program with exit status 0 while other ranks never reached their end; the job fails "
            "with status 1");
}

}  // namespace

void finalize_mpi_at_exit() {
  if (g_abort_armed || getpid() != g_owner) return;
  int init = 0, fin = 0;
  MPI_Initialized(&init);
  MPI_Finalized(&fin);
  if (init && !fin) MPI_Finalize();
}

void own_mpi_finalization() { g_owner = getpid(); }

namespace {

// The watchdog of a rank whose program has ended (or that called MPI.Finalize() without the others):
// one thread, started at its first arming, that aborts the job at the deadline unless disarmed first.
struct ExitWatchdog {
  std::mutex mutex;
  std::condition_variable changed;
  bool armed = false, started = false;
  std::chrono::steady_clock::time_point deadline;
  int code = 1;
  std::string line;

  void run() {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      if (!armed) {
        changed.wait(lock);
        continue;
      }
      if (changed.wait_until(lock, deadline) == std::cv_status::timeout && armed &&
          std::chrono::steady_clock::now() >= deadline) {
        const int c = code;
        const std::string text = line;
        lock.unlock();
        abort_job(c, text);
      }
    }
  }
};

ExitWatchdog& exit_watchdog() {
  static ExitWatchdog* w = new ExitWatchdog();  // never destroyed: its thread may outlive static destructors
  return *w;
}

}  // namespace

void arm_exit_watchdog(int rank, double seconds, int status, const std::string& line) {
  if (getpid() != g_owner && g_owner != 0) return;  // a forked child ends no job
  ExitWatchdog& w = exit_watchdog();
  std::lock_guard<std::mutex> lock(w.mutex);
  g_rank = rank;
  const auto limit = limit_of_seconds(seconds);
  w.armed = limit.count() > 0;  // no limit (infinite, or beyond what a deadline holds): nothing to watch
  w.deadline = w.armed ? deadline_after(limit) : std::chrono::steady_clock::time_point::max();
  w.code = (status & 0xff) ? (status & 0xff) : 1;
  w.line = line;
  if (!w.started) {
    w.started = true;
    std::thread([&w] { w.run(); }).detach();
  }
  w.changed.notify_all();
}

void disarm_exit_watchdog() {
  ExitWatchdog& w = exit_watchdog();
  std::lock_guard<std::mutex> lock(w.mutex);
  w.armed = false;
  w.changed.notify_all();
}

void abort_job_now(const std::string& line) {
  int rank = -1;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  const std::string text = "pytavlo: rank " + std::to_string(rank) + " " + line + "; aborting the MPI job\n";
  ssize_t written = write(2, text.data(), text.size());
  (void)written;
  MPI_Abort(MPI_COMM_WORLD, 1);
  _exit(1);
}

void abort_job_at_exit(int rank, const std::string& ended_by, int status, double grace_seconds) {
  if (g_abort_armed.exchange(true)) return;
  g_rank = rank;
  g_ended_by = ended_by;
  on_exit(abort_with_exit_status, nullptr);
  const auto grace = limit_of_seconds(grace_seconds);
  const int code = status & 0xff;
  if (grace.count() == 0) return;  // no limit: exit() alone ends the job
  std::thread([grace, code] {
    std::this_thread::sleep_for(grace);
    const std::string late = "did not reach the end of its process within " +
                             std::to_string((grace.count() + 500) / 1000) +
                             " s of its wait at exit (an exit handler or a finaliser still runs, perhaps waiting in "
                             "a collective)";
    if (code) abort_job(code, late + "; its program ended with " + g_ended_by);
    abort_job(1, late + ", so its exit status cannot be known; the job fails with status 1");
  }).detach();
}

}  // namespace comm
}  // namespace tavlo
