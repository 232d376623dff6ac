// ptx_taint [--entry NAME]... [--expect clean|flagged] FILE...: the taint
// check (taint.h) on every entry of each FILE, or on the entries named. A
// FILE is PTX text, or an ELF shared object, executable or object whose
// .nv_fatbin (or, built for separate device linking, __nv_relfatbin)
// section holds a device image, or a static archive of such objects; an
// image's every PTX entry (each architecture) is checked. Prints each
// finding, one a line, and a summary. Exits 0 when every entry is clean, 1
// on a finding, 2 on a usage error or a file it cannot read or parse (no
// entry checked at all included). With --expect, exits 0 when the result is
// the one expected (flagged: at least one finding) and 1 when not.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>

#include "fatbin.h"
#include "taint.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr int kClean = 0, kFlagged = 1, kError = 2;

// The sections that hold a device image, in the order they are read.
constexpr const char *kImageSections[] = {".nv_fatbin", "__nv_relfatbin"};

struct Usage : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// One PTX module to check: where it came from, and its text.
struct Source {
  std::string where;
  std::string text;
};

bool starts_with(const Bytes &b, const char *magic) {
  const std::size_t n = std::strlen(magic);
  return b.size() >= n && std::memcmp(b.data(), magic, n) == 0;
}

// The PTX entries of the device images of one ELF file; none if it has no
// image section.
void elf_sources(const Bytes &file, const std::string &where, std::vector<Source> &out) {
  for (const char *name : kImageSections) {
    Bytes image;
    if (!fatbin::find_section(file, where, name, image)) continue;
    for (const fatbin::Entry &e : fatbin::parse(image))
      if (e.kind == fatbin::kKindPtx)
        out.push_back({where + " " + name + " sm_" + std::to_string(e.arch) + " PTX", fatbin::ptx_text(e)});
  }
}

// The members of a static archive ("!<arch>\n", then per member a 60-byte
// header whose size field is decimal at offset 48, the data padded to an
// even length); the ELF members' images.
void archive_sources(const Bytes &file, const std::string &path, std::vector<Source> &out) {
  constexpr std::size_t kHeader = 60, kNameBytes = 16, kSizeAt = 48, kSizeBytes = 10;
  std::string long_names;  // the "//" member: names of more than 15 characters, each ending "/\n"
  for (std::size_t at = 8; at < file.size();) {
    if (file.size() - at < kHeader) throw fatbin::Error(path + ": truncated archive member header");
    const std::string name(reinterpret_cast<const char *>(file.data() + at), kNameBytes);
    const std::string size_text(reinterpret_cast<const char *>(file.data() + at + kSizeAt), kSizeBytes);
    std::size_t size = 0;
    try {
      size = std::stoul(size_text);
    } catch (const std::exception &) {
      throw fatbin::Error(path + ": bad archive member size at offset " + std::to_string(at));
    }
    const std::size_t data = at + kHeader;
    if (size > file.size() - data) throw fatbin::Error(path + ": archive member runs past the end");
    const Bytes member(file.begin() + static_cast<long>(data), file.begin() + static_cast<long>(data + size));
    if (name.rfind("// ", 0) == 0) long_names.assign(member.begin(), member.end());
    std::string member_name = name.substr(0, name.find_first_of("/ "));
    if (name[0] == '/' && std::isdigit(static_cast<unsigned char>(name[1]))) {
      const std::size_t from = std::min<std::size_t>(std::stoul(name.substr(1)), long_names.size());
      member_name = long_names.substr(from, long_names.find('/', from) - from);
    }
    if (starts_with(member, "\x7f" "ELF")) elf_sources(member, path + "(" + member_name + ")", out);
    at = data + size + (size & 1);
  }
}

std::vector<Source> sources_of(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw fatbin::Error(path + ": cannot open");
  const Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<Source> out;
  if (starts_with(file, "\x7f" "ELF")) {
    elf_sources(file, path, out);
  } else if (starts_with(file, "!<arch>\n")) {
    archive_sources(file, path, out);
  } else {
    return {{path, std::string(file.begin(), file.end())}};
  }
  if (out.empty()) throw fatbin::Error(path + ": no PTX in a .nv_fatbin or __nv_relfatbin section");
  return out;
}

int run(int argc, char **argv) {
  std::set<std::string> named;
  std::string expect;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--entry" && i + 1 < argc) {
      named.insert(argv[++i]);
    } else if (a == "--expect" && i + 1 < argc) {
      expect = argv[++i];
    } else if (a.rfind("--", 0) == 0) {
      throw Usage("unknown option " + a);
    } else {
      files.push_back(a);
    }
  }
  if (files.empty()) throw Usage("no file given");
  if (!expect.empty() && expect != "clean" && expect != "flagged")
    throw Usage("--expect takes clean or flagged, not " + expect);

  std::size_t entries = 0, findings = 0;
  std::set<std::string> seen;
  for (const std::string &file : files)
    for (const Source &source : sources_of(file)) {
      const ptx::Module module = ptx::parse(source.text);
      for (const ptx::Entry &entry : module.entries) {
        if (!named.empty() && !named.count(entry.name)) continue;
        seen.insert(entry.name);
        ++entries;
        const auto found = ptx::taint::check(module, entry);
        for (const auto &f : found) std::printf("%s: %s\n", source.where.c_str(), ptx::taint::format(f).c_str());
        if (found.empty()) std::printf("%s: %s: clean\n", source.where.c_str(), entry.name.c_str());
        findings += found.size();
      }
    }
  for (const std::string &n : named)
    if (!seen.count(n)) throw Usage("no entry " + n + " in the files given");
  if (entries == 0) throw Usage("no entry to check");
  std::printf("ptx_taint: %zu entries checked, %zu findings\n", entries, findings);
  const int result = findings ? kFlagged : kClean;
  if (expect.empty()) return result;
  const bool as_expected = (expect == "flagged") == (result == kFlagged);
  if (!as_expected) std::printf("ptx_taint: expected %s\n", expect.c_str());
  return as_expected ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
  try {
    return run(argc, argv);
  } catch (const Usage &e) {
    std::fprintf(stderr,
                 "ptx_taint: %s\nusage: ptx_taint [--entry NAME]... [--expect clean|flagged] FILE...\n",
                 e.what());
  } catch (const std::exception &e) {
    std::fprintf(stderr, "ptx_taint: %s\n", e.what());
  }
  return kError;
}
