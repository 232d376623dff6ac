// ORNITH_EXPORT marks a declaration as part of libornith's exported interface.
// Everything else in the library is built with hidden visibility.
#ifndef ORNITH_EXPORT_H
#define ORNITH_EXPORT_H

#define ORNITH_EXPORT __attribute__((visibility("default")))

#endif
