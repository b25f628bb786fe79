/*
 * Checks the two steps that turn the shell's arguments into something to run: the text after /C is
 * put together, then split into words and redirections. The tables give exact results, including
 * which special characters must stay ordinary text.
 */
#include <gtest/gtest.h>

#include "dos/command_line.h"

namespace kestra {
namespace {

// Words are joined by one blank and keep their own: "BACKUP  " and README end up three blanks
// apart. An empty command after /C is still a command, while no word after it gives no value.
TEST(CommandTextFromArguments, TakesTheWordsAfterSlashC) {
    struct Case {
        std::vector<const char*> argv;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {{"kestra-shell", "/C", "dir > jxqrtemp.fil"}, "dir > jxqrtemp.fil"},
        {{"kestra-shell", "/c", "pkzip", "-d", "BACKUP  ", "README"}, "pkzip -d BACKUP   README"},
        {{"kestra-shell", "/Cdir"}, "dir"},
        {{"kestra-shell", "/C", ""}, ""},
        {{"kestra-shell", "/C"}, std::nullopt},
        {{"kestra-shell"}, std::nullopt},
        {{"kestra-shell", "-c", "dir"}, std::nullopt},
        {{"kestra-shell", "dir"}, std::nullopt},
        {{"kestra-shell", "/K", "dir"}, std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(commandTextFromArguments(static_cast<int>(c.argv.size()), c.argv.data()), c.expected)
            << (c.argv.size() > 1 ? c.argv[1] : "(none)");
}

// The defaults mean no redirection, so rows without one can leave these fields out.
struct ParseCase {
    std::string text;
    std::vector<std::string> words;
    std::optional<std::string> input = {};
    std::optional<std::string> output = {};
    bool append = false;
};

// Quotes protect blanks and redirection signs, and quoted and bare parts that touch form one word.
// Of two redirections the last wins along with its mode, so ">>a >b" does not append. Characters
// such as $, ; and | have no special meaning.
TEST(ParseCommandLine, SplitsWordsAndTakesOutRedirections) {
    const ParseCase cases[] = {
        {"dir > jxqrtemp.fil", {"dir"}, {}, "jxqrtemp.fil"},
        {"dir>jxqrtemp.fil", {"dir"}, {}, "jxqrtemp.fil"},
        {"dir >>log.txt", {"dir"}, {}, "log.txt", true},
        {"dir >> log.txt", {"dir"}, {}, "log.txt", true},
        {"pkzip -d BACKUP   README", {"pkzip", "-d", "BACKUP", "README"}},
        {"pkzip -z BACKUP   <C:\\BIN\\KESTRA.CMT", {"pkzip", "-z", "BACKUP"}, "C:\\BIN\\KESTRA.CMT"},
        {"pkzip -z BACKUP < /tmp/k.cmt", {"pkzip", "-z", "BACKUP"}, "/tmp/k.cmt"},
        {"<in.txt prog a", {"prog", "a"}, "in.txt"},
        {"prog a<in.txt b", {"prog", "a", "b"}, "in.txt"},
        {"prog\ta\t\tb", {"prog", "a", "b"}},
        {"  prog   ", {"prog"}},
        {"prog \"my archive.zip\" x", {"prog", "my archive.zip", "x"}},
        {"prog a\"b c\"d", {"prog", "ab cd"}},
        {"prog \"\" x", {"prog", "", "x"}},
        {"prog \"a>b\" \"<c\"", {"prog", "a>b", "<c"}},
        {"prog <\"my comment.txt\"", {"prog"}, "my comment.txt"},
        {"prog \"unclosed quote", {"prog", "unclosed quote"}},
        {"prog >a >b", {"prog"}, {}, "b"},
        {"prog >>a >b", {"prog"}, {}, "b", false},
        {"prog $(rm -rf x) `id` a;b a|b a&b 'q' \\n",
         {"prog", "$(rm", "-rf", "x)", "`id`", "a;b", "a|b", "a&b", "'q'", "\\n"}},
        {"", {}},
        {"   ", {}},
        {">out.txt", {}, {}, "out.txt"},
    };
    for (const ParseCase& c : cases) {
        ParsedCommandLine parsed = parseCommandLine(c.text);
        // Ends the test at once, since the fields below mean little after an error.
        ASSERT_TRUE(parsed.ok()) << c.text << ": " << parsed.error;
        EXPECT_EQ(parsed.command.words, c.words) << c.text;
        EXPECT_EQ(parsed.command.inputPath, c.input) << c.text;
        EXPECT_EQ(parsed.command.outputPath, c.output) << c.text;
        EXPECT_EQ(parsed.command.appendOutput, c.append) << c.text;
    }
}

// Another redirection sign, a quoted empty text or only blanks don't count as a name; ">>>x" is
// read as ">>" with ">" where its name belongs.
TEST(ParseCommandLine, RefusesARedirectionWithoutAName) {
    for (const char* text : {"pkzip -z BACKUP <", "pkzip -z BACKUP <   ", "dir >", "dir >>", "dir >>>x", "prog < > out",
                             "prog <\"\"", "prog >\t", "prog <>x"}) {
        ParsedCommandLine parsed = parseCommandLine(text);
        EXPECT_FALSE(parsed.ok()) << text;
        EXPECT_NE(parsed.error.find("no file name"), std::string::npos) << text;
    }
}

} // namespace
} // namespace kestra
