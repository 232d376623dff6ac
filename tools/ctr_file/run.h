// ctr_file's run: the input through the device in pieces (CtrPipeline)
// into the output.
#ifndef ORNITH_TOOLS_CTR_FILE_RUN_H
#define ORNITH_TOOLS_CTR_FILE_RUN_H

#include "arguments.h"

namespace ctr_file {

// run encrypts |o|'s input into its output, prints the closing line (bytes,
// time, GB/s) on stderr and returns 0; the key is wiped once the pipeline
// holds it. Throws Failure for an input or output failure, PipelineError
// for a GPU failure.
int run(Options &o);

}  // namespace ctr_file

#endif  // ORNITH_TOOLS_CTR_FILE_RUN_H
