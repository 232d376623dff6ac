/*
 * Turns a little-endian ELF64 file into a list of decompressed device images. The ELF half picks a
 * section's bytes by name; the container half walks those bytes and hands each payload to the
 * decompressor. Both read their headers through one bounds-checked reader, so a short input ends
 * in an Error instead of a read past the buffer. No state outlives a call: a caller passes the
 * section bytes to the parser, then may turn an entry's payload into text.
 */
#include "fatbin.h"

#include <elf.h>
#include <lz4.h>
#include <zstd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

namespace fatbin {
namespace {

// The cast matches %llx whatever type std::uint64_t is. The longest result, "0x" plus 16 digits
// and the NUL, takes 19 of the 32 bytes.
std::string hex(std::uint64_t v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
  return buf;
}

template <typename T>
T read_at(const std::vector<std::uint8_t> &bytes, std::uint64_t at, const std::string &what) {
  // Testing at first keeps the subtraction from wrapping. With 10 bytes, a 4-byte read at 8 leaves
  // 2 and throws.
  if (at > bytes.size() || bytes.size() - at < sizeof(T))
    throw Error(what + ": truncated at offset " + hex(at) + " (need " +
                std::to_string(sizeof(T)) + " bytes, have " +
                std::to_string(at > bytes.size() ? 0 : bytes.size() - at) + ")");
  T v;
  // Copying avoids an unaligned access, since header offsets in the byte vector need not suit T's
  // alignment. The bytes are taken in host order.
  std::memcpy(&v, bytes.data() + at, sizeof(T));
  return v;
}

std::vector<std::uint8_t> decompress(const std::uint8_t *in, std::uint64_t in_size,
                                     std::uint64_t flags, std::uint64_t out_size,
                                     const std::string &where) {
  const std::uint64_t method = flags & (kFlagLz4 | kFlagZstd);
  // An uncompressed payload is copied as it stands; out_size is not consulted.
  if (method == 0) return {in, in + in_size};
  if (method == (kFlagLz4 | kFlagZstd))
    throw Error(where + ": both LZ4 and ZSTD flags set (flags " + hex(flags) + ")");
  // The size comes from the entry header, so it is bounded before the vector is allocated.
  if (out_size == 0 || out_size > (std::uint64_t{1} << 31))
    throw Error(where + ": implausible uncompressed size " + std::to_string(out_size));
  std::vector<std::uint8_t> out(out_size);
  if (method == kFlagLz4) {
    const int n = LZ4_decompress_safe(reinterpret_cast<const char *>(in),
                                      reinterpret_cast<char *>(out.data()),
                                      static_cast<int>(in_size), static_cast<int>(out_size));
    // The sign is tested first because a negative result means failure and would become a huge
    // number once cast.
    if (n < 0 || static_cast<std::uint64_t>(n) != out_size)
      throw Error(where + ": LZ4 payload does not decompress to " +
                  std::to_string(out_size) + " bytes (" + std::to_string(n) + ")");
  } else {
    const std::size_t n = ZSTD_decompress(out.data(), out_size, in, in_size);
    // ZSTD returns its error codes in the same unsigned type as sizes, so this test must precede
    // the size comparison.
    if (ZSTD_isError(n))
      throw Error(where + ": ZSTD payload: " + ZSTD_getErrorName(n));
    if (n != out_size)
      throw Error(where + ": ZSTD payload decompresses to " + std::to_string(n) +
                  " bytes, header says " + std::to_string(out_size));
  }
  return out;
}

}  // namespace

std::vector<std::uint8_t> read_section(const std::string &path, const std::string &name) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Error(path + ": cannot open");
  // The extra parentheses keep this from being parsed as a function declaration.
  const std::vector<std::uint8_t> file((std::istreambuf_iterator<char>(in)),
                                       std::istreambuf_iterator<char>());
  std::vector<std::uint8_t> out;
  if (!find_section(file, path, name, out)) throw Error(path + ": no section " + name);
  return out;
}

// The first section with a matching name wins, and out is left alone when false is returned.
bool find_section(const std::vector<std::uint8_t> &file, const std::string &path,
                  const std::string &name, std::vector<std::uint8_t> &out) {
  const std::string &what = path;
  const auto eh = read_at<Elf64_Ehdr>(file, 0, what + ": ELF header");
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
      eh.e_ident[EI_DATA] != ELFDATA2LSB)
    throw Error(path + ": not a little-endian ELF64 file");
  // The lambda below strides by sizeof(Elf64_Shdr), so the file's entry size must equal it. The
  // index test also rejects a file with a section count of 0.
  if (eh.e_shentsize != sizeof(Elf64_Shdr) || eh.e_shstrndx >= eh.e_shnum)
    throw Error(path + ": bad section header table");
  auto section = [&](unsigned i) {
    return read_at<Elf64_Shdr>(file, eh.e_shoff + std::uint64_t{i} * sizeof(Elf64_Shdr),
                               what + ": section header " + std::to_string(i));
  };
  const Elf64_Shdr names = section(eh.e_shstrndx);
  for (unsigned i = 0; i < eh.e_shnum; ++i) {
    const Elf64_Shdr sh = section(i);
    if (sh.sh_name >= names.sh_size) throw Error(path + ": bad section name offset");
    const std::uint64_t at = names.sh_offset + sh.sh_name;
    std::string n;
    // A name ends at its NUL or, failing that, at the end of the file.
    for (std::uint64_t p = at; p < file.size() && file[p]; ++p) n += static_cast<char>(file[p]);
    if (n != name) continue;
    // A NOBITS section occupies no space in the file, so its offset and size describe no bytes to
    // copy.
    if (sh.sh_type == SHT_NOBITS) throw Error(path + ": section " + name + " has no data");
    if (sh.sh_offset > file.size() || file.size() - sh.sh_offset < sh.sh_size)
      throw Error(path + ": section " + name + " runs past the end of the file");
    out.assign(file.begin() + static_cast<long>(sh.sh_offset),
               file.begin() + static_cast<long>(sh.sh_offset + sh.sh_size));
    return true;
  }
  return false;
}

std::vector<Entry> parse(const std::vector<std::uint8_t> &bytes) {
  std::vector<Entry> entries;
  std::uint64_t at = 0;
  // Zero bytes are skipped wherever a container could start. That cannot swallow a container,
  // because the magic's first byte in little-endian order is 0x50.
  while (at < bytes.size()) {
    // Padding after the last container.
    if (bytes[at] == 0) {
      ++at;
      continue;
    }
    const std::string where = "fat binary at offset " + hex(at);
    const auto magic = read_at<std::uint32_t>(bytes, at, where + " magic");
    if (magic != kMagic) throw Error(where + ": bad magic " + hex(magic));
    const auto version = read_at<std::uint16_t>(bytes, at + field::kContainerVersion, where);
    const auto header = read_at<std::uint16_t>(bytes, at + field::kContainerHeaderSize, where);
    const auto size = read_at<std::uint64_t>(bytes, at + field::kContainerEntriesSize, where);
    if (version != 1) throw Error(where + ": unknown version " + std::to_string(version));
    if (header < kContainerHeaderBytes)
      throw Error(where + ": header size " + std::to_string(header));
    const std::uint64_t begin = at + header;
    // Comparing size with what remains, rather than adding it to begin, stops a huge size from
    // wrapping past the check.
    if (begin > bytes.size() || bytes.size() - begin < size)
      throw Error(where + ": entries (" + std::to_string(size) + " bytes) run past the end (" +
                  std::to_string(bytes.size()) + " bytes)");
    const std::uint64_t end = begin + size;
    for (std::uint64_t e = begin; e < end;) {
      const std::string ewhere = "fat-binary entry at offset " + hex(e);
      Entry entry;
      entry.offset = e;
      entry.kind = read_at<std::uint16_t>(bytes, e + field::kKind, ewhere);
      const auto entry_header = read_at<std::uint32_t>(bytes, e + field::kHeaderSize, ewhere);
      const auto payload = read_at<std::uint64_t>(bytes, e + field::kPayloadSize, ewhere);
      // The lower bound puts the remaining field reads inside the header and makes every pass
      // advance by at least 64 bytes. The upper bound keeps data at or below end, so the
      // subtraction in the payload check cannot wrap.
      if (entry_header < kEntryHeaderBytes || entry_header > end - e)
        throw Error(ewhere + ": entry header size " + std::to_string(entry_header));
      const auto compressed = read_at<std::uint32_t>(bytes, e + field::kCompressedSize, ewhere);
      entry.arch = read_at<std::uint32_t>(bytes, e + field::kArch, ewhere);
      entry.flags = read_at<std::uint64_t>(bytes, e + field::kFlags, ewhere);
      const auto uncompressed = read_at<std::uint64_t>(bytes, e + field::kUncompressedSize, ewhere);
      if (entry.kind != kKindPtx && entry.kind != kKindMachineCode)
        throw Error(ewhere + ": unknown kind " + std::to_string(entry.kind));
      const std::uint64_t data = e + entry_header;
      if (payload > end - data)
        throw Error(ewhere + ": payload of " + std::to_string(payload) +
                    " bytes runs past the container's end");
      // Bits of the flags that name a compression this reader does not know.
      const bool compressed_flag = entry.flags & (kFlagLz4 | kFlagZstd);
      // The mask works out to 0xF000 & ~0xA000 = 0x5000, so either of those two bits is refused
      // rather than its payload being passed on as uncompressed.
      if (entry.flags & kCompressionBits & ~(kFlagLz4 | kFlagZstd))
        throw Error(ewhere + ": unknown compression flag in " + hex(entry.flags));
      // The compressed size may be smaller than the payload field, which still sets the distance
      // to the next entry. With a 64-byte header, payload 104 and compressed size 101, 101 bytes
      // are decompressed and e moves on by 168.
      const std::uint64_t stored = compressed_flag ? compressed : payload;
      if (stored > payload)
        throw Error(ewhere + ": compressed size " + std::to_string(stored) +
                    " exceeds the payload of " + std::to_string(payload));
      entry.payload = decompress(bytes.data() + data, stored, entry.flags, uncompressed, ewhere);
      entries.push_back(std::move(entry));
      e = data + payload;
    }
    at = end;
  }
  // Empty input, nothing but zeros, and containers with an entries size of 0 all end here.
  if (entries.empty()) throw Error("fat binary: no entries");
  return entries;
}

// Only NULs at the end are dropped; one inside the text stays. The entry's kind is not checked, so
// choosing a PTX entry is up to the caller.
std::string ptx_text(const Entry &entry) {
  std::string text(entry.payload.begin(), entry.payload.end());
  while (!text.empty() && text.back() == '\0') text.pop_back();
  return text;
}

}  // namespace fatbin
