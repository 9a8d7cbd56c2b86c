// The shell of the team policy: it times the regions, adds them into windows and hands each full
// window to team_policy::next() (core/team_policy.h), under one lock that every calling thread takes
// at the end of its region; the team it publishes is read without the lock. It also keeps a child
// made by fork from the runtime's threads, which stay in the parent.
#include "core/parallel.h"
#include <pthread.h>
#include <strings.h>
#include <time.h>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include "core/team_policy.h"

namespace tavlo {

namespace {

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool set_by_user(const char* name) {
  const char* v = std::getenv(name);
  return v && *v;
}

// A boolean variable set to true, as the runtime reads it (any case, spaces around).
bool set_true(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return false;
  while (*v == ' ' || *v == '\t') ++v;
  if (strncasecmp(v, "true", 4) != 0) return false;
  for (v += 4; *v == ' ' || *v == '\t'; ++v) {}
  return *v == 0;
}

// The largest team the runtime gives the calling thread now.
int largest_team() {
#ifdef _OPENMP
  return std::max(1, std::min(omp_get_max_threads(), omp_get_thread_limit()));
#else
  return 1;
#endif
}

struct Shell {
  // The user's settings, read when the core loads (as the runtime reads them): the team follows the
  // policy unless the user fixed the count or asked for dynamic teams.
  const bool count_by_user = set_by_user("OMP_NUM_THREADS");
  const bool adaptive = !count_by_user && !set_by_user("OMP_DYNAMIC");
  const bool runtime_picks = set_true("OMP_DYNAMIC");
  std::mutex mu;  // state and window, taken at the end of every timed region and across a fork
  team_policy::State state = team_policy::start(largest_team());
  team_policy::Window window{state.team};
  std::atomic<int> team{state.team};   // state.team, for team_size()
  std::atomic<int> last_given{0};      // the members the runtime gave the latest region
  // Fork: whether the forking thread's pool was released before the fork, and whether this process
  // is a child made by fork that must run every region on its calling thread alone.
  bool pool_released = false;
  std::atomic<bool> forked_alone{false};
};

Shell& shell() {
  static Shell s;
  return s;
}

// Adds a region to the window of its team; a full window goes to the policy.
// `usable`: the threads' worth the region's work kept busy, at most its team.
void observe(int team, int64_t wall, bool measured, int64_t cpu, double usable) {
  Shell& s = shell();
  const int largest = largest_team();
  std::lock_guard<std::mutex> lock(s.mu);
  if (s.state.team > largest) {  // the runtime allows the calling thread fewer threads than before
    s.state = team_policy::next(s.state, team_policy::Window{}, largest);
    s.window = team_policy::Window{s.state.team};
    s.team.store(s.state.team, std::memory_order_relaxed);
  }
  if (team != s.state.team) return;  // the team changed while the region ran: it measured another
  team_policy::Window& w = s.window;
  ++w.regions;
  w.wall_ns += wall;
  if (measured) {
    w.measured_wall_ns += wall;
    w.cpu_ns += cpu;
    w.usable_ns += int64_t(double(wall) * usable);
  }
  if (!team_policy::window_full(w)) return;
  s.state = team_policy::next(s.state, w, largest);
  s.window = team_policy::Window{s.state.team};
  s.team.store(s.state.team, std::memory_order_relaxed);
}

// Fork. The runtime's pool of the forking thread refers to threads that the child does not have, and
// a region there would wait for them forever; the core's locks must not be held by a thread the
// child does not have either. So the shell's lock is taken across the fork (the block cache and the
// random generator take theirs), and the child runs every region on its calling thread alone, unless
// the user set OMP_NUM_THREADS: then the forking thread's pool is released before the fork, and the
// child starts a fresh one at its first region (the parent starts its own again at its next).
void before_fork() {
  Shell& s = shell();
  s.mu.lock();
  s.pool_released = false;
#ifdef _OPENMP
  if (s.count_by_user && largest_team() > 1) s.pool_released = omp_pause_resource_all(omp_pause_soft) == 0;
#endif
}

void after_fork_in_parent() { shell().mu.unlock(); }

void after_fork_in_child() {
  Shell& s = shell();
  if (!s.pool_released) s.forked_alone.store(true, std::memory_order_relaxed);
  s.mu.unlock();
}

const int g_fork_handlers = [] {
  shell();
  return pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
}();

}  // namespace

int team_size() {
  Shell& s = shell();
  if (s.forked_alone.load(std::memory_order_relaxed)) return 1;
  const int largest = largest_team();
  if (!s.adaptive) return largest;
  const int k = s.team.load(std::memory_order_relaxed);
  return std::max(1, std::min(k, largest));
}

int expected_team() {
  Shell& s = shell();
  const int k = team_size();
  if (!s.runtime_picks || k <= 1) return k;
  const int given = s.last_given.load(std::memory_order_relaxed);
  return given > 0 ? std::min(given, k) : k;
}

namespace {

// A region is measured when its calling thread's regions since its last measured one took this long:
// the members' CPU clocks (a system call each, about a microsecond) then cost under 1% of the time.
constexpr int64_t kMeasureEveryNs = 1'000'000;
thread_local int64_t t_unmeasured_ns = kMeasureEveryNs;  // the calling thread's regions since then
thread_local int64_t t_share_cpu = 0;                     // a member's CPU clock when its share began
// The runtime keeps a pool of the calling thread's last team and starts threads when a team is
// larger: a region that started them says nothing of the load.
thread_local int t_pool = 0;

int64_t cpu_now_ns() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace

Region::Region() : team_(team_size()) {
  (void)g_fork_handlers;
  if (team_ > 1) count_region();
  Shell& s = shell();
  if (s.adaptive && !s.forked_alone.load(std::memory_order_relaxed)) {
    measured_ = t_unmeasured_ns >= kMeasureEveryNs;
    // a region of one thread: its CPU clock at the start, negated (the end adds the clock then)
    if (measured_ && team_ == 1) cpu_.store(-cpu_now_ns(), std::memory_order_relaxed);
  }
  start_ = now_ns();
}

Region::~Region() {
  Shell& s = shell();
  if (team_ > 1) s.last_given.store(given_, std::memory_order_relaxed);
  if (!s.adaptive || s.forked_alone.load(std::memory_order_relaxed)) return;
  const int64_t wall = now_ns() - start_;
  if (team_ == 1 && measured_) cpu_.fetch_add(cpu_now_ns(), std::memory_order_relaxed);
  t_unmeasured_ns = measured_ ? 0 : t_unmeasured_ns + wall;
  const bool started_threads = team_ > t_pool;
  if (team_ > 1) t_pool = team_;
  if (started_threads || given_ != team_) return;
  observe(team_, wall, measured_, cpu_.load(std::memory_order_relaxed), usable_ > 0 ? usable_ : double(team_));
}

void Region::arrive() {
#ifdef _OPENMP
  if (omp_get_thread_num() == 0) given_ = omp_get_num_threads();
#endif
  if (measured_) t_share_cpu = cpu_now_ns();
}

void Region::leave() {
  if (measured_) cpu_.fetch_add(cpu_now_ns() - t_share_cpu, std::memory_order_relaxed);
}

}  // namespace tavlo
