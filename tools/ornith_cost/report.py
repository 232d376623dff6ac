"""report: the device cost report of a built object, as text."""
import collections
import os
import tempfile

from ornith_object import fatbin, image

from . import bitsliced
from .analysis import analyse_cubin
from .render import ptx_header, target_report
from .tools import Toolkit, executable, run, tool_version

# Where the report's tools are, as the build gives them: directories of
# CUDA 11.8's and CUDA 13's nvdisasm and cuobjdump, the newer toolkit's
# ptxas (None where there is none), and the targets to compile the image's
# PTX for.
Tools = collections.namedtuple("Tools", "cuda118 cuda13 ptxas jit_archs")

KEY = ["Key: loads and stores are dynamic counts on the path that a part's header names",
       "(one block; one thread's batch), NxW = N accesses of W bits; RO = read-only path",
       "(.CI/.CONSTANT/.NC), plain LDG otherwise; a store touches data unless it says.",
       "stack/local/shared: bytes per thread (shared: per block), from cuobjdump",
       "-res-usage; LDL/STL: local-memory instructions in the code (spills).",
       "blocks/SM, occ.: theoretical, from registers and the architecture's limits."]


def entry_note(e):
    if e.compression:
        return "%s, %d bytes stored" % (e.compression, e.stored)
    return "uncompressed"


# The repository, for the object's path as the report shows it.
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def shown_path(lib):
    """The object's path without the machine's: relative to the repository
    when it is inside it, else its build directory's name and its own."""
    lib = os.path.abspath(lib)
    if lib.startswith(ROOT + os.sep):
        return os.path.relpath(lib, ROOT)
    return os.path.join(os.path.basename(os.path.dirname(lib)), os.path.basename(lib))


def header(lib, entries, tool_lines, shape_line):
    """header returns the lines that open an object's part of the report:
    its name and path, |tool_lines|, |shape_line| and its image's entries."""
    out = ["## Device cost: %s" % os.path.basename(lib), ""]
    out.append("- object: %s" % shown_path(lib))
    out += tool_lines + [shape_line]
    for e in entries:
        extra = ""
        if e.kind == fatbin.KIND_PTX:
            extra = ", PTX ISA %s, .target %s" % ptx_header(e.payload.decode("latin-1"))
        out.append("- image entry: %s sm_%d, %d bytes (%s)%s" % (
            fatbin.kind_name(e.kind), e.arch, len(e.payload), entry_note(e), extra))
    out.append("")
    return out


def jit_sections(e, tools, ptxas_version, toolkits, tmp, part):
    """The sections of the targets compiled from the PTX entry |e|."""
    out = []
    version, target = ptx_header(e.payload.decode("latin-1"))
    ptx = os.path.join(tmp, "image-sm_%d.ptx" % e.arch)
    with open(ptx, "wb") as f:
        f.write(e.payload.rstrip(b"\0"))
    for arch in tools.jit_archs:
        title = "sm_%d from the image's PTX (ISA %s, %s), ptxas %s" % (
            arch, version, target, ptxas_version)
        if not tools.ptxas:
            out += part.render(title, arch, {"error": "no ptxas"})
            continue
        cubin = os.path.join(tmp, "jit-sm_%d.cubin" % arch)
        code, _, err = run([tools.ptxas, "-arch=sm_%d" % arch, "-o", cubin, ptx])
        if code != 0:
            out += part.render(title, arch, {"error": "ptxas: " + err.strip()})
            continue
        with open(cubin, "rb") as f:
            result = analyse_cubin(f.read(), toolkits,
                                   os.path.join(tmp, "target%d-jit.cubin" % arch), part.kernels)
        out += part.render(title, arch, result)
    return out


# One object's part of the report: the object at |path|, its kernels as
# the analysis asks about them (an Interface or bitsliced.Kernels), the
# header line of its launch shape, and render(title, arch, result), the
# lines of one target's section.
Part = collections.namedtuple("Part", "path kernels shape_line render")


def library_part(lib, interface):
    """library_part returns the Part of libornith at |lib|."""
    return Part(lib, interface,
                "- occupancy at %d threads per block; SASS and memory figures per 16-byte "
                "block, one block per thread" % interface.threads_per_block,
                lambda title, arch, result: target_report(title, arch, result, interface))


def bitsliced_part(path, shape):
    """bitsliced_part returns the Part of the bitsliced kernel's static
    library at |path|, launched in the bitsliced.Shape |shape|."""
    return Part(path, bitsliced.Kernels(), bitsliced.shape_line(shape),
                lambda title, arch, result: bitsliced.target_report(title, arch, result, shape))


def part_report(part, tools, ptxas_version, toolkits, tool_lines):
    """part_report returns the lines of |part|'s report: its header, a
    section per machine-code entry of its image, and a section per target
    compiled from each PTX entry."""
    entries = image.read_entries(part.path)
    out = header(part.path, entries, tool_lines, part.shape_line)
    with tempfile.TemporaryDirectory(prefix="device_cost.") as tmp:
        for e in entries:
            if e.kind == fatbin.KIND_CUBIN:
                result = analyse_cubin(e.payload, toolkits,
                                       os.path.join(tmp, "target%d-image.cubin" % e.arch),
                                       part.kernels)
                out += part.render("sm_%d machine code in the image" % e.arch, e.arch, result)
        for e in entries:
            if e.kind == fatbin.KIND_PTX:
                out += jit_sections(e, tools, ptxas_version, toolkits, tmp, part)
    return out


def report(parts, tools):
    """report returns the cost report of the objects of |parts| (Part
    tuples, libornith's first) with |tools| (a Tools). Raises
    ornith_object.ReadError if an object or its device image cannot be
    read; a tool that is missing or fails makes its rows n/a, with the
    reason in the report."""
    toolkits = [Toolkit("CUDA 13", tools.cuda13), Toolkit("CUDA 11.8", tools.cuda118)]
    ptxas = tools.ptxas if executable(tools.ptxas) else None
    tools = tools._replace(ptxas=ptxas)
    ptxas_version = tool_version(ptxas) if ptxas else None
    tool_lines = ["- tools " + kit.describe() for kit in reversed(toolkits)]
    tool_lines.append("- ptxas for newer targets: %s" % (
        "%s (%s)" % (ptxas, ptxas_version) if ptxas else "not found"))
    out = []
    for k, part in enumerate(parts):
        out += part_report(part, tools, ptxas_version, toolkits, tool_lines if k == 0 else [])
    return "\n".join(out + KEY)
