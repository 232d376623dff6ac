// Reading the device image out of a shared object: the ELF section that
// holds it and the fat-binary container inside, each entry decompressed.
#ifndef ORNITH_TESTS_PTX_FATBIN_H
#define ORNITH_TESTS_PTX_FATBIN_H

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace fatbin {

// Every failure is a fatbin::Error whose message says what could not be read
// and where (file, section, byte offset).
struct Error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

constexpr std::uint32_t kMagic = 0xBA55ED50;
constexpr std::uint16_t kKindPtx = 1;
constexpr std::uint16_t kKindMachineCode = 2;
constexpr std::uint64_t kFlagLz4 = 0x2000;
constexpr std::uint64_t kFlagZstd = 0x8000;
constexpr std::uint64_t kCompressionBits = 0xF000;  // the flag bits that name a compression
constexpr std::uint64_t kContainerHeaderBytes = 16;  // at least, as its header size says
constexpr std::uint64_t kEntryHeaderBytes = 64;      // likewise

// Fields of a container header and of an entry header, by byte offset from
// the header's start (their widths in the comments).
namespace field {
constexpr std::uint64_t kContainerVersion = 4;  // 16 bits; the magic is at 0 (32 bits)
constexpr std::uint64_t kContainerHeaderSize = 6;  // 16 bits
constexpr std::uint64_t kContainerEntriesSize = 8;  // 64 bits
constexpr std::uint64_t kKind = 0;                 // 16 bits
constexpr std::uint64_t kHeaderSize = 4;           // 32 bits
constexpr std::uint64_t kPayloadSize = 8;          // 64 bits
constexpr std::uint64_t kCompressedSize = 16;      // 32 bits
constexpr std::uint64_t kArch = 28;                // 32 bits
constexpr std::uint64_t kFlags = 40;               // 64 bits
constexpr std::uint64_t kUncompressedSize = 56;    // 64 bits
}  // namespace field

struct Entry {
  std::uint16_t kind;          // kKindPtx or kKindMachineCode
  std::uint32_t arch;          // e.g. 75 for sm_75
  std::uint64_t flags;         // as stored, compression bits included
  std::uint64_t offset;        // of the entry header in the container bytes
  std::vector<std::uint8_t> payload;  // decompressed
};

// read_section returns the bytes of section |name| of the ELF64 file at
// |path|. Throws Error if the file cannot be read, is not a little-endian
// ELF64 file, is truncated, or has no such section.
std::vector<std::uint8_t> read_section(const std::string &path, const std::string &name);

// find_section sets |out| to the bytes of section |name| of the ELF64 file
// |file| (read from |path|, which messages name) and returns true, or
// returns false if it has no such section. Throws Error as read_section
// does for a file it cannot read.
bool find_section(const std::vector<std::uint8_t> &file, const std::string &path,
                  const std::string &name, std::vector<std::uint8_t> &out);

// parse walks one or more fat-binary containers laid end to end in |bytes|
// (zero padding between them allowed) and returns their entries, payloads
// decompressed with LZ4 or ZSTD as their flags say. Throws Error, naming the
// offset, for a bad magic or version, a header or payload that runs past the
// end, an unknown compression flag, or a payload that does not decompress to
// its stated size.
std::vector<Entry> parse(const std::vector<std::uint8_t> &bytes);

// ptx_text returns a PTX entry's payload as text, without trailing NULs.
std::string ptx_text(const Entry &entry);

}  // namespace fatbin

#endif
