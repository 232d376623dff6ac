// cTe0..cTe4 and cTd0..cTd4: the AES tables as initialised data in device
// global memory, generated at compile time like the host tables. Each device
// program (translation unit) that includes this file gets its own copy.
//
// The kernel reads only cTe0..cTe4. The image carries the decryption tables
// cTd0..cTd4 all the same: the library's device program registers all ten
// with the CUDA runtime at load, each under its own name and equal to the
// host table of that name, so that code using the runtime's symbol interface
// finds every one of them. Dropping them changes the image, the registration
// and what the object test and the PTX harness check.
#ifndef ORNITH_GPU_DEVICE_TABLES_CUH
#define ORNITH_GPU_DEVICE_TABLES_CUH

#include "aes_math.h"

// Under nvcc the host shadows of device variables are internal anyway; in the
// emulated build the tables are plain host arrays and kept internal too.
#if defined(__CUDACC__)
#define ORNITH_DEVICE_TABLE __device__
#else
#define ORNITH_DEVICE_TABLE [[maybe_unused]] static
#endif

ORNITH_DEVICE_TABLE unsigned int cTe0[256] = {ORNITH_TABLE(ORNITH_TE0)};
ORNITH_DEVICE_TABLE unsigned int cTe1[256] = {ORNITH_TABLE(ORNITH_TE1)};
ORNITH_DEVICE_TABLE unsigned int cTe2[256] = {ORNITH_TABLE(ORNITH_TE2)};
ORNITH_DEVICE_TABLE unsigned int cTe3[256] = {ORNITH_TABLE(ORNITH_TE3)};
ORNITH_DEVICE_TABLE unsigned int cTe4[256] = {ORNITH_TABLE(ORNITH_TE4)};
ORNITH_DEVICE_TABLE unsigned int cTd0[256] = {ORNITH_TABLE(ORNITH_TD0)};
ORNITH_DEVICE_TABLE unsigned int cTd1[256] = {ORNITH_TABLE(ORNITH_TD1)};
ORNITH_DEVICE_TABLE unsigned int cTd2[256] = {ORNITH_TABLE(ORNITH_TD2)};
ORNITH_DEVICE_TABLE unsigned int cTd3[256] = {ORNITH_TABLE(ORNITH_TD3)};
ORNITH_DEVICE_TABLE unsigned int cTd4[256] = {ORNITH_TABLE(ORNITH_TD4)};

#endif
