/*
 * Pins down how JSON values turn into switch states and how a request body with a list of them is
 * accepted or refused. The first test covers single values through jsonValueToBool; the others
 * pass whole bodies and an expected count to SwitchValues::parse and look at its outcome, values
 * and error text.
 */
#include "qt_print.h"
#include "switchvalues.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

namespace {

// Numbers count as true only above zero, so 1e-300 is true and -1 false. Words match in any case
// but are not trimmed: "Yes" is true, "yes " is not.
TEST(JsonValueToBool, ValueTable)
{
    const struct
    {
        const char* json; // one element of an array
        bool expected;
    } cases[] = {
        {"true", true},      {"false", false},   {"1", true},         {"0", false},
        {"0.5", true},       {"-1", false},      {"1e-300", true},    {"\"true\"", true},
        {"\"TRUE\"", true},  {"\"Yes\"", true},  {"\"yes \"", false}, {"\"no\"", false},
        {"\"1\"", false},    {"\"\"", false},    {"null", false},     {"[1]", false},
        {"{\"a\":1}", false},
    };
    for (const auto& c : cases) {
        // A QJsonDocument holds an array or an object, so a bare value such as 0.5 is parsed as
        // [0.5] and read back at index 0.
        const QJsonDocument doc = QJsonDocument::fromJson(QByteArray("[") + c.json + "]");
        ASSERT_TRUE(doc.isArray()) << c.json;
        EXPECT_EQ(jsonValueToBool(doc.array().at(0)), c.expected) << c.json;
    }
}

TEST(SwitchValues, MixedValuesBecomeOnesAndZerosInOrder)
{
    const SwitchValues r =
        SwitchValues::parse(R"([1, 0, "yes", "TRUE", "no", 0.5, -1, null])", 8);
    ASSERT_EQ(r.outcome, SwitchValues::Accepted);
    EXPECT_EQ(r.values, (std::vector<int>{1, 0, 1, 1, 0, 1, 0, 0}));
}

TEST(SwitchValues, RefusesWrongCountsAndNonArrays)
{
    // The object has two members for a count of 2 and is still refused, as WrongCount rather than
    // InvalidJson, because it is well-formed JSON.
    const struct
    {
        const char* body;
        int count;
    } cases[] = {
        {"[1,1,1,1,1,1,1]", 8}, {"[1,1,1,1,1,1,1,1,1]", 8}, {"[]", 8},
        {"[1]", 2},             {"[1,1,1]", 2},             {R"({"a":1,"b":0})", 2},
    };
    for (const auto& c : cases) {
        const SwitchValues r = SwitchValues::parse(c.body, c.count);
        EXPECT_EQ(r.outcome, SwitchValues::WrongCount) << c.body;
        EXPECT_TRUE(r.values.empty()) << c.body;
    }
    EXPECT_EQ(SwitchValues::parse("[true, false]", 2).outcome, SwitchValues::Accepted);
}

TEST(SwitchValues, InvalidJsonCarriesTheParserText)
{
    for (const char* body : {"", "1,0", "[1, 0", "on"}) {
        const SwitchValues r = SwitchValues::parse(body, 2);
        EXPECT_EQ(r.outcome, SwitchValues::InvalidJson) << body;
        EXPECT_FALSE(r.jsonError.isEmpty()) << body;
    }
}

} // namespace
