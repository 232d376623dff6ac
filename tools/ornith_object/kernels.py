"""kernels: the GPU kernel's interface (gpu/kernel_interface.txt, whose
path the build passes): its template, instances, parameters, device tables
and threads per block."""
import collections

from .errors import ReadError

KEYWORDS = ("threads_per_block", "template", "parameters", "tables", "instance")

Instance = collections.namedtuple("Instance", "mode rounds name")


class Interface:
    """Interface reads the interface file at |path|. Raises ReadError if it
    cannot be read, has an unknown keyword or lacks one."""

    def __init__(self, path):
        facts = collections.defaultdict(list)
        try:
            with open(path) as f:
                lines = f.read().splitlines()
        except OSError as err:
            raise ReadError("%s: %s" % (path, err.strerror))
        for number, line in enumerate(lines, 1):
            words = line.split()
            if not words or words[0].startswith("#"):
                continue
            if words[0] not in KEYWORDS:
                raise ReadError("%s:%d: unknown keyword %s" % (path, number, words[0]))
            facts[words[0]].append(words[1:])
        for key in KEYWORDS:
            if key not in facts:
                raise ReadError("%s: no %s line" % (path, key))
        self.threads_per_block = int(facts["threads_per_block"][0][0])
        self.template = facts["template"][0][0]
        self.parameters = facts["parameters"][0]
        self.tables = facts["tables"][0]
        self.instances = [Instance(m, int(r), n) for m, r, n in facts["instance"]]

    def mangled_prefix(self):
        """mangled_prefix returns the start that every instance's mangled
        name shares, device name and host launch entry: _Z11AES_encrypt."""
        return "_Z%d%s" % (len(self.template), self.template)

    def parameter(self, name):
        """parameter returns the ordinal of the parameter called |name|."""
        return self.parameters.index(name)

    def instance(self, name):
        """instance returns the Instance of device name |name|, or None."""
        return next((i for i in self.instances if i.name == name), None)
