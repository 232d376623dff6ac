"""occupancy: theoretical occupancy of a kernel from its registers and the
architecture's limits (as the CUDA occupancy calculator computes it)."""
import collections

# Per-architecture limits: max resident threads, warps and thread blocks
# per SM, registers per SM, register allocation unit (registers per warp
# are rounded up to it) and warp allocation granularity (warps that the
# register file holds are rounded down to it).
ArchLimits = collections.namedtuple(
    "ArchLimits", "threads warps blocks regs reg_unit warp_granularity")
ARCH_LIMITS = {
    52: ArchLimits(2048, 64, 32, 65536, 256, 4),
    53: ArchLimits(2048, 64, 32, 65536, 256, 4),
    60: ArchLimits(2048, 64, 32, 65536, 256, 4),
    61: ArchLimits(2048, 64, 32, 65536, 256, 4),
    62: ArchLimits(2048, 64, 32, 65536, 256, 4),
    70: ArchLimits(2048, 64, 32, 65536, 256, 4),
    72: ArchLimits(2048, 64, 32, 65536, 256, 4),
    75: ArchLimits(1024, 32, 16, 65536, 256, 4),
    80: ArchLimits(2048, 64, 32, 65536, 256, 4),
    86: ArchLimits(1536, 48, 16, 65536, 256, 4),
    87: ArchLimits(1536, 48, 16, 65536, 256, 4),
    89: ArchLimits(1536, 48, 24, 65536, 256, 4),
    90: ArchLimits(2048, 64, 32, 65536, 256, 4),
}


def occupancy(arch, regs, threads_per_block):
    """occupancy returns (thread blocks per SM, occupancy in percent) for
    blocks of |threads_per_block| threads using |regs| registers each on
    sm_|arch|, or None for an architecture not in ARCH_LIMITS or unknown
    registers."""
    lim = ARCH_LIMITS.get(arch)
    if lim is None or regs is None:
        return None
    warps_per_block = threads_per_block // 32
    regs_per_warp = -(-regs * 32 // lim.reg_unit) * lim.reg_unit
    warps_by_regs = (lim.regs // regs_per_warp) // lim.warp_granularity * lim.warp_granularity
    blocks = min(lim.threads // threads_per_block, lim.blocks, warps_by_regs // warps_per_block)
    return blocks, 100.0 * blocks * warps_per_block / lim.warps
