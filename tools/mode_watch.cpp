// --watch and --count: the flow traced round after round.
//
// On a terminal (without --report) the table is redrawn in place on the terminal's alternate
// screen after every round, until q or Ctrl-C; the terminal's modes are restored on every way
// out. Otherwise --count rounds (10 by default) run and their statistics are printed once,
// as a table, JSON or CSV; JSON without --report is one line per round instead, written as
// the round ends. A round whose call the element refused, or that failed, is counted as
// refused or failed (never as loss of the hops) and noted among the events.
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iterator>
#include <string>
#include <vector>

#include "exit.hpp"
#include "html.hpp"
#include "json_doc.hpp"
#include "modes.hpp"
#include "pathtrace_names.h"
#include "pathtrace_route.h"
#include "text.hpp"
#include "watch_stats.hpp"

namespace kavu::tool {
namespace {

// Written by the signal handler and polled by the live view's wait, hence atomic. It is shared by
// SIGINT and SIGTERM, and watch clears it before the handlers are installed.
std::atomic<bool> g_interrupted{false};

// Does no more than store the flag, since few functions may be called in a signal handler; the
// terminal is restored later, by LiveTerminal's destructor.
void on_interrupt(int)
{
    g_interrupted.store(true);
}

// Narrows a record's number to unsigned and gives nothing for a value that would not fit:
// 4294967295 is kept, while -1 and 4294967296 become absent instead of wrapping around.
std::optional<unsigned> small_number(const Value &v)
{
    const auto n = number(v);
    return n && *n >= 0 && *n <= 0xFFFFFFFF ? std::optional<unsigned>(static_cast<unsigned>(*n))
                                            : std::nullopt;
}

// Reduces a trace to what the statistics need. The samples keep the order of the trace's hops, so
// a sample's position is its hop number less one.
Round round_of(const Trace &trace)
{
    Round r;
    for (const Hop &hop : trace.hops) {
        r.hops.push_back(sample_of(hop));
    }
    r.last_route_change = number(trace.route_fields["last_route_change_timestamp"]);
    r.complete = trace.complete();
    return r;
}

std::string ms(const std::optional<double> &v)
{
    if (!v) {
        return "-";
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", *v);
    return text;
}

std::string rate_text(const std::optional<double> &bps)
{
    if (!bps) {
        return "-";
    }
    const char *units[] = {"", "k", "M", "G", "T"};
    double v = *bps;
    size_t u = 0;
    // The second test keeps u within the units array, however large the rate.
    while (v >= 1000 && u + 1 < std::size(units)) {
        v /= 1000;
        ++u;
    }
    char text[32];
    std::snprintf(text, sizeof text, u == 0 ? "%.0f%s" : "%.1f%s", v, units[u]);
    return text;
}

// The suffix is added only to a present value, so 37 with "%" gives "37%" and an absent one the
// bare none text. The CSV report passes "" for none to get an empty cell.
std::string count_text(const std::optional<unsigned> &v, const char *suffix = "", const char *none = "-")
{
    return v ? std::to_string(*v) + suffix : none;
}

// The trend has no absent state of its own, so a hop without a CPU reading is recognised by
// cpu_one_min; otherwise it would look steady.
const char *trend_text(const HopStats &h)
{
    return !h.cpu_one_min ? "-" : h.cpu_trend > 0 ? "up" : h.cpu_trend < 0 ? "down" : "=";
}

// The profile's columns of the statistics: header and cell.
struct StatColumn {
    const char *header;
    // A plain function pointer, so the lambdas in stat_columns must not capture anything.
    std::string (*cell)(const HopStats &);
};

// Columns that follow the ten fixed ones in the table. Other profiles add none, so their table
// shows just loss and round trips.
std::vector<StatColumn> stat_columns(const ProfileFamily &family)
{
    switch (family.type) {
        case PT_PROF_TYPE_SYSTEM_CPU:
            return {{"CPU 1MIN", [](const HopStats &h) { return count_text(h.cpu_one_min, "%"); }},
                    {"CPU 5MIN", [](const HopStats &h) { return count_text(h.cpu_five_min, "%"); }},
                    {"TREND", [](const HopStats &h) { return std::string(trend_text(h)); }}};
        case PT_PROF_TYPE_SYSTEM_INTF:
            return {{"IN BIT/S", [](const HopStats &h) { return rate_text(h.bps_in); }},
                    {"OUT BIT/S", [](const HopStats &h) { return rate_text(h.bps_out); }}};
        case PT_PROF_TYPE_SYSTEM_MEMORY:
            return {{"MEMORY", [](const HopStats &h) { return count_text(h.memory_percent, "%"); }}};
        default:
            return {};
    }
}

// The cells must follow the order of the headers in table_text, with the profile's columns last; a
// new column has to be added in both places. Index counts from 0, so index 2 of a changed hop
// gives "3*".
std::vector<std::string> row_of(const HopStats &h, size_t index, const std::vector<StatColumn> &columns)
{
    char loss[16];
    std::snprintf(loss, sizeof loss, "%.1f", h.loss_percent());
    std::vector<std::string> row = {std::to_string(index + 1) + (h.changed ? "*" : ""),
                                    h.host.empty() ? "-" : h.host,
                                    h.address.empty() ? "-" : h.address,
                                    loss,
                                    std::to_string(h.sent),
                                    ms(h.last_ms),
                                    ms(h.mean()),
                                    ms(h.best_ms),
                                    ms(h.worst_ms),
                                    ms(h.deviation())};
    for (const auto &c : columns) {
        row.push_back(c.cell(h));
    }
    return row;
}

// ", 2 refused, 1 failed" for the rounds that measured no hop; "" when every call answered.
// ", destination port open" (or closed) once a complete round's destination told; "" else.
std::string port_text(const WatchStats &stats)
{
    const auto port = stats.port_state();
    return port == PT_PORT_STATE_OPEN     ? ", destination port open"
           : port == PT_PORT_STATE_CLOSED ? ", destination port closed"
                                          : "";
}

std::string unanswered_text(const WatchStats &stats)
{
    std::string text;
    if (stats.refused_rounds() > 0) {
        text += ", " + std::to_string(stats.refused_rounds()) + " refused";
    }
    if (stats.failed_rounds() > 0) {
        text += ", " + std::to_string(stats.failed_rounds()) + " failed";
    }
    return text;
}

// Lays out the text shown live, printed as the final report and embedded in the HTML page. All
// rows are built before a line is written, because a column's width depends on its longest cell.
std::string table_text(const WatchStats &stats, const Options &o)
{
    const auto columns = stat_columns(*o.flow.profile);
    std::vector<std::string> headers = {"HOP",  "HOST", "ADDRESS", "LOSS%", "SNT",
                                        "LAST", "AVG",  "BEST",    "WRST",  "STDEV"};
    for (const auto &c : columns) {
        headers.push_back(c.header);
    }
    std::vector<std::vector<std::string>> rows;
    for (size_t i = 0; i < stats.hops().size(); ++i) {
        rows.push_back(row_of(stats.hops()[i], i, columns));
    }
    std::vector<size_t> width(headers.size());
    for (size_t c = 0; c < headers.size(); ++c) {
        width[c] = headers[c].size();
        // Each row has as many cells as there are headers, since both are extended from the same
        // columns vector; that makes row[c] valid here.
        for (const auto &row : rows) {
            width[c] = std::max(width[c], row[c].size());
        }
    }
    // Columns 1 and 2, host and address, are text and align left; the numbers align right.
    const auto left = [](size_t c) { return c == 1 || c == 2; };
    std::string text = "flow: " + flow_text(o.flow) + ", profile " + o.flow.profile->name + ", " +
                       std::to_string(stats.rounds()) + (stats.rounds() == 1 ? " round" : " rounds") + " (" +
                       std::to_string(stats.complete_rounds()) + " complete" + port_text(stats) +
                       unanswered_text(stats) + ")\n";
    const auto line = [&](const std::vector<std::string> &cells) {
        std::string out;
        for (size_t c = 0; c < cells.size(); ++c) {
            // The subtraction cannot go below zero, as the width is the maximum over the same
            // header and cells.
            const std::string pad(width[c] - cells[c].size(), ' ');
            out += (c == 0 ? "" : "  ") + (left(c) ? cells[c] + pad : pad + cells[c]);
        }
        // Padding after a last left-aligned cell, or an empty one, would leave blanks at the end
        // of the line.
        while (!out.empty() && out.back() == ' ') {
            out.pop_back();
        }
        return out + "\n";
    };
    text += line(headers);
    for (const auto &row : rows) {
        text += line(row);
    }
    if (!stats.events().empty()) {
        text += "events:\n";
        for (const auto &e : stats.events()) {
            text += "  round " + std::to_string(e.round) + ": " + e.text + "\n";
        }
    }
    return text;
}

// Two overloads, for double and unsigned, keep whole numbers whole in the JSON; an absent value
// becomes null instead of 0, which could pass for a measurement.
json optional_json(const std::optional<double> &v)
{
    return v ? json(*v) : json(nullptr);
}

json optional_json(const std::optional<unsigned> &v)
{
    return v ? json(*v) : json(nullptr);
}

// The report as one page: the statistics' table, then every hop's round trip over the rounds
// as lines of one plot (a gap where the hop gave no reply).
void print_report_html(const WatchStats &stats, const Options &o)
{
    static const char *const colours[] = {"#1f77b4", "#ff7f0e", "#2ca02c", "#d62728", "#9467bd",
                                          "#8c564b", "#e377c2", "#7f7f7f", "#bcbd22", "#17becf"};
    constexpr int kWidth = 740, kHeight = 260, kLeft = 76, kBottom = 28, kTop = 12, kRight = 150;
    // A first pass finds the longest series and the highest round trip, since both scales must be
    // known before a point is placed.
    size_t rounds = 0;
    double top = 0;
    for (const HopStats &h : stats.hops()) {
        rounds = std::max(rounds, h.series.size());
        for (const auto &v : h.series) {
            top = v ? std::max(top, *v) : top;
        }
    }
    // Leaves a tenth of headroom above the highest value: 20 ms gives a scale up to 22. With no
    // reply at all, 1.0 keeps y_of from dividing by zero.
    top = top > 0 ? top * 1.1 : 1.0;
    // Spreads the rounds evenly over the plot's 514 units (740 - 76 - 150): of 11 rounds, index 5
    // lands at 76 + 5 * 514 / 10 = 333. A single round sits on the left edge, where rounds - 1
    // would be a zero divisor.
    const auto x_of = [&](size_t round) {
        return kLeft + (rounds <= 1 ? 0.0
                                    : static_cast<double>(round) * (kWidth - kLeft - kRight) /
                                          static_cast<double>(rounds - 1));
    };
    // SVG's y grows downwards, hence 1.0 minus the fraction. The plot is 220 units high: 0 ms
    // falls on the axis at 232, the top of the scale at 12, and half of it at 122.
    const auto y_of = [&](double ms) { return kTop + (kHeight - kTop - kBottom) * (1.0 - ms / top); };
    // Reused for the scale's label and for every point, so its text must be copied into a string
    // before the next snprintf. The name hides the number() helper inside this function.
    char number[64];
    std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" class=\"path\" width=\"" +
                      std::to_string(kWidth) + "\" height=\"" + std::to_string(kHeight) +
                      "\" viewBox=\"0 0 " + std::to_string(kWidth) + " " + std::to_string(kHeight) +
                      "\" role=\"img\" aria-label=\"round trips over the rounds\">\n";
    svg += "<line x1=\"" + std::to_string(kLeft) + "\" y1=\"" + std::to_string(kHeight - kBottom) +
           "\" x2=\"" + std::to_string(kWidth - kRight) + "\" y2=\"" + std::to_string(kHeight - kBottom) +
           "\" stroke=\"#999\"/>\n";
    svg += "<line x1=\"" + std::to_string(kLeft) + "\" y1=\"" + std::to_string(kTop) + "\" x2=\"" +
           std::to_string(kLeft) + "\" y2=\"" + std::to_string(kHeight - kBottom) + "\" stroke=\"#999\"/>\n";
    std::snprintf(number, sizeof number, "%.3f ms", top);
    svg += "<text x=\"" + std::to_string(kLeft - 4) + "\" y=\"" + std::to_string(kTop + 10) +
           "\" text-anchor=\"end\">" + number + "</text>\n";
    svg += "<text x=\"" + std::to_string(kLeft - 4) + "\" y=\"" + std::to_string(kHeight - kBottom) +
           "\" text-anchor=\"end\">0</text>\n";
    svg += "<text x=\"" + std::to_string((kLeft + kWidth - kRight) / 2) + "\" y=\"" +
           std::to_string(kHeight - 6) + "\" text-anchor=\"middle\">round (1 to " + std::to_string(rounds) +
           ")</text>\n";
    for (size_t i = 0; i < stats.hops().size(); ++i) {
        const HopStats &h = stats.hops()[i];
        // The palette has ten colours, so the eleventh hop takes the first again; the legend's hop
        // numbers tell the two apart.
        const char *colour = colours[i % std::size(colours)];
        // One polyline per run of rounds with replies.
        std::string points;
        // Writes the points gathered so far as a polyline and empties them. Nothing is written for
        // an empty run, so several missing rounds in a row are harmless.
        const auto flush = [&] {
            if (!points.empty()) {
                svg += std::string("<polyline fill=\"none\" stroke-width=\"1.5\" stroke=\"") + colour +
                       "\" points=\"" + points + "\"/>\n";
                points.clear();
            }
        };
        for (size_t r = 0; r < h.series.size(); ++r) {
            // A missing reply ends the current line, so the plot shows a gap instead of a stroke
            // joining the rounds on both sides.
            if (!h.series[r]) {
                flush();
                continue;
            }
            std::snprintf(number, sizeof number, "%.1f,%.1f ", x_of(r), y_of(*h.series[r]));
            points += number;
        }
        // The last run has no missing round after it to end it, so it is written here.
        flush();
        // Legend entries are 14 units apart from the top of the plot: the third hop, i = 2, sits
        // at 12 + 28 = 40.
        const int y = kTop + 14 * static_cast<int>(i);
        svg += std::string("<rect x=\"") + std::to_string(kWidth - kRight + 10) + "\" y=\"" +
               std::to_string(y) + "\" width=\"10\" height=\"10\" fill=\"" + colour + "\"/>\n";
        svg += "<text x=\"" + std::to_string(kWidth - kRight + 24) + "\" y=\"" + std::to_string(y + 9) +
               "\">" +
               html::escape(std::to_string(i + 1) + " " +
                            (h.host.empty() ? h.address.empty() ? "*" : h.address : h.host)) +
               "</text>\n";
    }
    svg += "</svg>\n";

    const std::string flow = flow_text(o.flow);
    std::string body = "<h1>" + html::escape(flow) + "</h1>\n";
    body += "<p>" + std::to_string(stats.rounds()) + " rounds: " + std::to_string(stats.complete_rounds()) +
            " complete, " + std::to_string(stats.refused_rounds()) + " refused, " +
            std::to_string(stats.failed_rounds()) + " failed</p>\n";
    body += "<h2>Round trips</h2>\n" + svg;
    body += "<h2>Hops</h2>\n<pre>" + html::escape(table_text(stats, o), true) + "</pre>\n";
    html::page(stdout, "kavu-pathtrace --watch " + flow, body);
}

// Prints the statistics once, after the last round. Formats other than json, html and csv get the
// same text table as the live view.
void print_report(const WatchStats &stats, const Options &o)
{
    const std::string format = o.format->name;
    if (format == "json") {
        json doc = document("report");
        doc["request"] = request_json(o.flow);
        doc["rounds"] = stats.rounds();
        doc["complete_rounds"] = stats.complete_rounds();
        doc["refused_rounds"] = stats.refused_rounds();
        doc["failed_rounds"] = stats.failed_rounds();
        const auto port = stats.port_state();
        doc["destination_port_state"] =
            port ? json(kavu_pathtrace_port_state_name(static_cast<int>(*port))) : json(nullptr);
        doc["destination_port_state_value"] = port ? json(*port) : json(nullptr);
        auto hops = json::array();
        for (size_t i = 0; i < stats.hops().size(); ++i) {
            const HopStats &h = stats.hops()[i];
            // Worked out for every hop, yet used only where cpu_one_min is present; a hop without
            // a CPU reading gets null below, not "STEADY".
            const char *trend = h.cpu_trend > 0 ? "UP" : h.cpu_trend < 0 ? "DOWN" : "STEADY";
            hops.push_back({{"hop", i + 1},
                            {"hostname", h.host.empty() ? json(nullptr) : json(h.host)},
                            {"address", h.address.empty() ? json(nullptr) : json(h.address)},
                            {"sent", h.sent},
                            {"replies", h.replies},
                            {"lost", h.lost()},
                            {"loss_percent", h.loss_percent()},
                            {"last_ms", optional_json(h.last_ms)},
                            {"avg_ms", optional_json(h.mean())},
                            {"best_ms", optional_json(h.best_ms)},
                            {"worst_ms", optional_json(h.worst_ms)},
                            {"stdev_ms", optional_json(h.deviation())},
                            {"cpu_one_min_percent", optional_json(h.cpu_one_min)},
                            {"cpu_five_min_percent", optional_json(h.cpu_five_min)},
                            {"cpu_trend", h.cpu_one_min ? json(trend) : json(nullptr)},
                            {"cpu_trend_value", h.cpu_one_min ? json(h.cpu_trend) : json(nullptr)},
                            {"memory_percent", optional_json(h.memory_percent)},
                            {"in_bits_per_second", optional_json(h.bps_in)},
                            {"out_bits_per_second", optional_json(h.bps_out)},
                            {"changed", h.changed}});
        }
        doc["hops"] = hops;
        auto events = json::array();
        for (const auto &e : stats.events()) {
            events.push_back({{"round", e.round}, {"event", e.text}});
        }
        doc["events"] = events;
        print_json(doc, stdout);
    } else if (format == "html") {
        print_report_html(stats, o);
    } else if (format == "csv") {
        // Plain numbers for spreadsheets; an absent value is an empty cell. Names and
        // addresses hold no comma or quote (the element's names are checked text).
        const auto num = [](const auto &v) {
            if (!v) {
                return std::string();
            }
            char text[32];
            std::snprintf(text, sizeof text, "%.3f", static_cast<double>(*v));
            return std::string(text);
        };
        // The names here and the format and arguments of the printf below are three lists in one
        // order; a column added to one must go into the others at the same place.
        std::printf(
            "hop,hostname,address,sent,replies,loss_percent,last_ms,avg_ms,best_ms,worst_ms,stdev_ms,"
            "cpu_one_min,cpu_five_min,cpu_trend,memory_percent,in_bits_per_second,out_bits_per_second,"
            "changed\n");
        for (size_t i = 0; i < stats.hops().size(); ++i) {
            const HopStats &h = stats.hops()[i];
            // The strings made for the c_str() calls live until the end of this statement, so they
            // have to be built inside the call.
            std::printf("%zu,%s,%s,%u,%u,%s,%s,%s,%s,%s,%s,%s,%s,%s,%s,%s,%s,%d\n", i + 1, h.host.c_str(),
                        h.address.c_str(), h.sent, h.replies,
                        num(std::optional<double>(h.loss_percent())).c_str(), num(h.last_ms).c_str(),
                        num(h.mean()).c_str(), num(h.best_ms).c_str(), num(h.worst_ms).c_str(),
                        num(h.deviation()).c_str(), count_text(h.cpu_one_min, "", "").c_str(),
                        count_text(h.cpu_five_min, "", "").c_str(),
                        h.cpu_one_min ? std::to_string(h.cpu_trend).c_str() : "",
                        count_text(h.memory_percent, "", "").c_str(), num(h.bps_in).c_str(),
                        num(h.bps_out).c_str(), h.changed ? 1 : 0);
        }
    } else {
        std::fputs(table_text(stats, o).c_str(), stdout);
    }
    std::fflush(stdout);
}

// One round: a trace, or a call the element refused or that failed, which measured no hop.
// With lines, the round is also written at once as one line of JSON: its trace document, or
// the failure of its call.
void one_round(const Options &o, Session &session, WatchStats &stats, bool lines = false)
{
    try {
        const Answer answer = session.trace(o.flow);
        Trace trace = answer.read(o.flow);
        if (o.resolve) {
            // Must come before round_of, which copies the hosts into the samples; later, the
            // statistics would miss the looked-up names.
            resolve_names(trace);
        }
        // Added before the JSON line is written, as that line takes its round number from
        // stats.rounds().
        stats.add(round_of(trace), number(trace.route_fields["destination_port_state"]));
        if (lines) {
            json doc = document("round");
            doc["round"] = stats.rounds();
            doc["error"] = nullptr;
            doc["trace"] = trace_json(trace);
            print_json(doc, stdout, true);
            // Flushed after each line, so that a program reading through a pipe sees the round
            // when it ends and not when a buffer fills.
            std::fflush(stdout);
        }
    } catch (const Exit &failure) {
        if (lines) {
            json doc = document("round");
            // This round is not in the statistics yet, so its number is one more than the count:
            // after 4 rounds, a failure is reported as round 5.
            doc["round"] = stats.rounds() + 1;
            doc["error"] = failure.message;
            doc["trace"] = nullptr;
            print_json(doc, stdout, true);
            std::fflush(stdout);
        }
        // A busy status means the element turned the call down; the statistics count that apart
        // from calls that failed for another reason.
        const bool refused = failure.status == KAVU_ERR_RESOURCE_BUSY;
        stats.add_unanswered(refused, (refused ? "refused: " : "call failed: ") + failure.message);
    }
}

// The terminal in the live view's modes, restored when it goes.
class LiveTerminal {
  public:
    LiveTerminal()
    {
        // Fails when standard input is not a terminal, for example a pipe. The modes are then left
        // alone, and the destructor must not write back a saved_ that was not filled.
        has_modes_ = tcgetattr(STDIN_FILENO, &saved_) == 0;
        if (has_modes_) {
            termios raw = saved_;
            // Without ICANON a key is delivered without Enter, and without ECHO it does not appear
            // in the table. ISIG stays as it was, so Ctrl-C can still raise SIGINT.
            raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
            // With VMIN and VTIME at 0 a read returns at once even if there is no key, so the wait
            // cannot hang in read.
            raw.c_cc[VMIN] = 0;
            raw.c_cc[VTIME] = 0;
            tcsetattr(STDIN_FILENO, TCSANOW, &raw);
        }
        struct sigaction action {};
        action.sa_handler = on_interrupt;
        sigemptyset(&action.sa_mask);
        // The earlier actions are saved for the destructor, which gives both signals back their
        // previous handling.
        sigaction(SIGINT, &action, &saved_int_);
        sigaction(SIGTERM, &action, &saved_term_);
        std::fputs("\x1b[?1049h\x1b[?25l", stdout);  // alternate screen, cursor hidden
        std::fflush(stdout);
    }

    ~LiveTerminal()
    {
        // Undoes the constructor's sequences in reverse: cursor shown, then the normal screen,
        // with its earlier contents, brought back.
        std::fputs("\x1b[?25h\x1b[?1049l", stdout);
        std::fflush(stdout);
        if (has_modes_) {
            tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
        }
        sigaction(SIGINT, &saved_int_, nullptr);
        sigaction(SIGTERM, &saved_term_, nullptr);
    }

    // A copy would have a destructor of its own and restore the terminal while the other object is
    // still in use.
    LiveTerminal(const LiveTerminal &) = delete;
    LiveTerminal &operator=(const LiveTerminal &) = delete;

    // Goes to the top left, clears the screen and writes the whole frame from one string with a
    // single flush. Line feeds become "\r\n", so each line starts in the first column whatever the
    // terminal's output modes do.
    void draw(const std::string &text)
    {
        std::string screen = "\x1b[H\x1b[2J";
        for (char c : text) {
            screen += c == '\n' ? std::string("\r\n") : std::string(1, c);
        }
        screen += "\r\npress q to quit\r\n";
        std::fputs(screen.c_str(), stdout);
        std::fflush(stdout);
    }

    // Waits up to seconds for q or an interrupt; true when the view is to end.
    bool wait_for_quit(double seconds)
    {
        // The steady clock keeps the wait's length right when the system time is changed during
        // it.
        const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        // Tested before the time left, so a signal that arrived during the trace ends the view
        // here even when the interval is 0.
        while (!g_interrupted.load()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return false;
            }
            pollfd p{STDIN_FILENO, POLLIN, 0};
            // Waits at most 100 ms at a time, so a signal that comes between the test of the flag
            // and the poll is noticed soon. Interrupted by a signal, poll returns -1 and the loop
            // tests the flag again.
            if (poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 100))) > 0) {
                char c = 0;
                // Other keys are read and dropped, and the wait goes on with the time that is
                // left.
                if (read(STDIN_FILENO, &c, 1) == 1 && (c == 'q' || c == 'Q')) {
                    return true;
                }
                // A terminal that has gone away can deliver no key, so the view ends rather than
                // running on unattended.
                if ((p.revents & (POLLHUP | POLLERR)) != 0) {
                    return true;
                }
            }
        }
        return true;
    }

  private:
    bool has_modes_ = false;
    termios saved_{};
    // The word struct is needed, because sigaction is also the name of a function.
    struct sigaction saved_int_ {
    }, saved_term_{};
};

// Takes fractions of a second: 0.5 becomes 500000 microseconds. Zero or a negative interval
// returns at once, which also keeps a negative number out of the unsigned conversion.
void sleep_seconds(double seconds)
{
    if (seconds > 0) {
        const auto us = static_cast<useconds_t>(seconds * 1e6);
        usleep(us);
    }
}

}  // namespace

// Picks from a hop the values the statistics follow. What the hop lacks stays absent, so a missing
// reading can be told from a measured zero.
HopSample sample_of(const Hop &hop)
{
    HopSample s;
    s.host = hop.host;
    if (hop.echo) {
        const Value &address = (*hop.echo)["reachability_addr"];
        if (const auto *text = std::get_if<std::string>(&address)) {
            const auto parsed = common::IpAddress::parse(*text);
            // An all-zero address means none was reported and becomes "". Text that does not parse
            // as an address is kept as it is.
            s.address = parsed && unspecified(*parsed) ? "" : *text;
        }
    }
    s.replied = hop.replied();
    if (const auto *us = std::get_if<uint64_t>(&hop.fields["rtt"])) {
        // The field counts microseconds: 1250 becomes 1.25 ms.
        s.rtt_ms = static_cast<double>(*us) / 1000;
    }
    // Profile values are read only from a hop that has data. The collection time goes with the
    // octet counters, as a rate needs the time between two readings.
    if (hop.profile && hop.has_data()) {
        const Record &p = *hop.profile;
        s.collected_at = number(p["collection_timestamp"]);
        s.octets_in = small_number(p["octet_input_ingress"]);
        s.octets_out = small_number(p["octet_output_egress"]);
        s.cpu_one_min = small_number(p["one_min_cpu_util"]);
        s.cpu_five_min = small_number(p["five_min_cpu_util"]);
        s.memory_percent = small_number(p["proc_mem_util"]);
    }
    return s;
}

// Runs the live view or a fixed number of rounds over one WatchStats, and returns kExitComplete
// only if the complete rounds equal the rounds counted.
int watch(const Options &o, Session &session)
{
    WatchStats stats;
    // Depends on standard output, where the table is drawn. With output to a file or pipe, or with
    // --report, no terminal sequences are written.
    const bool live = !o.report && isatty(STDOUT_FILENO) != 0;
    if (live) {
        // Cleared before LiveTerminal installs the handlers; the other way round, a signal caught
        // in between would be lost.
        g_interrupted.store(false);
        // Its scope is this branch, so the terminal is back to normal before the function returns.
        LiveTerminal terminal;
        // A count of 0 runs until q or a signal. Here it means no limit, while the branch without
        // a terminal takes it as 10.
        for (unsigned round = 0; o.count == 0 || round < o.count; ++round) {
            one_round(o, session, stats);
            terminal.draw(table_text(stats, o));
            // Also waits after the last counted round, which leaves the final table on view for
            // one interval before the alternate screen is closed.
            if (terminal.wait_for_quit(o.watch_interval)) {
                break;
            }
        }
    } else {
        // JSON without --report: each round as a line as it ends, not the statistics.
        const bool lines = !o.report && std::string(o.format->name) == "json";
        const unsigned rounds = o.count == 0 ? 10 : o.count;
        for (unsigned round = 0; round < rounds; ++round) {
            // Pauses lie between rounds, not before the first or after the last: 10 rounds 2
            // seconds apart have 9 pauses, 18 seconds in all.
            if (round > 0) {
                sleep_seconds(o.watch_interval);
            }
            one_round(o, session, stats, lines);
        }
        // With lines, the rounds are already on the output, and a closing report would break the
        // format of one document per line.
        if (!lines) {
            print_report(stats, o);
        }
    }
    return stats.complete_rounds() == stats.rounds() ? kExitComplete : kExitNotOk;
}

}  // namespace kavu::tool
