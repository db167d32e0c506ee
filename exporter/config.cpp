// The exporter's configuration file (YAML: named modules) and a probe's arguments.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "exporter.hpp"
#include "kavu_common/files.hpp"
#include "topology_tree.hpp"

namespace kavu::exporter {

namespace {

namespace tree = kavu::emulator::tree;

// Raised by read_credentials with the place in the credentials file. read_module catches it and
// adds the place in the configuration that named the file.
struct FileError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Used for both the configuration and the probe arguments, so the two accept the same spellings.
// The match is exact: "CPU" is refused.
std::optional<Profile> profile_named(std::string_view name)
{
    if (name == "echo") {
        return Profile::echo;
    }
    if (name == "cpu") {
        return Profile::cpu;
    }
    if (name == "interface") {
        return Profile::interface;
    }
    if (name == "memory") {
        return Profile::memory;
    }
    if (name == "perfmon") {
        return Profile::perfmon;
    }
    return std::nullopt;
}

std::optional<Protocol> protocol_named(std::string_view name)
{
    if (name == "tcp") {
        return Protocol::tcp;
    }
    if (name == "udp") {
        return Protocol::udp;
    }
    return std::nullopt;
}

// Has three outcomes: false for a single trace, true for all paths, and no value for an unknown
// name. Callers must test the optional before its content, because a present false is a valid
// answer.
std::optional<bool> mode_all_paths(std::string_view name)
{
    if (name == "trace") {
        return false;
    }
    if (name == "all_paths") {
        return true;
    }
    return std::nullopt;
}

// "10", "10s" or "1m": whole seconds, 1 to 65535.
std::optional<std::chrono::seconds> seconds_of(std::string_view text)
{
    unsigned value = 0;
    // from_chars takes neither a sign nor leading blanks for an unsigned value, so "-5" and " 5"
    // fail here. It stops at the first character that is no digit, and what remains from end on is
    // the unit.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end == text.data()) {
        return std::nullopt;
    }
    const std::string_view unit(end, static_cast<size_t>(text.data() + text.size() - end));
    if (unit == "m") {
        value *= 60;
    } else if (!unit.empty() && unit != "s") {
        return std::nullopt;
    }
    // Checked after the minutes are converted, so the limit holds for seconds: "1092m" is 65520
    // and passes, "1093m" is 65580 and does not. Zero is refused in either unit.
    if (value < 1 || value > 65535) {
        return std::nullopt;
    }
    return std::chrono::seconds(value);
}

// A credentials file: "user NAME" and "password SECRET", or "token SECRET"; # starts a comment.
void read_credentials(const std::string &path, ConnectOptions *connect)
{
    std::ifstream in(path);
    if (!in) {
        throw FileError("cannot read the credentials file " + path);
    }
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        // getline leaves the carriage return of a file with CRLF line ends, which would otherwise
        // become the last character of the secret.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        // A comment must start in the first column. A # further on belongs to the value, so a
        // secret may contain one.
        if (line.empty() || line[0] == '#') {
            continue;
        }
        const size_t space = line.find(' ');
        const std::string key = line.substr(0, space);
        // Only the first space separates, so "password a b" gives the value "a b". A line without
        // a space gets an empty value and is refused below.
        const std::string value = space == std::string::npos ? "" : line.substr(space + 1);
        // A line may hold a secret: errors name its line, never its text.
        if (value.empty() || (key != "user" && key != "password" && key != "token")) {
            throw FileError(path + ":" + std::to_string(number) +
                            ": expected user, password or token and its value");
        }
        if (key == "user") {
            connect->user = value;
        } else if (key == "password") {
            connect->password = value;
        } else if (key == "token") {
            connect->token = value;
        } else {
            connect->token = value;
        }
    }
    // The combinations are judged after the last line, so the order of the entries does not
    // matter, and a repeated key keeps its last value.
    if (!connect->token.empty() && !connect->user.empty()) {
        throw FileError(path + ": a token or a user with a password, not both");
    }
    // True when exactly one of the two is set. It also catches a password beside a token, which
    // the check above lets through when no user is given. A file with only comments passes both
    // checks and sets no credentials.
    if (connect->user.empty() != connect->password.empty()) {
        throw FileError(path + ": a user needs a password and a password a user");
    }
}

// Starts from the defaults of Module and overwrites what the node names. Every problem throws,
// unknown keys included, so a misspelt setting stops the load instead of quietly leaving a default
// in place.
Module read_module(const std::string &file, const std::string &name, const tree::Node &node)
{
    // Builds the exception but does not throw it, so each use must be written as throw fail(...).
    // The node passed in decides the line that the message shows.
    const auto fail = [&](const tree::Node &at, const std::string &problem) {
        return std::runtime_error(file + ":" + std::to_string(at.line()) + ": module " + name + ": " +
                                  problem);
    };
    if (!node.IsMap()) {
        throw fail(node, "expected a map of settings");
    }
    Module m;
    for (const tree::Item &item : node) {
        const std::string key(item.first.Scalar());
        const tree::Node &value = item.second;
        const std::string text(value.Scalar());
        // tls is the one setting whose value is a map, so it is handled and left with continue
        // before the test below that demands a single value.
        if (key == "tls") {
            if (!value.IsMap()) {
                throw fail(value, "tls: expected a map (ca, cert, key, server_name, insecure_skip_verify)");
            }
            // Set by the presence of the key, not by its content: an empty map, tls: {}, already
            // turns TLS on.
            m.connect.tls = true;
            for (const tree::Item &t : value) {
                const std::string k(t.first.Scalar());
                const std::string v(t.second.Scalar());
                if (k == "ca") {
                    m.connect.ca_file = v;
                } else if (k == "cert") {
                    m.connect.cert_file = v;
                } else if (k == "key") {
                    m.connect.key_file = v;
                } else if (k == "server_name") {
                    m.connect.server_name = v;
                } else if (k == "insecure_skip_verify") {
                    // Only these two words count, so another YAML spelling such as "yes" is an
                    // error and is not silently read as false.
                    if (v != "true" && v != "false") {
                        throw fail(t.second, "tls.insecure_skip_verify: expected true or false");
                    }
                    m.connect.insecure_skip_verify = v == "true";
                } else {
                    throw fail(t.first, "tls: unknown setting '" + k + "'");
                }
            }
            continue;
        }
        if (!value.IsScalar()) {
            throw fail(value, key + ": expected a single value");
        }
        if (key == "element") {
            m.element = text;
        } else if (key == "profile") {
            const auto p = profile_named(text);
            if (!p) {
                throw fail(value, "profile: expected echo, cpu, interface, memory or perfmon");
            }
            m.profile = *p;
        } else if (key == "protocol") {
            const auto p = protocol_named(text);
            if (!p) {
                throw fail(value, "protocol: expected tcp or udp");
            }
            m.protocol = *p;
        } else if (key == "timeout") {
            // The timeout is at least one second from here on, which probe_timeout needs for its
            // upper bound.
            const auto t = seconds_of(text);
            if (!t) {
                throw fail(value, "timeout: expected whole seconds, 1 to 65535 (10, 10s or 1m)");
            }
            m.timeout = *t;
        } else if (key == "mode") {
            const auto all = mode_all_paths(text);
            if (!all) {
                throw fail(value, "mode: expected trace or all_paths");
            }
            m.all_paths = *all;
        } else if (key == "confidence") {
            double c = 0;
            const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), c);
            // The range is written as a negated "inside" test because from_chars also parses
            // "nan": each comparison with it is false, so it is refused. Comparing end with the
            // end of the text refuses trailing characters, as in "0.95x".
            if (ec != std::errc() || end != text.data() + text.size() || !(c >= 0.5 && c <= 0.999)) {
                throw fail(value, "confidence: expected a number from 0.5 to 0.999");
            }
            m.paths.confidence = c;
        } else if (key == "max_flows") {
            unsigned n = 0;
            const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
            // "1.5" stops at the point and "-1" does not parse at all, so both are refused along
            // with numbers too large for unsigned.
            if (ec != std::errc() || end != text.data() + text.size() || n < 1 || n > 4096) {
                throw fail(value, "max_flows: expected a whole number from 1 to 4096");
            }
            m.paths.max_flows = n;
        } else if (key == "vary") {
            if (text != "source_port" && text != "destination_port") {
                throw fail(value, "vary: expected source_port or destination_port");
            }
            m.paths.vary_destination_port = text == "destination_port";
        } else if (key == "credentials_file") {
            // The credentials are read while the configuration loads, so a bad file is reported
            // then and not at a probe. A relative path is taken from the working directory, not
            // from the place of the configuration file. The message ends up with both positions,
            // that of this setting first and that inside the credentials file after it.
            try {
                read_credentials(text, &m.connect);
            } catch (const FileError &e) {
                throw fail(value, e.what());
            }
        } else {
            throw fail(item.first, "unknown setting '" + key + "'");
        }
    }
    return m;
}

// Accepts 1 to 64 characters. The cast matters where char is signed: a byte of 0x80 or more would
// reach isalnum as a negative number, for which its behaviour is undefined.
bool valid_module_name(const std::string &name)
{
    if (name.empty() || name.size() > 64) {
        return false;
    }
    for (const char c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') {
            return false;
        }
    }
    return true;
}

}  // namespace

// Returns the modules by name or throws std::runtime_error; a first error ends the load, so the
// caller never gets part of a configuration.
Config load_config(const std::string &path)
{
    std::string problem;
    const std::optional<std::string> text = kavu::common::read_file(path, &problem);
    if (!text) {
        throw std::runtime_error("cannot read the configuration file " + path + ": " + problem);
    }
    Config config;
    try {
        const tree::Document doc = tree::Document::from_yaml(*text);
        const tree::Node root = doc.root();
        // An empty document is a valid configuration without modules. Probes then work from the
        // defaults and their own arguments.
        if (!root.IsDefined() || root.IsNull()) {
            return config;
        }
        if (!root.IsMap()) {
            throw std::runtime_error(path + ":" + std::to_string(root.line()) +
                                     ": expected a map with 'modules'");
        }
        for (const tree::Item &item : root) {
            if (item.first.Scalar() != "modules") {
                throw std::runtime_error(path + ":" + std::to_string(item.first.line()) + ": unknown key '" +
                                         std::string(item.first.Scalar()) + "' (expected modules)");
            }
            if (!item.second.IsMap()) {
                throw std::runtime_error(path + ":" + std::to_string(item.second.line()) +
                                         ": modules: expected a map of named modules");
            }
            for (const tree::Item &module : item.second) {
                const std::string name(module.first.Scalar());
                if (!valid_module_name(name)) {
                    throw std::runtime_error(path + ":" + std::to_string(module.first.line()) +
                                             ": module name '" + name +
                                             "': letters, digits, - and _ only, up to 64");
                }
                config.modules[name] = read_module(path, name, module.second);
            }
        }
    } catch (const tree::SyntaxError &e) {
        // Syntax errors of the parser get the same "path:line: problem" form as the others. The
        // runtime_errors thrown inside the try block do not match this handler and pass through
        // with the position they already carry.
        throw std::runtime_error(path + ":" + std::to_string(e.line) + ": " + e.what());
    }
    return config;
}

// Combines a module with the arguments of one request. On failure it returns no value and puts the
// reason in error; on success error is left untouched, so the caller must go by the returned
// optional.
std::optional<Probe> probe_from_arguments(const Config &config,
                                          const std::function<std::optional<std::string>(const char *)> &get,
                                          std::string *error)
{
    // Secrets never travel in a URL: Prometheus logs and shows its targets' URLs.
    for (const char *secret : {"user", "password", "token", "credentials", "credentials_file"}) {
        // Presence alone is refused, even with an empty value, and the message names the argument
        // without repeating what it held.
        if (get(secret)) {
            *error =
                std::string("'") + secret +
                "' is not taken from the URL: name a module whose credentials_file holds the credentials";
            return std::nullopt;
        }
    }
    Probe probe;
    if (const auto name = get("module")) {
        const auto found = config.modules.find(*name);
        if (found == config.modules.end()) {
            *error = "no module named '" + *name + "' in the configuration";
            return std::nullopt;
        }
        // A copy of the module: the arguments below change this probe only, and config stays as
        // loaded. Without a module name the default settings remain.
        probe.settings = found->second;
    }
    const auto element = get("element");
    // An element named by the module is binding. The argument may repeat it exactly but not
    // replace it; it chooses the element only when the module names none, or when there is no
    // module.
    if (!probe.settings.element.empty() && element && *element != probe.settings.element) {
        *error = "the module names its element; 'element' may not name another";
        return std::nullopt;
    }
    probe.element = !probe.settings.element.empty() ? probe.settings.element : element.value_or("");
    if (probe.element.empty()) {
        *error =
            "'element' is missing: the element to ask, HOST:PORT or unix:PATH (or a module that names one)";
        return std::nullopt;
    }
    // Fills in error for both a missing and a malformed argument, so the callers below only have
    // to return when they get no value.
    const auto endpoint = [&](const char *name) -> std::optional<IpEndpoint> {
        const auto text = get(name);
        if (!text) {
            *error = std::string("'") + name + "' is missing: ADDRESS:PORT of the flow";
            return std::nullopt;
        }
        const auto parsed = IpEndpoint::parse(*text);
        if (!parsed) {
            *error = std::string("'") + name + "': '" + *text +
                     "' is not ADDRESS:PORT (an IPv4 address literal, or an IPv6 one in brackets: "
                     "[2001:db8::1]:443)";
        }
        return parsed;
    };
    const auto source = endpoint("source");
    if (!source) {
        return std::nullopt;
    }
    const auto destination = endpoint("destination");
    if (!destination) {
        return std::nullopt;
    }
    // Compared only after both ends have parsed, since reading the family needs both optionals to
    // hold a value.
    if (source->address.family != destination->address.family) {
        *error = "'source' and 'destination' are of two families: both ends of a flow are IPv4, or IPv6";
        return std::nullopt;
    }
    // Protocol, profile and mode from the request take precedence over the module's. Settings such
    // as timeout, TLS and the all-paths limits are not read from the arguments, so they stay as
    // the module or the defaults have them.
    if (const auto text = get("protocol")) {
        const auto p = protocol_named(*text);
        if (!p) {
            *error = "'protocol': expected tcp or udp";
            return std::nullopt;
        }
        probe.settings.protocol = *p;
    }
    if (const auto text = get("profile")) {
        const auto p = profile_named(*text);
        if (!p) {
            *error = "'profile': expected echo, cpu, interface, memory or perfmon";
            return std::nullopt;
        }
        probe.settings.profile = *p;
    }
    if (const auto text = get("mode")) {
        const auto all = mode_all_paths(*text);
        if (!all) {
            *error = "'mode': expected trace or all_paths";
            return std::nullopt;
        }
        probe.settings.all_paths = *all;
    }
    // Built last, because the protocol may come from the default, the module or the argument just
    // handled.
    probe.flow = IpFlow{*source, *destination, probe.settings.protocol};
    return probe;
}

std::chrono::seconds probe_timeout(std::chrono::seconds module_timeout,
                                   const std::optional<std::string> &header)
{
    if (!header) {
        return module_timeout;
    }
    double scrape = 0;
    const auto [end, ec] = std::from_chars(header->data(), header->data() + header->size(), scrape);
    // Text that is no number, zero, a negative number, "nan" and "inf" all fall back to the
    // module's timeout. The test is written as !(scrape > 0) because a comparison with NaN is
    // false.
    if (ec != std::errc() || !(scrape > 0) || !std::isfinite(scrape)) {
        return module_timeout;
    }
    // Holds back half a second of the time the header gives and rounds down to whole seconds. With
    // a module timeout of 30, a header of "10" gives 9.5 and so 9, and "10.5" gives 10. With a
    // module timeout of 5 both give 5, and "1" comes to 0 and is raised to 1.
    const auto fits = static_cast<long>(std::floor(scrape - 0.5));
    return std::chrono::seconds(std::clamp<long>(fits, 1, module_timeout.count()));
}

}  // namespace kavu::exporter
