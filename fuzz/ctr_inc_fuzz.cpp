// Differential fuzzer of ctr128_inc_by: counters of 1 to 32 bytes and any
// 64-bit count against schoolbook big-endian addition, with guard bytes on
// both sides that must stay as they were.
#include "fuzz.h"
#include "ornith/cpu/ctr.h"

namespace {

struct Case {
  std::uint8_t length = 0;  // the counter's length in bytes, less one (mod 32)
  std::uint64_t count = 0;
  test::Bytes counter;
};

std::size_t counter_bytes(const Case &c) { return c.length % 32 + 1; }

template <class IO>
void layout(IO &io, Case &c) {
  io.field(c.length);
  io.field(c.count);
  io.field(c.counter, counter_bytes(c));
}

// A seed: |n| counter bytes plus |count|.
Case inc(std::size_t n, std::uint64_t count, test::Bytes counter) {
  return {static_cast<std::uint8_t>(n - 1), count, std::move(counter)};
}

}  // namespace

std::vector<fuzz::Seed> fuzz::seeds() {
  const test::Bytes ctr = unhex(vectors::kSp800Counter);
  test::Bytes ramp(32);
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<unsigned char>(i);
  std::vector<Seed> out;
  for (std::size_t n : {1, 2, 7, 8, 9, 15, 16, 17, 31, 32})
    out.push_back({"carry-n" + std::to_string(n), write(inc(n, 1, test::Bytes(n, 0xff)))});
  test::Bytes top9(9, 0xff);
  top9[0] = 0;
  out.push_back({"max-count-n16", write(inc(16, ~std::uint64_t{255}, ctr))});
  out.push_back({"max-count-n3", write(inc(3, ~std::uint64_t{255}, {0, 0, 1}))});
  out.push_back({"top-count-n16", write(inc(16, ~std::uint64_t{0}, test::Bytes(16, 0xff)))});
  out.push_back({"top-count-n1", write(inc(1, ~std::uint64_t{0}, {0xff}))});
  out.push_back({"top-count-n9", write(inc(9, ~std::uint64_t{0} - 199, top9))});
  out.push_back({"zero-count-n32", write(inc(32, 0, ramp))});
  out.push_back({"mid-n12", write(inc(12, 0x0123456789abcdef, test::Bytes(12, 0)))});
  return out;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *bytes, std::size_t size) {
  fuzz::Input input(bytes, size);
  Case c;
  layout(input, c);
  const std::size_t n = counter_bytes(c);

  constexpr std::size_t kGuard = 8;
  test::Bytes buffer(kGuard, 0xa5);
  buffer.insert(buffer.end(), c.counter.begin(), c.counter.end());
  buffer.insert(buffer.end(), kGuard, 0xa5);
  ctr128_inc_by(buffer.data() + kGuard, n, c.count);

  test::Bytes want(kGuard, 0xa5);
  const test::Bytes sum = test::add_be(c.counter, c.count);
  want.insert(want.end(), sum.begin(), sum.end());
  want.insert(want.end(), kGuard, 0xa5);
  // The planted fault: a reference that is wrong for counts of 256 and more.
  if (fuzz::planted_fault() && c.count >= 256) want[kGuard] ^= 1;
  fuzz::expect_equal(buffer, want,
                     "ctr128_inc_by n " + std::to_string(n) + " count " +
                         std::to_string(c.count) + " counter " + fuzz::hex(c.counter));
  return 0;
}
