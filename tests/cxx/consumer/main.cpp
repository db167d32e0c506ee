// Uses the installed C++ face: a refused connection arrives as kavu::Error with its status.
#include <cstdio>
#include <kavu/pathtrace.hpp>

int main()
{
    try {
        (void)kavu::Element::connect("unix:/nonexistent/kavu-consumer.sock",
                                     {.connect_timeout = std::chrono::milliseconds(500)});
    } catch (const kavu::Error &e) {
        if (e.status() == KAVU_ERR_CONNECT_FAIL) {
            std::printf("consumer: %s\n", e.what());
            return 0;
        }
        std::printf("consumer: unexpected status %d: %s\n", static_cast<int>(e.status()), e.what());
        return 1;
    }
    std::printf("consumer: connected to nothing\n");
    return 1;
}
