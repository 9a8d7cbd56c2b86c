// DLPack exchange: the ABI structures of the DLPack standard (legacy and versioned managed
// tensors) and the export/import of core tensors through PyCapsules.
#pragma once
#include <cstdint>
#include "bind/common.h"

namespace tavlo {

namespace dl {
enum DeviceType : int32_t { kCPU = 1, kCUDA = 2, kCUDAHost = 3 };
enum TypeCode : uint8_t { kInt = 0, kUInt = 1, kFloat = 2, kBfloat = 4, kComplex = 5, kBool = 6 };
constexpr uint64_t kFlagReadOnly = 1ull << 0;

struct Device {
  int32_t device_type;
  int32_t device_id;
};
struct DataType {
  uint8_t code;
  uint8_t bits;
  uint16_t lanes;
};
struct DLTensor {
  void* data;
  Device device;
  int32_t ndim;
  DataType dtype;
  int64_t* shape;
  int64_t* strides;  // in elements; nullptr means compact row-major
  uint64_t byte_offset;
};
struct ManagedTensor {
  DLTensor dl_tensor;
  void* manager_ctx;
  void (*deleter)(ManagedTensor* self);
};
struct Version {
  uint32_t major;
  uint32_t minor;
};
struct ManagedTensorVersioned {
  Version version;
  void* manager_ctx;
  void (*deleter)(ManagedTensorVersioned* self);
  uint64_t flags;
  DLTensor dl_tensor;
};
}  // namespace dl

// A capsule ("dltensor", or "dltensor_versioned" when `versioned`) over t's memory. Host tensors
// only; a pending conjugation is resolved into a copy first.
py::capsule to_dlpack(const Tensor& t, bool versioned);
// A core tensor over the memory of a DLPack capsule, or of an object with __dlpack__.
Tensor from_dlpack(py::object obj);

}  // namespace tavlo
