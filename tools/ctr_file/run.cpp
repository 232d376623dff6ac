// ctr_file's run (run.h).
#include "run.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>

#include "ctr_pipeline.h"
#include "files.h"
#include "progress.h"
#include "signals.h"

namespace ctr_file {

int run(Options &o) {
  using Clock = std::chrono::steady_clock;
  Input in(o.in);
  CtrPipeline pipeline(o.key.data(), o.key.size(), o.device_memory);
  o.key.clear();  // the pipeline holds what it needs
  Output out(o.out);
  std::atomic<unsigned long> done{0};
  const auto start = Clock::now();
  {
    // The progress display, on a terminal only.
    std::unique_ptr<Progress> progress;
    if (!g_closed_at_start[2] && isatty(STDERR_FILENO))
      progress.reset(new Progress("ctr_file", in.size() ? &done : nullptr, in.size()));
    pipeline.run(
        CtrPipeline::Mode::kCtr, o.iv.data(),
        [&](unsigned char *buf, size_t n) { return in.read(buf, n); },
        [&](const unsigned char *buf, size_t n) {
          out.write(buf, n);
          done += n;
        });
    out.commit();
  }
  in.close();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const size_t piece = pipeline.piece();
  const unsigned long pieces = (done.load() + piece - 1) / piece;
  std::fprintf(stderr,
               "ctr_file: %lu bytes in %.3f s, %.3f GB/s (%lu piece%s of up to %zu bytes on %u "
               "streams)\n",
               done.load(), seconds, seconds > 0 ? done.load() / seconds / 1e9 : 0.0, pieces,
               pieces == 1 ? "" : "s", piece, CtrPipeline::kStreams);
  return 0;
}

}  // namespace ctr_file
