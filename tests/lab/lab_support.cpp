#include "lab_support.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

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
    const std::string path = testing::TempDir() + "/" + tag + std::to_string(getpid()) + ".yaml";
    std::ofstream(path) << text;
    return path;
}

}  // namespace kavu::lab::test
