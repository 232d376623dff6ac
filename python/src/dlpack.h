// The DLPack exchange structures, as the DLPack C ABI (version 1) lays them
// out: what ornith's module reads from a producer's capsule.
#ifndef ORNITH_PYTHON_DLPACK_H
#define ORNITH_PYTHON_DLPACK_H

#include <cstdint>

#define DLPACK_MAJOR_VERSION 1
#define DLPACK_MINOR_VERSION 1
// The consumer must not write to a tensor with this flag.
#define DLPACK_FLAG_BITMASK_READ_ONLY (UINT64_C(1) << 0)

extern "C" {

enum DLDeviceType { kDLCPU = 1, kDLCUDA = 2, kDLCUDAHost = 3, kDLCUDAManaged = 13 };

struct DLDevice {
  int32_t device_type;
  int32_t device_id;
};

struct DLDataType {
  uint8_t code;
  uint8_t bits;
  uint16_t lanes;
};

struct DLTensor {
  void *data;
  DLDevice device;
  int32_t ndim;
  DLDataType dtype;
  int64_t *shape;
  int64_t *strides;  // in elements; null: compact, row-major
  uint64_t byte_offset;
};

// The capsule "dltensor" (before version 1).
struct DLManagedTensor {
  DLTensor dl_tensor;
  void *manager_ctx;
  void (*deleter)(DLManagedTensor *self);
};

struct DLPackVersion {
  uint32_t major;
  uint32_t minor;
};

// The capsule "dltensor_versioned".
struct DLManagedTensorVersioned {
  DLPackVersion version;
  void *manager_ctx;
  void (*deleter)(DLManagedTensorVersioned *self);
  uint64_t flags;
  DLTensor dl_tensor;
};

}  // extern "C"

#endif  // ORNITH_PYTHON_DLPACK_H
