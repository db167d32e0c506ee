// kavu-exporter's pieces: a scrape's arguments, the timeout, the configuration file, the
// path identity, and probes through the emulator, whose metrics Prometheus' own checker
// (promtool check metrics) must accept.
#include "exporter.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "kavu_emulator.h"
#include "scripted_element.hpp"

namespace {

using namespace kavu::exporter;
using namespace std::chrono_literals;

using Args = std::map<std::string, std::string>;

// Stands in for the HTTP side: hands the arguments over as a lookup by name, where nullopt means
// that the argument was not given at all. On refusal the result is empty and error says why.
std::optional<Probe> probe_of(const Config &config, const Args &args, std::string *error)
{
    return probe_from_arguments(
        config,
        [&args](const char *name) -> std::optional<std::string> {
            const auto found = args.find(name);
            return found != args.end() ? std::optional<std::string>(found->second) : std::nullopt;
        },
        error);
}

// The process id keeps test processes that run side by side apart: "good.yml" in process 123
// becomes "good.yml123". Within one process the same name is written over. The stream is a
// temporary, so the file is flushed and closed before the path is returned.
std::string write_temp(const std::string &name, const std::string &text)
{
    const std::string path = testing::TempDir() + "/" + name + std::to_string(getpid());
    std::ofstream(path) << text;
    return path;
}

// Runs promtool check metrics over text: the text format as Prometheus reads it, with its
// naming rules (counters end in _total, units in the name).
std::string promtool_check(const std::string &text)
{
    const std::string path = write_temp("metrics", text);
    // Standard error is joined to standard output, since popen reads only the latter and the
    // diagnostics must end up in the returned text.
    const std::string command = "promtool check metrics < " + path + " 2>&1";
    FILE *pipe = popen(command.c_str(), "r");
    std::string out;
    char buffer[512];
    while (pipe != nullptr && fgets(buffer, sizeof buffer, pipe) != nullptr) {
        out += buffer;
    }
    // pclose waits for the command and gives its exit status. A pipe that could not be opened
    // counts as -1, so it is reported as a failure.
    const int status = pipe != nullptr ? pclose(pipe) : -1;
    std::remove(path.c_str());
    // An empty result means accepted. A missing promtool makes the shell exit with a non-zero
    // status, so the tests then fail with the shell's message instead of passing unchecked.
    return status == 0 ? "" : "promtool: " + out;
}

// Each refusal must name the argument at fault, so the rows look for a part of the message and not
// just for a failure.
TEST(ExporterArguments, RefusalsNameTheArgument)
{
    Config config;
    // A module that fixes its element and profile, used below both alone and together with URL
    // arguments.
    Module pinned;
    pinned.element = "unix:/run/kavu/e.sock";
    pinned.profile = kavu::Profile::memory;
    config.modules["pinned"] = pinned;
    const Args flow = {{"source", "10.10.1.10:40000"}, {"destination", "10.20.10.20:443"}};
    // Adds the usual source and destination to a row. Since insert leaves existing keys alone, a
    // row's own value wins: the host name row keeps "example.org:443". The row without a source
    // has to spell out its map, as this helper would add one.
    const auto with = [&flow](Args more) {
        more.insert(flow.begin(), flow.end());
        return more;
    };
    struct Row {
        const char *what;
        Args args;
        const char *error_part;  // nullptr: accepted
    };
    // Credentials in the URL are refused even when everything else is valid, and a module that
    // names an element cannot be combined with a different one.
    const Row rows[] = {
        {"a plain probe", with({{"element", "127.0.0.1:50051"}}), nullptr},
        {"no element", flow, "'element' is missing"},
        {"a password in the URL", with({{"element", "127.0.0.1:50051"}, {"password", "x"}}),
         "'password' is not taken from the URL"},
        {"a token in the URL", with({{"element", "127.0.0.1:50051"}, {"token", "x"}}),
         "'token' is not taken"},
        {"no source", {{"element", "e:1"}, {"destination", "10.0.0.1:1"}}, "'source' is missing"},
        {"a host name", with({{"element", "e:1"}, {"destination", "example.org:443"}}),
         "'destination': 'example.org:443' is not ADDRESS:PORT"},
        {"a bad protocol", with({{"element", "e:1"}, {"protocol", "icmp"}}),
         "'protocol': expected tcp or udp"},
        {"a bad profile", with({{"element", "e:1"}, {"profile", "disk"}}), "'profile': expected"},
        {"a bad mode", with({{"element", "e:1"}, {"mode", "all"}}), "'mode': expected trace or all_paths"},
        {"an unknown module", with({{"module", "none"}}), "no module named 'none'"},
        {"a module's element", with({{"module", "pinned"}}), nullptr},
        {"another element than the module's", with({{"module", "pinned"}, {"element", "10.0.0.9:50051"}}),
         "the module names its element"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        std::string error;
        const auto probe = probe_of(config, row.args, &error);
        if (row.error_part == nullptr) {
            // Fatal, so a refused row that should pass stops the test with its message.
            ASSERT_TRUE(probe) << error;
        } else {
            EXPECT_FALSE(probe);
            EXPECT_NE(error.find(row.error_part), std::string::npos) << error;
        }
    }
    std::string error;
    // Settings from both origins meet in one probe: the element and the memory profile come from
    // the module, the protocol and the mode from the arguments.
    const auto probe =
        probe_of(config, with({{"module", "pinned"}, {"protocol", "udp"}, {"mode", "all_paths"}}), &error);
    ASSERT_TRUE(probe) << error;
    EXPECT_EQ(probe->element, "unix:/run/kavu/e.sock");
    EXPECT_EQ(probe->settings.profile, kavu::Profile::memory);
    EXPECT_EQ(probe->flow.protocol, kavu::Protocol::udp);
    EXPECT_TRUE(probe->settings.all_paths);
    EXPECT_EQ(probe->flow.source.port, 40000);
}

// The two ends of a flow must share an address family, in either mode. An IPv6 address needs
// brackets because in "2001:db8::10:40000" the last group could be a port or a part of the
// address.
TEST(ExporterArguments, FlowsOfEitherFamilyButNotOfTwo)
{
    Config config;
    struct Row {
        const char *source, *destination;
        const char *mode;
        const char *error_part;  // nullptr: accepted
    } rows[] = {
        {"[2001:db8::10]:40000", "[2001:db8:2::20]:443", "trace", nullptr},
        {"10.10.1.10:40000", "10.20.10.20:443", "all_paths", nullptr},
        {"10.10.1.10:40000", "[2001:db8:2::20]:443", "trace",
         "'source' and 'destination' are of two families"},
        {"2001:db8::10:40000", "[2001:db8:2::20]:443", "trace",
         "'source': '2001:db8::10:40000' is not ADDRESS:PORT (an IPv4 address literal, or an IPv6 one in "
         "brackets"},
        {"[2001:db8::10]:40000", "[2001:db8:2::20]:443", "all_paths", nullptr},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.source) + " " + row.destination + " " + row.mode);
        std::string error;
        const auto probe = probe_of(config,
                                    {{"element", "127.0.0.1:50051"},
                                     {"source", row.source},
                                     {"destination", row.destination},
                                     {"mode", row.mode}},
                                    &error);
        if (row.error_part != nullptr) {
            EXPECT_FALSE(probe);
            EXPECT_NE(error.find(row.error_part), std::string::npos) << error;
            // A refused row has no probe, so the checks below, which dereference it, must be
            // skipped.
            continue;
        }
        ASSERT_TRUE(probe) << error;
        // The endpoint must print as it was written, brackets and port included, which shows that
        // parsing lost nothing.
        EXPECT_EQ(probe->flow.source.to_string(), row.source);
        EXPECT_EQ(probe->flow.destination.to_string(), row.destination);
    }
}

// The time a scrape allows, as given in a header, bounds the probe's own timeout of 10 s.
TEST(ExporterArguments, TimeoutFitsTheScrape)
{
    struct Row {
        std::optional<std::string> header;
        long seconds;
    };
    // A header of 10 leaves 9 s and one of 4.5 leaves 4, so the probe ends before the scrape does.
    // A header of 30 cannot raise the limit above 10, and 0.2 still gives the minimum of 1. Text
    // that is no number, a negative value and nan are ignored like a missing header.
    const Row rows[] = {
        {std::nullopt, 10}, {"10", 9},    {"4.5", 4}, {"30", 10},
        {"0.2", 1},         {"junk", 10}, {"-3", 10}, {"nan", 10},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.header.value_or("(none)"));
        EXPECT_EQ(probe_timeout(10s, row.header).count(), row.seconds);
    }
}

TEST(ExporterConfig, ModulesAndTheirErrors)
{
    // The comment line must be skipped and the key "token" split from its value, so that just
    // "s3cret" reaches the module.
    const std::string credentials = write_temp("creds", "# the exporter's token\ntoken s3cret\n");
    // The first module uses block style and the second flow style, so both ways of writing the
    // settings are read. The first leads to the credentials file written above.
    const std::string good =
        write_temp("good.yml",
                   "modules:\n"
                   "  cpu:\n"
                   "    element: unix:/tmp/e.sock\n"
                   "    profile: cpu\n"
                   "    protocol: udp\n"
                   "    timeout: 1m\n"
                   "    tls: {ca: /etc/kavu/ca.crt, server_name: kavu-element}\n"
                   "    credentials_file: " +
                       credentials +
                       "\n"
                       "  paths: {mode: all_paths, max_flows: 64, vary: destination_port}\n");
    const Config config = load_config(good);
    ASSERT_EQ(config.modules.size(), 2u);
    const Module &cpu = config.modules.at("cpu");
    EXPECT_EQ(cpu.element, "unix:/tmp/e.sock");
    EXPECT_EQ(cpu.profile, kavu::Profile::cpu);
    EXPECT_EQ(cpu.protocol, kavu::Protocol::udp);
    // "1m" in the file is read as one minute, so units are accepted besides plain seconds.
    EXPECT_EQ(cpu.timeout, 60s);
    // Giving the tls map is enough to turn TLS on; the file has no separate switch for it.
    EXPECT_TRUE(cpu.connect.tls);
    EXPECT_EQ(cpu.connect.server_name, "kavu-element");
    EXPECT_EQ(cpu.connect.token, "s3cret");
    const Module &paths = config.modules.at("paths");
    EXPECT_TRUE(paths.all_paths);
    EXPECT_EQ(paths.paths.max_flows, 64u);
    // The word destination_port in the file becomes a boolean here.
    EXPECT_TRUE(paths.paths.vary_destination_port);

    // The line has no key, and its text doubles as a marker: the loop below searches every error
    // message for it.
    const std::string bad_credentials = write_temp("badcreds", "secret-without-a-key\n");
    struct Row {
        const char *what, *text, *error_part;
    };
    // Kept in a named string because the rows hold bare pointers; a temporary would be gone before
    // the loop reads it.
    const std::string bad_creds_module = "modules:\n  m:\n    credentials_file: " + bad_credentials + "\n";
    // Parts that begin with a colon and a number also check the line: "profil" stands on the third
    // line of its text, so ":3:" is expected.
    const Row rows[] = {
        {"an unknown top key", "module:\n  a: {}\n", ":1: unknown key 'module'"},
        {"an unknown setting", "modules:\n  a:\n    profil: cpu\n", ":3: module a: unknown setting 'profil'"},
        {"a bad profile", "modules:\n  a: {profile: disk}\n", "profile: expected echo"},
        {"a bad timeout", "modules:\n  a: {timeout: 0}\n", "timeout: expected whole seconds"},
        {"a bad module name", "modules:\n  'a b': {}\n", "module name 'a b'"},
        {"a missing credentials file", "modules:\n  a: {credentials_file: /nonexistent/creds}\n",
         "cannot read the credentials file /nonexistent/creds"},
        {"a line of the credentials file that is no setting", bad_creds_module.c_str(),
         ":1: expected user, password or token"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        const std::string path = write_temp("bad.yml", row.text);
        try {
            load_config(path);
            // Reached only when load_config returns without throwing, which means that a bad file
            // was taken.
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error &e) {
            EXPECT_NE(std::string(e.what()).find(row.error_part), std::string::npos) << e.what();
            // A line that may hold a secret is named by its number, never shown.
            EXPECT_EQ(std::string(e.what()).find("secret-without-a-key"), std::string::npos) << e.what();
        }
    }
}

// The identity must stay the same for the same path and change with any router's name, any
// address, the length of the path or the border between two texts.
TEST(ExporterMetrics, PathIdentityFollowsEveryRouter)
{
    const std::vector<std::pair<std::string, std::string>> path = {
        {"access1", "10.0.1.1"}, {"dist1", "10.0.2.1"}, {"core1", "10.0.3.1"}};
    const uint64_t id = path_identity(path);
    EXPECT_EQ(path_identity(path), id);
    // Prometheus keeps samples as 64-bit floats, which hold whole numbers exactly up to 2 to the
    // power 53. Below 2 to the power 52 two different identities cannot be rounded to the same
    // sample.
    EXPECT_LT(id, uint64_t{1} << 52) << "exact as a float";
    auto other_router = path;
    other_router[1] = {"dist2", "10.0.2.3"};
    auto other_address = path;
    other_address[2].second = "10.0.3.3";
    auto shorter = path;
    shorter.pop_back();
    auto joined = path;  // the same texts split differently
    // Name and address are run together and the address is left empty. Hashing the bare texts one
    // after the other would give the same input as before, so the border between them must count
    // too.
    joined[0] = {"access1" + std::string("10.0.1.1"), ""};
    for (const auto &changed : {other_router, other_address, shorter, joined}) {
        EXPECT_NE(path_identity(changed), id);
    }
    // The quote, the backslash and the newline would each break a label in the text format; each
    // must come out as a backslash followed by one character.
    EXPECT_EQ(escape_label("a\"b\\c\nd"), "a\\\"b\\\\c\\nd");
}

// Gives each test its own emulator on the network that a null topology selects, and a helper that
// builds a probe across it.
class ExporterProbe : public ::testing::Test {
  protected:
    void SetUp() override
    {
        char error[256] = "";
        ASSERT_EQ(kavu_emulator_start(nullptr, &emulator_, error, sizeof error), 0) << error;
    }
    void TearDown() override { kavu_emulator_stop(&emulator_); }

    Probe probe(kavu::Profile profile, bool all_paths = false) const
    {
        Probe p;
        p.element = kavu_emulator_target(emulator_);
        // The parsed endpoints are dereferenced unchecked, which is fine for these literals; text
        // that does not parse would need a check first.
        p.flow = {*kavu::IpEndpoint::parse("10.10.1.10:40000"), *kavu::IpEndpoint::parse("10.20.10.20:443"),
                  kavu::Protocol::tcp};
        p.settings.profile = profile;
        p.settings.all_paths = all_paths;
        return p;
    }

    kavu_emulator_t *emulator_ = nullptr;
};

// Two kinds of checks complement each other: the listed parts show that a profile's own metrics
// are there, and promtool shows that the body as a whole is well formed.
TEST_F(ExporterProbe, EveryProfileGivesMetricsPrometheusReads)
{
    Prober prober(4);
    struct Row {
        kavu::Profile profile;
        std::vector<const char *> lines;  // parts of lines the body must hold
    };
    // Several parts stop at an opening brace, a label or a quote, because addresses and measured
    // values depend on the emulated network.
    const Row rows[] = {
        {kavu::Profile::echo,
         {"kavu_probe_success 1\n", "kavu_route_reached 1\n", "kavu_route_status{status=\"OK\"} 1\n",
          "kavu_hop_reply{hop=\"1\",address=\"", "kavu_hop_rtt_seconds{hop=\"1\"", "kavu_path_id "}},
        {kavu::Profile::cpu, {"kavu_hop_cpu_one_minute_ratio{hop=\"1\"", "kavu_hop_cpu_five_minute_ratio{"}},
        {kavu::Profile::memory, {"kavu_hop_memory_used_ratio{hop=\"1\""}},
        {kavu::Profile::interface,
         {"# TYPE kavu_hop_interface_receive_bytes_total counter",
          "kavu_hop_interface_transmit_bytes_total{hop=\"1\"", ",interface=\"",
          "kavu_hop_interface_speed_bytes_per_second{", "direction=\"egress\"}"}},
        {kavu::Profile::perfmon, {"# TYPE kavu_hop_flow_bytes_total counter", "kavu_hop_flow_dscp{"}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(static_cast<int>(row.profile));
        const Prober::Answer answer = prober.run(probe(row.profile), 10s);
        EXPECT_EQ(answer.http_status, 200);
        for (const char *line : row.lines) {
            EXPECT_NE(answer.body.find(line), std::string::npos) << line << "\n" << answer.body;
        }
        EXPECT_EQ(promtool_check(answer.body), "");
    }
    // Round trips to the microsecond: the campus's links are shorter than a millisecond.
    const std::string echo = prober.run(probe(kavu::Profile::echo), 10s).body;
    // The leading newline ties the match to the start of a line, so the HELP and TYPE lines, which
    // also hold the metric's name, are not taken.
    const size_t rtt_at = echo.find("\nkavu_hop_rtt_seconds{hop=\"1\"");
    ASSERT_NE(rtt_at, std::string::npos);
    // The value follows the brace that closes the labels, and the 2 skips that brace and the space
    // after it.
    const double first_rtt = std::stod(echo.substr(echo.find("} ", rtt_at) + 2));
    // Together the two bounds rule out rounding to whole milliseconds, which would give either 0
    // or at least 0.001.
    EXPECT_GT(first_rtt, 0);
    EXPECT_LT(first_rtt, 0.001) << echo;
    // The same path gives the same identity; the exporter's own counters count the probes.
    const auto id_of = [](const std::string &body) {
        // Cuts out the whole sample line, value included. The second search starts at at + 1
        // because at is itself a newline. If the metric is missing, substr throws and the test
        // fails.
        const size_t at = body.find("\nkavu_path_id ");
        return body.substr(at, body.find('\n', at + 1) - at);
    };
    // Two profiles over the same routers: the identity must depend on the path and not on what was
    // measured along it.
    EXPECT_EQ(id_of(prober.run(probe(kavu::Profile::echo), 10s).body),
              id_of(prober.run(probe(kavu::Profile::cpu), 10s).body));
    // Eight is the five rows above, the echo run for the round trip and the two runs for the
    // identity. Adding a row or a run changes this number.
    EXPECT_NE(prober.metrics().find("kavu_exporter_probes_total{result=\"success\"} 8\n"), std::string::npos)
        << prober.metrics();
    EXPECT_EQ(promtool_check(prober.metrics()), "");
}

// An IPv6 flow's probe against a scripted element whose hops answer from IPv6 addresses:
// the call carries the flow's IPv6 ends, and the hops' labels their addresses.
TEST(ExporterIpv6Probe, HopsAreLabelledWithTheirIPv6Addresses)
{
    kavu::test::ScriptedElement element;
    ASSERT_TRUE(element.start());
    namespace wire = kavu::test::wire;
    // The reply starts with no hops; the loop below adds two whose addresses are set by hand.
    wire::TraceResponse reply = kavu::test::make_reply(0, PT_PROF_TYPE_ECHO);
    reply.set_route_status(kavu::test::wire_enum<wire::RouteStatus>(PT_ROUTE_RC_OK));
    const char *addresses[] = {"2001:db8:0:1::1", "2001:db8:2::20"};
    // Hops count from 1 and the array from 0, hence addresses[i - 1]: hop 2 answers from
    // 2001:db8:2::20, the flow's destination.
    for (int i = 1; i <= 2; ++i) {
        wire::Hop hop = kavu::test::make_hop(i, PT_PROF_TYPE_ECHO);
        hop.mutable_echo()->mutable_reachability_address()->set_family(wire::ADDRESS_FAMILY_IPV6);
        hop.mutable_echo()->mutable_reachability_address()->set_address(addresses[i - 1]);
        *reply.add_hops() = hop;
    }
    element.answer(reply);

    Probe probe;
    probe.element = element.target();
    probe.flow = {*kavu::IpEndpoint::parse("[2001:db8::10]:40000"),
                  *kavu::IpEndpoint::parse("[2001:db8:2::20]:443"), kavu::Protocol::udp};
    Prober prober(1);
    const Prober::Answer answer = prober.run(probe, 10s);
    ASSERT_EQ(answer.http_status, 200);
    // The request as the element received it, so the checks cover what was really sent and not
    // just the metrics made from the scripted answer.
    const auto call = element.last_call();
    ASSERT_TRUE(call);
    EXPECT_EQ(call->request.flow().source().family(), wire::ADDRESS_FAMILY_IPV6);
    // On the wire the address stands without brackets and the port in a field of its own.
    EXPECT_EQ(call->request.flow().source().address(), "2001:db8::10");
    EXPECT_EQ(call->request.flow().destination().address(), "2001:db8:2::20");
    EXPECT_EQ(call->request.flow().destination_port(), 443u);
    // The round trip's line ends after its labels, since only its presence matters here, not its
    // value.
    for (const char *line : {"kavu_probe_success 1\n", "kavu_route_reached 1\n", "kavu_route_hops 2\n",
                             "kavu_hop_reply{hop=\"1\",address=\"2001:db8:0:1::1\",name=\"hop1\"} 1\n",
                             "kavu_hop_rtt_seconds{hop=\"2\",address=\"2001:db8:2::20\",name=\"hop2\"} "}) {
        EXPECT_NE(answer.body.find(line), std::string::npos) << line << "\n" << answer.body;
    }
    EXPECT_EQ(promtool_check(answer.body), "");
}

// Every path of an IPv6 flow, its second hop split by the source port's parity: the routers'
// labels hold their IPv6 addresses (through the C++ face's enumeration of an IpFlow).
TEST(ExporterIpv6Probe, AllPathsLabelTheRoutersWithTheirIPv6Addresses)
{
    namespace wire = kavu::test::wire;
    kavu::test::ScriptedElement element;
    // Plays a load balancer: the answer depends only on the source port, so the same flow always
    // gets the same path, as the enumeration needs in order to tell the paths apart.
    element.handle([](const wire::TraceRequest &r, wire::TraceResponse *reply) {
        const bool even = r.flow().source_port() % 2 == 0;
        *reply = kavu::test::make_reply(2, PT_PROF_TYPE_ECHO);
        reply->set_route_status(kavu::test::wire_enum<wire::RouteStatus>(PT_ROUTE_RC_OK));
        // The first hop is common to both paths. A source port of 40000 is even and leads to
        // 2001:db8:21::1, named b1; 40001 is odd and leads to 2001:db8:22::1, named b2.
        const char *addresses[] = {"2001:db8:0:1::1", even ? "2001:db8:21::1" : "2001:db8:22::1"};
        for (int i = 0; i < 2; ++i) {
            auto *address = reply->mutable_hops(i)->mutable_echo()->mutable_reachability_address();
            address->set_family(wire::ADDRESS_FAMILY_IPV6);
            address->set_address(addresses[i]);
        }
        reply->mutable_hops(1)->set_hostname(even ? "b1" : "b2");
        return grpc::Status::OK;
    });
    ASSERT_TRUE(element.start());
    Probe probe;
    probe.element = element.target();
    probe.flow = {*kavu::IpEndpoint::parse("[2001:db8::10]:40000"),
                  *kavu::IpEndpoint::parse("[2001:db8:2::20]:443"), kavu::Protocol::tcp};
    probe.settings.all_paths = true;
    Prober prober(1);
    const Prober::Answer answer = prober.run(probe, 10s);
    ASSERT_EQ(answer.http_status, 200);
    // Path 0 goes through b1, in line with the probe's own even port 40000; b2 can only turn up
    // once an odd source port has been tried.
    for (const char *line :
         {"kavu_paths 2\n", "kavu_path_router{path=\"0\",hop=\"1\",address=\"2001:db8:0:1::1\"",
          "kavu_path_router{path=\"0\",hop=\"2\",address=\"2001:db8:21::1\",name=\"b1\"} 1\n",
          "kavu_path_router{path=\"1\",hop=\"2\",address=\"2001:db8:22::1\",name=\"b2\"} 1\n",
          "kavu_router_rtt_seconds{address=\"2001:db8:22::1\",name=\"b2\"} "}) {
        EXPECT_NE(answer.body.find(line), std::string::npos) << line << "\n" << answer.body;
    }
    EXPECT_EQ(promtool_check(answer.body), "");
}

// An IPv6 flow's probe against the emulator on a dual-stack network: every hop labelled with
// the IPv6 address it answered from, every profile's metrics as Prometheus reads them.
TEST(ExporterIpv6Probe, ThroughTheEmulatorOnADualStackNetwork)
{
    // Both routers carry an IPv4 and an IPv6 address on each interface. The flow's ends lie in the
    // two lan prefixes, so the trace has to cross a and then b.
    const std::string topology = write_temp("dual.yaml",
                                            "nodes:\n"
                                            "  - name: a\n"
                                            "    interfaces: [lan 10.1.0.1/24 2001:db8:1::1/64, "
                                            "to-b 10.0.0.0/31 2001:db8:ab::a/64]\n"
                                            "  - name: b\n"
                                            "    interfaces: [to-a 10.0.0.1/31 2001:db8:ab::b/64, "
                                            "lan 10.2.0.1/24 2001:db8:2::1/64]\n"
                                            "links:\n"
                                            "  - a:to-b b:to-a 1\n");
    kavu_emulator_t *emulator = nullptr;
    char error[256] = "";
    ASSERT_EQ(kavu_emulator_start(topology.c_str(), &emulator, error, sizeof error), 0) << error;
    Probe probe;
    probe.element = kavu_emulator_target(emulator);
    probe.flow = {*kavu::IpEndpoint::parse("[2001:db8:1::10]:40000"),
                  *kavu::IpEndpoint::parse("[2001:db8:2::20]:443"), kavu::Protocol::tcp};
    Prober prober(1);
    // One prober with a single place serves all three runs, so each run must give its place back
    // when it ends.
    for (const kavu::Profile profile : {kavu::Profile::echo, kavu::Profile::cpu, kavu::Profile::perfmon}) {
        SCOPED_TRACE(static_cast<int>(profile));
        probe.settings.profile = profile;
        const Prober::Answer answer = prober.run(probe, 10s);
        EXPECT_EQ(answer.http_status, 200);
        // Each hop answers from the interface on which the trace comes in: a from its lan address,
        // b from its address on the link to a. Hence b shows 2001:db8:ab::b and not its lan
        // address.
        for (const char *line : {"kavu_probe_success 1\n", "kavu_route_reached 1\n", "kavu_route_hops 2\n",
                                 "kavu_hop_reply{hop=\"1\",address=\"2001:db8:1::1\",name=\"a\"} 1\n",
                                 "kavu_hop_reply{hop=\"2\",address=\"2001:db8:ab::b\",name=\"b\"} 1\n"}) {
            EXPECT_NE(answer.body.find(line), std::string::npos) << line << "\n" << answer.body;
        }
        EXPECT_EQ(promtool_check(answer.body), "");
    }
    kavu_emulator_stop(&emulator);
    std::remove(topology.c_str());
}

TEST_F(ExporterProbe, AllPathsAndFailures)
{
    Prober prober(4);
    const Prober::Answer paths = prober.run(probe(kavu::Profile::echo, true), 10s);
    EXPECT_EQ(paths.http_status, 200);
    // Paths are numbered from 0 and hops from 1. With several paths each identity and route
    // carries a path label, while kavu_paths_id stands for the whole set and has none.
    for (const char *line :
         {"kavu_paths 2\n", "kavu_path_id{path=\"0\"}", "kavu_path_id{path=\"1\"}", "kavu_paths_id ",
          "kavu_path_router{path=\"1\",hop=\"1\",address=\"", "kavu_route_reached{path=\"0\"} 1\n"}) {
        EXPECT_NE(paths.body.find(line), std::string::npos) << line << "\n" << paths.body;
    }
    EXPECT_EQ(promtool_check(paths.body), "");

    Probe dead = probe(kavu::Profile::echo);
    // A socket path on which nothing listens, so the probe fails on connecting and not on the
    // trace.
    dead.element = "unix:" + testing::TempDir() + "/no-element-here.sock";
    dead.settings.connect.connect_timeout = 0ms;
    const Prober::Answer failed = prober.run(dead, 2s);
    EXPECT_EQ(failed.http_status, 200) << "a failed probe is a metric, as Prometheus' probes answer";
    EXPECT_NE(failed.body.find("kavu_probe_success 0\n"), std::string::npos) << failed.body;
    // The reason is left open: only its presence as a label is checked, next to the zero for
    // success.
    EXPECT_NE(failed.body.find("kavu_probe_failed{reason=\""), std::string::npos) << failed.body;
    EXPECT_EQ(promtool_check(failed.body), "");
    // Only the probe of the dead element counts as a failure; the run over all paths before it
    // must not.
    EXPECT_NE(prober.metrics().find("kavu_exporter_probes_total{result=\"failure\"} 1\n"), std::string::npos);
}

// A probe beyond the bound is refused at once while the others run.
TEST(ExporterBound, ProbesBeyondTheBoundAreRefused)
{
    // The delay of 1500 ms keeps the first probe busy long enough for the second one to arrive,
    // yet well within the timeout of 10 s.
    const std::string topology = write_temp("slow.yaml",
                                            "nodes:\n"
                                            "  - name: a\n"
                                            "    answer_delay_ms: 1500\n"
                                            "    interfaces: [eth0 10.0.0.1/24, eth1 10.0.1.1/24]\n");
    kavu_emulator_t *emulator = nullptr;
    char error[256] = "";
    ASSERT_EQ(kavu_emulator_start(topology.c_str(), &emulator, error, sizeof error), 0) << error;
    Probe slow;
    slow.element = kavu_emulator_target(emulator);
    slow.flow = {*kavu::IpEndpoint::parse("10.0.0.10:1000"), *kavu::IpEndpoint::parse("10.0.1.10:80"),
                 kavu::Protocol::tcp};
    Prober prober(1);
    // The thread uses locals by reference, so it must be joined before they go out of scope. Its
    // own check shows that the refusal of the second probe does not disturb the first.
    std::thread first([&] { EXPECT_EQ(prober.run(slow, 10s).http_status, 200); });
    // Wait until the first probe holds the one place.
    while (prober.metrics().find("kavu_exporter_probes_in_flight 1\n") == std::string::npos) {
        std::this_thread::yield();
    }
    const Prober::Answer refused = prober.run(slow, 10s);
    // Joined before the emulator stops, because the first probe may still be waiting for its
    // answer.
    first.join();
    kavu_emulator_stop(&emulator);
    EXPECT_EQ(refused.http_status, 503);
    EXPECT_NE(refused.body.find("runs 1 probes at once already"), std::string::npos) << refused.body;
    // A refusal is counted under a result of its own, separate from success and failure.
    EXPECT_NE(prober.metrics().find("kavu_exporter_probes_total{result=\"refused\"} 1\n"), std::string::npos);
}

}  // namespace
