/*
 * Checks the two sides of the JSON text helpers: texts passed through or quoted, and numbers
 * written without a document. Both tests walk a table of inputs with their expected output. The
 * number test then compares 280000 generated values with Qt's own JSON writer, which serves as the
 * reference. The generator has a fixed seed, so a value that fails comes back on the next run.
 */
#include "jsontext.h"
#include "qt_print.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

namespace {

TEST(JsonText, TextsThatHoldAJsonValueStayAsTheyAreOthersBecomeStrings)
{
    struct Case
    {
        // A literal converted to QByteArray ends at its first zero byte, so the row that contains
        // one passes its length, 7, to keep the bytes after it.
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

// A double as Qt's JSON writer writes it: the value the number writer
// must match.
QByteArray qtNumber(double value)
{
    // QJsonDocument takes an array or object at the top, so the value travels in an array and the
    // brackets are cut off: "[0.1]" has 5 bytes, and the 3 from index 1 are "0.1".
    const QByteArray array = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    return array.mid(1, array.size() - 2);
}

QByteArray numberText(double value)
{
    // The leading "x" proves that the writer appends: if it replaced the content, cutting one byte
    // would turn "0.1" into ".1".
    QByteArray out("x");
    appendJsonNumber(out, value);
    return out.mid(1);
}

TEST(JsonText, NumbersAreWrittenAsQtWritesThem)
{
    // Each form and each border between two forms.
    const struct
    {
        double value;
        // Below 2^64 (about 1.8447e19) whole numbers are written in full, so 1.8e19 has 20 digits
        // while 1.9e19 gets an exponent. 2^60 ends in 6976 but is written with 7000, as the
        // shortest digits are padded with zeros.
        const char* text;
    } cases[] = {
        {0.0, "0"},
        {-0.0, "0"},
        {-3.0, "-3"},
        {0.1, "0.1"},
        {double(0.1f), "0.10000000149011612"},
        {0.0001, "0.0001"},
        {0.00012345, "0.00012345"},
        {1e-05, "1e-05"},
        {1.2345e-05, "1.2345e-05"},
        {5e-324, "5e-324"},
        {123456.703125, "123456.703125"},
        {9007199254740993.0, "9007199254740992"},
        {std::ldexp(1.0, 60), "1152921504606847000"},
        {1.8e19, "18000000000000000000"},
        {-1e19, "-10000000000000000000"},
        {1.9e19, "1.9e+19"},
        {2.6585549044833059e+20, "265855490448330600000"},
        {1.2345e20, "1.2345e+20"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {std::numeric_limits<double>::quiet_NaN(), "null"},
        {-std::numeric_limits<double>::infinity(), "null"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(numberText(c.value), QByteArray(c.text)) << c.text;
        // Holds Qt to the same table, so a change in Qt's format shows up here and not as an error
        // of the writer.
        EXPECT_EQ(qtNumber(c.value), QByteArray(c.text)) << c.text;
    }

    // Values of every size and length of digits against Qt's own writer:
    // any bits, widened floats (what the robot sends), whole numbers around
    // 2^53 and 2^64, and a few digits at every power of ten.
    std::mt19937_64 random(20261217);
    int differing = 0;
    const auto check = [&](double value) {
        const QByteArray expected = qtNumber(value);
        const QByteArray written = numberText(value);
        // Every mismatch is counted, but only the first ten are printed; the check after the loop
        // fails on the total.
        if (written != expected && ++differing <= 10) {
            ADD_FAILURE() << "for " << expected.toStdString() << " written " << written.toStdString();
        }
    };
    for (int i = 0; i < 40000; ++i) {
        const quint64 bits = random();
        double anyDouble;
        std::memcpy(&anyDouble, &bits, sizeof anyDouble);
        check(anyDouble);
        const quint32 floatBits = quint32(bits >> 32);
        float anyFloat;
        std::memcpy(&anyFloat, &floatBits, sizeof anyFloat);
        check(double(anyFloat));
        check(double(float(std::uniform_real_distribution<double>(-30, 30)(random))));
        // The shift of 0 to 63 bits gives whole numbers of every magnitude, negative ones
        // included.
        check(double(qint64(random()) >> (random() % 64)));
        // The exponents 50 to 69 reach across both 2^53 and 2^64.
        check(std::ldexp(1.0 + double(random() % 1024) / 1024, int(random() % 20) + 50));
        const int digits = 1 + int(random() % 17);
        const double mantissa = double(random() % quint64(std::pow(10.0, digits)));
        const double scale = std::pow(10.0, int(random() % 60) - 30);
        check(mantissa * scale);
        check(double(float(-mantissa * scale)));
    }
    EXPECT_EQ(differing, 0);
}

} // namespace
