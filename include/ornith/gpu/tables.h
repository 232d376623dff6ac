// Te0..Te4 and Td0..Td4: the host AES lookup tables, 256 words each, stored
// in the machine's (little-endian) byte order. Te0[x] is the word
// (02*S[x], S[x], S[x], 03*S[x]) from most to least significant byte, Te1..Te3
// are Te0 rotated right by 8, 16 and 24 bits and Te4[x] holds S[x] in all four
// bytes; Td0..Td4 are the same for the inverse cipher with 0e, 09, 0d, 0b and
// Si. The library only reads them (Te4 for key expansion); do not write them.
#ifndef ORNITH_GPU_TABLES_H
#define ORNITH_GPU_TABLES_H

#include "ornith/export.h"

ORNITH_EXPORT extern unsigned int Te0[256];
ORNITH_EXPORT extern unsigned int Te1[256];
ORNITH_EXPORT extern unsigned int Te2[256];
ORNITH_EXPORT extern unsigned int Te3[256];
ORNITH_EXPORT extern unsigned int Te4[256];
ORNITH_EXPORT extern unsigned int Td0[256];
ORNITH_EXPORT extern unsigned int Td1[256];
ORNITH_EXPORT extern unsigned int Td2[256];
ORNITH_EXPORT extern unsigned int Td3[256];
ORNITH_EXPORT extern unsigned int Td4[256];

#endif
