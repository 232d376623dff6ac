// list_entries FILE...: the fat-binary entries of each FILE as this reader
// (fatbin.cpp) sees them, one line each: file, kind, architecture, flags in
// hex, the decompressed payload's size and SHA-256. A FILE is a shared
// object (its .nv_fatbin section is read) or a bare fat binary. Exits 1
// with the reader's error on stderr if a file cannot be read.
#include <openssl/evp.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include "ptx/fatbin.h"

namespace {

std::vector<std::uint8_t> image_of(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw fatbin::Error(path + ": cannot open");
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
  if (bytes.size() >= 4 && bytes[0] == 0x7f && bytes[1] == 'E' && bytes[2] == 'L' && bytes[3] == 'F')
    return fatbin::read_section(path, ".nv_fatbin");
  return bytes;
}

std::string sha256(const std::vector<std::uint8_t> &data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (!EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr))
    throw fatbin::Error("SHA-256 failed");
  std::string hex;
  char byte[3];
  for (unsigned int i = 0; i < size; ++i) {
    std::snprintf(byte, sizeof byte, "%02x", digest[i]);
    hex += byte;
  }
  return hex;
}

}  // namespace

int main(int argc, char **argv) {
  try {
    for (int i = 1; i < argc; ++i)
      for (const fatbin::Entry &e : fatbin::parse(image_of(argv[i])))
        std::printf("%s %u %u 0x%llx %zu %s\n", argv[i], static_cast<unsigned>(e.kind), e.arch,
                    static_cast<unsigned long long>(e.flags), e.payload.size(),
                    sha256(e.payload).c_str());
  } catch (const fatbin::Error &e) {
    std::fprintf(stderr, "list_entries: %s\n", e.what());
    return 1;
  }
  return 0;
}
