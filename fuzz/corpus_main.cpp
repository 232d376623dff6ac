// Runs a fuzzer's entry point as a plain program, for the builds without
// libFuzzer:
//   <fuzzer> --seeds DIR       checks that DIR holds exactly the fuzzer's
//                              declared seeds (fuzz::seeds), then runs them
//   <fuzzer> --write-seeds DIR writes the declared seeds into DIR, removing
//                              any other file there
//   <fuzzer> PATH...           runs every file named and every file in every
//                              directory named
// Each input's path is printed before it runs, so that a sanitizer report
// names its input. Exits 0 when all ran; 1 on a mismatch (the entry point
// aborts; the runner names the input and exits), an unreadable path or a
// corpus that differs from the seeds; and ORNITH_FUZZ_SKIP_CODE when the
// fuzzer's initialiser says it cannot run here.
#include <unistd.h>

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int *argc, char ***argv);

namespace {

namespace fs = std::filesystem;

std::optional<test::Bytes> read_file(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return test::Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A mismatch aborts: a plain failure of the test, right after the line that
// names its input.
void on_abort(int) {
  static const char text[] = "fuzz: the input above failed\n";
  (void)!write(2, text, sizeof text - 1);
  _exit(1);
}

void run(const std::string &name, const test::Bytes &bytes) {
  std::fprintf(stderr, "input %s\n", name.c_str());
  LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
}

// The regular files of |dir|, by name.
std::optional<std::map<std::string, fs::path>> files_of(const fs::path &dir) {
  std::error_code ec;
  std::map<std::string, fs::path> files;
  for (const auto &entry : fs::directory_iterator(dir, ec))
    if (entry.is_regular_file()) files[entry.path().filename().string()] = entry.path();
  if (ec) {
    std::fprintf(stderr, "cannot read %s: %s\n", dir.c_str(), ec.message().c_str());
    return std::nullopt;
  }
  return files;
}

// Every difference between |dir| and the declared seeds, one line each.
std::vector<std::string> differences(const std::map<std::string, fs::path> &files) {
  std::vector<std::string> out;
  std::map<std::string, bool> declared;
  for (const fuzz::Seed &seed : fuzz::seeds()) {
    declared[seed.name] = true;
    const auto file = files.find(seed.name);
    if (file == files.end()) {
      out.push_back("missing: " + seed.name);
    } else if (read_file(file->second) != seed.data) {
      out.push_back("differs: " + seed.name);
    }
  }
  for (const auto &[name, path] : files)
    if (!declared.count(name)) out.push_back("not a declared seed: " + name);
  return out;
}

int check_seeds(const fs::path &dir) {
  const auto files = files_of(dir);
  if (!files) return 1;
  const std::vector<std::string> diff = differences(*files);
  if (!diff.empty()) {
    for (const std::string &line : diff) std::fprintf(stderr, "%s/%s\n", dir.c_str(), line.c_str());
    std::fprintf(stderr,
                 "%s does not hold the seeds the fuzzer declares; write them with "
                 "`cmake --build --preset host --target fuzz_corpus`\n",
                 dir.c_str());
    return 1;
  }
  return 0;
}

int write_seeds(const fs::path &dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  const auto files = files_of(dir);
  if (ec || !files) return 1;
  std::map<std::string, bool> declared;
  for (const fuzz::Seed &seed : fuzz::seeds()) {
    declared[seed.name] = true;
    std::ofstream out(dir / seed.name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(seed.data.data()),
              static_cast<std::streamsize>(seed.data.size()));
    if (!out) {
      std::fprintf(stderr, "cannot write %s/%s\n", dir.c_str(), seed.name.c_str());
      return 1;
    }
  }
  for (const auto &[name, path] : *files)
    if (!declared.count(name) && !fs::remove(path, ec)) {
      std::fprintf(stderr, "cannot remove %s\n", path.c_str());
      return 1;
    }
  std::printf("wrote %zu seeds to %s\n", declared.size(), dir.c_str());
  return 0;
}

// Runs every file named and every file in every directory named.
int run_paths(int argc, char **argv, int first) {
  std::size_t ran = 0;
  for (int i = first; i < argc; ++i) {
    const fs::path arg(argv[i]);
    std::map<std::string, fs::path> files;
    if (fs::is_directory(arg)) {
      auto listed = files_of(arg);
      if (!listed) return 1;
      files = std::move(*listed);
    } else {
      files[arg.string()] = arg;
    }
    for (const auto &[name, path] : files) {
      const auto bytes = read_file(path);
      if (!bytes) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        return 1;
      }
      run(path.string(), *bytes);
      ++ran;
    }
  }
  std::printf("ran %zu inputs\n", ran);
  if (ran == 0) {
    std::fprintf(stderr, "no inputs found\n");
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  std::signal(SIGABRT, on_abort);
  if (argc == 3 && std::strcmp(argv[1], "--write-seeds") == 0) return write_seeds(argv[2]);
  const bool seeds = argc == 3 && std::strcmp(argv[1], "--seeds") == 0;
  if (seeds && check_seeds(argv[2]) != 0) return 1;
  if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
  return run_paths(argc, argv, seeds ? 2 : 1);
}
