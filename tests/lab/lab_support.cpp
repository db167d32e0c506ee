/*
 * Makes names and temporary files that differ per test process, builds traceroute command lines
 * and parses the text traceroute prints. The command builders only return argument vectors; the
 * caller runs them and can hand the output to the parser. Nothing is kept between calls, so the
 * process id alone separates tests running at once.
 */
#include "lab_support.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace kavu::lab::test {

std::string unique_lab_name(const std::string &tag)
{
    return tag + std::to_string(getpid());
}

std::string read_text(const std::string &path)
{
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string write_temp(const std::string &tag, const std::string &text)
{
    // The same tag used twice in one process gives the same path, and the second write replaces
    // the first text.
    const std::string path = testing::TempDir() + "/" + tag + std::to_string(getpid()) + ".yaml";
    // The unnamed stream closes at the end of this statement, so the text is flushed before the
    // path is returned.
    std::ofstream(path) << text;
    return path;
}

bool waiting_for(const char *reason)
{
    const char *asked = std::getenv("KAVU_LAB_WAITING");
    return *reason != '\0' && (asked == nullptr || std::string(asked) != "1");
}

std::vector<std::string> traceroute_command(const std::vector<std::string> &arguments)
{
    std::vector<std::string> argv = {"env", "LD_PRELOAD=" KAVU_TRACEROUTE_ERRQUEUE, "traceroute"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return argv;
}

std::vector<std::string> traceroute_command(const std::string &lab, const std::string &node,
                                            const std::vector<std::string> &arguments)
{
    std::vector<std::string> argv = {KAVU_LAB_BIN, "exec", node, "--name", lab, "--"};
    // The env prefix lands after "--", so the preload applies to traceroute and not to the lab
    // program.
    const auto command = traceroute_command(arguments);
    argv.insert(argv.end(), command.begin(), command.end());
    return argv;
}

std::vector<TracerouteLine> parse_traceroute_lines(const std::string &out)
{
    std::vector<TracerouteLine> lines;
    std::istringstream in(out);
    for (std::string text; std::getline(in, text);) {
        std::istringstream split(text);
        std::vector<std::string> words;
        for (std::string w; split >> w;) {
            words.push_back(w);
        }
        if (words.empty() || words[0].find_first_not_of("0123456789") != std::string::npos) {
            continue;  // the heading
        }
        TracerouteLine line;
        for (size_t i = 1; i < words.size(); ++i) {
            const std::string &w = words[i];
            if (i + 1 < words.size() && words[i + 1] == "ms") {
                line.rtts_ms.push_back(std::stod(w));
                ++i;
            } else if (w[0] == '!') {
                line.marks.push_back(w);
            } else if (w == "*") {
                line.address = line.address.empty() ? "*" : line.address;
            } else if (line.address.empty() || line.address == "*") {
                line.address = w;  // the first address that answered
            }
        }
        lines.push_back(line);
    }
    return lines;
}

}  // namespace kavu::lab::test
