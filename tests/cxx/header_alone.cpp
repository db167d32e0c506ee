// The C++ header compiles first and alone, with the project's strictest warnings.
#include <kavu/pathtrace.hpp>

int kavu_cxx_header_alone_anchor = static_cast<int>(kavu::Profile::perfmon);
