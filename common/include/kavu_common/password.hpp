// Reading a password (or token) the way kavu's programs ask for one: one line, from a
// terminal with its echo off, or from whatever else the descriptor is (a pipe, a file).
#ifndef KAVU_COMMON_PASSWORD_HPP
#define KAVU_COMMON_PASSWORD_HPP

#include <optional>
#include <string>
#include <string_view>

namespace kavu::common {

// Reads one line from in_fd: its bytes up to the first '\n' or '\r' (not included) or the end
// of input ("" when the input ends before any byte).
//
// When in_fd is a terminal, question goes to out_fd first, the terminal's echo is off while
// the line is typed, and "\n" follows on out_fd once it is read. The terminal's settings are
// restored whatever ends the read: the line, the end of input, a read error, or SIGINT,
// SIGTERM, SIGHUP or SIGQUIT (the signal then takes the course it would have taken without
// the prompt: the program's own handler, or the default action). Any other descriptor is
// read as it is, with no question and nothing written.
//
// Null when reading fails or one of those signals interrupts the read; *problem (when not
// null) then gets the reason, which never holds any byte of the input. One prompt at a time
// per process; a second caller waits for the first.
std::optional<std::string> read_password(int in_fd, int out_fd, std::string_view question,
                                         std::string *problem = nullptr);

}  // namespace kavu::common

#endif  // KAVU_COMMON_PASSWORD_HPP
