// Reading a whole file.
#include "kavu_common/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kavu::common {

std::optional<std::string> read_file(const std::string &path, std::string *problem)
{
    auto failed = [&](const char *why) -> std::optional<std::string> {
        if (problem != nullptr) {
            *problem = why;
        }
        return std::nullopt;
    };
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return failed(std::strerror(errno));
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        return failed(std::strerror(errno));
    }
    if (S_ISDIR(st.st_mode)) {
        return failed("a directory");
    }
    std::string text;
    if (S_ISREG(st.st_mode) && st.st_size > 0) {
        // 64 bytes of room past the end, which a parser that reads in blocks (simdjson) needs
        // to read the text where it lies.
        text.reserve(static_cast<size_t>(st.st_size) + 64);
    }
    char buffer[1 << 16];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return failed(std::strerror(errno));
        }
        if (got == 0) {
            return text;
        }
        text.append(buffer, static_cast<size_t>(got));
    }
}

}  // namespace kavu::common
