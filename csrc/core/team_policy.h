// The team policy's decision: which team the next parallel regions ask for, from what the last window
// of regions saw. A pure function of plain values (no clock, no atomics, no locks): the shell in
// parallel.cpp times the regions, adds them into a window and calls next() when the window is full.
//
// A team is judged by its rate: the CPU time its members spent on their shares over the regions'
// wall time, the cores' worth of work it got done. A member that starts late, waits for another or
// loses its core to another program adds wall time and no CPU time; one thread has a rate of 1 on a
// free core and less on a core it shares, so a team on cores that every other program also uses may
// still be faster than one thread, and then it is kept. A region whose work keeps fewer threads busy
// than the team has (fewer pieces than members, or pieces that do not share out evenly) leaves some
// members idle for reasons of its work, not of the load: a team is judged against the threads' worth
// its regions' work could use (its usable threads), so such regions count neither as a loss of the
// team nor against a larger one. Its idle members still cost the time the region waits for them to
// join and leave, which on cores that other programs hold can be a scheduler slice: that shows in
// the rate, and the policy then tries the team the work can use.
//
// - A team whose rate is below half its usable threads tries a quarter fewer threads, or as many as
//   its work could use when that is fewer; the smaller team is kept unless the larger one was worth
//   its extra threads.
// - A team below the largest tries a larger one after some time of regions: one thread more, then
//   twice as many more after each trial kept. The larger team is kept when it is worth its extra
//   threads.
// - Extra threads are worth it when each extra usable thread adds at least kExtraShare of the rate a
//   usable thread of the smaller team has: a smaller team is kept when it loses little. When the
//   larger team's work could not use another thread (less than half a thread more), its extra
//   members are worth it unless they cost more than kExtraShare of the smaller team's rate.
// - A trial that loses goes back to the team it came from, and the next trial in that direction waits
//   twice as long as the last (kFirstWaitNs of the settled team's regions, up to kLongestWaitNs); a
//   kept trial resets that wait. After a smaller team is kept the next larger trial waits as long as
//   one after another loss would (twice the last lost trial's wait); after a larger team is kept a
//   smaller trial waits kFirstWaitNs. The longest wait bounds the time of regions a team spends below
//   the whole affinity once the other programs leave the cores: that wait, then a trial window for
//   each doubling of the team.
#pragma once
#include <cstdint>

namespace tavlo {
namespace team_policy {

// A window: at least kWindowRegions regions of kWindowNs in all, or kLongWindowNs however few, of
// which some were measured.
constexpr int kWindowRegions = 4;
constexpr int64_t kWindowNs = 10'000'000;
constexpr int64_t kLongWindowNs = 40'000'000;
// The share of a thread's rate that each extra thread must add.
constexpr double kExtraShare = 0.1;
// The settled team's time of regions to wait before a trial in a direction where the last one lost:
// doubles with each loss. The first is four short windows; the longest keeps a trial that loses
// under a lasting load to a few percent of the time, and the return to the whole team after the load
// ends under 2 s of regions.
constexpr int64_t kFirstWaitNs = 4 * kWindowNs;
constexpr int64_t kLongestWaitNs = 1'000'000'000;

// What the regions of one window, all asking for the same team, saw. Some regions are measured
// (their members read their CPU clocks); their rate stands for the window's.
struct Window {
  int team = 0;                  // the threads the regions asked for
  int regions = 0;               // the regions added
  int64_t wall_ns = 0;           // their time, from asking for the team until the last member was back
  int64_t measured_wall_ns = 0;  // the time of the measured regions
  int64_t cpu_ns = 0;            // the CPU time the members of the measured regions spent on their shares
  // the threads' worth the measured regions' work could keep busy (at most the team), times their
  // time, summed: team * measured_wall_ns when every region shares out evenly over the whole team
  int64_t usable_ns = 0;
};

// The policy between windows. `team` differs from `settled` while a trial runs.
struct State {
  int team = 1;                     // the threads the next regions ask for
  int settled = 1;                  // the team that held: a trial that loses goes back to it
  double settled_rate = 0;          // the settled team's rate in its latest window (0: not measured)
  double settled_usable = 0;        // its usable threads in that window (0: the whole settled team)
  int grow_by = 1;                  // the threads the next trial of a larger team adds
  int64_t grow_wait_ns = 0;                  // regions' time before the next trial of a larger team
  int64_t grow_backoff_ns = kFirstWaitNs;    // the wait after a larger team lost
  int64_t shrink_wait_ns = 0;                // regions' time before the next trial of a smaller team
  int64_t shrink_backoff_ns = kFirstWaitNs;  // the wait after a smaller team lost
};

// Whether the window holds enough regions to judge its team.
constexpr bool window_full(const Window& w) {
  return w.measured_wall_ns > 0 &&
         ((w.regions >= kWindowRegions && w.wall_ns >= kWindowNs) || w.wall_ns >= kLongWindowNs);
}

// The window's rate: the cores' worth of work its measured regions got done.
constexpr double rate(const Window& w) {
  return w.measured_wall_ns > 0 ? double(w.cpu_ns) / double(w.measured_wall_ns) : 0.0;
}

// The window's usable threads: the threads' worth its measured regions' work could keep busy.
constexpr double usable(const Window& w) {
  return w.measured_wall_ns > 0 ? double(w.usable_ns) / double(w.measured_wall_ns) : 0.0;
}

// The policy before any region: the largest team, not measured yet.
State start(int largest);

// The state after a full window of `state.team` (a window of another team leaves it as it is);
// `largest` is the largest team the runtime allows now.
State next(const State& state, const Window& window, int largest);

}  // namespace team_policy
}  // namespace tavlo
