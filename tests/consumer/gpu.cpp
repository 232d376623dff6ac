// The GPU class from a plain C++ translation unit: its header needs no CUDA
// header. With the device runtime (CONSUMER_DEVICE_RUNTIME: linked with
// ornith::device_runtime; or the emulated device's pkg-config flags), the
// key object also runs where there is a device, and on a GPU build the
// program's runtime must be the one whose header it was compiled with (its
// file, libcudart.so.11.8.89 for the header's CUDART_VERSION 11080).
#include <ornith/gpu/aes.h>
#include <ornith/gpu/ctr_gpu.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>

#if defined(CONSUMER_DEVICE_RUNTIME) || defined(ORNITH_EMU_RUNTIME)
#include <cuda_runtime.h>
#define CONSUMER_HAS_RUNTIME 1
#endif
#if defined(CONSUMER_HAS_RUNTIME) && !defined(ORNITH_EMU_RUNTIME)
#include <dlfcn.h>

#include <climits>
#include <cstdlib>

// Whether the CUDA runtime this program runs with is of the version of the
// header it was compiled with (without a device, cudaRuntimeGetVersion
// answers no device, so the runtime's file tells).
static bool runtime_matches_header() {
  Dl_info info;
  char file[PATH_MAX];
  if (dladdr(reinterpret_cast<void *>(&cudaGetErrorString), &info) == 0 ||
      realpath(info.dli_fname, file) == nullptr)
    return false;
  // libcudart.so.<major>, or .so.<major>.<minor>.<patch> where it names them.
  char major[32], minor[32];
  std::snprintf(major, sizeof major, "/libcudart.so.%d", CUDART_VERSION / 1000);
  std::snprintf(minor, sizeof minor, ".%d.", CUDART_VERSION % 1000 / 10);
  std::printf("consumer: CUDA runtime %s, header %d\n", file, CUDART_VERSION);
  const char *at = std::strstr(file, major);
  if (at == nullptr) return false;
  at += std::strlen(major);
  return *at == '\0' || std::strncmp(at, minor, std::strlen(minor)) == 0;
}
#endif

int gpu_check() {
  const unsigned char key[16] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                                 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};
  try {
    AES bad(key, 20);
    std::puts("consumer: key size 20 accepted");
    return 1;
  } catch (const std::invalid_argument &e) {
    if (std::strcmp(e.what(), "Invalid AES key size: 20") != 0) return 1;
  }
#ifdef CONSUMER_HAS_RUNTIME
#ifndef ORNITH_EMU_RUNTIME
  if (!runtime_matches_header()) {
    std::puts("consumer: the CUDA runtime is not the header's");
    return 1;
  }
  int devices = 0;
  if (cudaGetDeviceCount(&devices) != cudaSuccess || devices == 0) {
    std::puts("consumer: no CUDA device, the key object is not run");
    return 0;
  }
#endif
  // FIPS-197 C.1 on the device.
  const unsigned char pt[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
  const unsigned char ct[16] = {0x69, 0xc4, 0xe0, 0xd8, 0x6a, 0x7b, 0x04, 0x30,
                                0xd8, 0xcd, 0xb7, 0x80, 0x70, 0xb4, 0xc5, 0x5a};
  AES aes(key, 16);
  void *d = nullptr;
  cudaMalloc(&d, 16);
  cudaMemcpy(d, pt, 16, cudaMemcpyHostToDevice);
  aes.encrypt(d, d, nullptr);
  unsigned char out[16];
  cudaMemcpy(out, d, 16, cudaMemcpyDeviceToHost);
  cudaFree(d);
  if (std::memcmp(out, ct, 16)) {
    std::puts("consumer: GPU AES FAILED");
    return 1;
  }
#endif
  return 0;
}
