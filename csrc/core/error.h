// Exceptions of the core; the bindings translate each into the Python exception of the same name.
#pragma once
#include <stdexcept>
#include <string>

namespace tavlo {

struct ValueError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
struct TypeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
struct IndexError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
struct NotImplementedError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
struct OverflowError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// RuntimeError: plain std::runtime_error.

#define TV_CHECK(cond, ExcType, msg) \
  do {                               \
    if (!(cond)) throw ExcType(msg); \
  } while (0)

}  // namespace tavlo
