// Differential fuzzer of ctr128_inc_by: counters of 1 to 32 bytes and any
// 64-bit count against schoolbook big-endian addition, with guard bytes on
// both sides that must stay as they were.
#include "fuzz.h"
#include "ornith/cpu/ctr.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *bytes, std::size_t size) {
  fuzz::Input input(bytes, size);
  const std::size_t n = input.take<std::uint8_t>() % 32 + 1;
  const std::uint64_t count = input.take<std::uint64_t>();
  const test::Bytes counter = input.bytes(n);

  constexpr std::size_t kGuard = 8;
  test::Bytes buffer(kGuard, 0xa5);
  buffer.insert(buffer.end(), counter.begin(), counter.end());
  buffer.insert(buffer.end(), kGuard, 0xa5);
  ctr128_inc_by(buffer.data() + kGuard, n, count);

  test::Bytes want(kGuard, 0xa5);
  const test::Bytes sum = test::add_be(counter, count);
  want.insert(want.end(), sum.begin(), sum.end());
  want.insert(want.end(), kGuard, 0xa5);
  fuzz::expect_equal(buffer, want,
                     "ctr128_inc_by n " + std::to_string(n) + " count " +
                         std::to_string(count) + " counter " + fuzz::hex(counter));
  return 0;
}
