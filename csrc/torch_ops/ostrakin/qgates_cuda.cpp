// The operator schemas of the gate library `ostrakin`, its CPU implementations (every one fails
// with "not impl for cpu") and, unless built as the CPU stub (OSTRAKIN_CPU_ONLY), the bindings of
// the CUDA implementations of the other units.
#include <torch/library.h>

#include <tuple>

#include "qgates_common.h"

using ostrakin::qbits_t;

// Registers the ostrakin operators with the PyTorch dispatcher while the library loads: one block
// declares the schemas, the next binds CPU kernels, and the last binds the CUDA kernels declared
// in between. A call finds its kernel by operator name and by the backend of its tensor arguments,
// so the strings passed to def and impl tie the pieces together. Each CPU kernel carries the full
// signature of its schema but ends in a failed TORCH_CHECK, directly or through this helper, whose
// [[noreturn]] lets value-returning functions do without a return statement. An operator's schema,
// CPU kernel, CUDA declaration and bindings have to change together.
[[noreturn]] static void not_impl_cpu() { TORCH_CHECK(false, "not impl for cpu"); }

// The parameters go unused, but their types count: m.impl infers a schema from this signature and
// compares it with the declared one, at::Tensor for Tensor, int64_t for int and
// std::vector<int64_t> for int[]. A mismatch compiles and then fails when the library loads.
// Parameter names are not part of that comparison.
static at::Tensor single_qubit_gate_apply_cpu(at::Tensor state, at::Tensor gate, int64_t obj_qubit, qbits_t ctrls) {
  not_impl_cpu();
}

static at::Tensor single_qubit_gate_state_grad_cpu(at::Tensor grad_out, at::Tensor in_state, at::Tensor gate,
                                                   int64_t obj_qubit, qbits_t ctrls) {
  not_impl_cpu();
}

static at::Tensor single_qubit_gate_matrix_grad_cpu(at::Tensor grad_out, at::Tensor in_state, at::Tensor gate,
                                                    int64_t obj_qubit, qbits_t ctrls) {
  not_impl_cpu();
}

// The std::tuple is the C++ form of the schema's (Tensor,Tensor). No tuple is ever built, because
// the check throws a c10::Error, which Python sees as a RuntimeError.
static std::tuple<at::Tensor, at::Tensor> single_qubit_gate_apply_backward_cpu(at::Tensor grad_out, at::Tensor in_state,
                                                                               at::Tensor gate, int64_t obj_qubit,
                                                                               qbits_t ctrls) {
  TORCH_CHECK(false, "not impl for cpu");
}

static at::Tensor single_qubit_gate_1p_ry_apply_cpu(at::Tensor state, at::Tensor theta, int64_t obj_qubit,
                                                    qbits_t ctrls) {
  not_impl_cpu();
}

static at::Tensor single_qubit_gate_1p_crz_apply_cpu(at::Tensor state, at::Tensor theta, int64_t obj_qubit,
                                                     qbits_t ctrls) {
  not_impl_cpu();
}

// The C++ name differs from the operator it serves, single_qubit_gate_1p_ry_apply_backward. That
// is harmless, since only the string given to m.impl selects the operator; when searching for a
// kernel, start from the bindings and not from the function name. The crz, rx and rz backward
// kernels are shortened in a similar way.
static at::Tensor single_qubit_1p_ry_backward_cpu(at::Tensor out_grad, at::Tensor state, at::Tensor theta,
                                                  int64_t obj_qubit, qbits_t ctrls) {
  not_impl_cpu();
}

static at::Tensor single_qubit_1p_crz_backward_cpu(at::Tensor out_grad, at::Tensor state, at::Tensor theta,
                                                   int64_t obj_qubit, qbits_t ctrls) {
  not_impl_cpu();
}

static std::tuple<at::Tensor, at::Tensor> fused_linear_crz_apply_backward_cpu(at::Tensor out_grad, at::Tensor state,
                                                                              at::Tensor theta, qbits_t obj_qubits,
                                                                              qbits_t ctrls) {
  TORCH_CHECK(false, "not impl for cpu");
}

static at::Tensor fused_linear_crz_apply_cpu(at::Tensor state, at::Tensor theta, qbits_t obj_qubits, qbits_t ctrls) {
  not_impl_cpu();
}

static at::Tensor single_qubit_gate_1p_rx_apply_cpu(at::Tensor state, at::Tensor theta, int64_t obj_qubit,
                                                    qbits_t ctrls) {
  not_impl_cpu();
}

static at::Tensor single_qubit_1p_rx_backward_cpu(at::Tensor out_grad, at::Tensor state, at::Tensor theta,
                                                  int64_t obj_qubit, qbits_t ctrls) {
  not_impl_cpu();
}

static at::Tensor single_qubit_gate_1p_rz_apply_cpu(at::Tensor state, at::Tensor theta, int64_t obj_qubit,
                                                    qbits_t ctrls) {
  not_impl_cpu();
}

static at::Tensor single_qubit_gate_1p_rz_backward_cpu(at::Tensor out_grad, at::Tensor state, at::Tensor theta,
                                                       int64_t obj_qubit, qbits_t ctrls) {
  not_impl_cpu();
}

static at::Tensor cnot_apply_cpu(at::Tensor state, int64_t obj_qubit, qbits_t ctrls) { not_impl_cpu(); }

// No state and no angle are passed: a CNOT has no parameter and is linear in the state, so its
// gradient with respect to the state follows from the incoming gradient and the wires alone.
static at::Tensor cnot_backward_cpu(at::Tensor out_grad, int64_t obj_qubit, qbits_t ctrls) { not_impl_cpu(); }

static at::Tensor crx_apply_cpu(at::Tensor state, at::Tensor theta, int64_t obj_qubit, qbits_t ctrls) {
  not_impl_cpu();
}

static at::Tensor crx_apply_backward_cpu(at::Tensor out_grad, at::Tensor state, at::Tensor theta, int64_t obj_qubit,
                                         qbits_t ctrls) {
  not_impl_cpu();
}

static at::Tensor cry_apply_cpu(at::Tensor state, at::Tensor theta, int64_t obj_qubit, qbits_t ctrls) {
  not_impl_cpu();
}

static at::Tensor cry_apply_backward_cpu(at::Tensor out_grad, at::Tensor state, at::Tensor theta, int64_t obj_qubit,
                                         qbits_t ctrls) {
  not_impl_cpu();
}

static at::Tensor fused_crz_apply_cpu(at::Tensor state, at::Tensor theta, qbits_t obj_qubits, qbits_t ctrls) {
  not_impl_cpu();
}

static std::tuple<at::Tensor, at::Tensor> fused_crz_apply_backward_cpu(at::Tensor out_grad, at::Tensor state,
                                                                       at::Tensor theta, qbits_t obj_qubits,
                                                                       qbits_t ctrls) {
  TORCH_CHECK(false, "not impl for cpu");
}

static at::Tensor fused_crx_apply_cpu(at::Tensor state, at::Tensor thetas, qbits_t obj_qubits, qbits_t ctrls) {
  not_impl_cpu();
}

static std::tuple<at::Tensor, at::Tensor> fused_crx_apply_backward_cpu(at::Tensor grad_out, at::Tensor state,
                                                                       at::Tensor thetas, qbits_t obj_qubits,
                                                                       qbits_t ctrls) {
  TORCH_CHECK(false, "not impl for cpu");
}

static at::Tensor fused_cry_apply_cpu(at::Tensor state, at::Tensor thetas, qbits_t obj_qubits, qbits_t ctrls) {
  not_impl_cpu();
}

static std::tuple<at::Tensor, at::Tensor> fused_cry_apply_backward_cpu(at::Tensor grad_out, at::Tensor state,
                                                                       at::Tensor thetas, qbits_t obj_qubits,
                                                                       qbits_t ctrls) {
  TORCH_CHECK(false, "not impl for cpu");
}

static at::Tensor fused_cnot_apply_cpu(at::Tensor state, qbits_t obj_qubits, qbits_t ctrls) { not_impl_cpu(); }

static at::Tensor fused_cnot_backward_cpu(at::Tensor grad_out, qbits_t obj_qubits, qbits_t ctrls) { not_impl_cpu(); }

#ifndef OSTRAKIN_CPU_ONLY
namespace ostrakin {
// The parameter types must match the definition exactly, or the symbol stays unresolved at link or
// load time. A changed return type is more treacherous: the usual C++ name mangling leaves it out
// for ordinary functions, so the two sides can still link while disagreeing on what is returned.
at::Tensor single_qubit_gate_apply_cuda(at::Tensor state, at::Tensor gate, int64_t obj_qubit, qbits_t ctrls);
// The incoming gradient comes before the state in each kernel that takes both. The two are tensors
// of the same C++ type, so swapping them in a declaration or a call compiles and registers without
// complaint.
at::Tensor single_qubit_gate_state_grad_cuda(at::Tensor grad_out, at::Tensor in_state, at::Tensor gate,
                                             int64_t obj_qubit, qbits_t ctrls);
at::Tensor single_qubit_gate_matrix_grad_cuda(at::Tensor grad_out, at::Tensor in_state, at::Tensor gate,
                                              int64_t obj_qubit, qbits_t ctrls);
std::tuple<at::Tensor, at::Tensor> single_qubit_gate_apply_backward_cuda(at::Tensor grad_out, at::Tensor in_state,
                                                                         at::Tensor gate, int64_t obj_qubit,
                                                                         qbits_t ctrls);
at::Tensor single_qubit_gate_1p_ry_apply_cuda(at::Tensor state, at::Tensor theta, int64_t obj_qubit, qbits_t ctrls);
at::Tensor single_qubit_gate_1p_crz_apply_cuda(at::Tensor state, at::Tensor theta, int64_t obj_qubit, qbits_t ctrls);
at::Tensor single_qubit_1p_ry_backward_cuda(at::Tensor out_grad, at::Tensor state, at::Tensor theta, int64_t obj_qubit,
                                            qbits_t ctrls);
at::Tensor single_qubit_1p_crz_backward_cuda(at::Tensor out_grad, at::Tensor state, at::Tensor theta, int64_t obj_qubit,
                                             qbits_t ctrls);
std::tuple<at::Tensor, at::Tensor> fused_linear_crz_apply_backward_cuda(at::Tensor out_grad, at::Tensor state,
                                                                        at::Tensor theta, qbits_t obj_qubits,
                                                                        qbits_t ctrls);
// ctrls means something else here than in the single-gate kernels. There it lists all the controls
// of one gate; in a fused layer, as check_layer enforces, it runs parallel to obj_qubits and holds
// one control per gate. For example, obj_qubits {1, 2} with ctrls {0, 1} is two gates, target 1
// under control 0 and target 2 under control 1.
at::Tensor fused_linear_crz_apply_cuda(at::Tensor state, at::Tensor theta, qbits_t obj_qubits, qbits_t ctrls);
at::Tensor single_qubit_gate_1p_rx_apply_cuda(at::Tensor state, at::Tensor theta, int64_t obj_qubit, qbits_t ctrls);
at::Tensor single_qubit_1p_rx_backward_cuda(at::Tensor out_grad, at::Tensor state, at::Tensor theta, int64_t obj_qubit,
                                            qbits_t ctrls);
at::Tensor single_qubit_gate_1p_rz_apply_cuda(at::Tensor state, at::Tensor theta, int64_t obj_qubit, qbits_t ctrls);
at::Tensor single_qubit_gate_1p_rz_backward_cuda(at::Tensor out_grad, at::Tensor state, at::Tensor theta,
                                                 int64_t obj_qubit, qbits_t ctrls);
at::Tensor cnot_apply_cuda(at::Tensor state, int64_t obj_qubit, qbits_t ctrls);
at::Tensor cnot_backward_cuda(at::Tensor out_grad, int64_t obj_qubit, qbits_t ctrls);
// Serves the operator fused_crx_apply; there is no schema with "linear" in its name for crx, nor
// for cry below, whereas crz has schemas under both spellings.
at::Tensor fused_linear_crx_apply_cuda(at::Tensor state, at::Tensor thetas, qbits_t obj_qubits, qbits_t ctrls);
std::tuple<at::Tensor, at::Tensor> fused_crx_apply_backward_cuda(at::Tensor grad_out, at::Tensor state,
                                                                 at::Tensor thetas, qbits_t obj_qubits, qbits_t ctrls);
at::Tensor fused_linear_cry_apply_cuda(at::Tensor state, at::Tensor thetas, qbits_t obj_qubits, qbits_t ctrls);
std::tuple<at::Tensor, at::Tensor> fused_cry_apply_backward_cuda(at::Tensor grad_out, at::Tensor state,
                                                                 at::Tensor thetas, qbits_t obj_qubits, qbits_t ctrls);
// Both lists have the same type, so exchanging them passes the registration check and also
// check_layer, which treats the two alike, yet it turns every control into a target.
at::Tensor fused_cnot_apply_cuda(at::Tensor state, qbits_t obj_qubits, qbits_t ctrls);
at::Tensor fused_cnot_backward_cuda(at::Tensor grad_out, qbits_t obj_qubits, qbits_t ctrls);
}  // namespace ostrakin
#endif

// A process may hold one TORCH_LIBRARY block per namespace, and a second one for ostrakin would
// fail at load, so new schemas belong in this block; TORCH_LIBRARY_IMPL blocks may be repeated.
// The name given here is the dispatcher's namespace, torch.ops.ostrakin in Python, and is
// independent of the C++ namespace spelled the same way.
TORCH_LIBRARY(ostrakin, m) {
  // The string is parsed at load, and its argument names are the keywords Python callers can use.
  // A plain Tensor, without an alias mark such as Tensor(a!), declares that the operator neither
  // writes to its inputs nor returns a view of them; a kernel turned in-place would need the mark.
  m.def("single_qubit_gate_apply(Tensor state, Tensor gate, int obj_qubit, int[] ctrls) -> Tensor");
  // The gradient operators are ordinary operators of their own. This unit registers no Autograd
  // kernel, so nothing in it links an apply operator to its backward.
  m.def(
      "single_qubit_gate_state_grad(Tensor grad_out, Tensor in_state, Tensor gate, int obj_qubit, int[] ctrls) -> "
      "Tensor");
  m.def(
      "single_qubit_gate_matrix_grad(Tensor grad_out, Tensor in_state, Tensor gate, int obj_qubit, int[] ctrls) -> "
      "Tensor");
  // The two results have no names, so callers tell them apart by position. Reversing them in a
  // kernel would still satisfy the schema, as both are Tensor.
  m.def(
      "single_qubit_gate_apply_backward(Tensor grad_out, Tensor in_state, Tensor gate, int obj_qubit, int[] ctrls) -> "
      "(Tensor,Tensor)");
  // Wires count from the most significant bit in SingleQubitGateMask. With 3 qubits, obj_qubit 1
  // and ctrls [0, 2], the target is bit 3-1-1 = 1, giving target_mask 2, and the controls are bits
  // 2 and 0, giving ctrl_mask 4 | 1 = 5. An empty ctrls gives ctrl_mask 0, a gate without
  // controls.
  m.def("single_qubit_gate_1p_ry_apply(Tensor state, Tensor theta, int obj_qubit, int[] ctrls) -> Tensor");
  m.def("single_qubit_gate_1p_crz_apply(Tensor state, Tensor theta, int obj_qubit, int[] ctrls) -> Tensor");
  // Returns one tensor, where the backward operators of the fused rotation layers return a pair,
  // so shared calling code cannot unpack both kinds alike.
  m.def(
      "single_qubit_gate_1p_ry_apply_backward(Tensor out_grad, Tensor state, Tensor theta, int obj_qubit, int[] ctrls) "
      "-> Tensor");
  m.def(
      "single_qubit_gate_1p_crz_apply_backward(Tensor out_grad, Tensor state, Tensor theta, int obj_qubit, int[] "
      "ctrls) -> Tensor");
  m.def(
      "fused_linear_crz_apply_backward(Tensor out_grad, Tensor state, Tensor theta, int[] obj_qubits, int[] ctrls) -> "
      "(Tensor,Tensor)");
  m.def("fused_linear_crz_apply(Tensor state, Tensor theta, int[] obj_qubits, int[] ctrls) -> Tensor");
  m.def("single_qubit_gate_1p_rx_apply(Tensor state, Tensor theta, int obj_qubit, int[] ctrls) -> Tensor");
  m.def(
      "single_qubit_gate_1p_rx_apply_backward(Tensor out_grad, Tensor state, Tensor theta, int obj_qubit, int[] ctrls) "
      "-> Tensor");
  m.def("single_qubit_gate_1p_rz_apply(Tensor state, Tensor theta, int obj_qubit, int[] ctrls) -> Tensor");
  m.def(
      "single_qubit_gate_1p_rz_apply_backward(Tensor out_grad, Tensor state, Tensor theta, int obj_qubit, int[] ctrls) "
      "-> Tensor");
  m.def("cnot_apply(Tensor state, int obj_qubit, int[] ctrls) -> Tensor");
  m.def("cnot_backward(Tensor out_grad, int obj_qubit, int[] ctrls) -> Tensor");
  m.def("crx_apply(Tensor state, Tensor theta, int obj_qubit, int[] ctrls) -> Tensor");
  m.def("crx_apply_backward(Tensor out_grad, Tensor state, Tensor theta, int obj_qubit, int[] ctrls) -> Tensor");
  m.def("cry_apply(Tensor state, Tensor theta, int obj_qubit, int[] ctrls) -> Tensor");
  m.def("cry_apply_backward(Tensor out_grad, Tensor state, Tensor theta, int obj_qubit, int[] ctrls) -> Tensor");
  m.def("fused_crz_apply(Tensor state, Tensor theta, int[] obj_qubits, int[] ctrls) -> Tensor");
  m.def(
      "fused_crz_apply_backward(Tensor out_grad, Tensor state, Tensor theta, int[] obj_qubits, int[] ctrls) -> "
      "(Tensor,Tensor)");
  // The keyword is thetas for the fused crx and cry operators but theta for the fused crz ones;
  // renaming either breaks callers that pass it by name.
  m.def("fused_crx_apply(Tensor state, Tensor thetas, int[] obj_qubits, int[] ctrls) -> Tensor");
  m.def(
      "fused_crx_apply_backward(Tensor grad_out, Tensor state, Tensor thetas, int[] obj_qubits, int[] ctrls) -> "
      "(Tensor,Tensor)");
  m.def("fused_cry_apply(Tensor state, Tensor thetas, int[] obj_qubits, int[] ctrls) -> Tensor");
  m.def(
      "fused_cry_apply_backward(Tensor grad_out, Tensor state, Tensor thetas, int[] obj_qubits, int[] ctrls) -> "
      "(Tensor,Tensor)");
  // The order of the lists matters, because CNOTs that share a wire need not commute. With targets
  // [1, 2] and controls [0, 1], the basis state 100 becomes 110 and then 111 when gate 0 acts
  // first, but ends as 110 when gate 1 does. CRZ gates are diagonal and commute, so sorting that
  // is harmless for them is not harmless here.
  m.def("fused_cnot_apply(Tensor state, int[] obj_qubits, int[] ctrls) -> Tensor");
  m.def("fused_cnot_backward(Tensor grad_out, int[] obj_qubits, int[] ctrls) -> Tensor");
}

TORCH_LIBRARY_IMPL(ostrakin, CPU, m) {
  // A misspelled operator name is not rejected at load: the dispatcher keeps the kernel waiting
  // for a schema of that name, and the intended operator is left without this binding.
  m.impl("single_qubit_gate_apply", &single_qubit_gate_apply_cpu);
  m.impl("single_qubit_gate_state_grad", &single_qubit_gate_state_grad_cpu);
  m.impl("single_qubit_gate_matrix_grad", &single_qubit_gate_matrix_grad_cpu);
  m.impl("single_qubit_gate_apply_backward", &single_qubit_gate_apply_backward_cpu);
  m.impl("single_qubit_gate_1p_ry_apply", &single_qubit_gate_1p_ry_apply_cpu);
  m.impl("single_qubit_gate_1p_crz_apply", &single_qubit_gate_1p_crz_apply_cpu);
  m.impl("single_qubit_gate_1p_ry_apply_backward", &single_qubit_1p_ry_backward_cpu);
  m.impl("single_qubit_gate_1p_crz_apply_backward", &single_qubit_1p_crz_backward_cpu);
  m.impl("fused_linear_crz_apply_backward", &fused_linear_crz_apply_backward_cpu);
  m.impl("fused_linear_crz_apply", &fused_linear_crz_apply_cpu);
  m.impl("single_qubit_gate_1p_rx_apply", &single_qubit_gate_1p_rx_apply_cpu);
  m.impl("single_qubit_gate_1p_rx_apply_backward", &single_qubit_1p_rx_backward_cpu);
  m.impl("single_qubit_gate_1p_rz_apply", &single_qubit_gate_1p_rz_apply_cpu);
  m.impl("single_qubit_gate_1p_rz_apply_backward", &single_qubit_gate_1p_rz_backward_cpu);
  m.impl("cnot_apply", &cnot_apply_cpu);
  m.impl("cnot_backward", &cnot_backward_cpu);
  m.impl("crx_apply", &crx_apply_cpu);
  m.impl("crx_apply_backward", &crx_apply_backward_cpu);
  m.impl("cry_apply", &cry_apply_cpu);
  m.impl("cry_apply_backward", &cry_apply_backward_cpu);
  m.impl("fused_crz_apply", &fused_crz_apply_cpu);
  m.impl("fused_crz_apply_backward", &fused_crz_apply_backward_cpu);
  m.impl("fused_crx_apply", &fused_crx_apply_cpu);
  m.impl("fused_crx_apply_backward", &fused_crx_apply_backward_cpu);
  m.impl("fused_cry_apply", &fused_cry_apply_cpu);
  m.impl("fused_cry_apply_backward", &fused_cry_apply_backward_cpu);
  m.impl("fused_cnot_apply", &fused_cnot_apply_cpu);
  m.impl("fused_cnot_backward", &fused_cnot_backward_cpu);
}

#ifndef OSTRAKIN_CPU_ONLY
// When tensor arguments sit on different devices, CUDA takes priority over CPU in the dispatcher,
// so a CUDA state with a CPU theta arrives here and not at the CPU kernels. Device checks such as
// check_angles therefore have to be made inside the kernels. In a build without this block, a call
// with CUDA tensors fails in the dispatcher itself.
TORCH_LIBRARY_IMPL(ostrakin, CUDA, m) {
  m.impl("single_qubit_gate_apply", &ostrakin::single_qubit_gate_apply_cuda);
  m.impl("single_qubit_gate_state_grad", &ostrakin::single_qubit_gate_state_grad_cuda);
  m.impl("single_qubit_gate_matrix_grad", &ostrakin::single_qubit_gate_matrix_grad_cuda);
  m.impl("single_qubit_gate_apply_backward", &ostrakin::single_qubit_gate_apply_backward_cuda);
  m.impl("single_qubit_gate_1p_ry_apply", &ostrakin::single_qubit_gate_1p_ry_apply_cuda);
  m.impl("single_qubit_gate_1p_crz_apply", &ostrakin::single_qubit_gate_1p_crz_apply_cuda);
  m.impl("single_qubit_gate_1p_ry_apply_backward", &ostrakin::single_qubit_1p_ry_backward_cuda);
  m.impl("single_qubit_gate_1p_crz_apply_backward", &ostrakin::single_qubit_1p_crz_backward_cuda);
  m.impl("fused_linear_crz_apply_backward", &ostrakin::fused_linear_crz_apply_backward_cuda);
  m.impl("fused_linear_crz_apply", &ostrakin::fused_linear_crz_apply_cuda);
  m.impl("single_qubit_gate_1p_rx_apply", &ostrakin::single_qubit_gate_1p_rx_apply_cuda);
  m.impl("single_qubit_gate_1p_rx_apply_backward", &ostrakin::single_qubit_1p_rx_backward_cuda);
  m.impl("single_qubit_gate_1p_rz_apply", &ostrakin::single_qubit_gate_1p_rz_apply_cuda);
  m.impl("single_qubit_gate_1p_rz_apply_backward", &ostrakin::single_qubit_gate_1p_rz_backward_cuda);
  m.impl("cnot_apply", &ostrakin::cnot_apply_cuda);
  m.impl("cnot_backward", &ostrakin::cnot_backward_cuda);
  // crx and cry reuse the kernels of the 1p_rx and 1p_ry operators, with the controls arriving
  // through ctrls. A change to one of those kernels thus reaches two operators, although on the
  // CPU side each has its own function.
  m.impl("crx_apply", &ostrakin::single_qubit_gate_1p_rx_apply_cuda);
  m.impl("crx_apply_backward", &ostrakin::single_qubit_1p_rx_backward_cuda);
  m.impl("cry_apply", &ostrakin::single_qubit_gate_1p_ry_apply_cuda);
  m.impl("cry_apply_backward", &ostrakin::single_qubit_1p_ry_backward_cuda);
  // Same kernels as fused_linear_crz_apply and its backward, so the two spellings behave
  // identically on CUDA and must keep identical argument lists.
  m.impl("fused_crz_apply", &ostrakin::fused_linear_crz_apply_cuda);
  m.impl("fused_crz_apply_backward", &ostrakin::fused_linear_crz_apply_backward_cuda);
  m.impl("fused_crx_apply", &ostrakin::fused_linear_crx_apply_cuda);
  m.impl("fused_crx_apply_backward", &ostrakin::fused_crx_apply_backward_cuda);
  m.impl("fused_cry_apply", &ostrakin::fused_linear_cry_apply_cuda);
  m.impl("fused_cry_apply_backward", &ostrakin::fused_cry_apply_backward_cuda);
  m.impl("fused_cnot_apply", &ostrakin::fused_cnot_apply_cuda);
  m.impl("fused_cnot_backward", &ostrakin::fused_cnot_backward_cuda);
}
#endif
