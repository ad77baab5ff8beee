#include "jsontext.h"
#include "qt_print.h"

#include <gtest/gtest.h>

namespace {

TEST(JsonText, TextsThatHoldAJsonValueStayAsTheyAreOthersBecomeStrings)
{
    struct Case
    {
        QByteArray text;
        QByteArray json;
    } cases[] = {
        {R"({"firmware": "1.4", "boards": [1, 2]})", R"({"firmware": "1.4", "boards": [1, 2]})"},
        {"[]", "[]"},
        {" 3.5e2 ", " 3.5e2 "},
        {R"("quoted")", R"("quoted")"},
        {"true", "true"},
        {"null", "null"},
        {"", ""},
        {"firmware 1.4", R"("firmware 1.4")"},
        {"two\nlines\tand \"quotes\"", R"("two\nlines\tand \"quotes\"")"},
        {"{\"cut\": 1", R"("{\"cut\": 1")"},
        {"1, 2", R"("1, 2")"},
        {"[1], [2]", R"("[1], [2]")"},
        {"]", R"("]")"},
        {"  ", R"("  ")"},
        {"True", R"("True")"},
        {QByteArray("[\"a\0b\"]", 7), R"("[\"a)" "\\u0000" R"(b\"]")"},
        {"[\"\xff\"]", "\"[\\\"\xef\xbf\xbd\\\"]\""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(asJsonValue(c.text), c.json) << c.text.toStdString();
    }
}

} // namespace
