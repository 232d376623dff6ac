"""ornith_cost: the device cost report of a built libornith (no GPU needed).

Modules, by concern:
  sass       parsing nvdisasm's SASS into instructions
  defuse     tracing addresses back to kernel parameters and tables
  path       the dynamic path of one block and its loops' trip counts
  occupancy  theoretical occupancy from registers and an architecture
  tools      running nvdisasm, cuobjdump and ptxas
  analysis   the figures of one cubin
  render     the report's sections and tables
  bitsliced  the bitsliced kernel's part: launch shape, instances, table
  report     the whole report of the objects
  main       the command line (bench/device_cost.py runs it)

The object and its device image are read with the sibling package
ornith_object.
"""
