// The two readers of JSON topologies give the same tree and the same refusals: simdjson's (the
// library's) and nlohmann-json's events (the statically linked kavu-pathtrace's).
#include "topology_tree.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace tree = kavu::emulator::tree;

namespace {

// The tree as a text: each node's kind, line and scalar, containers with their children.
void describe(const tree::Node &n, std::string &out)
{
    out += std::to_string(n.line()) + ":";
    if (n.IsNull()) {
        out += "~";
    } else if (n.IsScalar()) {
        out += "'" + std::string(n.Scalar()) + "'";
    } else {
        out += n.IsMap() ? "{" : "[";
        const size_t children = n.IsMap() ? 2 * n.size() : n.size();
        for (size_t i = 0; i < children; ++i) {
            describe(n.child(i), out);
            out += " ";
        }
        out += n.IsMap() ? "}" : "]";
    }
}

// What a reader makes of text: the tree's description, or its refusal with the line.
template <class Read>
std::string reading(const std::string &text, Read read)
{
    try {
        const tree::Document doc = read(text);
        std::string out;
        if (doc.root().IsDefined()) {
            describe(doc.root(), out);
        }
        return out;
    } catch (const tree::SyntaxError &e) {
        return "refused at " + std::to_string(e.line) + ": " + e.what();
    }
}

std::string generated(const char *args)
{
    std::string text;
    FILE *out = popen((std::string(KAVU_GEN_NETWORK) + " " + args).c_str(), "r");
    char chunk[4096];
    for (size_t n = 0; out != nullptr && (n = fread(chunk, 1, sizeof chunk, out)) > 0;) {
        text.append(chunk, n);
    }
    if (out != nullptr) {
        pclose(out);
    }
    return text;
}

}  // namespace

TEST(TopologyTree, JsonReadersAgree)
{
    const std::string nested = R"({"a": [1, -2.5e3, true, false, null, "x"],
 "b": {"c": {}, "d": [],
       "e": [[], [{}]]},
 "esc\"aped": "tab\there \u00e9 \ud83d\ude00",
 "n": 10
}
)";
    const char *cases[] = {
        "",
        " \n\t ",
        "{}",
        "[1,\n2\n,3]",
        "7",
        "\n7\n x",
        "{\"k\": 1}\n\n  x",
        "{\"k\": 1} {}",
        "{\"k\": 1,}",
        "{\"k\" 1}",
        "[1, 2",
        "{\"k\": tru}",
        "{\"k\": 01}",
        "{\"k\": \"\\q\"}",
        "{\"a\": 1, \"a\": 2}",
        "{\"a\": {\"b\": 1, \"b\": 2}}",
        "[\"\xff\"]",
        "{\"k\": 1}\n\n",
    };
    std::vector<std::string> texts(std::begin(cases), std::end(cases));
    texts.push_back(nested);
    texts.push_back(nested + "}");
    texts.push_back(generated("--json fat-tree 4"));
    texts.push_back(generated("--json grid 3 4"));
    for (const std::string &text : texts) {
        const std::string simd = reading(text, tree::Document::from_json);
        EXPECT_EQ(reading(text, tree::Document::from_json_events), simd) << text.substr(0, 200);
    }
    // The readers read what they are given: a sample of what they agree on.
    EXPECT_EQ(reading("[1,\n2\n,3]", tree::Document::from_json_events), "1:[1:'1' 2:'2' 3:'3' ]");
    EXPECT_EQ(reading("7", tree::Document::from_json_events), "1:'7'");
    EXPECT_EQ(reading("{\"k\": 1}\n\n  x", tree::Document::from_json_events),
              "refused at 3: malformed JSON: text after the end of the document");
}
