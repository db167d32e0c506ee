// Reading a whole file: the TLS files of sessions and of the element, the element's topology
// and credentials files, the lab's texts.
#ifndef KAVU_COMMON_FILES_HPP
#define KAVU_COMMON_FILES_HPP

#include <optional>
#include <string>

namespace kavu::common {

// The bytes of the file at path; null when it cannot be opened or read, or is a directory.
// *problem (when not null) then gets the reason: "a directory", or the system's text of the
// error ("No such file or directory").
std::optional<std::string> read_file(const std::string &path, std::string *problem = nullptr);

}  // namespace kavu::common

#endif  // KAVU_COMMON_FILES_HPP
