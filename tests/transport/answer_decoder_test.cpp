// The one-pass answer decoder against the reference path it replaces: protobuf's parse, the
// completeness check, the table conversion and the zero measurements. For every answer both
// give the same records (field by field, presence flags included) or the same refusal.
// Answers: the fuzz seeds, the scripted element's replies, random messages built with
// protobuf, and damaged forms of them (cut short, bytes changed, fields repeated).
#include "answer_decoder.hpp"

#include <arpa/inet.h>
#include <google/protobuf/stubs/logging.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "kavu_ipc.h"
#include "kavu_types.h"
#include "scripted_element.hpp"
#include "transport_private.hpp"

namespace kavu::test {
namespace {

namespace core = kavu::core;

// A record's fields as text, presence flags first; null handles as "-".
class Dump {
  public:
    std::string str() const { return out_.str(); }

    template <size_t N>
    Dump &flags(const uint8_t (&f)[N])
    {
        out_ << '<';
        for (size_t i = 0; i < N; ++i) {
            out_ << int{f[i]} << ',';
        }
        out_ << '>';
        return *this;
    }
    template <typename T>
    Dump &n(T v)
    {
        out_ << static_cast<long long>(v) << ' ';
        return *this;
    }
    Dump &text(const char *t)
    {
        if (t == nullptr) {
            out_ << "- ";
        } else {
            out_ << '"' << t << "\" ";
        }
        return *this;
    }
    Dump &bytes(list_byte_ l)
    {
        if (l == nullptr) {
            out_ << "- ";
            return *this;
        }
        out_ << '[' << l->len__ << ':';
        for (uint32_t i = 0; l->list__ != nullptr && i < l->len__; ++i) {
            out_ << int{l->list__[i]} << ',';
        }
        out_ << "] ";
        return *this;
    }
    Dump &address(NetworkAddressIDL a)
    {
        if (a == nullptr) {
            out_ << "- ";
            return *this;
        }
        out_ << "{";
        flags(a->isset__).n(a->family).bytes(a->addr);
        out_ << "} ";
        return *this;
    }
    Dump &graph(PathTraceGraphIDL g)
    {
        flags(g->isset__).n(g->route_index).n(g->profile).n(g->route_status).n(g->traceroute_status);
        n(g->nodes_successful).n(g->nodes_errored).n(g->nodes_no_data).n(g->non_pt_nodes);
        n(g->collection_timestamp).n(g->last_route_change_timestamp).n(g->destination_port_state);
        if (g->node_list == nullptr) {
            out_ << "no list";
            return *this;
        }
        out_ << "list " << g->node_list->len__ << (g->node_list->list__ == nullptr ? " null\n" : "\n");
        for (uint32_t i = 0; g->node_list->list__ != nullptr && i < g->node_list->len__; ++i) {
            node(g->node_list->list__[i]);
            out_ << '\n';
        }
        return *this;
    }

  private:
    void node(PathTraceNodeIDL h)
    {
        if (h == nullptr) {
            out_ << "null hop";
            return;
        }
        flags(h->isset__).text(h->hostname).n(h->node_type).n(h->node_index).n(h->ip_ttl).n(h->rtt);
        n(h->node_status).n(h->rtt_us).n(h->probes_from_element);
        const PathTraceProfilesIDL p = h->Profiles;
        if (p == nullptr) {
            out_ << "no profiles";
            return;
        }
        flags(p->isset__).n(p->profile_type);
        if (const auto *e = p->EchoProfile) {
            out_ << "echo ";
            flags(e->isset__)
                .address(e->reachability_addr)
                .text(e->ingress_intf_name)
                .text(e->egress_intf_name);
        }
        if (const auto *i = p->IntfProfile) {
            out_ << "intf ";
            flags(i->isset__).n(i->collection_timestamp).n(i->octet_input_ingress).n(i->octet_output_egress);
            n(i->pkts_errored_ingress).n(i->pkts_errored_egress).n(i->pkts_discarded_ingress);
            n(i->pkts_discarded_egress).n(i->ingress_intf_speed).n(i->egress_intf_speed);
        }
        if (const auto *c = p->CPUProfile) {
            out_ << "cpu ";
            flags(c->isset__).n(c->collection_timestamp).n(c->one_min_cpu_util).n(c->five_min_cpu_util);
        }
        if (const auto *m = p->MemProfile) {
            out_ << "mem ";
            flags(m->isset__).n(m->collection_timestamp).n(m->proc_mem_util);
        }
        if (const auto *pm = p->PerfMonProfile) {
            out_ << "perfmon ";
            flags(pm->isset__).address(pm->src_ip).address(pm->dst_ip).n(pm->src_port).n(pm->dst_port);
            n(pm->collection_timestamp).n(pm->loss_of_measurement_confidence).n(pm->media_stop_event_occured);
            n(pm->ip_packet_drop_count).n(pm->ip_byte_count).n(pm->ip_packet_count).n(pm->ip_byte_rate);
            text(pm->route_fwd_status).n(pm->ip_dscp).n(pm->ip_ttl).n(pm->flow_count).n(pm->flow_dirn);
            n(pm->protocol);
        }
    }

    std::ostringstream out_;
};

// What an answer becomes: the records' dump, or the refusal.
std::string reference(const std::string &bytes, int profile)
{
    wire::TraceResponse message;
    if (!message.ParseFromString(bytes)) {
        return "does not parse";
    }
    core::ConvertError error;
    PathTraceGraphIDL graph = nullptr;
    if (!core::answer_complete(message, profile, &error) ||
        core::graph_from_wire(message, &graph, &error) != KAVU_OK) {
        return "refused " + std::to_string(error.status) + ": " + error.text;
    }
    std::string result;
    if (core::add_unmeasured_profiles(graph, profile, &error) != KAVU_OK) {
        result = "refused " + std::to_string(error.status) + ": " + error.text;
    } else {
        result = Dump().graph(graph).str();
    }
    PathTraceGraphIDL_free(graph);
    return result;
}

// Each address record of a decoded answer carries its text's IPv4 address as inet_pton
// reads it (what execution takes instead of the text): the address records it holds, and
// how many of them.
int expect_addresses_read(PathTraceGraphIDL graph)
{
    int count = 0;
    auto check = [&](NetworkAddressIDL address) {
        if (address == nullptr || address->addr == nullptr) {
            return;
        }
        ++count;
        const auto *read = reinterpret_cast<const kavu_answer_address_t *>(address->addr);
        const std::string text(reinterpret_cast<const char *>(read->list.list__));
        in_addr want{};
        const bool ipv4 = inet_pton(AF_INET, text.c_str(), &want) == 1;
        EXPECT_EQ(read->is_ipv4, ipv4 ? 1 : 0) << "address text \"" << text << '"';
        if (ipv4 && read->is_ipv4 != 0) {
            EXPECT_EQ(std::memcmp(read->ipv4, &want, sizeof want), 0) << "address text \"" << text << '"';
        }
    };
    for (uint32_t i = 0; i < graph->node_list->len__; ++i) {
        const PathTraceNodeIDL hop = graph->node_list->list__[i];
        const PathTraceProfilesIDL p = hop != nullptr ? hop->Profiles : nullptr;
        if (p == nullptr) {
            continue;
        }
        if (p->EchoProfile != nullptr) {
            check(p->EchoProfile->reachability_addr);
        }
        if (p->PerfMonProfile != nullptr) {
            check(p->PerfMonProfile->src_ip);
            check(p->PerfMonProfile->dst_ip);
        }
    }
    return count;
}

// Decodes on one arena for the whole test, reset between answers as the remote-call layer
// does it: each answer lands on memory the previous ones wrote, so a piece that is not
// cleared shows as a difference.
std::string decoded(const std::string &bytes, int profile, int *addresses = nullptr)
{
    static core::AnswerArena arena;
    arena.reset();
    core::ConvertError error;
    PathTraceGraphIDL graph = nullptr;
    switch (core::decode_answer(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(), profile,
                                &arena, &graph, &error)) {
        case core::Decoded::ok: {
            const int read = expect_addresses_read(graph);
            if (addresses != nullptr) {
                *addresses = read;
            }
            return Dump().graph(graph).str();
        }
        case core::Decoded::malformed:
            return "does not parse";
        case core::Decoded::refused:
            return "refused " + std::to_string(error.status) + ": " + error.text;
    }
    return "?";
}

// Compares both paths on bytes for every requested profile; returns how many were accepted.
int expect_same(const std::string &bytes, const std::string &what)
{
    const google::protobuf::LogSilencer quiet;  // protobuf logs every bad UTF-8 string it meets
    int accepted = 0;
    for (int profile = 0; profile <= 4; ++profile) {
        const std::string want = reference(bytes, profile);
        const std::string got = decoded(bytes, profile);
        EXPECT_EQ(got, want) << what << ", requested profile " << profile;
        accepted += want.rfind("refused", 0) != 0 && want != "does not parse" ? 1 : 0;
    }
    return accepted;
}

// A random answer: any field may be left out, numbers range past their record's widths,
// texts may hold a zero byte or a bad UTF-8 sequence, hops may be silent or lack pieces.
class RandomAnswers {
  public:
    explicit RandomAnswers(uint32_t seed) : rng_(seed) {}

    wire::TraceResponse next()
    {
        wire::TraceResponse m;
        if (chance(8)) {
            m.set_route_index(u32());
        }
        m.set_profile(static_cast<wire::ProfileType>(small_enum()));
        m.set_route_status(static_cast<wire::RouteStatus>(small_enum()));
        m.set_traceroute_status(static_cast<wire::TracerouteStatus>(small_enum()));
        if (chance(8)) {
            m.set_nodes_successful(u32());
        }
        if (chance(8)) {
            m.set_nodes_errored(u32());
        }
        if (chance(5)) {
            m.set_collection_time(static_cast<int64_t>(draw()) << 20);
        }
        m.set_destination_port_state(static_cast<wire::PortState>(small_enum()));
        const int hops = static_cast<int>(draw() % 6);
        for (int i = 0; i < hops; ++i) {
            hop(m.add_hops());
        }
        return m;
    }

  private:
    uint32_t draw() { return static_cast<uint32_t>(rng_()); }
    bool chance(int in10) { return static_cast<int>(draw() % 10) < in10; }
    uint32_t u32()
    {
        switch (draw() % 20) {
            case 1:
                return 128 + draw() % 256;
            case 2:
                return draw() % 70000;
            case 3:
                return static_cast<uint32_t>(draw());
            default:
                return draw() % 128;
        }
    }
    int small_enum()
    {
        switch (draw() % 20) {
            case 0:
                return 0;
            case 1:
                return static_cast<int>(draw() % 300) - 150;
            case 2:
                return static_cast<int>(draw() % 70000) - 35000;
            default:
                return static_cast<int>(draw() % 6);
        }
    }
    std::string text()
    {
        static const char *kTexts[] = {"r1",      "GigabitEthernet0/1", "", "a\0b", "caf\xc3\xa9",
                                       "bad\xc3", "\xed\xa0\x80"};
        static const size_t kLengths[] = {2, 18, 0, 3, 5, 4, 3};
        const size_t at = draw() % std::size(kTexts);
        return {kTexts[at], kLengths[at]};
    }
    void address(wire::IpAddress *a)
    {
        a->set_family(static_cast<wire::AddressFamily>(chance(7) ? 2 : small_enum()));
        if (chance(8)) {
            a->set_address(chance(7) ? "10.0.0." + std::to_string(draw() % 256) : text());
        }
    }
    void hop(wire::Hop *h)
    {
        if (chance(1)) {
            return;  // silent
        }
        if (chance(9)) {
            h->set_hostname(chance(8) ? "r" + std::to_string(draw() % 100) : text());
        }
        h->set_node_type(static_cast<wire::NodeType>(chance(7) ? 1 + draw() % 2 : small_enum()));
        if (chance(8)) {
            h->set_index(u32());
        }
        if (chance(6)) {
            h->set_ttl(u32());
        }
        if (chance(6)) {
            h->set_rtt_ms(u32());
        }
        if (chance(6)) {
            h->set_rtt_us(static_cast<uint32_t>(draw()));
        }
        if (chance(3)) {
            h->set_probes_from_element(chance(5));
        }
        h->set_status(static_cast<wire::NodeStatus>(chance(6) ? 2 : small_enum()));
        h->set_profile_type(static_cast<wire::ProfileType>(small_enum()));
        if (chance(9)) {
            wire::EchoProfile *e = h->mutable_echo();
            if (chance(8)) {
                address(e->mutable_reachability_address());
            }
            if (chance(6)) {
                e->set_ingress_interface(text());
            }
            if (chance(6)) {
                e->set_egress_interface(text());
            }
        }
        switch (draw() % 5) {
            case 0:
                break;
            case 1: {
                wire::CpuProfile *c = h->mutable_cpu();
                c->set_collection_time(static_cast<int64_t>(draw()));
                if (chance(8)) {
                    c->set_one_minute_percent(u32());
                }
                c->set_five_minute_percent(u32());
                break;
            }
            case 2: {
                wire::InterfaceProfile *i = h->mutable_interface();
                i->set_ingress_octets(u32());
                if (chance(5)) {
                    i->set_egress_speed_kbps(u32());
                }
                break;
            }
            case 3:
                if (chance(8)) {
                    h->mutable_memory()->set_used_percent(u32());
                } else {
                    h->mutable_memory();
                }
                break;
            default: {
                wire::PerfMonProfile *p = h->mutable_perfmon();
                if (chance(7)) {
                    address(p->mutable_source());
                }
                p->set_source_port(u32());
                if (chance(5)) {
                    p->set_destination_port(u32());
                }
                p->set_media_stop_event(chance(5));
                p->set_dropped_packets(static_cast<uint64_t>(draw()) << (draw() % 40));
                p->set_byte_rate(u32());
                if (chance(8)) {
                    p->set_forwarding_status(text());
                }
                p->set_dscp(u32());
                p->set_flow_count(u32());
                p->set_direction(static_cast<wire::FlowDirection>(small_enum()));
                p->set_protocol(static_cast<wire::IpProtocol>(chance(7) ? 17 : small_enum()));
                break;
            }
        }
    }

    std::mt19937 rng_;
};

std::string read_file(const std::filesystem::path &path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(AnswerDecoder, FuzzSeedsDecodeAsProtobufAndTheConversionDo)
{
    int seeds = 0;
    int accepted = 0;
    for (const auto &entry : std::filesystem::directory_iterator(KAVU_ANSWER_CORPUS)) {
        const std::string seed = read_file(entry.path());
        if (seed.empty()) {
            continue;
        }
        ++seeds;
        accepted += expect_same(seed.substr(1), entry.path().filename().string());
    }
    EXPECT_GT(seeds, 10);
    EXPECT_GT(accepted, 0);
}

TEST(AnswerDecoder, ScriptedRepliesDecodeAsProtobufAndTheConversionDo)
{
    int accepted = 0;
    for (int profile = 0; profile <= 4; ++profile) {
        for (const int hops : {0, 1, 3, 255}) {
            wire::TraceResponse reply = make_reply(hops, profile);
            if (hops == 3) {
                reply.mutable_hops()->Add();  // a hop that did not answer
            }
            accepted += expect_same(reply.SerializeAsString(), "profile " + std::to_string(profile) + ", " +
                                                                   std::to_string(hops) + " hops");
        }
    }
    EXPECT_GT(accepted, 40);
}

// Random answers, whole and damaged: cut short, one byte changed, fields appended again
// (a repeated scalar's last value wins, a repeated sub-message merges, another oneof
// member replaces the first), unknown fields of every wire type.
TEST(AnswerDecoder, RandomAnswersAndTheirDamagedFormsDecodeAsProtobufDoes)
{
    RandomAnswers answers(20261223);
    std::mt19937 rng(7);
    int accepted = 0;
    for (int round = 0; round < 400; ++round) {
        const wire::TraceResponse answer = answers.next();
        const std::string bytes = answer.SerializeAsString();
        accepted += expect_same(bytes, "answer " + std::to_string(round));
        if (bytes.empty()) {
            continue;
        }
        expect_same(bytes.substr(0, rng() % bytes.size()), "cut short");
        std::string changed = bytes;
        changed[rng() % changed.size()] = static_cast<char>(rng());
        expect_same(changed, "one byte changed");
        const wire::TraceResponse other = answers.next();
        expect_same(bytes + other.SerializeAsString(), "merged with another");
        // Unknown fields: varint 99, fixed64 98, length 97, a group 96 with a field inside, fixed32 95.
        const std::string unknown(
            "\x98\x06\x01\x91\x06\x01\x02\x03\x04\x05\x06\x07\x08\x8a\x06\x01x"
            "\x83\x06\x08\x01\x84\x06\xfd\x05\x01\x02\x03\x04",
            29);
        expect_same(unknown + bytes, "unknown fields first");
    }
    EXPECT_GT(accepted, 100);
}

// Texts are checked a word at a time: a zero byte, a valid two-byte character or a byte that
// is no UTF-8 at any place of a text of any length up to past two words, in a host name.
TEST(AnswerDecoder, EveryPlaceOfATextIsChecked)
{
    wire::TraceResponse reply = make_reply(1, 0);
    const std::string marks[] = {std::string(1, '\0'), "\xc3\xa9", "\xff", "\xc3"};
    for (size_t length = 0; length <= 20; ++length) {
        reply.mutable_hops(0)->set_hostname(std::string(length, 'r'));
        expect_same(reply.SerializeAsString(), "plain text of " + std::to_string(length));
        for (size_t at = 0; at < length; ++at) {
            for (const std::string &mark : marks) {
                std::string name(length, 'r');
                name.replace(at, 1, mark);
                reply.mutable_hops(0)->set_hostname(name);
                expect_same(reply.SerializeAsString(),
                            "text of " + std::to_string(length) + ", mark at " + std::to_string(at));
            }
        }
    }
}

// The address texts are read once, in the decoder, as inet_pton(AF_INET) reads them: at the
// edges of the dotted form, and texts of other forms, which keep no address.
TEST(AnswerDecoder, AddressTextsAreReadAsInetPtonReadsThem)
{
    const char *const texts[] = {
        "192.168.1.10", "0.0.0.0",  "255.255.255.255", "256.1.1.1", "1.2.3.04", "1.2.3", "1.2.3.4.",
        "1.2.3.4.5",    " 1.2.3.4", "1..2.3",          "1.2.3.4 ",  "",         "::1",   "2001:db8::7"};
    for (const char *text : texts) {
        wire::TraceResponse reply = make_reply(2, PT_PROF_TYPE_PERFMON);
        for (wire::Hop &hop : *reply.mutable_hops()) {
            hop.mutable_echo()->mutable_reachability_address()->set_address(text);
            hop.mutable_perfmon()->mutable_source()->set_address(text);
            hop.mutable_perfmon()->mutable_destination()->set_address(std::string(text) + "0");
        }
        int addresses = 0;
        decoded(reply.SerializeAsString(), PT_PROF_TYPE_PERFMON, &addresses);
        EXPECT_EQ(addresses, 6) << "address text \"" << text << '"';
        expect_same(reply.SerializeAsString(), std::string("address text \"") + text + '"');
    }
}

// The monitored flow's ends repeat from hop to hop, and the decoder reads repeated bytes
// once; a hop whose address fields come again (merged into the first) or whose monitor
// comes again must still decode as protobuf parses it, before and after such a hop.
TEST(AnswerDecoder, RepeatedMonitorAddressesDecodeAsProtobufDoes)
{
    const wire::TraceResponse reply = make_reply(4, PT_PROF_TYPE_PERFMON);
    wire::Hop other_source;
    other_source.mutable_perfmon()->mutable_source()->set_address("10.9.9.9");
    wire::Hop other_family;
    other_family.mutable_perfmon()->mutable_destination()->set_family(wire::ADDRESS_FAMILY_IPV6);
    wire::Hop bare_monitor;
    bare_monitor.mutable_perfmon()->set_ttl(3);
    // A reply whose second hop's source holds alone what the first hop's merged source adds.
    wire::TraceResponse alone = reply;
    *alone.mutable_hops(1)->mutable_perfmon()->mutable_source() = other_source.perfmon().source();
    struct Case {
        const wire::TraceResponse &reply;
        std::vector<std::string> after;  // what follows the bytes of each hop (merged into it)
    };
    const Case cases[] = {
        {reply, {"", "", "", ""}},
        {reply, {other_source.SerializeAsString(), "", "", ""}},
        {alone, {other_source.SerializeAsString(), "", "", ""}},
        {reply, {"", other_source.SerializeAsString(), "", other_family.SerializeAsString()}},
        {reply, {other_family.SerializeAsString(), bare_monitor.SerializeAsString(), "", ""}},
    };
    for (size_t c = 0; c < std::size(cases); ++c) {
        wire::TraceResponse route = cases[c].reply;
        route.clear_hops();
        std::string bytes = route.SerializeAsString();
        for (int i = 0; i < cases[c].reply.hops_size(); ++i) {
            const std::string hop =
                cases[c].reply.hops(i).SerializeAsString() + cases[c].after[static_cast<size_t>(i)];
            bytes += '\x5a';  // field 11, length-delimited
            for (size_t n = hop.size();; n >>= 7) {
                bytes += static_cast<char>(n < 0x80 ? n : (n & 0x7f) | 0x80);
                if (n < 0x80) {
                    break;
                }
            }
            bytes += hop;
        }
        EXPECT_EQ(expect_same(bytes, "case " + std::to_string(c)), 5) << "case " << c;
    }
}

// A field's key and length-delimited bytes.
std::string length_field(int field, const std::string &body)
{
    std::string out(1, static_cast<char>(field << 3 | 2));
    for (size_t n = body.size();; n >>= 7) {
        out += static_cast<char>(n < 0x80 ? n : (n & 0x7f) | 0x80);
        if (n < 0x80) {
            break;
        }
    }
    return out + body;
}

// The monitor's fields are read on a path for the order protobuf writes them in; every other
// order, a field repeated, a key in a longer form than its shortest and a cut inside the
// message decode as protobuf reads them.
TEST(AnswerDecoder, MonitorFieldsInAnyOrderDecodeAsProtobufDoes)
{
    const wire::TraceResponse reply = make_reply(2, PT_PROF_TYPE_PERFMON);
    const wire::PerfMonProfile &monitor = reply.hops(0).perfmon();
    // Each set field's bytes alone, in field order.
    std::vector<std::string> fields;
    const auto *reflection = monitor.GetReflection();
    std::vector<const google::protobuf::FieldDescriptor *> set;
    reflection->ListFields(monitor, &set);
    for (const auto *field : set) {
        wire::PerfMonProfile one = monitor;
        for (const auto *other : set) {
            if (other != field) {
                reflection->ClearField(&one, other);
            }
        }
        fields.push_back(one.SerializeAsString());
    }
    ASSERT_EQ(fields.size(), 17U);
    const std::string protocol = fields[16];  // field 17: a two-byte key
    ASSERT_EQ(protocol.substr(0, 2), std::string("\x88\x01", 2));
    auto joined = [](const std::vector<std::string> &parts) {
        std::string out;
        for (const std::string &part : parts) {
            out += part;
        }
        return out;
    };
    std::vector<std::string> reversed(fields.rbegin(), fields.rend());
    std::vector<std::string> rotated = fields;
    std::rotate(rotated.begin(), rotated.begin() + 5, rotated.end());
    std::vector<std::string> twice = fields;
    twice.insert(twice.begin() + 4, fields[2]);  // the source port again, before the time
    twice.push_back(fields[11]);                 // and the forwarding status at the end
    std::vector<std::string> long_key = fields;
    long_key[16] = std::string("\x88\x81\x00", 3) + protocol.substr(2);
    std::vector<std::string> swapped = fields;
    std::swap(swapped[0], swapped[1]);
    std::swap(swapped[7], swapped[8]);
    const std::string in_order = joined(fields);
    const struct {
        const char *what;
        std::string monitor;
    } cases[] = {
        {"in order", in_order},
        {"reversed", joined(reversed)},
        {"rotated", joined(rotated)},
        {"fields twice", joined(twice)},
        {"a longer key", joined(long_key)},
        {"neighbours swapped", joined(swapped)},
        {"cut in the time",
         in_order.substr(0, fields[0].size() + fields[1].size() + fields[2].size() + fields[3].size() + 3)},
        {"cut in the last key", in_order.substr(0, in_order.size() - protocol.size() + 1)},
    };
    wire::TraceResponse route = reply;
    route.clear_hops();
    wire::Hop hop = reply.hops(0);
    hop.clear_perfmon();
    for (const auto &c : cases) {
        const std::string bytes = route.SerializeAsString() +
                                  length_field(11, hop.SerializeAsString() + length_field(12, c.monitor)) +
                                  length_field(11, reply.hops(1).SerializeAsString());
        expect_same(bytes, c.what);
    }
    // The whole monitor in order, to hold the test to a decoding that gives records.
    EXPECT_EQ(expect_same(route.SerializeAsString() +
                              length_field(11, hop.SerializeAsString() + length_field(12, in_order)),
                          "accepted"),
              5);
}

// Bytes that are no protobuf at all.
TEST(AnswerDecoder, RefusesWhatProtobufDoesNotParse)
{
    const std::string cases[] = {
        std::string("\x0a\x05"
                    "ab",
                    4),                                                       // a length past the end
        std::string("\x08", 1),                                               // a key without its value
        std::string("\x08\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", 12),  // an eleven-byte varint
        std::string("\x00\x01", 2),                                           // field number 0
        std::string("\x0e\x01", 2),                                           // wire type 6
        std::string("\x5a\x02\x00\x01", 4),                                   // field number 0 in a hop
        std::string("\x5a\x02\x0f\x01", 4),                                   // wire type 7 in a hop
        std::string("\x5c", 1),                          // the end of a group never started
        std::string("\x5b\x08\x01", 3),                  // a group never ended
        std::string("\x83\x06\xfc\x05", 4),              // group 96 ended as group 95
        std::string("\x5a\x04\x83\x06\xfc\x05", 6),      // the same inside a hop
        std::string("\x5a\x03\x0a\x01\xff", 5),          // a host name that is no UTF-8
        std::string("\x88\x80\x80\x80\x80\x00\x01", 7),  // a key of six bytes
        std::string("\x5a\x80\x80\x80\x80\x80\x00", 7),  // a length of six bytes
    };
    for (const std::string &bytes : cases) {
        EXPECT_EQ(decoded(bytes, 0), "does not parse");
        expect_same(bytes, "malformed");
    }
}

}  // namespace
}  // namespace kavu::test
