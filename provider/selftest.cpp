// The known-answer tests (provider.h: self_test, device_self_test): the
// SP 800-38A ECB and CTR vectors of each key size, through each strategy,
// encryption and (ECB on the CPU) decryption.
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "gpu_path.h"
#include "provider.h"
#include "vectors.h"

namespace ornith_provider {
namespace {

using ornith::Mode;
using Bytes = std::vector<unsigned char>;

Bytes unhex(const char *s) {
  Bytes out(std::strlen(s) / 2);
  auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<unsigned char>(nibble(s[2 * i]) << 4 | nibble(s[2 * i + 1]));
  return out;
}

// Known: one vector, for the algorithm of |mode| and the key's size.
struct Known {
  Mode mode;
  const vectors::Message *m;
};

std::vector<Known> knowns() {
  std::vector<Known> all;
  for (const vectors::Message &m : vectors::kEcb) all.push_back({Mode::kEcb, &m});
  for (const vectors::Message &m : vectors::kCtr) all.push_back({Mode::kCtr, &m});
  return all;
}

// algorithm_of: the table's row for |k|.
size_t algorithm_of(const Known &k) {
  const size_t key_bytes = std::strlen(k.m->key) / 2;
  for (size_t i = 0; i < kAlgorithms; ++i)
    if (kAlgorithmTable[i].mode == k.mode && kAlgorithmTable[i].key_bytes == key_bytes) return i;
  return kAlgorithms;
}

// cpu_known passes vector |k| through the CPU strategy both ways; "" if exact.
std::string cpu_known(const Provider *p, const Known &k) {
  const size_t index = algorithm_of(k);
  if (index == kAlgorithms) return std::string(k.m->name) + ": no such cipher";
  const Bytes key = unhex(k.m->key), iv = unhex(vectors::kSp800Counter);
  const Bytes plain = unhex(vectors::kSp800Plaintext);
  Bytes want = unhex(k.m->ciphertext);
#ifdef ORNITH_PROVIDER_PLANTED_KAT_FAULT
  // The test build of the module whose CPU path fails its test
  // (provider/tests/CMakeLists.txt): one bit of one vector changed.
  if (k.mode == Mode::kCtr && key.size() == 32) want[5] ^= 0x10;
#endif
  const unsigned char *ivp = k.mode == Mode::kCtr ? iv.data() : nullptr;
  for (bool enc : {true, false}) {
    CpuContext c;
    Bytes out(plain.size());
    const Bytes &in = enc ? plain : want, &expected = enc ? want : plain;
    if (!c.make(&p->cpu.cipher[index], k.mode) ||
        !c.init(key.data(), key.size(), ivp, enc || k.mode == Mode::kCtr) ||
        !c.run(out.data(), in.data(), in.size()))
      return std::string(k.m->name) + ": the CPU cipher failed";
    if (out != expected)
      return std::string(k.m->name) + (enc ? ": encryption" : ": decryption") + " on the CPU is wrong";
  }
  return "";
}

}  // namespace

std::string device_self_test(ornith::Kernel kernel) {
  for (const Known &k : knowns()) {
    const Bytes key = unhex(k.m->key), iv = unhex(vectors::kSp800Counter);
    const Bytes plain = unhex(vectors::kSp800Plaintext), want = unhex(k.m->ciphertext);
    Bytes out(plain.size());
    try {
      GpuPath gpu(key.data(), key.size(), kernel, plain.size());
      gpu.run(k.mode, iv.data(), plain.data(), out.data(), plain.size());
    } catch (const std::exception &e) {
      return std::string(k.m->name) + ": " + e.what();
    }
    if (out != want) return std::string(k.m->name) + ": the device's ciphertext is wrong";
  }
  return "";
}

bool self_test(Provider *p, bool device) {
  bool ok = true;
  for (const Known &k : knowns()) {
    const std::string why = cpu_known(p, k);
    if (!why.empty()) {
      raise_error(p, kSelfTestFailed, "%s", why.c_str());
      ok = false;
    }
  }
  p->cpu_ok.store(ok);
  if (!device || forked_after_use() || p->device.failed() || !p->device.present()) return ok;
  std::lock_guard<std::mutex> lock(p->device.test_mutex);
  const std::string why = device_self_test(p->settings.kernel);
  const int k = kernel_index(p->settings.kernel);
  p->device.test_failure[k] = why;
  p->device.tested[k].store(why.empty() ? 1 : -1);
  if (!why.empty()) {
    p->counters.add(kDeviceFailures, 1);
    p->device.fail("known-answer test: " + why, true);
    raise_error(p, kSelfTestFailed, "on the device, the CPU serves: %s", why.c_str());
    ok = false;
  }
  return ok;
}

}  // namespace ornith_provider
