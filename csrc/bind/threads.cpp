/*
 * Registers Python queries for the parallel regions entered and for the next team size, plus test
 * bindings that drive the team policy on plain dictionaries. Each policy call turns its
 * dictionaries into team_policy structs, runs one policy function and converts the result back
 * where it is a state. Nothing is kept here between those calls: a test carries the state itself
 * from _team_policy_start through repeated _team_policy_next.
 */
#include <type_traits>
#include "bind/common.h"
#include "core/parallel.h"
#include "core/team_policy.h"

namespace tavlo {

namespace {

// The policy state's fields by name, for the dictionaries the test bindings take and give.
template <class S, class F>
void state_fields(S& s, F&& f) {
  // These strings are the dictionary keys in both directions, since state_dict and state_of share
  // this list; a state field left out here would be lost on every trip through Python.
  f("team", s.team);
  f("settled", s.settled);
  f("settled_rate", s.settled_rate);
  f("settled_usable", s.settled_usable);
  f("grow_by", s.grow_by);
  f("grow_wait_ns", s.grow_wait_ns);
  f("grow_backoff_ns", s.grow_backoff_ns);
  f("shrink_wait_ns", s.shrink_wait_ns);
  f("shrink_backoff_ns", s.shrink_backoff_ns);
}

py::dict state_dict(const team_policy::State& s) {
  py::dict d;
  state_fields(s, [&](const char* name, const auto& v) { d[name] = v; });
  return d;
}

team_policy::State state_of(const py::dict& d) {
  team_policy::State s;
  // Casts to the field's own type, so the list above needs no types; a missing key raises KeyError
  // instead of leaving the field unset.
  state_fields(s, [&](const char* name, auto& v) { v = d[name].cast<std::decay_t<decltype(v)>>(); });
  return s;
}

// Only usable_ns may be left out: team 4 with measured_wall_ns 1000 then gives 4000. The other
// keys are required.
team_policy::Window window_of(const py::dict& d) {
  team_policy::Window w;
  w.team = d["team"].cast<int>();
  w.regions = d["regions"].cast<int>();
  w.wall_ns = d["wall_ns"].cast<int64_t>();
  w.measured_wall_ns = d["measured_wall_ns"].cast<int64_t>();
  w.cpu_ns = d["cpu_ns"].cast<int64_t>();
  // regions whose work shares out over the whole team unless the window says otherwise
  w.usable_ns = d.contains("usable_ns") ? d["usable_ns"].cast<int64_t>() : int64_t(w.team) * w.measured_wall_ns;
  return w;
}

}  // namespace

void init_threads(py::module_& tv) {
  tv.def("_parallel_regions", &parallel_regions, "The parallel regions the core has entered so far.");
  tv.def("_team_size", &expected_team,
         "The threads the core's next parallel region runs on (1: the calling thread alone).\n\n"
         "By default the team the policy holds now, from 1 to the runtime's count (omp_get_max_threads);\n"
         "under OMP_NUM_THREADS=N, N; under OMP_DYNAMIC=false, the runtime's count; under\n"
         "OMP_DYNAMIC=true, where the runtime picks each region's count as the region starts, the count\n"
         "it gave the latest region (its largest before the first); in a child made by fork, 1, unless\n"
         "OMP_NUM_THREADS was set.");
  // The team policy's decision (core/team_policy.h), for the tests only: a state is a dict of the
  // fields of team_policy::State, a window of team_policy::Window.
  tv.def(
      "_team_policy_start", [](int largest) { return state_dict(team_policy::start(largest)); },
      "Test only: the team policy's state before any region.", py::arg("largest"));
  tv.def(
      "_team_policy_next",
      [](const py::dict& state, const py::dict& window, int largest) {
        // Works on copies, so the caller's dictionaries stay as they were and the next state comes
        // back as a new one.
        return state_dict(team_policy::next(state_of(state), window_of(window), largest));
      },
      "Test only: the team policy's state after a window of regions (a dict of the fields of\n"
      "team_policy::Window: team, regions, wall_ns, measured_wall_ns, cpu_ns, and usable_ns, team *\n"
      "measured_wall_ns when left out).",
      py::arg("state"), py::arg("window"), py::arg("largest"));
  tv.def(
      "_team_window_full", [](const py::dict& window) { return team_policy::window_full(window_of(window)); },
      "Test only: whether a window of regions is full.", py::arg("window"));
}

}  // namespace tavlo
