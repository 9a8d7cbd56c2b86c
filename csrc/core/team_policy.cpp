#include "core/team_policy.h"
#include <algorithm>
#include <cmath>

namespace tavlo {
namespace team_policy {

namespace {

// A team's rate and its usable threads in a window (usable 0, not known: the whole team).
struct Seen {
  double rate;
  double usable;
};

Seen seen(int team, double rate, double usable) { return {rate, usable > 0 ? std::min(usable, double(team)) : team}; }

// Whether the larger team is worth its extra threads over the smaller: each extra usable thread adds
// at least kExtraShare of the rate a usable thread of the smaller team has; when the larger team's
// work could not use a thread more, the extra members cost at most kExtraShare of the rate. (Runs cut
// at aligned points leave a team's usable threads a little below its count: a team one thread larger
// has a little less than one usable thread more, which still counts as one.)
bool worth_extra(Seen small, Seen large) {
  const double extra = large.usable - small.usable;
  if (extra < 0.5) return large.rate >= (1 - kExtraShare) * small.rate;
  return large.rate - small.rate > kExtraShare * extra * small.rate / small.usable;
}

int quarter_fewer(int team) { return std::max(1, team - std::max(1, team / 4)); }

int64_t doubled(int64_t wait) { return std::min(2 * wait, kLongestWaitNs); }

// After the settled team was measured: a trial of a smaller team when the settled one wastes more
// than half its usable threads' time (a quarter fewer threads, or the threads its work could use
// when those are fewer), else of a larger one when it is due.
State choose_trial(State s, int largest) {
  const int team = s.settled;
  const double use = seen(team, s.settled_rate, s.settled_usable).usable;
  if (team > 1 && s.settled_rate < 0.5 * use && s.shrink_wait_ns == 0)
    s.team = std::max(1, std::min(quarter_fewer(team), int(std::ceil(use - 1e-9))));
  else if (team < largest && s.grow_wait_ns == 0) s.team = std::min(largest, team + s.grow_by);
  return s;
}

}  // namespace

State start(int largest) {
  State s;
  s.team = s.settled = std::max(1, largest);
  return s;
}

State next(const State& state, const Window& window, int largest) {
  largest = std::max(1, largest);
  State s = state;
  if (s.settled > largest || s.team > largest) {  // the runtime allows fewer threads than before
    s.team = s.settled = std::min(s.settled, largest);
    s.settled_rate = s.settled_usable = 0;
    s.grow_by = 1;
    return s;
  }
  if (window.team != s.team || !window_full(window)) return s;
  const double got = rate(window), use = usable(window);
  if (s.team == s.settled) {
    s.settled_rate = got;
    s.settled_usable = use;
    s.grow_wait_ns = std::max<int64_t>(0, s.grow_wait_ns - window.wall_ns);
    s.shrink_wait_ns = std::max<int64_t>(0, s.shrink_wait_ns - window.wall_ns);
    return choose_trial(s, largest);
  }
  const bool larger = s.team > s.settled;
  const Seen settled = seen(s.settled, s.settled_rate, s.settled_usable), trial = seen(s.team, got, use);
  const bool kept = larger ? worth_extra(settled, trial) : !worth_extra(trial, settled);
  if (!kept) {  // back to the settled team; the next trial this way waits longer
    s.team = s.settled;
    if (larger) {
      s.grow_by = 1;
      s.grow_wait_ns = s.grow_backoff_ns;
      s.grow_backoff_ns = doubled(s.grow_backoff_ns);
    } else {
      s.shrink_wait_ns = s.shrink_backoff_ns;
      s.shrink_backoff_ns = doubled(s.shrink_backoff_ns);
    }
    return s;
  }
  s.settled = s.team;
  s.settled_rate = got;
  s.settled_usable = use;
  if (larger) {  // the next larger trial comes at once, twice as large; a smaller one waits a little
    s.grow_by = std::min(2 * s.grow_by, largest);
    s.grow_wait_ns = 0;
    s.grow_backoff_ns = kFirstWaitNs;
    s.shrink_wait_ns = s.shrink_backoff_ns = kFirstWaitNs;
  } else {  // the next smaller trial comes at once when this team wastes time too; a larger one waits
    s.grow_by = 1;
    s.shrink_wait_ns = 0;
    s.shrink_backoff_ns = kFirstWaitNs;
    s.grow_wait_ns = std::max(s.grow_wait_ns, s.grow_backoff_ns);
  }
  return choose_trial(s, largest);
}

}  // namespace team_policy
}  // namespace tavlo
