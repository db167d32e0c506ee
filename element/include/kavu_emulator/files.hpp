// Reading a whole file, for the emulator's topology, TLS and credentials files: the project's
// one reader (kavu_common).
#ifndef KAVU_EMULATOR_FILES_HPP
#define KAVU_EMULATOR_FILES_HPP

#include "kavu_common/files.hpp"

namespace kavu::emulator {

using kavu::common::read_file;

}  // namespace kavu::emulator

#endif  // KAVU_EMULATOR_FILES_HPP
