// The "nccl" transport. It is compiled only when the build found the NCCL and CUDA headers
// (PYTAVLO_WITH_NCCL); other builds have no GPU transport and say so when one is asked for.
#include "comm/communicator.h"

#ifndef PYTAVLO_WITH_NCCL

namespace tavlo {
namespace comm {
std::unique_ptr<Backend> make_nccl_backend() { return nullptr; }
int gpu_count() { return 0; }
}  // namespace comm
}  // namespace tavlo

#else
#include "comm/nccl_impl.inc"
#endif
