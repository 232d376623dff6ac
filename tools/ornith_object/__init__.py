"""ornith_object: reads a built libornith.so.0.1 and its device image.

Modules, by what they read:
  elf      ELF64 files: sections, symbol tables, relocations, the dynamic
           section, and ar archives of ELF objects (a static library)
  fatbin   fat-binary containers and their entries, payloads decompressed
  lz4      LZ4 blocks (no frame)
  zstd     ZSTD frames (through the system's libzstd)
  nvinfo   .nv.info attributes of a cubin: kernel parameters, API version
  image    the device image of a shared object or a static library (its
           .nv_fatbin sections)
  kernels  the GPU kernel's interface: template, instances, parameters, tables,
           threads per block

Every failure to read is an errors.ReadError whose message names the file,
section or entry and the offset where reading stopped.
"""
from .errors import ReadError  # noqa: F401
