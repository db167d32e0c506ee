// A guardian keeps a lab from outliving the process that holds it (a test, a benchmark).
#ifndef KAVU_LAB_GUARDIAN_HPP
#define KAVU_LAB_GUARDIAN_HPP

#include <string>

namespace kavu::lab {

// A guardian process (in a session of its own, no longer a child of the holder) waits on a
// pipe from the holder; when the pipe closes without the word that all is well (the holder
// crashed, or was killed), the guardian runs `LAB_PROGRAM down NAME`. The destructor takes the
// lab down itself and releases the guardian.
class Guardian {
  public:
    Guardian(std::string lab_program, std::string lab);
    ~Guardian();
    Guardian(const Guardian &) = delete;
    Guardian &operator=(const Guardian &) = delete;

    const std::string &name() const { return lab_; }

  private:
    std::string program_, lab_;
    int pipe_ = -1;
};

}  // namespace kavu::lab

#endif  // KAVU_LAB_GUARDIAN_HPP
