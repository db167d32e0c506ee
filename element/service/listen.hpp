// The element's listening address and its accepted connections, below gRPC: parsing and
// checking --listen before the server starts, and cutting one client's connection.
#ifndef KAVU_ELEMENT_LISTEN_HPP
#define KAVU_ELEMENT_LISTEN_HPP

#include <cstdint>
#include <string>
#include <vector>

namespace kavu::emulator {

struct ListenAddress {
    std::string text;  // as gRPC binds it: "127.0.0.1:50051", "[::]:0", "unix:/run/x.sock"
    std::string host;  // "127.0.0.1", "::" ("" for a unix socket)
    int port = 0;      // 0: the system picks one
    bool unix_socket = false;
    bool loopback = false;  // 127/8, ::1, localhost or a unix socket
};

// "HOST:PORT" (an IPv4 address, [IPv6] or localhost), "PORT" (on 127.0.0.1) or "unix:PATH".
// False with one line saying what is wrong in *error.
bool parse_listen(const std::string &text, ListenAddress *out, std::string *error);

// Whether the address can be bound now (as gRPC binds it, without sharing the port); false
// with "cannot listen on ADDRESS: REASON" in *error (for example "address already in use").
bool can_bind(const ListenAddress &address, std::string *error);

// A gRPC peer ("ipv4:10.0.0.1:5000", "ipv6:[::1]:5000") without its port ("ipv4:10.0.0.1").
std::string peer_address(const std::string &peer);

// Shuts down (both ways) this process's TCP connection from peer (as gRPC names it) to
// local_port, so that gRPC drops the connection and every stream on it. False when there is
// no such connection (or peer is not TCP).
bool cut_connection(const std::string &peer, int local_port);

// One accepted connection's streams as gRPC's transport counts them (channelz), below any
// handler: also the streams that a client resets before gRPC hands them to a service.
struct ConnectionStreams {
    intptr_t socket_id = 0;
    std::string peer;  // as gRPC names it: "ipv4:10.0.0.1:5000"
    uint64_t started = 0;
    uint64_t succeeded = 0;  // ended by the server's trailers (whatever their status)
};

// The TCP connections of this process's gRPC servers that were accepted on local_port.
std::vector<ConnectionStreams> connections_on(int local_port);

// The calls of this process's gRPC servers that did not succeed (failed, cancelled, reset,
// or still running), all servers together: a cheap look before connections_on().
uint64_t calls_not_succeeded();

}  // namespace kavu::emulator

#endif  // KAVU_ELEMENT_LISTEN_HPP
