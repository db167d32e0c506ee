// Reading a whole file, for the emulator's topology, TLS and credentials files.
#ifndef KAVU_EMULATOR_FILES_HPP
#define KAVU_EMULATOR_FILES_HPP

#include <optional>
#include <string>

namespace kavu::emulator {

// The bytes of the regular file at path; null when it cannot be opened or read, or is a
// directory. *problem (when not null) then gets the reason: "a directory", or the system's
// text of the error ("No such file or directory").
std::optional<std::string> read_file(const std::string &path, std::string *problem = nullptr);

} // namespace kavu::emulator

#endif // KAVU_EMULATOR_FILES_HPP
