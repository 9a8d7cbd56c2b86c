#include "core/parallel.h"
#include <chrono>
#include <cstdlib>
#include <mutex>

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

// A region may take this long past the calling thread's share (the barriers, a member woken
// from its spin) before the rest counts as time lost to waiting; a member whose core runs another
// program starts a scheduler slice late (some milliseconds). A region that comes more than kGapNs
// after the last one of its calling thread finds the members asleep, and waking one from sleep on
// an idle core took 0.1 to 1.5 ms on the machines measured: such a region may take kWakeFloorNs.
constexpr int64_t kLostFloorNs = 100'000;
constexpr int64_t kGapNs = 1'000'000;
constexpr int64_t kWakeFloorNs = 2'000'000;
// The team is too large when a window of regions lost more time than the calling thread's shares
// took: half the team, without the late members, would have been as quick.
// A window is at least kWindowRegions regions of kWindowNs in all (enough to span a few scheduler
// slices), or ends as soon as kLostNs were lost.
constexpr int kWindowRegions = 4;
constexpr int64_t kWindowNs = 10'000'000;
constexpr int64_t kLostNs = 2'000'000;
// A team below the machine's tries a larger one kProbeNextNs after the last change, or, when that
// size failed before, after a wait that starts at kProbeBaseNs and doubles with every failed trial
// up to kProbeMaxNs. A trial adds one thread, and twice as many as the last after each that held.
constexpr int64_t kProbeBaseNs = 50'000'000;
constexpr int64_t kProbeMaxNs = 1'600'000'000;
constexpr int64_t kProbeNextNs = 5'000'000;

struct Policy {
  // The team follows the free cores unless the user fixed the count or asked the runtime to adjust it.
  const bool adaptive = !set_by_user("OMP_NUM_THREADS") && !set_by_user("OMP_DYNAMIC");
  std::atomic<int> team{0};                     // 0: not chosen yet (the whole team)
  std::atomic<int64_t> probe_at{INT64_MAX};     // when a team below the machine's tries one thread more
  std::mutex mu;                                // the rest, taken by one calling thread at a time
  int regions = 0;                              // the window so far: regions, their time, their shares,
  int64_t wall = 0, shares = 0, lost = 0;       // the time lost
  int last = 0;                                 // the team of the last region seen
  int ceiling = 0;                              // the smallest team found too large lately (0: none)
  int64_t backoff = kProbeBaseNs;               // the wait before a trial of the ceiling again
  bool probing = false;                         // the team is a trial, larger than `held`
  int held = 0, step = 1;                       // the team before the trial; the threads the next adds
};

Policy& policy() {
  static Policy p;
  return p;
}

// The team held, within what the runtime allows now (the user may have lowered it since).
int held_team(const Policy& p, int mx) {
  const int k = p.team.load(std::memory_order_relaxed);
  return k <= 0 || k > mx ? mx : k;
}

}  // namespace

int current_team() {
  const int mx = max_threads();
  return policy().adaptive ? held_team(policy(), mx) : mx;
}

int team_size() {
  Policy& p = policy();
  const int mx = max_threads();
  if (!p.adaptive) return mx;
  int k = held_team(p, mx);
  if (k < mx && now_ns() >= p.probe_at.load(std::memory_order_relaxed)) {
    std::unique_lock<std::mutex> lock(p.mu, std::try_to_lock);
    if (lock && held_team(p, mx) == k && !p.probing) {
      p.probing = true;
      p.held = k;
      p.probe_at.store(INT64_MAX, std::memory_order_relaxed);
      p.regions = 0;
      p.wall = p.shares = p.lost = 0;
      k = std::min({k + p.step, p.ceiling ? p.ceiling : mx, mx});
      p.team.store(k, std::memory_order_relaxed);
    }
  }
  return k;
}

namespace {

// What a region of k members (got given) saw: it ended at `end` after `wall`, the calling thread's
// own share took `share`, and it began `gap` after the calling thread's last region ended.
void observe(int k, int got, int64_t end, int64_t wall, int64_t share, int64_t gap) {
  Policy& p = policy();
  if (!p.adaptive) return;
  // The time the region lost waiting for other members, past the floor: members that started late
  // or were held up during their share (the shares are equal, or taken as they come). The runtime
  // releases the members of a region together once all are back from the last one, so one member
  // held up delays the start of all, and the lateness tells that the team was too large, not by how
  // much.
  const int64_t lost = std::max<int64_t>(0, wall - share - (gap > kGapNs ? kWakeFloorNs : kLostFloorNs));
  std::unique_lock<std::mutex> lock(p.mu, std::try_to_lock);
  const int mx = max_threads();
  if (!lock || held_team(p, mx) != k) return;  // another caller's region changed the team meanwhile
  if (got < k) {  // the runtime gave fewer threads than asked (OMP_THREAD_LIMIT)
    p.team.store(std::max(1, got), std::memory_order_relaxed);
    return;
  }
  if (k > p.last) {  // the runtime started threads for this region: their start says nothing of the load
    p.last = k;
    return;
  }
  p.last = k;
  ++p.regions;
  p.wall += wall;
  p.shares += share;
  p.lost += lost;
  // a window: some regions and some time of them, or as much time lost
  if (!(p.regions >= kWindowRegions && p.wall >= kWindowNs) && p.lost < kLostNs) return;
  const bool too_large = p.lost > p.shares;
  p.regions = 0;
  p.wall = p.shares = p.lost = 0;
  int next;  // the team of the next trial, when below the machine's
  if (too_large) {
    // a failed trial goes back to the team that held and waits longer before it tries again; a team
    // that held before loses a quarter of its threads, at least one (the lateness does not tell how
    // many cores are taken; under heavy load a window ends at its first region)
    if (p.probing) p.backoff = std::min(2 * p.backoff, kProbeMaxNs);
    p.ceiling = k;
    p.last = p.probing ? p.held : k - std::max(1, k / 4);
    p.probing = false;
    p.step = 1;
    p.team.store(p.last, std::memory_order_relaxed);
    next = p.last + 1;
  } else if (p.probing) {
    p.probing = false;
    if (k >= p.ceiling) {  // the machine has more room than it had: trials come quickly again
      p.ceiling = 0;
      p.backoff = kProbeBaseNs;
    }
    p.step = std::min(2 * p.step, mx);
    next = k + 1;
  } else {
    return;
  }
  // trials below the ceiling come soon, a trial of the ceiling after the backoff
  const int64_t wait = p.ceiling && next >= p.ceiling ? p.backoff : kProbeNextNs;
  p.probe_at.store(next <= mx ? end + wait : INT64_MAX, std::memory_order_relaxed);
}

}  // namespace

Region::Region() : team_(team_size()) {
  if (team_ <= 1) return;
  count_region();
  start_ = now_ns();
}

Region::~Region() {
  if (team_ <= 1) return;
  thread_local int64_t last_end = 0;  // of the calling thread's last region
  const int64_t end = now_ns();
  const int64_t share = own_end_ > own_begin_ ? own_end_ - own_begin_ : 0;
  observe(team_, got_, end, end - start_, share, last_end ? start_ - last_end : INT64_MAX);
  last_end = end;
}

void Region::arrive() {
#ifdef _OPENMP
  if (omp_get_thread_num() != 0) return;
  got_ = omp_get_num_threads();
  own_begin_ = now_ns();
#endif
}

void Region::leave() {
#ifdef _OPENMP
  if (omp_get_thread_num() == 0) own_end_ = now_ns();
#endif
}

}  // namespace tavlo
