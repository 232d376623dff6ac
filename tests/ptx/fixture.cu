// A tiny kernel whose fat binaries, built with each compression mode, test
// the image reader on payloads the library's own build does not produce.
__global__ void fixture(unsigned *out) { out[threadIdx.x] = threadIdx.x * 3u + 1u; }
