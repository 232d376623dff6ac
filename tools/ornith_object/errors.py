"""errors: the one exception of the reader."""


class ReadError(Exception):
    """ReadError: a file, section, container or payload cannot be read; the
    message names which one and where."""
