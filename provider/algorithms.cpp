// The algorithm table (algorithms.h).
#include "algorithms.h"

namespace ornith_provider {

using ornith::Mode;

// A row's position is its identity: newctx<Index>, get_params<Index>, the provider's CPU cipher
// array and cipher_functions all index by it, so a new row also needs kAlgorithms raised and a
// kTables entry in cipher_functions.
const Algorithm kAlgorithmTable[kAlgorithms] = {
    {"AES-256-ECB:2.16.840.1.101.3.4.1.41", "AES-256-ECB", Mode::kEcb, 32},
    {"AES-192-ECB:2.16.840.1.101.3.4.1.21", "AES-192-ECB", Mode::kEcb, 24},
    {"AES-128-ECB:2.16.840.1.101.3.4.1.1", "AES-128-ECB", Mode::kEcb, 16},
    {"AES-256-CTR", "AES-256-CTR", Mode::kCtr, 32},
    {"AES-192-CTR", "AES-192-CTR", Mode::kCtr, 24},
    {"AES-128-CTR", "AES-128-CTR", Mode::kCtr, 16},
};

}  // namespace ornith_provider
