// The records of views dropped while calls of other threads may still read them.
#pragma once
#include <memory>
#include "core/tensor.h"

namespace tavlo {

// Keeps the record of a view found to be no view of its base any longer (the base was given other
// memory) until no long call runs: calls of other threads that use the tensor read its record
// without a lock (refresh_if_stale, view_of), and one may be reading it at this moment. Freed at once
// when no long call runs, else when a long call begins while none runs (it begins with the GIL held,
// so no other call reads them then).
void retire_view_record(std::unique_ptr<ViewInfo> record);

}  // namespace tavlo
