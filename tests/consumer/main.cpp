// Uses the CPU classes; gpu.cpp uses the GPU class (the two AES classes
// never meet in one translation unit). Built with CONSUMER_CPU_ONLY, it is a
// program of the CPU helpers alone.
#include <ornith/cpu/aes.h>
#include <ornith/cpu/ctr.h>

#include <cstdio>
#include <cstring>

#ifdef CONSUMER_CPU_ONLY
#define CONSUMER_NAME "cpu_consumer"
#else
#define CONSUMER_NAME "consumer"
int gpu_check();
#endif

int main() {
  // SP 800-38A F.5.1, first block, through CtrEncrypter.
  const unsigned char key[16] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                                 0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};
  const unsigned char ctr[16] = {0xf0, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7,
                                 0xf8, 0xf9, 0xfa, 0xfb, 0xfc, 0xfd, 0xfe, 0xff};
  unsigned char block[16] = {0x6b, 0xc1, 0xbe, 0xe2, 0x2e, 0x40, 0x9f, 0x96,
                             0xe9, 0x3d, 0x7e, 0x11, 0x73, 0x93, 0x17, 0x2a};
  const unsigned char expected[16] = {0x87, 0x4d, 0x61, 0x91, 0xb6, 0x20, 0xe3, 0x26,
                                      0x1b, 0xef, 0x68, 0x64, 0x99, 0x0d, 0xb6, 0xce};
  CtrEncrypter enc(key, ctr, 0);
  if (enc.encrypt_update(block, 16, block) != 1 || std::memcmp(block, expected, 16)) {
    std::puts(CONSUMER_NAME ": CtrEncrypter FAILED");
    return 1;
  }
  // FIPS-197 B through the CPU block class.
  const unsigned char pt[16] = {0x32, 0x43, 0xf6, 0xa8, 0x88, 0x5a, 0x30, 0x8d,
                                0x31, 0x31, 0x98, 0xa2, 0xe0, 0x37, 0x07, 0x34};
  const unsigned char ct[16] = {0x39, 0x25, 0x84, 0x1d, 0x02, 0xdc, 0x09, 0xfb,
                                0xdc, 0x11, 0x85, 0x97, 0x19, 0x6a, 0x0b, 0x32};
  const AES cpu(_mm_loadu_si128(reinterpret_cast<const __m128i *>(key)));
  unsigned char out[16];
  _mm_storeu_si128(reinterpret_cast<__m128i *>(out),
                   cpu.ecb_enc_block(_mm_loadu_si128(reinterpret_cast<const __m128i *>(pt))));
  if (std::memcmp(out, ct, 16)) {
    std::puts(CONSUMER_NAME ": CPU AES FAILED");
    return 1;
  }
#ifndef CONSUMER_CPU_ONLY
  if (gpu_check() != 0) return 1;
#endif
  std::puts(CONSUMER_NAME ": ok");
  return 0;
}
