// Support of the lab tests: a lab that is removed whatever becomes of the test, and running
// programs with their output.
#ifndef KAVU_LAB_TEST_SUPPORT_HPP
#define KAVU_LAB_TEST_SUPPORT_HPP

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

// Keeps a lab from outliving its test. A guardian process (in a session of its own) waits on
// a pipe from the test; when the pipe closes without the word that all is well (the test
// crashed, or was killed), the guardian runs `kavu-lab down NAME`. The destructor takes the
// lab down itself and releases the guardian.
class LabGuard {
  public:
    LabGuard(std::string lab_program, std::string lab);
    ~LabGuard();
    LabGuard(const LabGuard &) = delete;
    LabGuard &operator=(const LabGuard &) = delete;

    const std::string &name() const { return lab_; }

  private:
    std::string program_, lab_;
    int pipe_ = -1;
};

using kavu::lab::Output;

// Runs argv (no shell) and returns its status and output.
inline Output run(const std::vector<std::string> &argv)
{
    return kavu::lab::run_captured(argv);
}

}  // namespace kavu::lab::test

#endif
