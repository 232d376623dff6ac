// ornith._ornith: the Python module. Key holds an AES key and encrypts, in
// ECB or CTR mode, device arrays (DLPack, the CUDA Array Interface: arrays.h)
// through DeviceCipher on a stream, and host buffers (the buffer protocol)
// through CtrPipeline. The GIL is released while the device works.
#include <cuda_runtime.h>
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "arrays.h"
#include "ctr_pipeline.h"
#include "device_cipher.h"
#include "modes.h"
#include "ornith/cpu/ctr.h"

namespace nb = nanobind;
using namespace ornith_python;
using ornith::kBlockBytes;
using ornith::Kernel;
using ornith::Mode;

namespace {

// Fork: a device that this process has used does not survive into a forked
// child (CUDA's contexts do not; the emulated device's threads are gone),
// so there every call refuses, and keys are dropped without touching it.
std::atomic<bool> g_used{false};
std::atomic<bool> g_forked_after_use{false};

void refuse_after_fork() {
  if (g_forked_after_use)
    throw PipelineError("GPU failure: this process was forked from one that had used the device, which does not "
                        "survive fork: use the device in a process started afresh (multiprocessing's 'spawn')");
}

// Bytes per piece of the host path's pipeline (three pieces in flight).
constexpr size_t kHostPiece = size_t{8} << 20;


// The counter block of byte |offset| of a CTR stream that starts at
// |counter|.
void counter_at(const unsigned char *counter, unsigned long long offset, unsigned char out[16]) {
  std::memcpy(out, counter, kBlockBytes);
  ctr128_inc_by(out, kBlockBytes, static_cast<unsigned long>(offset / kBlockBytes));
}


// ---- the key -------------------------------------------------------------


// DeviceBuffer: cudaMalloc memory, freed when it goes (the stream waited
// for before).
struct DeviceBuffer {
  unsigned char *p = nullptr;
  DeviceBuffer(size_t n, const std::string &what) {
    check_cuda(cudaMalloc(reinterpret_cast<void **>(&p), n), "allocating " + what);
  }
  ~DeviceBuffer() { cudaFree(p); }
};

class Key {
 public:
  Key(nb::handle key, const std::string &kernel) : bytes_(bytes_of(key, "key")) {
    if (bytes_.size() != 16 && bytes_.size() != 24 && bytes_.size() != 32)
      throw nb::value_error(("an AES key has 16, 24 or 32 bytes, not " + std::to_string(bytes_.size())).c_str());
    if (!ornith::parse_kernel(kernel.c_str(), &kernel_))
      throw nb::value_error(("kernel: 'bitsliced' or 'tables', not '" + kernel + "'").c_str());
    refuse_after_fork();
    g_used = true;
    int device = 0;
    check_cuda(cudaGetDevice(&device), "asking for the current device");
    cipher(device);  // a bad kernel or a missing device is said at once
  }
  ~Key() {
    OPENSSL_cleanse(bytes_.data(), bytes_.size());
    if (g_forked_after_use) {  // the parent's device objects: left alone
      for (auto &c : ciphers_) c.second.release();
      for (auto &p : pipelines_) p.second.release();
    }
  }

  size_t key_bytes() const { return bytes_.size(); }
  Kernel kernel() const { return kernel_; }

  nb::object encrypt(Mode mode, nb::handle src, nb::handle counter, unsigned long long offset, nb::handle out,
                     nb::handle stream) {
    refuse_after_fork();
    unsigned char ctr[16] = {};
    if (mode == Mode::kCtr) {
      std::vector<unsigned char> c = bytes_of(counter, "counter");
      if (c.size() != kBlockBytes)
        throw nb::value_error(("counter: a counter block has 16 bytes, not " + std::to_string(c.size())).c_str());
      std::memcpy(ctr, c.data(), kBlockBytes);
    }
    if (is_device_array(src)) return on_device(mode, src, ctr, offset, out, stream);
    if (!PyObject_CheckBuffer(src.ptr()))
      throw nb::type_error("src: a device array (DLPack, __cuda_array_interface__) or a buffer (bytes, bytearray, "
                           "memoryview, numpy.ndarray)");
    if (!stream.is_none()) throw nb::value_error("stream: host buffers go through the pipeline's own streams");
    return on_host(mode, src, ctr, offset, out);
  }

 private:
  ornith::DeviceCipher &cipher(int device) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto &c = ciphers_[device];
    if (!c) {
      DeviceScope scope(device);
      try {
        c = ornith::DeviceCipher::make(kernel_, bytes_.data(), bytes_.size());
      } catch (const std::invalid_argument &e) {
        ciphers_.erase(device);
        throw nb::value_error(e.what());
      }
      if (!c) {
        ciphers_.erase(device);
        throw PipelineError("GPU failure: keying device " + std::to_string(device) +
                            ": the device does not hold the round keys");
      }
    }
    return *c;
  }

  // ---- host buffers through the pipeline ----
  nb::object on_host(Mode mode, nb::handle src, const unsigned char *ctr, unsigned long long offset, nb::handle out) {
    HostBuffer in(src, false, "src");
    const size_t n = in.size();
    if (mode == Mode::kEcb && n % kBlockBytes != 0)
      throw nb::value_error(("ECB data must be whole blocks of 16 bytes, not " + std::to_string(n)).c_str());
    nb::object result;
    std::unique_ptr<HostBuffer> to;
    unsigned char *dst;
    if (out.is_none()) {
      result = nb::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(n)));
      if (!result.is_valid()) throw nb::python_error();
      dst = reinterpret_cast<unsigned char *>(PyBytes_AS_STRING(result.ptr()));
    } else {
      if (is_device_array(out)) throw nb::value_error("out: a host buffer's output is a host buffer");
      to.reset(new HostBuffer(out, true, "out"));
      if (to->size() != n)
        throw nb::value_error(("out: " + std::to_string(to->size()) + " bytes for " + std::to_string(n)).c_str());
      dst = to->data();
      if (dst != in.data() && dst < in.data() + n && in.data() < dst + n)
        throw nb::value_error("out: overlaps src without being it");
      result = nb::borrow(out);
    }
    const unsigned char *from = in.data();
    int device = 0;
    check_cuda(cudaGetDevice(&device), "asking for the current device");
    {
      nb::gil_scoped_release unlocked;
      std::lock_guard<std::mutex> one_at_a_time(host_mutex_);
      CtrPipeline &p = pipeline(device);
      const size_t skip = mode == Mode::kCtr ? offset % kBlockBytes : 0;
      unsigned char start[16];
      counter_at(ctr, offset - skip, start);
      size_t read = 0, lead = skip, dropped = 0, written = 0;
      const CtrPipeline::Source source = [&](unsigned char *buf, size_t want) {
        size_t k = 0;
        for (; lead && k < want; --lead) buf[k++] = 0;  // the block's bytes before |offset|
        const size_t take = std::min(want - k, n - read);
        std::memcpy(buf + k, from + read, take);
        read += take;
        return k + take;
      };
      const CtrPipeline::Sink sink = [&](const unsigned char *buf, size_t got) {
        const size_t drop = std::min(got, skip - dropped);
        dropped += drop;
        std::memcpy(dst + written, buf + drop, got - drop);
        written += got - drop;
      };
      p.run(mode, mode == Mode::kCtr ? start : nullptr, source, sink);
    }
    return result;
  }

  CtrPipeline &pipeline(int device) {
    auto &p = pipelines_[device];
    if (!p) {
      DeviceScope scope(device);
      p.reset(new CtrPipeline(bytes_.data(), bytes_.size(), CtrPipeline::kStreams * kHostPiece, kernel_));
    }
    return *p;
  }

  // ---- device arrays through DeviceCipher ----
  nb::object on_device(Mode mode, nb::handle src, const unsigned char *ctr, unsigned long long offset, nb::handle out,
                       nb::handle stream_obj) {
    if (out.is_none())
      throw nb::value_error("out: a device array needs an output device array (out=src encrypts in place)");
    if (!is_device_array(out)) throw nb::value_error("out: a device array's output is a device array");
    const cudaStream_t stream = stream_of(stream_obj);
    DeviceArray in, to;
    import_array(src, stream, &in, "src");
    if (out.is(src)) {
      if (in.readonly) throw nb::value_error("out: the array is read-only");
      run_device(mode, in, in, ctr, offset, stream);
    } else {
      import_array(out, stream, &to, "out");
      if (to.readonly) throw nb::value_error("out: the array is read-only");
      if (to.size != in.size)
        throw nb::value_error(("out: " + std::to_string(to.size) + " bytes for " + std::to_string(in.size)).c_str());
      if (in.size && to.device != in.device) throw nb::value_error("out: on another device than src");
      if (to.data != in.data && to.data < in.data + in.size && in.data < to.data + in.size)
        throw nb::value_error("out: overlaps src without being it");
      run_device(mode, in, to, ctr, offset, stream);
    }
    return nb::borrow(out);
  }

  void run_device(Mode mode, const DeviceArray &in, const DeviceArray &to, const unsigned char *ctr,
                  unsigned long long offset, cudaStream_t stream) {
    const size_t n = in.size;
    if (mode == Mode::kEcb && n % kBlockBytes != 0)
      throw nb::value_error(("ECB data must be whole blocks of 16 bytes, not " + std::to_string(n)).c_str());
    if (n == 0) return;
    nb::gil_scoped_release unlocked;
    DeviceScope scope(in.device);
    ornith::DeviceCipher &c = cipher(in.device);
    const size_t skip = mode == Mode::kCtr ? offset % kBlockBytes : 0;
    unsigned char start[16];
    counter_at(ctr, offset - skip, start);
    // Whole blocks in place of 16-byte aligned arrays; anything else (a
    // final partial block, a start inside a block, misalignment) through a
    // device buffer of its own.
    const bool direct = skip == 0 && n % kBlockBytes == 0 && reinterpret_cast<uintptr_t>(in.data) % 16 == 0 &&
                        reinterpret_cast<uintptr_t>(to.data) % 16 == 0;
    const size_t blocks = (skip + n + kBlockBytes - 1) / kBlockBytes;
    DeviceBuffer counter(kBlockBytes, "the counter block");
    std::unique_ptr<DeviceBuffer> staged(direct ? nullptr : new DeviceBuffer(blocks * kBlockBytes, "a staging buffer"));
    unsigned char first_in[16] = {}, first_out[16] = {};
    const size_t checked = std::min(n, kBlockBytes - skip);
    check_cuda(cudaMemcpyAsync(first_in, in.data, checked, cudaMemcpyDeviceToHost, stream),
               "reading the first block of src");
    check_cuda(cudaMemcpyAsync(counter.p, start, kBlockBytes, cudaMemcpyHostToDevice, stream),
               "copying the counter block to the device");
    unsigned char *work = direct ? to.data : staged->p;
    if (!direct)
      check_cuda(cudaMemcpyAsync(work + skip, in.data, n, cudaMemcpyDeviceToDevice, stream), "staging src");
    cudaGetLastError();
    c.encrypt(mode, counter.p, direct ? in.data : work, work, blocks, stream);
    check_cuda(cudaGetLastError(), "launching the kernel");
    if (!direct)
      check_cuda(cudaMemcpyAsync(to.data, work + skip, n, cudaMemcpyDeviceToDevice, stream), "copying to out");
    check_cuda(cudaMemcpyAsync(first_out, to.data, checked, cudaMemcpyDeviceToHost, stream),
               "reading the first block of out");
    check_cuda(cudaStreamSynchronize(stream), "encrypting on the device");
    verify(mode, start, skip, first_in, first_out, checked);
  }

  // The first output bytes against OpenSSL's AES on the CPU: a launch that
  // the library's runtime refused (which this one cannot see on a GPU
  // build) would leave them unencrypted.
  void verify(Mode mode, const unsigned char *start, size_t skip, const unsigned char *in, const unsigned char *got,
              size_t n) const {
    const char *name = bytes_.size() == 16 ? "AES-128-ECB" : bytes_.size() == 24 ? "AES-192-ECB" : "AES-256-ECB";
    std::unique_ptr<EVP_CIPHER, decltype(&EVP_CIPHER_free)> cipher(EVP_CIPHER_fetch(nullptr, name, nullptr),
                                                                 EVP_CIPHER_free);
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    unsigned char block[16], want[16];
    std::memcpy(block, mode == Mode::kCtr ? start : in, kBlockBytes);
    int len = 0;
    if (!cipher || !ctx || !EVP_EncryptInit_ex2(ctx.get(), cipher.get(), bytes_.data(), nullptr, nullptr) ||
        !EVP_CIPHER_CTX_set_padding(ctx.get(), 0) || !EVP_EncryptUpdate(ctx.get(), want, &len, block, 16))
      throw PipelineError("checking the first block on the CPU: OpenSSL's AES failed");
    for (size_t i = 0; i < n; ++i) {
      const unsigned char w = mode == Mode::kCtr ? in[i] ^ want[skip + i] : want[i];
      if (w != got[i])
        throw PipelineError("GPU failure: encrypting on the device: the first block is not AES's output");
    }
  }

  std::vector<unsigned char> bytes_;
  Kernel kernel_ = ornith::kDefaultKernel;
  std::mutex mutex_;       // the ciphers
  std::mutex host_mutex_;  // the pipelines, one run at a time
  std::map<int, std::unique_ptr<ornith::DeviceCipher>> ciphers_;
  std::map<int, std::unique_ptr<CtrPipeline>> pipelines_;
};


// The calling thread's current device, as its properties describe it.
nb::dict current_device() {
  refuse_after_fork();
  g_used = true;
  int device = 0;
  cudaDeviceProp prop{};
  check_cuda(cudaGetDevice(&device), "asking for the current device");
  check_cuda(cudaGetDeviceProperties(&prop, device), "asking for device " + std::to_string(device) + "'s properties");
  char uuid[48];
  const auto *u = reinterpret_cast<const unsigned char *>(prop.uuid.bytes);
  std::snprintf(uuid, sizeof uuid, "GPU-%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", u[0],
                u[1], u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13], u[14], u[15]);
  nb::dict d;
  d["ordinal"] = device;
  d["name"] = std::string(prop.name);
  d["pci_bus_id"] = prop.pciBusID;
  d["uuid"] = std::string(uuid);
  return d;
}

}  // namespace

NB_MODULE(_ornith, m) {
  m.doc() = "libornith's AES on the GPU: the compiled part of the ornith package.";
  m.attr("__version__") = ORNITH_VERSION_TEXT;
  pthread_atfork(nullptr, nullptr, [] { g_forked_after_use = g_forked_after_use || g_used; });
  m.attr("default_kernel") = ornith::kernel_name(ornith::kDefaultKernel);
  nb::exception<PipelineError>(m, "GpuError", PyExc_RuntimeError);
  m.def("current_device", &current_device);
  nb::class_<Key>(m, "Key")
      .def(nb::init<nb::handle, const std::string &>(), nb::arg("key"),
           nb::arg("kernel") = ornith::kernel_name(ornith::kDefaultKernel))
      .def_prop_ro("key_bytes", &Key::key_bytes)
      .def_prop_ro("kernel", [](const Key &k) { return ornith::kernel_name(k.kernel()); })
      .def(
          "encrypt_ecb",
          [](Key &k, nb::handle src, nb::handle out, nb::handle stream) {
            return k.encrypt(Mode::kEcb, src, nb::none(), 0, out, stream);
          },
          nb::arg("src"), nb::arg("out") = nb::none(), nb::arg("stream") = nb::none())
      .def(
          "encrypt_ctr",
          [](Key &k, nb::handle src, nb::handle counter, unsigned long long offset, nb::handle out,
             nb::handle stream) { return k.encrypt(Mode::kCtr, src, counter, offset, out, stream); },
          nb::arg("src"), nb::arg("counter"), nb::arg("offset") = 0, nb::arg("out") = nb::none(),
          nb::arg("stream") = nb::none());
}
