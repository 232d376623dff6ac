// The emulated device's devices: how many the process sees and which is
// each host thread's current one. ORNITH_EMU_DEVICES=N (default 1) makes
// N identical devices; CUDA_VISIBLE_DEVICES selects and renumbers them as
// the CUDA runtime does. The devices share one memory and one set of
// streams: only their ordinals and identities (PCI bus, UUID) differ.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "internal.h"

namespace ornith_emu {
namespace detail {
namespace {

constexpr const char *kDevicesVariable = "ORNITH_EMU_DEVICES";
constexpr unsigned long kMostDevices = 64;

struct Devices {
  cudaError_t error = cudaSuccess;
  std::vector<int> physical;  // the physical ordinal of each visible device
};

// parse_count reads |text| as a decimal number from 0 to kMostDevices,
// digits alone.
bool parse_count(const char *text, unsigned long *n) {
  if (*text == 0 || std::strspn(text, "0123456789") != std::strlen(text)) return false;
  errno = 0;
  *n = std::strtoul(text, nullptr, 10);
  return errno == 0 && *n <= kMostDevices;
}

// visible_entry gives the physical device an entry of CUDA_VISIBLE_DEVICES
// names among |count|: a decimal index, or "GPU-" and the start of one
// device's UUID (device_uuid_text); -1 if it names none, or more than one.
int visible_entry(const std::string &entry, int count) {
  if (entry.compare(0, 4, "GPU-") == 0) {
    int found = -1;
    for (int d = 0; d < count; ++d)
      if (device_uuid_text(d).compare(0, entry.size(), entry) == 0) {
        if (found >= 0) return -1;
        found = d;
      }
    return entry.size() > 4 ? found : -1;
  }
  unsigned long n = 0;
  if (!parse_count(entry.c_str(), &n) || n >= static_cast<unsigned long>(count)) return -1;
  return static_cast<int>(n);
}

Devices read_devices() {
  Devices d;
  unsigned long count = 1;
  if (const char *value = std::getenv(kDevicesVariable)) {
    if (!parse_count(value, &count)) {
      std::fprintf(stderr,
                   "ornith_emu: %s='%s' is malformed: it takes a decimal number of devices from 0 "
                   "to %lu; every CUDA call fails with cudaErrorInitializationError\n",
                   kDevicesVariable, value, kMostDevices);
      d.error = cudaErrorInitializationError;
      return d;
    }
  }
  const char *visible = std::getenv("CUDA_VISIBLE_DEVICES");
  if (visible == nullptr) {
    for (unsigned long i = 0; i < count; ++i) d.physical.push_back(static_cast<int>(i));
    return d;
  }
  // Entries in order, up to the first that names no device (or one named
  // before); empty: no device.
  const std::string list(visible);
  for (size_t at = 0; !list.empty() && at <= list.size();) {
    size_t comma = list.find(',', at);
    if (comma == std::string::npos) comma = list.size();
    const int p = visible_entry(list.substr(at, comma - at), static_cast<int>(count));
    bool again = false;
    for (int seen : d.physical) again = again || seen == p;
    if (p < 0 || again) break;
    d.physical.push_back(p);
    at = comma + 1;
  }
  return d;
}

const Devices &devices() {
  static const Devices d = read_devices();
  return d;
}

thread_local int tl_current = 0;

}  // namespace

cudaError_t devices_error() { return devices().error; }

int visible_devices() { return static_cast<int>(devices().physical.size()); }

bool valid_device(int device) { return device >= 0 && device < visible_devices(); }

int physical_device(int device) { return devices().physical.at(static_cast<size_t>(device)); }

int current_device() { return tl_current; }

void set_current_device(int device) { tl_current = device; }

void device_uuid(int physical, unsigned char uuid[16]) {
  // A fixed UUID, version 4 in form, the same in every process; the last
  // byte tells the devices apart.
  constexpr unsigned char kUuid[16] = {0x6f, 0x72, 0x6e, 0x69, 0x74, 0x68, 0x45, 0x6d,
                                       0x95, 0x6c, 0x61, 0x74, 0x65, 0x64, 0x30, 0x35};
  std::memcpy(uuid, kUuid, sizeof kUuid);
  uuid[15] = static_cast<unsigned char>(kUuid[15] + physical);
}

std::string device_uuid_text(int physical) {
  unsigned char u[16];
  device_uuid(physical, u);
  char text[64];
  std::snprintf(text, sizeof text,
                "GPU-%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", u[0], u[1],
                u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13], u[14], u[15]);
  return text;
}

}  // namespace detail
}  // namespace ornith_emu
