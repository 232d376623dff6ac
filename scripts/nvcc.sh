# Sourced: puts the CUDA toolkit on PATH if it is installed but not there,
# and sets HAVE_NVCC.
if ! command -v nvcc >/dev/null 2>&1 && [ -x /usr/local/cuda/bin/nvcc ]; then
  export PATH="/usr/local/cuda/bin:$PATH"
fi
if command -v nvcc >/dev/null 2>&1; then HAVE_NVCC=1; else HAVE_NVCC=0; fi
