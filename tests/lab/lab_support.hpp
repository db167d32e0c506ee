// Support of the lab tests: a lab that is removed whatever becomes of the test, and running
// programs with their output.
#ifndef KAVU_LAB_TEST_SUPPORT_HPP
#define KAVU_LAB_TEST_SUPPORT_HPP

#include <cstdio>
#include <string>
#include <vector>

#include "lab.hpp"

namespace kavu::lab::test {

// A unique lab name for this test process: the tag and the process id.
std::string unique_lab_name(const std::string &tag);

// A file's whole text ("" when it cannot be read).
std::string read_text(const std::string &path);

// Writes text to a file of the test's temporary folder named after the tag and the process
// id; returns its path.
std::string write_temp(const std::string &tag, const std::string &text);

// A file of write_temp() that is removed with the test's scope, however the test ends.
struct TempFile {
    TempFile(const std::string &tag, const std::string &text) : path(write_temp(tag, text)) {}
    ~TempFile() { std::remove(path.c_str()); }
    TempFile(const TempFile &) = delete;
    TempFile &operator=(const TempFile &) = delete;
    const std::string path;
};

// Keeps a lab from outliving its test: the lab's guardian (guardian.hpp).
using LabGuard = kavu::lab::Guardian;

// The command line of Debian's traceroute with these arguments, its TCP method made to read
// every reply it is sent (traceroute_errqueue.c says why it may not by itself).
std::vector<std::string> traceroute_command(const std::vector<std::string> &arguments);
// The same, run in the namespace of a node of a lab (kavu-lab exec).
std::vector<std::string> traceroute_command(const std::string &lab, const std::string &node,
                                            const std::vector<std::string> &arguments);

// One line of Debian's traceroute: the address that answered first ("*" when none did),
// the round trips in milliseconds, and its marks ("!H", "!N", ...).
struct TracerouteLine {
    std::string address;
    std::vector<double> rtts_ms;
    std::vector<std::string> marks;
};
std::vector<TracerouteLine> parse_traceroute_lines(const std::string &out);

// Whether a test that waits for another part of the project (reason, "" when it waits for
// nothing) is to be skipped: yes unless KAVU_LAB_WAITING=1 asks for it all the same.
bool waiting_for(const char *reason);

using kavu::lab::Output;

// Runs argv (no shell) and returns its status and output.
inline Output run(const std::vector<std::string> &argv)
{
    return kavu::lab::run_captured(argv);
}

}  // namespace kavu::lab::test

#endif
