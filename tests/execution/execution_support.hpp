// Helpers of the execution suites: a session to a scripted element, a request over a fixed
// flow, log capture, and readers of the graph that execution hands over.
#ifndef KAVU_TESTS_EXECUTION_SUPPORT_HPP
#define KAVU_TESTS_EXECUTION_SUPPORT_HPP

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kavu_core.h"
#include "kavu_element.h"
#include "kavu_topology.h"
#include "pathtrace.h"
#include "pathtrace_private.h"
#include "scripted_element.hpp"

namespace kavu::test {

inline constexpr const char *kExecute = "kavu_pathtrace_execute_request";

inline sockaddr_in ipv4(const char *address, uint16_t port)
{
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    inet_pton(AF_INET, address, &in.sin_addr);
    return in;
}

inline const sockaddr *as_sockaddr(const sockaddr_in &in) { return reinterpret_cast<const sockaddr *>(&in); }

// Enumeration fields hold whatever 32-bit value the element sent; read them as such.
template <typename E>
int32_t raw32(const E &value)
{
    int32_t raw;
    std::memcpy(&raw, &value, sizeof raw);
    return raw;
}

// A value no call ever stores, to see that an out-parameter stayed untouched.
inline kavu_topology_graph_t *graph_sentinel()
{
    return reinterpret_cast<kavu_topology_graph_t *>(static_cast<uintptr_t>(0x6b6b6b6b));
}

// A request for profile over 192.168.1.10:80 -> 192.168.2.20:443, UDP.
inline pathtrace_request_t *make_request(int32_t profile, uint16_t timeout, uint16_t src_port = 80)
{
    const sockaddr_in src = ipv4("192.168.1.10", src_port);
    const sockaddr_in dst = ipv4("192.168.2.20", 443);
    pathtrace_path_specifier_t *spec = nullptr;
    pathtrace_request_t *request = nullptr;
    EXPECT_EQ(kavu_pathtrace_new_path_spec(as_sockaddr(src), as_sockaddr(dst), PT_PROT_TYPE_UDP, &spec), KAVU_OK);
    EXPECT_EQ(kavu_pathtrace_new_request(static_cast<pathtrace_profile_type_e>(profile), spec, timeout, &request),
              KAVU_OK);
    kavu_pathtrace_destroy_path_spec(&spec);
    return request;
}

// Connects to target, waiting for the channel.
inline network_element_t *connect_element(const std::string &target, uint32_t call_margin_ms = 5000)
{
    kavu_element_options_t options;
    kavu_element_options_init(&options);
    options.call_margin_ms = call_margin_ms;
    network_element_t *element = nullptr;
    EXPECT_EQ(kavu_network_element_connect(target.c_str(), &options, &element), KAVU_OK)
        << kavu_pl_get_dynamic_errstr();
    return element;
}

// Releases a graph at the end of a scope.
struct GraphGuard {
    kavu_topology_graph_t *graph = nullptr;
    GraphGuard() = default;
    GraphGuard(const GraphGuard &) = delete;
    GraphGuard &operator=(const GraphGuard &) = delete;
    ~GraphGuard()
    {
        if (graph != nullptr) {
            EXPECT_EQ(kavu_topology_graph_destroy(&graph), KAVU_OK);
        }
    }
};

// The topology nodes of a graph, in list order (none when it has no list).
inline std::vector<kavu_topology_node_t *> nodes_of(kavu_topology_graph_t *graph)
{
    std::vector<kavu_topology_node_t *> nodes;
    kavu_collection_t *list = graph->node_list;
    if (list == nullptr) {
        return nodes;
    }
    uint32_t size = 0;
    EXPECT_EQ(list->get_size(list, &size), KAVU_OK);
    for (uint32_t i = 0; i < size; ++i) {
        void *element = nullptr;
        EXPECT_EQ(list->get_by_index(list, i, &element), KAVU_OK);
        nodes.push_back(static_cast<kavu_topology_node_t *>(element));
    }
    return nodes;
}

// One captured log line.
struct LogLine {
    const void *obj;
    kavu_log_level_e level;
    std::string level_name;
    std::string func;
    std::string line;
};

// Captures every log line at DEBUG level while alive.
class LogCapture {
public:
    LogCapture() : previous_(kavu_log_get_level())
    {
        kavu_log_set_level(KAVU_LOG_LEVEL_DEBUG);
        kavu_log_set_handler(&LogCapture::handle, this);
    }
    ~LogCapture()
    {
        kavu_log_set_handler(nullptr, nullptr);
        kavu_log_set_level(previous_);
    }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    // The lines that execution wrote under its own name.
    std::vector<LogLine> of_execution() const
    {
        std::lock_guard lock(mutex_);
        std::vector<LogLine> mine;
        for (const LogLine &line : lines_) {
            if (line.func == kExecute) {
                mine.push_back(line);
            }
        }
        return mine;
    }
    void clear()
    {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }

private:
    static void handle(void *context, const void *obj, kavu_log_level_e level, const char *level_name,
                       const char *func, const char *line)
    {
        auto *self = static_cast<LogCapture *>(context);
        std::lock_guard lock(self->mutex_);
        self->lines_.push_back({obj, level, level_name ? level_name : "", func ? func : "", line ? line : ""});
    }

    kavu_log_level_e previous_;
    mutable std::mutex mutex_;
    std::vector<LogLine> lines_;
};

} // namespace kavu::test

#endif // KAVU_TESTS_EXECUTION_SUPPORT_HPP
