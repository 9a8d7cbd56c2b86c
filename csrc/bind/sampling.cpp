// Bindings of the token-sampling kernels (each returns the pair (tokens, valid); the GIL is
// released while a batch is drawn). A threshold crosses as a pair: a per-row tensor (or the
// empty tensor, meaning "use the value for every row") followed by the value. No arithmetic here.
#include "ops/sampling/sampling.h"
#include "bind/common.h"

namespace tavlo {

void init_sampling(py::module_& tv) {
  using sampling::Threshold;
  tv.def(
      "top_k_top_p_sampling_from_probs",
      [](const Tensor& probs, const Tensor& k_arr, double k_val, const Tensor& p_arr, double p_val,
         bool deterministic) {
        return sampling::top_k_top_p(probs, Threshold{k_arr, k_val}, Threshold{p_arr, p_val}, deterministic);
      },
      py::call_guard<NoGil>(), py::arg("probs"), py::arg("top_k_arr"), py::arg("top_k_val"), py::arg("top_p_arr"),
      py::arg("top_p_val"), py::arg("deterministic"));
  tv.def(
      "top_k_sampling_from_probs",
      [](const Tensor& probs, const Tensor& k_arr, double k_val, bool deterministic) {
        return sampling::top_k(probs, Threshold{k_arr, k_val}, deterministic);
      },
      py::call_guard<NoGil>(), py::arg("probs"), py::arg("top_k_arr"), py::arg("top_k_val"), py::arg("deterministic"));
  tv.def(
      "top_p_sampling_from_probs",
      [](const Tensor& probs, const Tensor& p_arr, double p_val, bool deterministic) {
        return sampling::top_p(probs, Threshold{p_arr, p_val}, deterministic);
      },
      py::call_guard<NoGil>(), py::arg("probs"), py::arg("top_p_arr"), py::arg("top_p_val"), py::arg("deterministic"));
  tv.def(
      "min_p_sampling_from_probs",
      [](const Tensor& probs, const Tensor& m_arr, double m_val, bool deterministic) {
        return sampling::min_p(probs, Threshold{m_arr, m_val}, deterministic);
      },
      py::call_guard<NoGil>(), py::arg("probs"), py::arg("min_p_arr"), py::arg("min_p_val"), py::arg("deterministic"));
}

}  // namespace tavlo
