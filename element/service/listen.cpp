/*
 * Turns the text of a listening address into a checked, normalised form, tries whether it can be
 * bound, and looks after accepted connections from outside gRPC's own API. Address text passes
 * through one path: a strict port parser and a numeric-only address parser, used both for the
 * listening address and for the peer names that gRPC gives. Connections are reached in two ways:
 * counts come from channelz's JSON answers, while cutting one goes through the process's open
 * descriptors. The functions keep no state between calls, so each answer describes only the moment
 * it was taken.
 */
#include "listen.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <grpc/grpc.h>
#include <grpc/support/alloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>

#include "kavu_common/loopback.hpp"

namespace kavu::emulator {

namespace {

// The whole text must be the number: from_chars stops at the first character it can't use, so
// "80x" leaves end short of the text's end and is refused, as are "+80" and " 80". A minus sign
// does parse, hence the check for value < 0. *port is written only on success.
bool parse_port(const std::string &text, int *port)
{
    int value = -1;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < 0 || value > 65535) {
        return false;
    }
    *port = value;
    return true;
}

// The socket address of host and port; false when host is no address literal.
bool socket_address(const std::string &host, int port, sockaddr_storage *out, socklen_t *length)
{
    *out = {};
    auto *v4 = reinterpret_cast<sockaddr_in *>(out);
    // IPv4 is tried first, then IPv6. inet_pton takes numeric addresses only and asks no resolver,
    // so a host name falls through both and gives false.
    if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<uint16_t>(port));
        *length = sizeof *v4;
        return true;
    }
    auto *v6 = reinterpret_cast<sockaddr_in6 *>(out);
    if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<uint16_t>(port));
        *length = sizeof *v6;
        return true;
    }
    return false;
}

// An IPv4 peer of a dual-stack socket (::ffff:a.b.c.d) as the IPv4 address it is.
void unmap(sockaddr_storage *address)
{
    // A copy, not a reference: *address is cleared below before the port and the address bytes are
    // taken from v6.
    const auto v6 = *reinterpret_cast<const sockaddr_in6 *>(address);
    if (address->ss_family != AF_INET6 || !IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
        return;
    }
    auto *v4 = reinterpret_cast<sockaddr_in *>(address);
    *address = {};
    v4->sin_family = AF_INET;
    v4->sin_port = v6.sin6_port;
    std::memcpy(&v4->sin_addr, &v6.sin6_addr.s6_addr[12], 4);
}

}  // namespace

// Builds the result in a local and copies it to *out only once everything has passed, so a refused
// text leaves *out as it was.
bool parse_listen(const std::string &text, ListenAddress *out, std::string *error)
{
    ListenAddress a;
    const std::string usage =
        "--listen takes HOST:PORT (an IPv4 address, [IPv6] or localhost; PORT 0 to 65535, "
        "0 picks a free one), PORT or unix:PATH, not '" +
        text + "'";
    if (text.rfind("unix:", 0) == 0) {
        const std::string path = text.substr(5);
        // The path has to be shorter than sun_path, not equal to it, to leave room for the
        // terminating null byte.
        if (path.empty() || path.size() >= sizeof(sockaddr_un{}.sun_path)) {
            *error = "--listen: the unix socket path is empty or longer than " +
                     std::to_string(sizeof(sockaddr_un{}.sun_path) - 1) + " bytes";
            return false;
        }
        a.text = text;
        a.unix_socket = a.loopback = true;
        *out = a;
        return true;
    }
    std::string port_text;
    if (text.find(':') == std::string::npos) {
        a.host = "127.0.0.1";  // a bare port: loopback
        port_text = text;
    } else if (text[0] == '[') {
        const auto close = text.find(']');
        // For "[::1]:50051" close is 4 and text[5] is the colon, so the host is "::1" and the port
        // text starts at 6. The size test comes first so that "[::1]" alone is refused before the
        // character after the bracket is looked at.
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            *error = usage;
            return false;
        }
        a.host = text.substr(1, close - 1);
        port_text = text.substr(close + 2);
    } else {
        // Splitting at the last colon makes "::1:80" into host "::1" and port 80; the bracket test
        // further down refuses it, because an IPv6 address without brackets can't be told from its
        // port.
        const auto colon = text.rfind(':');
        a.host = text.substr(0, colon);
        port_text = text.substr(colon + 1);
    }
    if (!parse_port(port_text, &a.port)) {
        *error = usage;
        return false;
    }
    sockaddr_storage address;
    socklen_t length = 0;
    // Replaced before parsing, since socket_address knows no names; localhost therefore means IPv4
    // loopback here, not ::1.
    if (a.host == "localhost") {
        a.host = "127.0.0.1";
    }
    if (!socket_address(a.host, a.port, &address, &length) ||
        (address.ss_family == AF_INET6 && text[0] != '[')) {
        *error = usage;
        return false;
    }
    a.loopback = kavu::common::is_loopback(reinterpret_cast<const sockaddr &>(address));
    if (address.ss_family == AF_INET) {
        a.text = a.host + ":" + std::to_string(a.port);
    } else {
        a.text = "[" + a.host + "]:" + std::to_string(a.port);
    }
    *out = a;
    return true;
}

// Binds a throwaway socket and closes it again without listening. The port isn't held afterwards,
// so another process can still take it before the server binds.
bool can_bind(const ListenAddress &a, std::string *error)
{
    if (a.unix_socket) {
        return true;  // gRPC reports its own failure to bind a path
    }
    sockaddr_storage address;
    socklen_t length = 0;
    if (!socket_address(a.host, a.port, &address, &length)) {
        *error = "cannot listen on " + a.text + ": not an address";
        return false;
    }
    const int fd = socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = "cannot listen on " + a.text + ": " + std::strerror(errno);
        return false;
    }
    // As gRPC binds: address reuse on (a port in TIME_WAIT is free), port sharing off.
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (address.ss_family == AF_INET6) {
        // With V6ONLY off the probe for [::] claims the port for IPv4 too, and so also notices an
        // IPv4 socket that holds it.
        const int off = 0;
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    }
    const bool bound = bind(fd, reinterpret_cast<sockaddr *>(&address), length) == 0;
    // Saved before close(), which may overwrite errno.
    const int reason = errno;
    close(fd);
    if (!bound) {
        *error = "cannot listen on " + a.text + ": " +
                 (reason == EADDRINUSE ? std::string("address already in use")
                                       : std::string(std::strerror(reason)));
    }
    return bound;
}

std::string peer_address(const std::string &peer)
{
    // Peers of other kinds, such as unix sockets, have no port to cut and come back whole.
    if (peer.rfind("ipv4:", 0) != 0 && peer.rfind("ipv6:", 0) != 0) {
        return peer;
    }
    const auto colon = peer.rfind(':');
    return colon <= 5 ? peer : peer.substr(0, colon);
}

bool cut_connection(const std::string &peer, int local_port)
{
    // gRPC 1.51 has no call that closes one connection; the socket's file descriptor is found
    // by its two ends instead. shutdown() leaves the descriptor to gRPC, which sees the
    // connection end and releases it with all its streams.
    const bool v4 = peer.rfind("ipv4:", 0) == 0;
    if (!v4 && peer.rfind("ipv6:", 0) != 0) {
        return false;
    }
    const auto colon = peer.rfind(':');
    std::string host = peer.substr(5, colon - 5);
    // inet_pton takes an IPv6 address without its brackets.
    if (!v4 && host.size() >= 2 && host.front() == '[') {
        host = host.substr(1, host.size() - 2);
    }
    int port = 0;
    sockaddr_storage wanted;
    socklen_t wanted_length = 0;
    if (!parse_port(peer.substr(colon + 1), &port) || !socket_address(host, port, &wanted, &wanted_length)) {
        return false;
    }
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr) {
        return false;
    }
    bool cut = false;
    while (const dirent *entry = readdir(dir)) {
        const int fd = std::atoi(entry->d_name);
        struct stat st;
        // The dot test is needed because atoi turns "." and ".." into 0, a valid descriptor
        // number. The directory's own descriptor is in the listing too, and fstat fails for one
        // closed since it was listed.
        if (entry->d_name[0] == '.' || fd == dirfd(dir) || fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) {
            continue;
        }
        sockaddr_storage local, remote;
        socklen_t local_length = sizeof local, remote_length = sizeof remote;
        // getpeername fails on a listening socket, which drops the server's own listeners here.
        if (getsockname(fd, reinterpret_cast<sockaddr *>(&local), &local_length) != 0 ||
            getpeername(fd, reinterpret_cast<sockaddr *>(&remote), &remote_length) != 0) {
            continue;
        }
        // A dual-stack socket reports an IPv4 client as ::ffff:a.b.c.d, which would never equal a
        // wanted address parsed from an "ipv4:" peer.
        unmap(&local);
        unmap(&remote);
        if (remote.ss_family != wanted.ss_family) {
            continue;
        }
        bool same = false;
        if (remote.ss_family == AF_INET) {
            const auto &r = reinterpret_cast<sockaddr_in &>(remote),
                       &w = reinterpret_cast<sockaddr_in &>(wanted);
            // Ports are compared in network order. The local port is part of the match because a
            // client may use the same source port for connections to different ports of this host.
            same =
                r.sin_port == w.sin_port && r.sin_addr.s_addr == w.sin_addr.s_addr &&
                reinterpret_cast<sockaddr_in &>(local).sin_port == htons(static_cast<uint16_t>(local_port));
        } else {
            const auto &r = reinterpret_cast<sockaddr_in6 &>(remote),
                       &w = reinterpret_cast<sockaddr_in6 &>(wanted);
            same =
                r.sin6_port == w.sin6_port &&
                std::memcmp(&r.sin6_addr, &w.sin6_addr, sizeof r.sin6_addr) == 0 &&
                reinterpret_cast<sockaddr_in6 &>(local).sin6_port == htons(static_cast<uint16_t>(local_port));
        }
        if (same && shutdown(fd, SHUT_RDWR) == 0) {
            cut = true;
        }
    }
    closedir(dir);
    return cut;
}

namespace {

// A channelz query's answer as JSON (null when gRPC has none).
nlohmann::json channelz(char *text)
{
    // Frees gRPC's text on return, after the parse has read it. Parsing with exceptions off gives
    // a discarded value for bad JSON, which fails the callers' is_object() tests just as null
    // does.
    const std::unique_ptr<char, decltype(&gpr_free)> owned(text, gpr_free);
    return text == nullptr ? nlohmann::json() : nlohmann::json::parse(text, nullptr, false);
}

// Channelz gives 64-bit numbers and ids as decimal text.
uint64_t number(const nlohmann::json &j, const char *key)
{
    const auto found = j.find(key);
    // A missing count reads as 0, and so does text that is no number.
    if (found == j.end() || !found->is_string()) {
        return 0;
    }
    uint64_t value = 0;
    const std::string &text = found->get_ref<const std::string &>();
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
}

}  // namespace

uint64_t calls_not_succeeded()
{
    uint64_t total = 0;
    for (intptr_t next_server = 0;;) {
        const auto servers = channelz(grpc_channelz_get_servers(next_server));
        if (!servers.is_object() || !servers.contains("server")) {
            break;
        }
        for (const auto &server : servers["server"]) {
            // The next query starts one past the highest id seen: after servers 3 and 7 it asks
            // from 8.
            next_server = std::max(next_server, static_cast<intptr_t>(number(server["ref"], "serverId")) + 1);
            const auto data = server.value("data", nlohmann::json::object());
            const uint64_t started = number(data, "callsStarted"), succeeded = number(data, "callsSucceeded");
            // 10 started and 7 succeeded add 3. The min keeps the unsigned subtraction from
            // wrapping should succeeded ever read higher than started.
            total += started - std::min(started, succeeded);
        }
        if (servers.value("end", true)) {
            break;
        }
    }
    return total;
}

// Goes from servers to their sockets, asked for up to 100 at a time, and then queries each socket
// on its own, so the cost grows with the number of open connections on all ports, not just
// local_port.
std::vector<ConnectionStreams> connections_on(int local_port)
{
    std::vector<ConnectionStreams> out;
    for (intptr_t next_server = 0;;) {
        const auto servers = channelz(grpc_channelz_get_servers(next_server));
        if (!servers.is_object() || !servers.contains("server")) {
            break;
        }
        for (const auto &server : servers["server"]) {
            const auto id = static_cast<intptr_t>(number(server["ref"], "serverId"));
            next_server = std::max(next_server, id + 1);
            for (intptr_t next_socket = 0;;) {
                const auto sockets = channelz(grpc_channelz_get_server_sockets(id, next_socket, 100));
                if (!sockets.is_object() || !sockets.contains("socketRef")) {
                    break;
                }
                for (const auto &ref : sockets["socketRef"]) {
                    const auto socket_id = static_cast<intptr_t>(number(ref, "socketId"));
                    // Advanced before the filters below, so that a skipped socket still moves the
                    // paging on.
                    next_socket = std::max(next_socket, socket_id + 1);
                    const auto socket = channelz(grpc_channelz_get_socket(socket_id));
                    // A connection may have closed between the listing and this query; it is left
                    // out.
                    if (!socket.is_object() || !socket.contains("socket")) {
                        continue;
                    }
                    const auto &s = socket["socket"];
                    // A socket without a TCP local address gets -1, which is no port number.
                    const auto local = s.value("/local/tcpip_address/port"_json_pointer, -1);
                    std::string name = s.value("/ref/name"_json_pointer, std::string());
                    if (local != local_port || name.rfind("chttp2 ", 0) != 0) {
                        continue;
                    }
                    const auto data = s.value("data", nlohmann::json::object());
                    // Dropping the 7 characters of "chttp2 " leaves the peer's name, the form that
                    // cut_connection() takes.
                    out.push_back({socket_id, name.substr(7), number(data, "streamsStarted"),
                                   number(data, "streamsSucceeded")});
                }
                if (sockets.value("end", true)) {
                    break;
                }
            }
        }
        if (servers.value("end", true)) {
            break;
        }
    }
    return out;
}

}  // namespace kavu::emulator
