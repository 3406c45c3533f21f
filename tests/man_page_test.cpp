// The manual page against the program: every option of the usage text and
// every option the parser accepts is documented, the page is clean for
// mandoc's linter and renders with man.
//
// The options are found three ways, so that a new one cannot slip past:
// the usage text as printed, the option parser's source (case labels, the
// forms it recognises after an option letter, long options and -f
// keywords), and a probe of every option character on the real binary.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "zarvel_test.h"

namespace {

const std::string page_path = std::string(ZARVEL_SOURCE_DIR) + "/man/zarvel.1";

std::string read_file(const std::string& path)
{
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

std::string join(const std::set<std::string>& names)
{
    std::string all;
    for (const std::string& n : names) all += " " + n;
    return all;
}

// Option words written in the page: "\-" runs such as \-l, \-ws, \-Sf,
// \-f\-drops or \-\-idle\-data\-timeout, taken up to the first character
// that cannot continue an option (a font escape, a blank, a bracket).
std::set<std::string> documented_options()
{
    std::string page = read_file(page_path);
    std::set<std::string> words;
    std::regex word(R"(\\-(\\-)?[A-Za-z0-9]([A-Za-z0-9]|\\-)*)");
    for (std::sregex_iterator it(page.begin(), page.end(), word), end; it != end; ++it) {
        std::string w = it->str();
        std::string plain;
        for (size_t i = 0; i < w.size(); ++i)
            if (w[i] != '\\') plain += w[i];
        words.insert(plain);
    }
    return words;
}

// The options in the usage text. "-S[f][P]" gives -S, -Sf and -SP; "##"
// and "xxx" are value placeholders; "[-options]" is no option.
std::set<std::string> usage_options()
{
    zt::Result r = zt::run({"-h"}, 10000);
    EXPECT_TRUE(r.exited && r.status == 1) << r;
    EXPECT_NE(r.out.find("Usage:"), std::string::npos) << r;
    std::set<std::string> names;
    std::regex token(R"((^|[\s\[(|])(--?[A-Za-z0-9][A-Za-z0-9-]*)((\[[A-Za-z]\])*))");
    for (std::sregex_iterator it(r.out.begin(), r.out.end(), token), end; it != end; ++it) {
        std::string name = (*it)[2].str();
        if (name == "-options") continue;
        if (name.size() > 2 && name.compare(name.size() - 3, 3, "xxx") == 0) name.resize(name.size() - 3);
        names.insert(name);
        std::string groups = (*it)[3].str();
        for (size_t i = 1; i < groups.size(); i += 3) names.insert(name + groups[i]);
    }
    return names;
}

// The options of the parser's source: case labels of the option switch,
// the characters it tests right behind an option letter (opt[2] == 'u',
// strchr(opt + 2, 'f')), every "--long" literal and every -f keyword.
std::set<std::string> parser_options()
{
    std::string src = read_file(std::string(ZARVEL_SOURCE_DIR) + "/src/config/options.cpp");
    EXPECT_FALSE(src.empty());
    std::set<std::string> names;
    std::regex label(R"(case '(.)':)");
    std::regex behind(R"(opt\[2\] [!=]= '(.)'|strchr\(opt \+ 2, '(.)'\))");
    std::regex long_literal(R"re("(--[a-z0-9][a-z0-9-]*)")re");
    std::regex keyword(R"re(\{\s*"([^"]+)",\s*FMT_)re");
    char letter = 0;
    std::smatch m;
    for (const std::string& line : zt::lines(src)) {
        if (std::regex_search(line, m, label) && m[1].str() != "-") {
            letter = m[1].str()[0];
            names.insert(std::string("-") + letter);
        }
        for (std::sregex_iterator it(line.begin(), line.end(), behind), end; it != end; ++it) {
            std::string c = (*it)[1].matched ? (*it)[1].str() : (*it)[2].str();
            if (letter) names.insert(std::string("-") + letter + c);
        }
        for (std::sregex_iterator it(line.begin(), line.end(), long_literal), end; it != end; ++it)
            names.insert((*it)[1].str());
        for (std::sregex_iterator it(line.begin(), line.end(), keyword), end; it != end; ++it)
            names.insert("-f" + (*it)[1].str());
    }
    return names;
}

TEST(ManPage, DocumentsEveryOptionOfTheUsageText)
{
    std::set<std::string> usage = usage_options();
    // The scan must have found the text's options, or it checks nothing.
    for (const char* known : {"-xt", "-Sf", "-SP", "-vv", "-ws", "-I", "-fparse", "--idle-data-timeout"})
        EXPECT_TRUE(usage.count(known)) << known << " not found in the usage text; found:" << join(usage);
    std::set<std::string> page = documented_options();
    for (const std::string& o : usage) EXPECT_TRUE(page.count(o)) << o << " is not in the man page";
}

TEST(ManPage, DocumentsEveryOptionOfTheParser)
{
    std::set<std::string> parsed = parser_options();
    for (const char* known : {"-l", "-uu", "-Ru", "-Ri", "-wb", "-Sf", "-xt", "--nofork", "-fdebugmtu"})
        EXPECT_TRUE(parsed.count(known)) << known << " not found in the parser; found:" << join(parsed);
    std::set<std::string> page = documented_options();
    for (const std::string& o : parsed) EXPECT_TRUE(page.count(o)) << o << " is not in the man page";
}

// Every option character the binary takes (anything but the usage text in
// answer to "-X -V": the version line, or a complaint about the value).
TEST(ManPage, DocumentsEveryOptionLetterTheBinaryTakes)
{
    std::set<std::string> page = documented_options();
    int taken = 0;
    for (char c = '!'; c <= '~'; ++c) {
        if (c == '-') continue;  // long options: checked against the parser's source
        std::string opt = std::string("-") + c;
        zt::Result r = zt::run({opt, "-V"}, 10000);
        ASSERT_TRUE(r.exited) << opt << ": " << r;
        if (r.out.rfind("Usage:", 0) == 0) continue;
        ++taken;
        EXPECT_TRUE(page.count(opt)) << opt << " is taken by zarvel but not in the man page";
    }
    EXPECT_GT(taken, 20);
}

// The rendered page (80 columns) and the tags of the entries in one of its
// sections: the text at the entries' indent, split at ", " so that a tag
// such as "tcp, tcp_interval, tcp_stream" names each of its words.
std::string rendered_page()
{
    zt::Result r = zt::run_cmd({"man", "-l", page_path}, 20000, {.env = {"MANPAGER=cat", "PAGER=cat", "MANWIDTH=80"}});
    EXPECT_FALSE(r.exited && r.status == 127) << "man is not installed (scripts/setup.sh installs man-db)";
    EXPECT_TRUE(r.exited && r.status == 0) << r;
    return r.out;
}

std::set<std::string> entry_tags(const std::string& page, const std::string& section)
{
    std::set<std::string> tags;
    size_t start = page.find("\n" + section + "\n");
    EXPECT_NE(start, std::string::npos) << section;
    if (start == std::string::npos) return tags;
    for (const std::string& line : zt::lines(page.substr(start + section.size() + 2))) {
        if (!line.empty() && line[0] != ' ') break;  // the next section's heading
        if (line.compare(0, 7, "       ") != 0 || line.size() < 8 || line[7] == ' ') continue;
        std::string tag = line.substr(7);
        size_t end = tag.find("  ");  // a short tag shares its line with the text
        if (end != std::string::npos) tag.resize(end);
        for (size_t from = 0;;) {
            size_t comma = tag.find(", ", from);
            std::string word = tag.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
            tags.insert(word.substr(0, word.find(' ')));  // "--workers N" names --workers
            if (comma == std::string::npos) break;
            from = comma + 2;
        }
    }
    return tags;
}

// Each long option has an entry of its own, not a mention inside another's
// text (a lost .TP runs an entry into the one before it).
TEST(ManPage, EveryLongOptionHasItsOwnEntry)
{
    std::string page = rendered_page();
    std::set<std::string> tags = entry_tags(page, "OPTIONS");
    for (const char* known : {"--bidir", "--fq-rate", "--workers"}) EXPECT_TRUE(tags.count(known)) << known << join(tags);
    for (const std::string& o : parser_options()) {
        if (o.rfind("--", 0) != 0) continue;
        EXPECT_TRUE(tags.count(o)) << o << " has no entry of its own in OPTIONS";
    }
}

// Each JSON type the program writes (by the first key of a line) has its
// entry in JSON OUTPUT.
TEST(ManPage, DocumentsEveryJsonType)
{
    std::string src = read_file(std::string(ZARVEL_SOURCE_DIR) + "/src/config/json_line.cpp");
    std::regex row(R"re(\{"[a-z_]+", "([a-z_]+)"\},)re");
    std::set<std::string> types;
    for (std::sregex_iterator it(src.begin(), src.end(), row), end; it != end; ++it) types.insert((*it)[1].str());
    for (const char* known : {"io", "header", "verdict", "udpstats"})
        EXPECT_TRUE(types.count(known)) << known << " not found in json_line.cpp; found:" << join(types);
    std::set<std::string> tags = entry_tags(rendered_page(), "JSON OUTPUT");
    for (const std::string& t : types) EXPECT_TRUE(tags.count(t)) << t << " has no entry in JSON OUTPUT";
}

const std::string plot_page_path = std::string(ZARVEL_SOURCE_DIR) + "/man/zarvel-plot.1";

TEST(ManPage, PassesMandocLint)
{
    for (const std::string& page : {page_path, plot_page_path}) {
        zt::Result r = zt::run_cmd({"mandoc", "-Tlint", "-Wwarning", page}, 20000);
        ASSERT_FALSE(r.exited && r.status == 127) << "mandoc is not installed (scripts/setup.sh installs it)";
        EXPECT_TRUE(r.exited && r.status == 0) << page << "\n" << r;
    }
}

// man renders both pages with their sections.
TEST(ManPage, RendersWithMan)
{
    std::vector<std::pair<std::string, std::vector<const char*>>> pages = {
        {page_path,
         {"NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "SERVER VARIANTS", "THIRD PARTY TRANSFERS",
          "TRACEROUTE MODE", "OUTPUT", "EXIT STATUS", "FILES", "SECURITY", "EXAMPLES"}},
        {plot_page_path, {"NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXIT STATUS", "EXAMPLES"}},
    };
    for (const auto& [page, sections] : pages) {
        zt::Result r =
            zt::run_cmd({"man", "-l", page}, 20000, {.env = {"MANPAGER=cat", "PAGER=cat", "MANWIDTH=80"}});
        ASSERT_FALSE(r.exited && r.status == 127) << "man is not installed (scripts/setup.sh installs man-db)";
        EXPECT_TRUE(r.exited && r.status == 0) << page << "\n" << r;
        for (const char* section : sections)
            EXPECT_NE(r.out.find(std::string("\n") + section + "\n"), std::string::npos) << section << "\n" << r.out;
    }
}

// A .PP inside a .TP ends the tagged paragraph, and what follows falls
// back to the left margin. In the rendered FILES section only the file
// names stand at the section's indent; every other line (the text and the
// services example) is indented under its name; a name has no blank.
TEST(ManPage, FilesEntriesStayUnderTheirNames)
{
    zt::Result r = zt::run_cmd({"man", "-l", page_path}, 20000, {.env = {"MANPAGER=cat", "PAGER=cat", "MANWIDTH=80"}});
    ASSERT_FALSE(r.exited && r.status == 127) << "man is not installed (scripts/setup.sh installs man-db)";
    ASSERT_TRUE(r.exited && r.status == 0) << r;
    size_t start = r.out.find("\nFILES\n");
    ASSERT_NE(start, std::string::npos) << r.out;
    std::set<std::string> names;
    std::vector<std::string> under;
    for (const std::string& line : zt::lines(r.out.substr(start + 7))) {
        if (!line.empty() && line[0] != ' ') break;  // the next section's heading
        size_t indent = line.find_first_not_of(' ');
        if (indent == std::string::npos) continue;
        if (indent <= 7)
            names.insert(line.substr(indent));
        else
            under.push_back(line.substr(indent));
    }
    EXPECT_TRUE(names.count("/etc/services")) << join(names);
    for (const std::string& n : names)
        EXPECT_EQ(n.find(' '), std::string::npos) << "not a file name, but at the names' indent: " << n;
    int services = 0;
    for (const std::string& l : under) services += std::regex_match(l, std::regex(R"(zarvel6?(-data)? +500[01]/tcp)"));
    EXPECT_EQ(services, 4) << "services lines under /etc/services";
}

}  // namespace
