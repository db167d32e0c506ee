// Reading a whole file: every byte, and a reason for each failure.

#include "kavu_common/files.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using kavu::common::read_file;

// Checks read_file against real files in a temporary directory: SetUp makes a fresh one for each
// test, and TearDown removes it with all that write put there. A success must give back the exact
// bytes; a failure must give no value, and its reason if a string was passed for it.
class Files : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // mkdtemp overwrites the six X in place, so the pattern is a writable array, copied to
        // dir_ only afterwards.
        char pattern[] = "/tmp/kavu_files_test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

    std::string write(const std::string &name, const std::string &bytes)
    {
        const std::string path = dir_ + "/" + name;
        FILE *file = std::fopen(path.c_str(), "wb");
        EXPECT_NE(file, nullptr);
        if (file != nullptr) {
            std::fwrite(bytes.data(), 1, bytes.size(), file);
            std::fclose(file);
        }
        return path;
    }

    std::string dir_;
};

TEST_F(Files, ReadsEveryByteOfSmallEmptyAndLargeFiles)
{
    // The explicit length 6 keeps the bytes after the embedded NUL; without it the text would end
    // after the a.
    const std::string cases[] = {
        std::string("a\0b\r\n\xff", 6), "", std::string((1 << 16) * 3 + 7, 'x'),  // more than one read
    };
    int n = 0;
    for (const std::string &bytes : cases) {
        SCOPED_TRACE(bytes.size());
        const auto text = read_file(write("f" + std::to_string(n++), bytes));
        ASSERT_TRUE(text.has_value());
        EXPECT_EQ(*text, bytes);
    }
}

TEST_F(Files, FailuresSayWhy)
{
    std::string problem;
    EXPECT_FALSE(read_file(dir_, &problem).has_value());
    EXPECT_EQ(problem, "a directory");
    EXPECT_FALSE(read_file(dir_ + "/missing", &problem).has_value());
    EXPECT_EQ(problem, "No such file or directory");
    EXPECT_FALSE(read_file(dir_ + "/missing").has_value());  // no reason asked for
}

}  // namespace
