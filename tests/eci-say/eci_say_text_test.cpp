// Cutting text into sentences for the index marks eci-say places after each.
#include <gtest/gtest.h>

#include "tools/eci-say/text.h"

namespace {

// Checks client::split_sentences against a table of inputs and the exact pieces expected back.
// Each row becomes a test of its own: the table feeds it to the fixture as the parameter, and one
// shared body splits the text and compares. Rows share no state, so a new case needs only a new
// row.
struct SplitCase {
    // Becomes part of the test's name, so it must be unique in the table and hold only letters and
    // digits, as GoogleTest requires.
    const char* name;
    std::string text;
    std::vector<std::string> sentences;
};

// Test names carry the case's name; the rest is not printed.
void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.name; }

class SplitSentences : public ::testing::TestWithParam<SplitCase> {};

// Comparing whole vectors checks count, order and every byte, so a stray space or an extra empty
// sentence fails.
TEST_P(SplitSentences, GivesTheSentencesInOrder) {
    EXPECT_EQ(client::split_sentences(GetParam().text), GetParam().sentences);
}

using S = std::vector<std::string>;

// Several rows work in pairs to pin a rule from both sides: "Dr." does not end a sentence but
// "Dr!" does, and the initial "J." does not but the lower-case "a." does. The period in "3.14"
// needs whitespace after it to count, while the ideographic stops split with none.
INSTANTIATE_TEST_SUITE_P(
    Table, SplitSentences,
    ::testing::Values(
        SplitCase{"Empty", "", S{}}, SplitCase{"OnlyWhitespace", " \n\t \r\n ", S{}},
        SplitCase{"OneWithoutEnd", "hello world", S{"hello world"}},
        SplitCase{"ThreeKindsOfEnd", "One. Two! Three? Four", S{"One.", "Two!", "Three?", "Four"}},
        SplitCase{"RunsOfEnds", "Really?! Yes... Fine.", S{"Really?!", "Yes...", "Fine."}},
        SplitCase{"Ellipsis", "Wait\u2026 then go.", S{"Wait\u2026", "then go."}},
        SplitCase{"DecimalNumber", "Pi is 3.14 or so. Yes.", S{"Pi is 3.14 or so.", "Yes."}},
        SplitCase{"NoSpaceAfterPeriod", "See example.com for more.", S{"See example.com for more."}},
        SplitCase{"ClosingQuoteStays", "He said \"Stop.\" Then he left.",
                  S{"He said \"Stop.\"", "Then he left."}},
        SplitCase{"ClosingBracketStays", "(This is it.) Next.", S{"(This is it.)", "Next."}},
        SplitCase{"CurlyQuote", "\u201CGo!\u201D she said.", S{"\u201CGo!\u201D", "she said."}},
        SplitCase{"TitleAbbreviation", "Dr. Smith met Mr. Jones. They spoke.",
                  S{"Dr. Smith met Mr. Jones.", "They spoke."}},
        SplitCase{"Initials", "J. R. Tolkien wrote it. Yes.", S{"J. R. Tolkien wrote it.", "Yes."}},
        SplitCase{"LatinAbbreviation", "Fruit, e.g. apples. More.", S{"Fruit, e.g. apples.", "More."}},
        SplitCase{"AbbreviationNeedsPeriod", "Call Dr! Now.", S{"Call Dr!", "Now."}},
        SplitCase{"LowerCaseSingleLetterEnds", "Plan a. Plan b.", S{"Plan a.", "Plan b."}},
        SplitCase{"WhitespaceCollapsed", "  Hello,\n   big\tworld.  ", S{"Hello, big world."}},
        SplitCase{"SingleLineBreakJoins", "A line\ngoes on. Next.", S{"A line goes on.", "Next."}},
        SplitCase{"BlankLineEnds", "Heading\n\nBody text.", S{"Heading", "Body text."}},
        SplitCase{"BlankLineWithSpaces", "Item one\n  \r\n Item two", S{"Item one", "Item two"}},
        SplitCase{"IdeographicStops", "\u4F60\u597D\u3002\u518D\u89C1\uFF01\u597D\uFF1F",
                  S{"\u4F60\u597D\u3002", "\u518D\u89C1\uFF01", "\u597D\uFF1F"}},
        SplitCase{"NonAsciiKept", "\u00C7a va? Tr\u00E8s bien.", S{"\u00C7a va?", "Tr\u00E8s bien."}},
        SplitCase{"OnlyPunctuation", "...", S{"..."}}),
    [](const auto& info) { return info.param.name; });

}  // namespace
