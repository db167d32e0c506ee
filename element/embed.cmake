# Writes OUTPUT: a C++ source whose builtin_topology_text() returns the text of INPUT.
file(READ ${INPUT} KAVU_TOPOLOGY_TEXT)
file(WRITE ${OUTPUT}.tmp
"// Generated from examples/campus.yaml by element/embed.cmake; do not edit.
#include \"kavu_emulator.hpp\"

const std::string &kavu::emulator::builtin_topology_text()
{
    static const std::string text = R\"kavu_topology(${KAVU_TOPOLOGY_TEXT})kavu_topology\";
    return text;
}
")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)
