// The tool's output rules on traces built by hand: enumeration names at the end of their
// tables and past them, interface speeds, quoting in dot and CSV, the one-hop table, and the
// reasons a route ends.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "modes.hpp"
#include "options.hpp"
#include "render.hpp"
#include "rendered.hpp"
#include "text.hpp"
#include "trace.hpp"

namespace kavu::tool {
namespace {

// A record of these specs holding the given values; every other field absent.
Record record(std::span<const FieldSpec> specs, std::vector<std::pair<std::string, Value>> values)
{
    // Values run parallel to specs: values[i] belongs to specs[i]. Sizing the vector up front
    // leaves a default Value, meaning absent, wherever the loop below stores nothing.
    Record r{specs, std::vector<Value>(specs.size())};
    for (auto &[key, value] : values) {
        bool found = false;
        for (size_t i = 0; i < specs.size(); ++i) {
            if (key == specs[i].key) {
                r.values[i] = value;
                found = true;
            }
        }
        // A key that no spec has, such as a misspelt one, fails the running test and names itself
        // here. EXPECT does not stop the test, so the record is still returned without that value.
        EXPECT_TRUE(found) << key;
    }
    return r;
}

// Builds a hop whose numbers follow from its index, so expected output can be worked out by hand:
// index 1 gives TTL 63 and 58 us, shown as 0.058 ms; index 2 gives TTL 62 and 116 us, shown as
// 0.116 ms. The interface names are the same for any index, and no profile is set.
Hop hop(const std::string &host, int index, int type, int status, const std::string &address = "10.0.0.1")
{
    Hop h;
    h.host = host;
    h.fields = record(node_fields(), {{"node_index", uint64_t(index)},
                                      {"node_type", int64_t(type)},
                                      {"ip_ttl", uint64_t(64 - index)},
                                      {"rtt", uint64_t(58 * index)},  // microseconds
                                      {"node_status", int64_t(status)}});
    // Type and status are kept twice, as field values and as these members, and the two must
    // agree. A test that later replaces h.fields has to repeat the same type and status there.
    h.type = static_cast<pathtrace_node_type_e>(type);
    h.status = static_cast<pathtrace_node_rc_e>(status);
    h.echo = record(echo_fields(), {{"reachability_addr", std::string(address)},
                                    {"ingress_intf_name", std::string("eth0")},
                                    {"egress_intf_name", std::string("eth1")}});
    return h;
}

// Builds a trace that is ready to render. Counts, the destination port's state and the time of the
// last route change are left absent, so they come out as "-" in the table and as empty cells in
// CSV unless a test sets them.
Trace trace(const char *profile, int route_status, int traceroute_status, std::vector<Hop> hops)
{
    Trace t;
    t.flow.profile = profile_family(std::string_view(profile));
    // 0x0a0a010a is 10.10.1.10. The destination reuses that address with port 443, which is why
    // the expected texts below show the same address at both ends.
    t.flow.source = {common::IpAddress::v4(0x0a0a010a), 40000};
    t.flow.destination = {t.flow.source.address, 443};
    t.route_fields = record(route_fields(), {{"route_index", uint64_t(0)},
                                             {"route_status", int64_t(route_status)},
                                             {"traceroute_status", int64_t(traceroute_status)},
                                             {"collection_timestamp", int64_t(1700000000)}});
    t.route_status = static_cast<pathtrace_route_status_e>(route_status);
    t.hops = std::move(hops);
    // This must come last: the failure reason and the hop notes that tests read straight from the
    // trace are derived from the statuses and hops set above. A test that changes the hops
    // afterwards has to call annotate again.
    annotate(t);
    return t;
}

TEST(ToolOutput, OneHopTableHeaderAndStatusNamesAtTheEndOfTheirTableAndPastIt)
{
    Trace one = trace("echo", PT_ROUTE_RC_OK, PT_TR_COMPLETE, {hop("r1", 1, PT_NODE_TYPE_PT, 1)});
    one.flow.destination_port_defaulted = true;
    // The flow line ends at offset 54, so looking for a newline from offset 100 skips it and finds
    // the end of the route line; the substring is exactly the first two lines. The expected time
    // goes through local_time because the text depends on the time zone of the machine.
    EXPECT_EQ(
        rendered(render_table, one).substr(0, rendered(render_table, one).find('\n', 100) + 1),
        "flow: tcp 10.10.1.10:40000 -> 10.10.1.10:443 (default)\n"
        "route 0: OK, traceroute COMPLETE, 1 hop (- ok, - errored, - no data, - traceroute only), profile "
        "echo, collected " +
            local_time(1700000000) + ", route changed -\n");
    EXPECT_NE(rendered(render_table, one)
                  .find("\nHOP  HOST  ADDRESS   INGRESS  EGRESS  TTL       RTT  STATUS\n"
                        "  1  r1    10.0.0.1  eth0     eth1     63  0.058 ms  OK\n"),
              std::string::npos)
        << rendered(render_table, one);

    // Both enumerations are tried at their edge. The route status is one past PT_ROUTE_RC_UNKNOWN,
    // which makes 29; the first hop has the last named node status, 30, and the second hop the
    // number after it, 31. A number without a name must be printed as a number, not looked up
    // beyond the table.
    const Trace t = trace("echo", PT_ROUTE_RC_UNKNOWN + 1, PT_TR_DISASBLED,
                          {hop("last", 1, PT_NODE_TYPE_PT, KAVU_PT_NODE_PERFMON_RC_INTERNAL_ERROR),
                           hop("past", 2, PT_NODE_TYPE_PT, KAVU_PT_NODE_PERFMON_RC_INTERNAL_ERROR + 1)});
    const std::string table = rendered(render_table, t);
    EXPECT_NE(table.find("\nroute 0: value 29, traceroute DISASBLED, 2 hops"), std::string::npos) << table;
    EXPECT_NE(table.find(" PERFMON_INTERNAL_ERROR "), std::string::npos) << table;
    EXPECT_NE(table.find(" value 31 "), std::string::npos) << table;
    const std::string json = rendered(render_json, t);
    // JSON splits what the table writes as "value 31": the name becomes "unknown" and the number
    // stands in the _value key right after it. The literals include the line break and
    // indentation, so they also fix the order of the two keys.
    for (const char *expected :
         {"\"route_status\": \"unknown\",\n    \"route_status_value\": 29",
          "\"traceroute_status\": \"DISASBLED\"",
          "\"node_status\": \"PERFMON_INTERNAL_ERROR\",\n      \"node_status_value\": 30",
          "\"node_status\": \"unknown\",\n      \"node_status_value\": 31"}) {
        EXPECT_NE(json.find(expected), std::string::npos) << expected << "\n" << json;
    }
}

// The table's last line tells whether the destination's port listens, and a hop whose probes
// left from the element's address says so in its note; JSON and CSV carry both by name.
TEST(ToolOutput, DestinationPortStateAndProbesFromTheElementInEveryFormat)
{
    // Overwrites one field of a record that is already built, where record() would start again
    // with all others absent. It stops at the first match and fails the test if the key is not
    // among the specs.
    const auto set = [](Record &r, std::string_view key, Value v) {
        for (size_t i = 0; i < r.specs.size(); ++i) {
            if (key == r.specs[i].key) {
                r.values[i] = std::move(v);
                return;
            }
        }
        ADD_FAILURE() << key;
    };
    // Each fate runs from the colon to the line end, so ": reached\n" for an unknown state cannot
    // match a line that goes on with ", port open". The csv text is the start of a hop's line:
    // route status name and number, then port state name and number.
    const struct {
        int64_t state;
        const char *fate, *json, *csv;
    } cases[] = {
        {PT_PORT_STATE_OPEN, ": reached, port open\n", "\"OPEN\",\n    \"destination_port_state_value\": 1",
         "OK,1,OPEN,1,"},
        {PT_PORT_STATE_CLOSED, ": reached, port closed\n",
         "\"CLOSED\",\n    \"destination_port_state_value\": 2", "OK,1,CLOSED,2,"},
        {PT_PORT_STATE_UNKNOWN, ": reached\n", "\"UNKNOWN\",\n    \"destination_port_state_value\": 0",
         "OK,1,UNKNOWN,0,"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.csv);
        // The two hops differ in type and in where their probes left from. The field is set before
        // trace() is called, so annotate already sees it.
        Hop near = hop("r1", 1, PT_NODE_TYPE_PT, 1);
        set(near.fields, "probes_from_element", false);
        Hop far = hop("r2", 2, PT_NODE_TYPE_TR, 1);
        set(far.fields, "probes_from_element", true);
        Trace t = trace("echo", PT_ROUTE_RC_OK, PT_TR_COMPLETE, {near, far});
        set(t.route_fields, "destination_port_state", c.state);

        // The port state was set after trace() had run annotate, so the ending of the table's last
        // line has to come from the route field as it stands when rendering.
        const std::string table = rendered(render_table, t);
        EXPECT_NE(table.find(c.fate), std::string::npos) << table;
        EXPECT_NE(table.find("  traceroute  probes from the element, not the source\n"), std::string::npos)
            << table;

        const std::string json = rendered(render_json, t);
        EXPECT_NE(json.find(std::string("\"destination_port_state\": ") + c.json), std::string::npos) << json;
        // The near hop's probes came from the source, so it has no note, and an empty note is
        // written as null rather than as an empty string.
        EXPECT_NE(json.find("\"probes_from_element\": false,\n      \"note\": null"), std::string::npos)
            << json;
        EXPECT_NE(
            json.find("\"probes_from_element\": true,\n      \"note\": \"probes from the element, not the "
                      "source\""),
            std::string::npos)
            << json;
        const std::string csv = rendered(render_csv, t);
        // The leading line break ties the match to the start of a line. After the route's cells
        // come host, index, type name and number, TTL, round trip in ms, status name and number,
        // the probes flag and the note, which is empty here.
        EXPECT_NE(csv.find(std::string("\r\n") + c.csv + "r1,1,PT,0,63,0.058,OK,1,false,,"),
                  std::string::npos)
            << csv;
        // The note contains a comma, so CSV has to put it in quotes; without them it would split
        // into two cells and shift the columns after it.
        EXPECT_NE(csv.find(std::string("\r\n") + c.csv +
                           "r2,2,TR,1,62,0.116,OK,1,true,\"probes from the element, not the source\","),
                  std::string::npos)
            << csv;
    }
}

// A hop that gave no reply (no round trip) is shown as such, not as a hop at 0.0.0.0 that
// failed in 0 ms: "*" in the table, null in JSON, empty in CSV, for its address, round trip and
// measurement; a trace that ends in silence says after which hop.
TEST(ToolOutput, AHopWithoutReplyIsAStarNullOrEmpty)
{
    Hop silent = hop("*", 2, PT_NODE_TYPE_TR, KAVU_PT_NODE_RC_FAIL, "0.0.0.0");
    // hop() always stores a round trip, so the fields are built again without "rtt"; its absence
    // is what makes the hop count as silent. The TTL is 2 here instead of hop()'s 62, and the
    // table row below shows it.
    silent.fields = record(node_fields(), {{"node_index", uint64_t(2)},
                                           {"node_type", int64_t(PT_NODE_TYPE_TR)},
                                           {"ip_ttl", uint64_t(2)},
                                           {"node_status", int64_t(KAVU_PT_NODE_RC_FAIL)}});
    Hop first = hop("r1", 1, PT_NODE_TYPE_PT, KAVU_PT_NODE_RC_OK);
    Trace t = trace("cpu", PT_ROUTE_RC_FAIL, PT_TR_TIMEOUT, {first, silent});
    for (Hop &h : t.hops) {
        // Both hops get a profile value, the silent one too, so the checks below prove that
        // forget_reply removes a measurement that was there and not merely one that was missing
        // from the start.
        h.profile = record(t.flow.profile->fields, {{"one_min_cpu_util", uint64_t(7)}});
        if (!h.replied()) {
            forget_reply(h);  // as reading the hop does
        }
    }
    // trace() annotated the hops before forget_reply changed them, so the reason and the notes are
    // derived again from their final state.
    annotate(t);
    EXPECT_FALSE(t.hops[1].replied());
    // The reason names the last hop that answered, not the silent one at the end. With the same
    // statuses but a last hop that replied, the reason is "TTL ran out after" that hop, as the
    // table of route endings further down shows.
    EXPECT_EQ(t.failure, "no reply after r1");

    const std::string table = rendered(render_table, t);
    // Only what a reply would have told is starred: address and round trip. The TTL and the
    // interface names stay in the row.
    EXPECT_NE(table.find("\n  2  *     *         eth0     eth1      2         *  no reply"),
              std::string::npos)
        << table;
    EXPECT_EQ(table.find("0.0.0.0"), std::string::npos) << table;
    EXPECT_NE(table.find("destination 10.10.1.10:443: no reply after r1\n"), std::string::npos) << table;

    // Parsing also proves that the output is well-formed, since malformed text throws. The
    // document is const, so operator[] cannot insert a missing key as null and thereby satisfy the
    // is_null checks.
    const auto doc = nlohmann::json::parse(rendered(render_json, t));
    const auto &answered = doc["nodes"][0];
    EXPECT_DOUBLE_EQ(answered["rtt"].get<double>(), 0.058);
    const auto &none = doc["nodes"][1];
    EXPECT_TRUE(none["rtt"].is_null()) << none;
    EXPECT_TRUE(none["echo"]["reachability_addr"].is_null()) << none;
    EXPECT_TRUE(none["profile"].is_null()) << none;
    EXPECT_EQ(doc["route"]["failure"], "no reply after r1");

    const std::string csv = rendered(render_csv, t);
    std::vector<std::string> lines;
    // Lines are cut at CRLF, and text after the last CRLF would be dropped. One header and two
    // hops make three lines; the ASSERT keeps the indexing below within range.
    for (size_t at = 0, end = 0; (end = csv.find("\r\n", at)) != std::string::npos; at = end + 2) {
        lines.push_back(csv.substr(at, end - at));
    }
    ASSERT_EQ(lines.size(), 3u) << csv;
    // Looks a cell up by its column name, so these checks do not depend on the order of the
    // columns.
    auto column = [&](const std::string &line, const std::string &key) {
        auto cells = [](const std::string &l) {
            // Starting with one empty cell keeps empty cells in place: "a,,b" gives "a", "" and
            // "b", and a trailing comma gives a last empty cell. Quotes are not interpreted, so
            // this suits only lines whose cells contain no comma.
            std::vector<std::string> out(1);
            for (char c : l) {
                if (c == ',') {
                    out.emplace_back();
                } else {
                    out.back().push_back(c);
                }
            }
            return out;
        };
        const auto header = cells(lines[0]);
        // For an unknown key, find returns the end and the position equals the number of header
        // cells; at() then throws for a line of the same width instead of reading past it.
        const auto at = std::find(header.begin(), header.end(), key) - header.begin();
        return cells(line).at(static_cast<size_t>(at));
    };
    EXPECT_EQ(column(lines[1], "rtt"), "0.058");
    EXPECT_EQ(column(lines[2], "rtt"), "");
    EXPECT_EQ(column(lines[2], "echo.reachability_addr"), "");
    EXPECT_EQ(column(lines[2], "profile.one_min_cpu_util"), "");
    EXPECT_EQ(column(lines[1], "profile.one_min_cpu_util"), "7");
}

// --watch counts a reply wherever the hop has a round trip: one below a millisecond, a hop
// without data or with an error status, and a plain traceroute hop all replied; only a hop
// without a round trip is lost.
TEST(ToolWatch, EveryHopWithARoundTripIsAReply)
{
    // The 0 us row separates a round trip of zero from an absent one: the optional holds a value,
    // so the hop replied. The two rows after it show that a bad status does not turn an answer
    // into a loss.
    const struct {
        const char *name;
        int type, status;
        std::optional<uint64_t> rtt_us;
        bool replied;
    } rows[] = {
        {"path trace, sub-millisecond", PT_NODE_TYPE_PT, KAVU_PT_NODE_RC_OK, 58, true},
        {"traceroute hop, 0 us", PT_NODE_TYPE_TR, KAVU_PT_NODE_RC_OK, 0, true},
        {"no data", PT_NODE_TYPE_PT, KAVU_PT_NODE_SYSTEM_RC_RESP_NULL_PTR, 1500, true},
        {"error status", PT_NODE_TYPE_PT, KAVU_PT_NODE_RC_FAIL, 2000, true},
        {"no reply", PT_NODE_TYPE_TR, KAVU_PT_NODE_RC_FAIL, std::nullopt, false},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        Hop h = hop("r", 1, row.type, row.status);
        // hop() has put in a round trip of 58 us, so the fields are rebuilt without one and get it
        // back below only if the row has one.
        h.fields =
            record(node_fields(), {{"node_type", int64_t(row.type)}, {"node_status", int64_t(row.status)}});
        if (row.rtt_us) {  // the round trip, in microseconds
            h.fields = record(node_fields(), {{"node_type", int64_t(row.type)},
                                              {"node_status", int64_t(row.status)},
                                              {"rtt", *row.rtt_us}});
        }
        const HopSample s = sample_of(h);
        EXPECT_EQ(s.replied, row.replied);
        EXPECT_EQ(s.rtt_ms.has_value(), row.replied);
        if (row.rtt_us) {
            // The fields hold microseconds and the sample milliseconds: 58 becomes 0.058.
            EXPECT_DOUBLE_EQ(*s.rtt_ms, static_cast<double>(*row.rtt_us) / 1000);
        }
    }
}

// --watch alone traces every second, as its help says; a value sets the pause.
TEST(ToolWatch, WatchWithoutAValuePausesOneSecond)
{
    const struct {
        std::vector<std::string> args;
        double interval;
    } rows[] = {
        {{"--watch"}, 1},
        {{"--watch", "--count", "3"}, 1},
        {{"--watch", "0.2"}, 0.2},
        {{"--watch", "0"}, 0},
    };
    for (const auto &row : rows) {
        std::vector<std::string> words = {"kavu-pathtrace", "--example"};
        words.insert(words.end(), row.args.begin(), row.args.end());
        words.insert(words.end(), {"10.10.1.10:40000", "10.20.10.20:443"});
        // The pointers lead into the strings of words, so words must not grow or change once they
        // are taken, and must outlive the call to parse_options.
        std::vector<char *> argv;
        for (auto &w : words) {
            argv.push_back(w.data());
        }
        Options o;
        EXPECT_EQ(parse_options(static_cast<int>(argv.size()), argv.data(), o), std::nullopt);
        EXPECT_TRUE(o.watch);
        EXPECT_DOUBLE_EQ(o.watch_interval, row.interval) << words[2];
    }
}

// A timestamp of 0 (an element that keeps no route history) is unknown: "-", as JSON's null.
TEST(ToolOutput, ZeroTimestampsAreUnknownNot1970)
{
    Trace t = trace("echo", PT_ROUTE_RC_OK, PT_TR_COMPLETE, {hop("r1", 1, PT_NODE_TYPE_PT, 1)});
    // Both times are present with the value 0, unlike in the first test, where the time of the
    // last route change is absent; the table shows "-" in either case.
    t.route_fields = record(route_fields(), {{"route_status", int64_t(PT_ROUTE_RC_OK)},
                                             {"collection_timestamp", int64_t(0)},
                                             {"last_route_change_timestamp", int64_t(0)}});
    const std::string table = rendered(render_table, t);
    EXPECT_NE(table.find("collected -, route changed -\n"), std::string::npos) << table;
    EXPECT_EQ(table.find("1970"), std::string::npos) << table;
}

// A speed is written in the largest unit that divides it without remainder. 1500000 kbps is not a
// whole number of G, so it becomes 1500M and not 1G or 1.5G; 2500 stays 2500K; the largest 32-bit
// value is not a multiple of 1000 and stays in K. Zero counts as unknown.
TEST(ToolOutput, SpeedsKeepTheirDigits)
{
    const struct {
        uint32_t kbps;
        const char *text;
    } rows[] = {{1500000, "1500M"},
                {10000000, "10G"},
                {1000000, "1G"},
                {2500, "2500K"},
                {1000, "1M"},
                {999, "999K"},
                {4294967295u, "4294967295K"},
                {0, "-"}};
    for (const auto &row : rows) {
        EXPECT_EQ(speed_text(row.kbps), row.text) << row.kbps;
    }
    // The interface table's speed column goes through the same rule, absent as "-".
    const ProfileFamily *intf = profile_family(std::string_view("interface"));
    ASSERT_NE(intf, nullptr);
    const Record p = record(intf->fields, {{"ingress_intf_speed", uint64_t(1500000)}});
    // The last column joins the ingress and egress speeds with a slash. Only ingress is set, so
    // the egress half is "-".
    EXPECT_EQ(intf->columns.back().cell(p), "1500M/-");
}

TEST(ToolOutput, DotAndCsvQuoteWhatTheElementNames)
{
    const Trace t =
        trace("echo", PT_ROUTE_RC_OK, PT_TR_COMPLETE,
              {hop("a\"b\\c", 1, PT_NODE_TYPE_PT, 1), hop("=HYPERLINK(\"x\"),1", 2, PT_NODE_TYPE_TR, 1)});
    const std::string dot = rendered(render_dot, t);
    // With the C++ escapes taken away, the label reads 1 a\"b\\c\n10.0.0.1. Quote and backslash of
    // the name are escaped, while the \n before the address remains two characters, which dot
    // itself turns into a line break.
    EXPECT_NE(dot.find("hop1 [label=\"1 a\\\"b\\\\c\\n10.0.0.1\"];"), std::string::npos) << dot;
    EXPECT_EQ(dot_quote("x\ny"), "\"x\\ny\"");
    // The table shows a control character of a name as '?', JSON a byte that is not UTF-8 as
    // U+FFFD.
    const Trace odd =
        trace("echo", PT_ROUTE_RC_OK, PT_TR_COMPLETE, {hop("r\x1b[2Jx\xff", 1, PT_NODE_TYPE_PT, 1)});
    EXPECT_NE(rendered(render_table, odd).find("  r?[2Jx\xff  "), std::string::npos)
        << rendered(render_table, odd);
    EXPECT_NE(rendered(render_json, odd).find("\"hostname\": \"r\\u001b[2Jx\xef\xbf\xbd\""),
              std::string::npos)
        << rendered(render_json, odd);
    const std::string csv = rendered(render_csv, t);
    // One header line and one line per hop; the formula stays text.
    EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 3) << csv;
    // CSV doubles the quote inside a quoted cell and leaves the backslash alone. The two empty
    // cells after "OK,1" are the port state's name and number, which trace() does not set.
    EXPECT_NE(csv.find("\r\nOK,1,,,\"a\"\"b\\c\",1,PT,0,"), std::string::npos) << csv;
    // The apostrophe goes in front of the name first, and the quoting is then put around the
    // result, so a spreadsheet that removes the quotes still finds the apostrophe before the
    // equals sign.
    EXPECT_NE(csv.find("\r\nOK,1,,,\"'=HYPERLINK(\"\"x\"\"),1\",2,TR,1,"), std::string::npos) << csv;
    // Every first character that a spreadsheet takes for a formula is guarded.
    for (const char *name : {"=1+2", "+1+2", "-1+2", "@SUM(1)", "\t=1", "\r=1"}) {
        SCOPED_TRACE(name);
        const std::string line = rendered(
            render_csv, trace("echo", PT_ROUTE_RC_OK, PT_TR_COMPLETE, {hop(name, 1, PT_NODE_TYPE_PT, 1)}));
        const std::string guarded = "'" + std::string(name);
        // Either form is accepted, bare or in quotes, because the test is about the apostrophe;
        // whether a name with a tab or carriage return gets quoted is left to the renderer.
        EXPECT_TRUE(line.find("\r\nOK,1,,," + guarded + ",1,") != std::string::npos ||
                    line.find("\r\nOK,1,,,\"" + guarded + "\",1,") != std::string::npos)
            << line;
    }
}

TEST(ToolOutput, ReasonsARouteEndsAndHopsWithoutData)
{
    // The reason depends on both statuses and on the hops. ENOROUTE names the last hop, or the
    // source if there is none. FAIL with ERROR is a loop only if the last host occurred before, as
    // "a" does in a, b, a; otherwise no reason is given and the fate falls back to the route
    // status. FAIL with TIMEOUT means the TTL ran out.
    const struct {
        const char *name;
        int route_status, traceroute_status;
        std::vector<std::string> hosts;
        const char *failure, *fate;
    } rows[] = {
        {"complete", PT_ROUTE_RC_OK, PT_TR_COMPLETE, {"a", "b"}, "", "reached"},
        {"dead end",
         PT_ROUTE_RC_ENOROUTE,
         PT_TR_ERROR,
         {"a", "b"},
         "no route after b",
         "unreachable (no route after b)"},
        {"no first hop",
         PT_ROUTE_RC_ENOROUTE,
         PT_TR_ERROR,
         {},
         "no route after the source",
         "unreachable (no route after the source)"},
        {"loop", PT_ROUTE_RC_FAIL, PT_TR_ERROR, {"a", "b", "a"}, "loop at a", "unreachable (loop at a)"},
        {"failed, no loop", PT_ROUTE_RC_FAIL, PT_TR_ERROR, {"a", "b"}, "", "not reached (route FAIL)"},
        {"TTL",
         PT_ROUTE_RC_FAIL,
         PT_TR_TIMEOUT,
         {"a", "b"},
         "TTL ran out after b",
         "no reply (TTL ran out after b)"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<Hop> hops;
        for (const auto &h : row.hosts) {
            // The size is read before the push, so hops are numbered 1, 2, 3 in path order.
            hops.push_back(hop(h, static_cast<int>(hops.size()) + 1, PT_NODE_TYPE_PT, 1));
        }
        const Trace t = trace("echo", row.route_status, row.traceroute_status, std::move(hops));
        EXPECT_EQ(t.failure, row.failure);
        // The table's last line is the destination's fate.
        const std::string table = rendered(render_table, t);
        const std::string last = "destination 10.10.1.10:443: " + std::string(row.fate) + "\n";
        // Compares the end of the table with the expected line. The min keeps the start offset
        // from wrapping below zero when the table is shorter than that line; the comparison then
        // fails and prints the table.
        EXPECT_EQ(table.substr(table.size() - std::min(table.size(), last.size())), last) << table;
        // The reason is also the last hop's note, and both are empty for a complete route. The row
        // without hops has no last hop to look at.
        if (!t.hops.empty()) {
            EXPECT_EQ(t.hops.back().note, row.failure);
        }
        if (*row.failure != '\0') {
            EXPECT_NE(rendered(render_table, t).find("(" + std::string(row.failure) + ")"),
                      std::string::npos);
            EXPECT_NE(rendered(render_json, t).find("\"failure\": \"" + std::string(row.failure) + "\""),
                      std::string::npos);
            EXPECT_NE(rendered(render_text, t).find("\n  failure: " + std::string(row.failure) + "\n"),
                      std::string::npos);
        }
    }
    // A path-trace hop that did not answer OK has no data; its profile is null in JSON; a
    // plain traceroute hop has no note.
    Trace t = trace("cpu", PT_ROUTE_RC_OK, PT_TR_COMPLETE,
                    {hop("err", 1, PT_NODE_TYPE_PT, KAVU_PT_NODE_RC_FAIL), hop("tr", 2, PT_NODE_TYPE_TR, 1)});
    // The profile value is set although the hop's status is FAIL, so its key would appear in the
    // JSON if the renderer looked only at whether a profile is present and not at the status.
    t.hops[0].profile = record(t.flow.profile->fields, {{"one_min_cpu_util", uint64_t(0)}});
    EXPECT_EQ(t.hops[0].note, "no data");
    EXPECT_EQ(t.hops[1].note, "");
    const std::string json = rendered(render_json, t);
    EXPECT_EQ(json.find("one_min_cpu_util"), std::string::npos) << json;
}

// Every field of every profile family reaches the JSON document and the CSV columns from its
// descriptor alone: a field added to a family's list shows in both without other edits.
TEST(ToolOutput, EveryProfileFieldReachesJsonAndCsv)
{
    ASSERT_EQ(profile_families().size(), static_cast<size_t>(PT_PROF_TYPE_MAX));
    for (size_t i = 0; i < profile_families().size(); ++i) {
        const ProfileFamily &family = profile_families()[i];
        SCOPED_TRACE(family.name);
        // A family's position in the list equals its type number, so the list has one entry per
        // type, in order and without gaps.
        EXPECT_EQ(family.type, static_cast<int>(i));
        if (family.fields.empty()) {
            continue;
        }
        Trace t = trace(family.name, PT_ROUTE_RC_OK, PT_TR_COMPLETE, {hop("r1", 1, PT_NODE_TYPE_PT, 1)});
        // The same number goes into each field, whatever its kind, because the test looks for keys
        // and column names and not for how a value is written.
        t.hops[0].profile =
            Record{family.fields, std::vector<Value>(family.fields.size(), Value(uint64_t(7)))};
        const std::string json = rendered(render_json, t), csv = rendered(render_csv, t);
        const std::string header = csv.substr(0, csv.find('\r'));
        for (const FieldSpec &spec : family.fields) {
            EXPECT_NE(json.find("\"" + std::string(spec.key) + "\": "), std::string::npos) << spec.key;
            // Commas are put around both the header and the name, so the first and last columns
            // can match too, and a name that is merely part of a longer one does not.
            EXPECT_NE(("," + header + ",").find(",profile." + std::string(spec.key) + ","), std::string::npos)
                << spec.key << "\n"
                << header;
        }
    }
}

}  // namespace
}  // namespace kavu::tool
