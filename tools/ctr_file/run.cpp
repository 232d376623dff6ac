// ctr_file's run (run.h).
#include "run.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "common.h"
#include "ctr_pipeline.h"
#include "files.h"
#include "ornith/cpu/ctr.h"
#include "progress.h"
#include "signals.h"

namespace ctr_file {

namespace {

using ornith::kBlockBytes;

// keyed_pipeline: the pipeline for |o|'s key and kernel; a kernel this
// build lacks is a Failure that names the option.
std::unique_ptr<CtrPipeline> keyed_pipeline(Options &o) {
  try {
    return std::make_unique<CtrPipeline>(o.key.data(), o.key.size(), o.device_memory, o.kernel);
  } catch (const std::invalid_argument &x) {
    throw Failure(std::string("--kernel ") + ornith::kernel_name(o.kernel) + ": " + x.what());
  }
}

}  // namespace

int run(Options &o) {
  using Clock = std::chrono::steady_clock;
  const std::unique_ptr<Input> in(o.range ? new Input(o.in, o.offset, o.length) : new Input(o.in));
  const std::unique_ptr<CtrPipeline> pipeline = keyed_pipeline(o);
  o.key.clear();  // the pipeline holds what it needs
  std::unique_ptr<Output> whole;
  std::unique_ptr<RangeOutput> range;
  if (o.range)
    range.reset(new RangeOutput(o.out, o.offset));
  else
    whole.reset(new Output(o.out));
  // A range starts at the counter block of its first byte, o.offset bytes
  // into the data: the pipeline is given that block and, before the data,
  // the bytes of the block ahead of the range, whose output is dropped.
  unsigned char counter[kBlockBytes];
  std::memcpy(counter, o.iv.data(), kBlockBytes);
  ctr128_inc_by(counter, kBlockBytes, o.offset / kBlockBytes);
  const size_t lead = o.offset % kBlockBytes;
  size_t lead_in = lead, lead_out = lead;
  std::atomic<unsigned long> done{0};
  const auto start = Clock::now();
  {
    // The progress display, on a terminal only.
    std::unique_ptr<Progress> progress;
    if (!g_closed_at_start[2] && isatty(STDERR_FILENO))
      progress.reset(new Progress("ctr_file", in->size() ? &done : nullptr, in->size()));
    pipeline->run(
        CtrPipeline::Mode::kCtr, counter,
        [&](unsigned char *buf, size_t n) {
          const size_t k = std::min(lead_in, n);
          std::memset(buf, 0, k);
          lead_in -= k;
          return k + in->read(buf + k, n - k);
        },
        [&](const unsigned char *buf, size_t n) {
          const size_t k = std::min(lead_out, n);
          lead_out -= k;
          if (range)
            range->write(buf + k, n - k);
          else
            whole->write(buf + k, n - k);
          done += n - k;
        });
    if (range) {
      // A file that shrank while it was read.
      if (done.load() != o.length)
        throw Failure("the input ended " + std::to_string(done.load()) + " bytes into the range of " +
                      std::to_string(o.length));
      range->commit();
    } else {
      whole->commit();
    }
  }
  in->close();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const size_t piece = pipeline->piece();
  const unsigned long pieces = (done.load() + lead + piece - 1) / piece;
  std::fprintf(stderr,
               "ctr_file: %lu bytes in %.3f s, %.3f GB/s (%lu piece%s of up to %zu bytes on %u "
               "streams, %s kernel)\n",
               done.load(), seconds, seconds > 0 ? done.load() / seconds / 1e9 : 0.0, pieces,
               pieces == 1 ? "" : "s", piece, CtrPipeline::kStreams, ornith::kernel_name(pipeline->kernel()));
  return 0;
}

}  // namespace ctr_file
