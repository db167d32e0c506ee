// Writes the seed corpora of the fuzz targets: small valid inputs and near-valid variants.
//   kavu_fuzz_seeds CORPUS_DIR EXAMPLES_DIR
// CORPUS_DIR/<target>/ is emptied of earlier seeds (files named seed-*) and written again;
// reproducers of findings (other names) are left alone.
//   answer_fuzz    a profile byte, then a serialized reply: real answers of the emulator for
//                  flows through the built-in network, and the same with pieces taken out,
//                  widths overrun, extreme timestamps, long texts and bad addresses
//   request_fuzz   byte programs of request_fuzz.cpp's interpreter
//   topology_fuzz  the example networks and small networks of every kind of node and route
//   handler_fuzz   serialized calls for flows through the built-in network, and near misses
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "answer.hpp"
#include "kavu_emulator.hpp"
#include "pathtrace.pb.h"
#include "wire_calls.hpp"

namespace {

namespace fs = std::filesystem;
namespace emu = kavu::emulator;
namespace pb = kavu::pathtrace::v1;

// A fixed clock rather than the system time, so the times handed to the emulator do not change
// from one run to the next.
constexpr int64_t kNow = 1700000000;

// Construct one per target and run, before any write: the constructor clears the directory, so a
// second instance for the same target would delete what the first wrote. The "seed-" prefix that
// write adds is what the next run's clean-up recognises, so the two must stay in step.
class SeedDir {
  public:
    SeedDir(const fs::path &root, const std::string &target) : dir_(root / target)
    {
        fs::create_directories(dir_);
        for (const auto &entry : fs::directory_iterator(dir_)) {
            // rfind with start position 0 can match only at the beginning, which makes this a
            // prefix test: "seed-across-p0" is removed, while "old-seed-1" gives npos and stays.
            if (entry.path().filename().string().rfind("seed-", 0) == 0) {
                fs::remove(entry.path());
            }
        }
    }
    // Binary mode keeps the bytes as given, with no newline translation. A name used twice
    // replaces the earlier file but still raises count_, so names must be unique within a target
    // for the printed total to match the directory.
    void write(const std::string &name, const std::string &bytes)
    {
        std::ofstream out(dir_ / ("seed-" + name), std::ios::binary);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        ++count_;
    }
    int count() const { return count_; }

  private:
    fs::path dir_;
    int count_ = 0;
};

struct FlowText {
    // Becomes the start of seed file names, so it must be unique in kFlows and usable in a file
    // name.
    const char *name;
    const char *source;
    uint16_t source_port;
    const char *destination;
    uint16_t destination_port;
    // IP protocol number: 6 is TCP, 17 is UDP.
    uint8_t protocol;
};

// Flows through the built-in network: across the equal-cost core, back, to an address no
// route reaches, to the element's own loopback.
constexpr FlowText kFlows[] = {
    {"across", "10.10.1.10", 40000, "10.20.10.20", 443, 6},
    {"back", "10.20.10.20", 443, "10.10.1.10", 40000, 17},
    {"unrouted", "10.10.1.10", 5000, "192.0.2.1", 53, 17},
    {"loopback", "10.10.99.7", 33434, "10.255.0.1", 22, 6},
};

// Both addresses must be texts that parse_ipv4 accepts, because its result is dereferenced at
// once. A new entry in kFlows has to respect this.
emu::TraceQuery query_of(const FlowText &flow, int profile)
{
    emu::TraceQuery query;
    query.flow.source = *emu::parse_ipv4(flow.source);
    query.flow.destination = *emu::parse_ipv4(flow.destination);
    query.flow.source_port = flow.source_port;
    query.flow.destination_port = flow.destination_port;
    query.flow.protocol = flow.protocol;
    query.profile = profile;
    return query;
}

// Traces the flow and lets the emulator's own write_answer fill the reply, so the seed starts out
// as a real answer. The last route change is put one hour before kNow, at 1699996400. Each call
// returns a fresh message that the caller may edit.
pb::TraceResponse emulator_reply(const emu::Network &network, const FlowText &flow, int profile)
{
    const emu::TraceQuery query = query_of(flow, profile);
    pb::TraceResponse reply;
    emu::write_answer(network, emu::trace(network, query.flow), query, kNow, kNow - 3600, &reply);
    return reply;
}

// The collection time of whichever measurement the hop carries.
void set_measurement_time(pb::Hop *hop, int64_t t)
{
    // The measurement is a oneof: calling mutable_ on a member that is not the current one would
    // drop the current measurement and create an empty one of the other kind. Switching on the
    // case avoids that, and a hop with no measurement stays as it is.
    switch (hop->measurement_case()) {
        case pb::Hop::kCpu:
            hop->mutable_cpu()->set_collection_time(t);
            break;
        case pb::Hop::kInterface:
            hop->mutable_interface()->set_collection_time(t);
            break;
        case pb::Hop::kMemory:
            hop->mutable_memory()->set_collection_time(t);
            break;
        case pb::Hop::kPerfmon:
            hop->mutable_perfmon()->set_collection_time(t);
            break;
        default:
            break;
    }
}

// Mirrors how answer_fuzz splits its input: data[0] modulo PT_PROF_TYPE_MAX picks the profile, and
// the bytes from data + 1 on are the reply. Profile 4 with an empty reply is the single byte 0x04.
std::string answer_seed(int profile, const pb::TraceResponse &reply)
{
    return std::string(1, static_cast<char>(profile)) + reply.SerializeAsString();
}

// Writes 96 seeds: 4 flows by 5 profiles unedited (20), 15 edits by 5 profiles (75), and one bare
// profile byte. Flow names and edit names share one directory, so they must not clash.
void answer_seeds(const fs::path &root, const emu::Network &network)
{
    SeedDir dir(root, "answer_fuzz");
    for (const FlowText &flow : kFlows) {
        for (int profile = 0; profile <= 4; ++profile) {
            dir.write(std::string(flow.name) + "-p" + std::to_string(profile),
                      answer_seed(profile, emulator_reply(network, flow, profile)));
        }
    }
    // Variants of the answer across the network, for each profile type.
    using Edit = std::function<void(pb::TraceResponse &)>;
    // The index must exist in the reply. The edits below reach hop 2, so the answer for kFlows[0]
    // needs at least three hops; a change to the built-in network or to that flow has to keep this
    // true.
    auto hop = [](pb::TraceResponse &g, int i) { return g.mutable_hops(i); };
    // Captured by reference in the edits, so it must outlive them.
    const std::string long_text(300, 'x');
    const std::vector<std::pair<std::string, Edit>> edits = {
        {"no-hops", [](pb::TraceResponse &g) { g.clear_hops(); }},
        {"empty-answer", [](pb::TraceResponse &g) { g.Clear(); }},
        {"silent-hop", [](pb::TraceResponse &g) { g.mutable_hops(1)->Clear(); }},
        {"widened-values",
         [&](pb::TraceResponse &g) {
             // answer_fuzz expects the index to pass through int8_t and then widen to uint16_t:
             // 255 becomes -1 and then 65535. The too-wide seed uses 300, which does not fit in
             // eight bits at all.
             g.set_route_index(255);
             g.set_route_status(static_cast<pb::RouteStatus>(-1));
             g.set_nodes_errored(255);
             // The target compares node_index as a uint8_t, so if the answer is accepted, 300 has
             // to show up as 44.
             hop(g, 0)->set_index(300);
             // 65535 is the largest value a uint16_t holds. With rtt_us set as well, the precise
             // round trip is expected to be rtt_us, 4294967295, and not 65535 * 1000.
             hop(g, 0)->set_rtt_ms(65535);
             hop(g, 0)->set_rtt_us(UINT32_MAX);
             hop(g, 0)->set_node_type(static_cast<pb::NodeType>(-1));
             hop(g, 0)->set_status(static_cast<pb::NodeStatus>(-56));
         }},
        {"too-wide", [](pb::TraceResponse &g) { g.set_route_index(300); }},
        {"reported-other-profile",
         [&](pb::TraceResponse &g) { hop(g, 0)->set_profile_type(pb::PROFILE_TYPE_MEMORY); }},
        {"reported-unknown-profile",
         [&](pb::TraceResponse &g) { hop(g, 1)->set_profile_type(static_cast<pb::ProfileType>(-7)); }},
        {"extreme-times",
         [&](pb::TraceResponse &g) {
             g.set_collection_time(std::numeric_limits<int64_t>::max());
             g.set_last_route_change_time(std::numeric_limits<int64_t>::min());
             // For a hop without a measurement these calls change nothing, so in such replies only
             // the two route times above are extreme.
             set_measurement_time(hop(g, 0), std::numeric_limits<int64_t>::max());
             set_measurement_time(hop(g, 1), std::numeric_limits<int64_t>::min());
             set_measurement_time(hop(g, 2), 67768036191676800);
         }},
        {"long-texts",
         [&](pb::TraceResponse &g) {
             hop(g, 0)->set_hostname(long_text);
             auto *echo = hop(g, 0)->mutable_echo();
             // 63 characters and the terminating zero exactly fill the 64-byte name buffer that
             // walk_echo passes in, while the 300 characters of the egress name cannot fit. The
             // pair covers both sides of the limit.
             echo->set_ingress_interface(std::string(63, 'i'));
             echo->set_egress_interface(long_text);
             // The test keeps replies of other profiles intact: mutable_perfmon on them would
             // replace their measurement with an empty perfmon one.
             if (hop(g, 0)->has_perfmon()) {
                 hop(g, 0)->mutable_perfmon()->set_forwarding_status(std::string(2000, 's'));
             }
         }},
        {"bad-addresses",
         [&](pb::TraceResponse &g) {
             // Dotted form, but 999 is beyond the 255 an octet can hold.
             hop(g, 0)->mutable_echo()->mutable_reachability_address()->set_address("999.1.1.1");
             if (hop(g, 0)->has_perfmon()) {
                 // The perfmon pair gives two more kinds of bad text: an IPv6 address, and an
                 // address field that is present but empty.
                 hop(g, 0)->mutable_perfmon()->mutable_source()->set_address("::1");
                 hop(g, 0)->mutable_perfmon()->mutable_destination()->set_address("");
             }
             // An absent address, in contrast to the malformed one on hop 0. mutable_echo creates
             // the echo part if the hop had none, so the hop does carry an echo without an
             // address.
             hop(g, 1)->mutable_echo()->clear_reachability_address();
         }},
        {"zero-in-text", [&](pb::TraceResponse &g) { hop(g, 0)->set_hostname(std::string("ho\0st", 5)); }},
        {"no-hostname", [&](pb::TraceResponse &g) { hop(g, 1)->clear_hostname(); }},
        {"no-echo", [&](pb::TraceResponse &g) { hop(g, 0)->clear_echo(); }},
        {"no-measurement", [&](pb::TraceResponse &g) { hop(g, 0)->clear_measurement(); }},
        {"traceroute-hop-unmeasured",
         [&](pb::TraceResponse &g) {
             // Differs from the no-measurement seed only in the node type, which gives the fuzzer
             // the missing measurement both on a traceroute hop and on the type the emulator
             // reported.
             hop(g, 0)->set_node_type(pb::NODE_TYPE_TRACEROUTE);
             hop(g, 0)->clear_measurement();
         }},
    };
    for (int profile = 0; profile <= 4; ++profile) {
        for (const auto &[name, edit] : edits) {
            // Built anew for each edit, so that edits never add up and each seed differs from the
            // emulator's answer in one named way.
            pb::TraceResponse reply = emulator_reply(network, kFlows[0], profile);
            edit(reply);
            dir.write(name + "-p" + std::to_string(profile), answer_seed(profile, reply));
        }
    }
    // Profile 1 with zero reply bytes. In protobuf an empty byte string is a valid message with no
    // field set, so these are the same bytes as in the empty-answer-p1 seed.
    dir.write("empty-reply", std::string(1, '\1'));
    std::printf("answer_fuzz: %d seeds\n", dir.count());
}

// Byte programs of request_fuzz.cpp. Handles: 0 null, 1 + 5*s specifier slot s, 2 + 5*s
// request slot s, 3 the foreign record, 4 the element. Handle addresses (destroy): 0 null,
// 1 + 4*s slot s, 2 a variable holding the foreign record, 3 one holding the element.
class Program {
  public:
    // The tag is the first byte of the program, ahead of the first operation.
    explicit Program(uint8_t foreign_tag) { bytes_.push_back(static_cast<char>(foreign_tag)); }
    // The same as raw; it only marks in the source where an operation starts. The byte stream has
    // no separators, so one argument too many or too few shifts the meaning of everything after
    // it.
    Program &op(uint8_t code) { return raw(code); }
    Program &raw(uint8_t byte)
    {
        bytes_.push_back(static_cast<char>(byte));
        return *this;
    }
    // Low byte first, whatever the host's byte order: 443 (0x01BB) is written as BB 01.
    Program &u16(uint16_t v) { return raw(static_cast<uint8_t>(v)).raw(static_cast<uint8_t>(v >> 8)); }
    // Low half first, so 0x10006 is written as 06 00 01 00.
    Program &u32(uint32_t v) { return u16(static_cast<uint16_t>(v)).u16(static_cast<uint16_t>(v >> 16)); }
    Program &address(int family, const char *text, uint16_t port)
    {
        // Zeroed so that the padding at the end of an IPv4 address, which is copied out below, has
        // the same bytes on every run.
        sockaddr_storage storage{};
        if (family == AF_INET6) {
            auto *in6 = reinterpret_cast<sockaddr_in6 *>(&storage);
            in6->sin6_family = AF_INET6;
            in6->sin6_port = htons(port);
            inet_pton(AF_INET6, text, &in6->sin6_addr);
        } else {
            auto *in = reinterpret_cast<sockaddr_in *>(&storage);
            // Any family other than AF_INET6 takes this branch, so AF_UNSPEC gives a record with
            // family 0 and a filled-in IPv4 address and port.
            in->sin_family = static_cast<sa_family_t>(family);
            in->sin_port = htons(port);
            inet_pton(AF_INET, text, &in->sin_addr);
        }
        // Only sizeof(sockaddr) bytes go out, in the host's layout. That holds a whole
        // sockaddr_in, but cuts a sockaddr_in6 short: on Linux 16 of its 28 bytes remain, so
        // 2001:db8::1 keeps its first eight address bytes and loses the final 1.
        bytes_.append(reinterpret_cast<const char *>(&storage), sizeof(sockaddr));
        return *this;
    }
    // Operations, argument bytes in the interpreter's order.
    // protocol_choice: 0 TCP, 1 UDP, 2 the byte protocol_value, 3 the 32 bits protocol_value.
    Program &new_spec(uint8_t flags, uint8_t slot, uint8_t protocol_choice, int family = AF_INET,
                      uint32_t protocol_value = 0)
    {
        op(0).raw(flags).raw(slot).raw(protocol_choice);
        // Choices 0 and 1 take no value bytes, choice 2 takes one and choice 3 takes four. Writing
        // a value for the first two would make the interpreter read it as the start of the source
        // address.
        if (protocol_choice == 2) {
            raw(static_cast<uint8_t>(protocol_value));
        } else if (protocol_choice == 3) {
            u32(protocol_value);
        }
        // The family applies to the source only; the destination stays IPv4, so any other family
        // also gives a mixed pair.
        return address(family, family == AF_INET6 ? "2001:db8::1" : "192.168.1.10", 80)
            .address(AF_INET, "10.20.30.40", 443);
    }
    Program &new_request(uint8_t flags, uint8_t slot, uint32_t profile, uint8_t spec, uint16_t timeout)
    {
        // Ten bytes in total. The profile takes four of them so that values outside the
        // enumeration, such as 0xffffffff, can be written. The spec argument is a handle, not a
        // slot number.
        return op(5).raw(flags).raw(slot).u32(profile).raw(spec).u16(timeout);
    }
    Program &execute(uint8_t request, uint8_t element, uint8_t flags = 0, uint8_t nth = 0)
    {
        // Five bytes in each case: flags and nth are written even when left at 0.
        return op(10).raw(request).raw(element).raw(flags).raw(nth);
    }
    // Refers into the Program. The seeds below call it on a temporary, which lives until the end
    // of the dir.write statement, so the result must not be kept beyond that.
    const std::string &bytes() const { return bytes_; }

  private:
    std::string bytes_;
};

void request_seeds(const fs::path &root)
{
    SeedDir dir(root, "request_fuzz");
    // The handle formulas with s = 0 and s = 1: specifiers 1 and 1 + 5 = 6, requests 2 and 2 + 5 =
    // 7. Creating takes the slot number, later use takes the handle, so a specifier made in slot 1
    // is passed on as 6.
    constexpr uint8_t kSpec0 = 1, kSpec1 = 6, kRequest0 = 2, kRequest1 = 7, kForeign = 3, kElement = 4;
    // The order matters: the specifier fills slot 0 before the request is built on it, and the
    // request exists before it is executed. It is executed again after operations 6 and 7, and
    // operation 4 comes twice with the same operand.
    dir.write("lifecycle", Program(0)
                               .new_spec(0, 0, 0)
                               .new_request(0, 0, 1, kSpec0, 60)
                               .execute(kRequest0, 0)
                               .op(6)
                               .raw(kRequest0)
                               .u16(65535)
                               .op(7)
                               .raw(kRequest0)
                               .u32(4)
                               .execute(kRequest0, 0)
                               .op(1)
                               .raw(kSpec0)
                               .raw(0)
                               .address(AF_INET, "172.16.0.1", 8080)
                               .op(3)
                               .raw(kSpec0)
                               .raw(1)
                               .op(8)
                               .raw(kRequest0)
                               .raw(kSpec0)
                               .op(4)
                               .raw(1)
                               .op(4)
                               .raw(1)
                               .op(9)
                               .raw(1)
                               .bytes());
    // Profile 5 is one past the last type, and 0x10006 would turn into 6, TCP's number, if cut to
    // 16 bits or fewer. The plain new_spec in slot 1 comes before the requests so that kSpec1 has
    // something to refer to and each request is off in its other arguments.
    dir.write("refusals", Program(2)
                              .new_spec(1, 0, 0)
                              .new_spec(2, 0, 1)
                              .new_spec(4, 0, 1)
                              .new_spec(0, 0, 2, AF_INET, 255)
                              .new_spec(0, 1, 3, AF_INET, 0x10006)
                              .new_spec(0, 1, 1)
                              .new_request(0, 1, 5, kSpec1, 0)
                              .new_request(0, 1, 0xffffffff, kSpec1, 0)
                              .new_request(1, 1, 0, kSpec1, 0)
                              .new_request(0, 1, 0, 0, 0)
                              .op(7)
                              .raw(kRequest1)
                              .u32(7)
                              .op(3)
                              .raw(kSpec1)
                              .raw(2)
                              .raw(1)
                              .op(2)
                              .raw(kSpec1)
                              .raw(1)
                              .bytes());
    // Handles of one kind go where another belongs: new_request gets a request and then the
    // element as its specifier, and execute gets a specifier as its request.
    dir.write("wrong-classes", Program(3)
                                   .new_spec(0, 0, 1)
                                   .new_request(0, 0, 2, kSpec0, 5)
                                   .op(1)
                                   .raw(kRequest0)
                                   .raw(0)
                                   .address(AF_INET, "1.2.3.4", 1)
                                   .op(3)
                                   .raw(kForeign)
                                   .raw(2)
                                   .raw(1)
                                   .new_request(1, 1, 0, kRequest0, 0)
                                   .new_request(0, 1, 0, kElement, 0)
                                   .op(6)
                                   .raw(kSpec0)
                                   .u16(1)
                                   .op(8)
                                   .raw(kRequest0)
                                   .raw(kForeign)
                                   .op(8)
                                   .raw(kElement)
                                   .raw(kSpec0)
                                   .op(4)
                                   .raw(2)
                                   .op(4)
                                   .raw(3)
                                   .op(9)
                                   .raw(5)
                                   .execute(kSpec0, 0)
                                   .execute(kRequest0, 1)
                                   .execute(kRequest0, 2)
                                   .execute(kRequest0, 0, 1)
                                   .bytes());
    // The one program here with extra bytes between the tag and the first operation: 65119 is
    // 0xFE5F, written as 5F FE 00 00.
    dir.write("foreign-tag", Program(200).u32(65119).new_spec(0, 0, 0).op(3).raw(kForeign).raw(0).bytes());
    // Slot 0 gets the shortened IPv6 source and slot 1 the AF_UNSPEC one; each then has a request
    // built on it and executed.
    dir.write("other-families", Program(0)
                                    .new_spec(0, 0, 0, AF_INET6)
                                    .new_request(0, 0, 3, kSpec0, 10)
                                    .execute(kRequest0, 0)
                                    .new_spec(0, 1, 1, AF_UNSPEC)
                                    .new_request(0, 1, 4, kSpec1, 10)
                                    .execute(kRequest1, 0)
                                    .bytes());
    // Seven programs, with nth at 0, 3, 6 and so on up to 18. Each creation is written twice, with
    // a flag and then with flags 0, before the execute that carries nth. std::to_string sees nth
    // as an int, so the file name gets digits and not a character.
    for (uint8_t nth = 0; nth < 20; nth += 3) {
        dir.write("allocation-" + std::to_string(nth), Program(1)
                                                           .new_spec(8, 0, 0)
                                                           .new_spec(0, 0, 0)
                                                           .new_request(2, 0, 4, kSpec0, 5)
                                                           .new_request(0, 0, 4, kSpec0, 5)
                                                           .execute(kRequest0, 0, 2, nth)
                                                           .bytes());
    }
    std::printf("request_fuzz: %d seeds\n", dir.count());
}

// A file that cannot be opened gives an empty string, since both iterators are then at the end.
std::string read_file(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void topology_seeds(const fs::path &root, const fs::path &examples)
{
    SeedDir dir(root, "topology_fuzz");
    // Looks at the top level of the directory only, and at the exact extension .yaml. A missing
    // directory makes the iterator throw, which ends the program. An example that shares a name
    // with a network below, such as loop.yaml, is replaced by it.
    for (const auto &entry : fs::directory_iterator(examples)) {
        if (entry.path().extension() == ".yaml") {
            dir.write(entry.path().stem().string() + ".yaml", read_file(entry.path()));
        }
    }
    dir.write("static-routes.yaml", R"(name: static
element: r1
initial_ttl: 8
nodes:
  - name: r1
    cpu: 30
    memory: {base: 50, swing: 5, period: 60, phase: 1.5}
    interfaces:
      - {name: eth0, address: 10.0.0.0/31, speed: 10G}
      - {name: lan, address: 10.1.0.1/24, speed: 1G, rx_rate: 1000, tx_rate: 2000, rx_errors: 0.5}
    routes:
      - {prefix: 0.0.0.0/0, via: [10.0.0.1]}
  - name: r2
    failure: error
    failure_status: 7
    set_dscp: 46
    drop_ratio: 0.01
    interfaces:
      - {name: eth0, address: 10.0.0.1/31, speed: 10G}
      - {name: eth1, address: 10.0.0.2/31, speed: 100M, tx_discards: 2}
    routes:
      - {prefix: 10.1.0.0/16, via: [r1]}
      - {prefix: 0.0.0.0/0, via: [r3]}
  - name: r3
    pathtrace: false
    failure: no-data
    response_ms: 3.5
    interfaces:
      - {name: eth0, address: 10.0.0.3/31, speed: 100M}
      - {name: lan, address: 10.2.0.1/24}
    routes: []
links:
  - {a: r1:eth0, b: r2:eth0, delay_ms: 0.5, cost: 1}
  - {a: r2:eth1, b: r3:eth0, delay_ms: 12.5, cost: 10}
)");
    // Interfaces and links as single strings, with the trailing parts present on some and left out
    // on others, and without the top-level name, element and initial_ttl keys.
    dir.write("short-forms.yaml", R"(nodes:
  - name: a
    interfaces: [eth0 10.0.0.0/31 40G, eth1 10.1.0.1/24]
  - name: b
    interfaces: [eth0 10.0.0.1/31, eth1 10.0.0.2/31 1T]
  - name: c
    interfaces: [eth0 10.0.0.3/31 10K, eth1 10.3.0.1/24 1M]
links:
  - a:eth0 b:eth0 0.25 7
  - b:eth1 c:eth0
)");
    dir.write("loop.yaml", R"(nodes:
  - name: x
    interfaces: [eth0 10.0.0.0/31, lan 10.9.0.1/24]
    routes: [{prefix: 10.8.0.0/16, via: [y]}]
  - name: y
    interfaces: [eth0 10.0.0.1/31]
    routes: [{prefix: 10.8.0.0/16, via: [x]}]
links: [x:eth0 y:eth0 1]
)");
    // An IPv4 prefix has at most 32 bits, so /33 is one past the limit.
    dir.write("refused.yaml", "nodes:\n  - name: a\n    interfaces: [eth0 10.0.0.0/33]\n");
    // Well-formed YAML whose top level is a sequence and not a mapping.
    dir.write("not-a-map.yaml", "- just\n- a list\n");
    std::printf("topology_fuzz: %d seeds\n", dir.count());
}

pb::TraceRequest call_of(const FlowText &flow, int profile)
{
    const kavu::test::WireFlow wire_flow{static_cast<pb::IpProtocol>(flow.protocol), flow.source,
                                         flow.source_port, flow.destination, flow.destination_port};
    // The wire enumeration keeps 0 for unspecified, so profiles 0 to 4 are sent as 1 to 5. This is
    // the reverse of c_value in answer_fuzz.cpp.
    return kavu::test::trace_call(static_cast<pb::ProfileType>(profile + 1), wire_flow, 5, 7);
}

// Writes 36 seeds: 20 unedited calls and 16 edits. The edits are made for one profile only, so
// their names carry no profile suffix.
void handler_seeds(const fs::path &root)
{
    SeedDir dir(root, "handler_fuzz");
    for (const FlowText &flow : kFlows) {
        for (int profile = 0; profile <= 4; ++profile) {
            dir.write(std::string(flow.name) + "-p" + std::to_string(profile),
                      call_of(flow, profile).SerializeAsString());
        }
    }
    using Edit = std::function<void(pb::TraceRequest &)>;
    auto spec = [](pb::TraceRequest &c) { return c.mutable_flow(); };
    // Values sit just outside their ranges: profile 6 follows the last wire value 5, and 70000
    // exceeds 65535 and would turn into 4464 if cut to 16 bits. The last two are well formed and
    // differ only in where the flow starts or ends.
    const std::vector<std::pair<std::string, Edit>> edits = {
        {"no-flow", [](pb::TraceRequest &c) { c.clear_flow(); }},
        {"no-source", [&](pb::TraceRequest &c) { spec(c)->clear_source(); }},
        {"no-family", [&](pb::TraceRequest &c) { spec(c)->mutable_source()->clear_family(); }},
        {"ipv6-family",
         [&](pb::TraceRequest &c) { spec(c)->mutable_destination()->set_family(pb::ADDRESS_FAMILY_IPV6); }},
        {"short-address", [&](pb::TraceRequest &c) { spec(c)->mutable_source()->set_address("10.10.1"); }},
        {"address-with-zero",
         [&](pb::TraceRequest &c) {
             // The length is given because the text has 11 characters and the zero is the twelfth;
             // without it the string would stop at the zero and be the ordinary address.
             spec(c)->mutable_destination()->set_address(std::string("10.20.10.20\0", 12));
         }},
        {"no-profile", [](pb::TraceRequest &c) { c.clear_profile(); }},
        {"profile-past-the-last",
         [](pb::TraceRequest &c) { c.set_profile(static_cast<pb::ProfileType>(6)); }},
        {"profile-negative", [](pb::TraceRequest &c) { c.set_profile(static_cast<pb::ProfileType>(-1)); }},
        {"timeout-zero", [](pb::TraceRequest &c) { c.set_timeout_seconds(0); }},
        {"timeout-too-wide", [](pb::TraceRequest &c) { c.set_timeout_seconds(70000); }},
        {"protocol-1", [&](pb::TraceRequest &c) { spec(c)->set_protocol(static_cast<pb::IpProtocol>(1)); }},
        {"port-too-wide", [&](pb::TraceRequest &c) { spec(c)->set_source_port(70000); }},
        {"no-ports", [&](pb::TraceRequest &c) { spec(c)->clear_destination_port(); }},
        {"outside-the-network",
         [&](pb::TraceRequest &c) { spec(c)->mutable_source()->set_address("203.0.113.9"); }},
        {"to-itself",
         [&](pb::TraceRequest &c) { spec(c)->mutable_destination()->set_address("10.10.1.10"); }},
    };
    for (const auto &[name, edit] : edits) {
        // A fresh call each time, as in answer_seeds, so that each seed has one edit. Profile 4
        // goes out as wire value 5.
        pb::TraceRequest call = call_of(kFlows[0], 4);
        edit(call);
        dir.write(name, call.SerializeAsString());
    }
    std::printf("handler_fuzz: %d seeds\n", dir.count());
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s CORPUS_DIR EXAMPLES_DIR\n", argv[0]);
        return 2;
    }
    const fs::path root = argv[1];
    const auto network = emu::load_builtin_topology();
    // Each step writes its own target's directory, so the order is free. An exception in one
    // leaves the directories written before it in place and the later ones untouched.
    answer_seeds(root, *network);
    request_seeds(root);
    topology_seeds(root, argv[2]);
    handler_seeds(root);
    return 0;
}
