/*
 * Checks the sensor bodies in two ways. Some tests compare literal text or parse the body and look
 * at its keys, types and values. The others build the same value as a QJsonDocument and demand
 * identical bytes, which is what protects the hand-written output in sensorjson.cpp: member order,
 * blanks, number format and escapes. Their inputs are chosen to include values that are awkward to
 * write, such as infinities, control characters and empty arrays.
 */
#include "qt_print.h"
#include "sensorjson.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

namespace {

// The checks in here do not end the calling test. After a parse failure it returns an empty
// object, so the caller's comparison of keys fails as well.
QJsonObject parseObject(const QByteArray& body)
{
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(body, &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << body.toStdString();
    EXPECT_TRUE(doc.isObject()) << body.toStdString();
    return doc.object();
}

TEST(SensorJson, OdometryIsAnIndentedArrayWithWidenedFloats)
{
    // The first three numbers are doubles and the next three floats, so the same 0.1 appears once
    // in its short form and once with the digits that widening brings out. Whole numbers have no
    // decimal point.
    EXPECT_EQ(odometryJson(1.5, -0.25, 0.1, 0.1f, 0.0f, -1.0f, 42),
              QByteArray("[\n"
                         "    1.5,\n"
                         "    -0.25,\n"
                         "    0.1,\n"
                         "    0.10000000149011612,\n"
                         "    0,\n"
                         "    -1,\n"
                         "    42\n"
                         "]\n"));
    EXPECT_EQ(odometryJson(0, 0, 0, 0, 0, 0, 0),
              QByteArray("[\n    0,\n    0,\n    0,\n    0,\n    0,\n    0,\n    0\n]\n"));
}

TEST(SensorJson, BumperAndInputArrays)
{
    EXPECT_EQ(bumperJson(true), QByteArray("{\n    \"value\": true\n}\n"));

    // The buffer has ten entries but only the first four are asked for: 1, 0, 2, -1 become true,
    // false, true, false, since a value has to be above 0 to count as on.
    const int digital[10] = {1, 0, 2, -1, 1, 0, 0, 1, 1, 1};
    EXPECT_EQ(digitalInputJson(digital, 4),
              QByteArray("[\n    true,\n    false,\n    true,\n    false\n]\n"));
    // An empty array still spans two lines in Qt's indented form.
    EXPECT_EQ(digitalInputJson(digital, 0), QByteArray("[\n]\n"));

    // 2.5 is exact as a float and keeps its short form; 0.1 is not and shows its widened digits.
    const float analog[10] = {0.1f, 2.5f, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(analogInputJson(analog, 2),
              QByteArray("[\n    0.10000000149011612,\n    2.5\n]\n"));

    // The ninth value, 0.25, must be the last one written; the 7 behind it shows that reading
    // stops after distanceSensorCount entries.
    const float distances[10] = {0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.25f, 7.0f};
    const QJsonArray array = QJsonDocument::fromJson(distanceSensorJson(distances)).array();
    ASSERT_EQ(array.size(), 9);
    EXPECT_EQ(array.at(8).toDouble(), 0.25);
}

TEST(SensorJson, PowerManagementKeysAndTypes)
{
    PowerManagementValues values;
    values.voltage = 24.1f;
    values.extPower = true;
    values.numChargers = 2;
    // Contains a letter outside ASCII, so the comparison at the end also covers the way through
    // UTF-8 and back.
    values.batteryType = QString::fromUtf8("Pb \xc3\xa4");
    values.batteryLow = false;
    values.batteryLowShutdownCounter = 0;
    const QByteArray body = powerManagementJson(values);
    const QJsonObject o = parseObject(body);
    // keys() returns sorted names whatever their order in the body, so this checks the set of
    // names only. The order is covered by the byte comparison further down.
    EXPECT_EQ(o.keys(), (QStringList{"batteryLow", "batteryLowShutdownCounter", "batteryType",
                                     "ext_power", "num_chargers", "voltage"}));
    // Looks at the raw text, because the digits as written are no longer visible after parsing.
    EXPECT_TRUE(body.contains("\"voltage\": 24.100000381469727")) << body.toStdString();
    EXPECT_TRUE(o["ext_power"].isBool());
    EXPECT_TRUE(o["batteryLow"].isBool());
    EXPECT_EQ(o["num_chargers"].toDouble(), 2.0);
    EXPECT_EQ(o["batteryType"].toString(), values.batteryType);
}

TEST(SensorJson, ChargerVersionTextAndSignedTime)
{
    ChargerValues values;
    values.chargerNumber = 1;
    values.time = 4294967295u; // the library's unsigned value, written as signed 32 bits
    values.batteryVoltage = 12.5f;
    values.stateNumber = 3;
    values.state = "charging";
    values.versionMajor = 2;
    values.versionMinor = 10;
    values.versionPatch = 7;
    const QJsonObject o = parseObject(chargerJson(values));
    EXPECT_EQ(o.keys(), (QStringList{"bat1temp", "bat2temp", "batteryVoltage", "chargerNumber",
                                     "chargingCurrent", "state", "state_number", "time", "version"}));
    // 4294967295 has all 32 bits set, which reads as -1 when taken as signed.
    EXPECT_EQ(o["time"].toDouble(), -1.0);
    // The two-digit minor number shows that the parts are joined as whole numbers.
    EXPECT_EQ(o["version"].toString(), QString("2.10.7"));
    EXPECT_EQ(o["state"].toString(), QString("charging"));
    EXPECT_EQ(o["chargerNumber"].toDouble(), 1.0);
    EXPECT_EQ(o["batteryVoltage"].toDouble(), 12.5);
}

// The power and charger readings are written without a document: byte for
// byte what Qt's indented document writes, for odd numbers and texts too.
TEST(SensorJson, PowerAndChargersAreTheBytesOfQtsDocument)
{
    // JSON has no form for infinity and NaN, and Qt writes null for them; the direct writer has to
    // do the same.
    const float numbers[] = {0.0f, -0.0f, 24.1f, -3.5f, 1e-30f, 3e38f, 123456.7f,
                             std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()};
    // Empty, plain and multi-byte texts, then characters that need a backslash, control
    // characters, and a leading zero character. That one is put together from a QChar because a
    // literal would end at the zero.
    const QString texts[] = {"", "Li-Ion 24 V", QString::fromUtf8("Pb \xc3\xa4 \xe2\x82\xac"),
                             "quote \" back\\slash", "tab\tnew\nline\x01\x1f end", QString(QChar(0)) + "zero"};
    // The smallest int is written as a subtraction because 2147483648 does not fit into an int
    // literal.
    const int counts[] = {0, 1, -1, 2147483647, -2147483647 - 1};
    // The tables have 9, 6 and 5 entries and are indexed by remainder, so 24 rounds reach every
    // entry of each, though not every combination.
    for (size_t i = 0; i < 24; ++i) {
        SCOPED_TRACE(i);
        PowerManagementValues power;
        power.voltage = numbers[i % 9];
        power.extPower = i % 2 == 0;
        power.numChargers = counts[i % 5];
        power.batteryType = texts[i % 6];
        power.batteryLow = i % 3 == 0;
        // Shifted by two so that the two counters differ within a round: round 0 has 0 chargers
        // and a counter of -1. Swapped members would therefore show.
        power.batteryLowShutdownCounter = counts[(i + 2) % 5];
        // QJsonObject sorts its members, so the order in which they are listed here does not
        // matter; equal bytes prove that the writer's order is the sorted one.
        EXPECT_EQ(powerManagementJson(power),
                  QJsonDocument(QJsonObject{
                                    {"voltage", double(power.voltage)},
                                    {"ext_power", power.extPower},
                                    {"num_chargers", power.numChargers},
                                    {"batteryType", power.batteryType},
                                    {"batteryLow", power.batteryLow},
                                    {"batteryLowShutdownCounter", power.batteryLowShutdownCounter},
                                })
                      .toJson(QJsonDocument::Indented));

        ChargerValues charger;
        charger.chargerNumber = int(i % 2);
        // Every fourth round has a time beyond the signed range; the others stay far below it, at
        // most 23 * 1000003 = 23000069.
        charger.time = i % 4 == 0 ? 4294967295u : unsigned(i * 1000003);
        charger.batteryVoltage = numbers[i % 9];
        // Each field starts one entry further on, so round 0 has 0, -0, 24.1 and -3.5 in the four
        // fields and a mix-up between them would be noticed.
        charger.chargingCurrent = numbers[(i + 1) % 9];
        charger.bat1temp = numbers[(i + 2) % 9];
        charger.bat2temp = numbers[(i + 3) % 9];
        charger.stateNumber = counts[i % 5];
        charger.state = texts[(i + 1) % 6];
        charger.versionMajor = counts[i % 5];
        charger.versionMinor = int(i);
        charger.versionPatch = 7;
        EXPECT_EQ(chargerJson(charger),
                  QJsonDocument(QJsonObject{
                                    {"chargerNumber", charger.chargerNumber},
                                    {"time", static_cast<qint32>(charger.time)},
                                    {"batteryVoltage", double(charger.batteryVoltage)},
                                    {"chargingCurrent", double(charger.chargingCurrent)},
                                    {"bat1temp", double(charger.bat1temp)},
                                    {"bat2temp", double(charger.bat2temp)},
                                    {"state_number", charger.stateNumber},
                                    {"state", charger.state},
                                    {"version", QString("%1.%2.%3")
                                                    .arg(charger.versionMajor)
                                                    .arg(charger.versionMinor)
                                                    .arg(charger.versionPatch)},
                                })
                      .toJson(QJsonDocument::Indented));
    }
}

TEST(SensorJson, ScanKeepsItsArrayLengthsAndUnsignedCounters)
{
    zor::kestro::api2::LaserRangeFinderReadings readings;
    // Above 2147483647, so passing through a signed 32-bit number would make it negative.
    readings.seq = 3000000000u;
    readings.stamp = 1234;
    readings.angle_min = -1.5f;
    readings.angle_increment = 0.1f;
    readings.ranges = {1.0f, 2.0f, 0.0f};
    // One intensity against three ranges: the arrays have independent lengths, and neither is
    // filled up or cut to match the other.
    readings.intensities = {5.0f};
    const QJsonObject o = parseObject(scanJson(readings));
    EXPECT_EQ(o.keys(), (QStringList{"angle_increment", "angle_max", "angle_min", "intensities",
                                     "range_max", "range_min", "ranges", "scan_time", "seq",
                                     "stamp", "time_increment"}));
    EXPECT_EQ(o["seq"].toDouble(), 3000000000.0);
    EXPECT_EQ(o["stamp"].toDouble(), 1234.0);
    EXPECT_EQ(o["angle_increment"].toDouble(), double(0.1f));
    EXPECT_EQ(o["ranges"].toArray().size(), 3);
    EXPECT_EQ(o["intensities"].toArray().size(), 1);

    // Readings without values must still give both members as empty arrays, not leave them out or
    // write null.
    const QJsonObject empty = parseObject(scanJson({}));
    EXPECT_TRUE(empty["ranges"].isArray());
    EXPECT_TRUE(empty["ranges"].toArray().isEmpty());
    EXPECT_TRUE(empty["intensities"].toArray().isEmpty());
}

// A scan as a QJsonDocument writes it.
QByteArray documentScanJson(const zor::kestro::api2::LaserRangeFinderReadings& readings,
                            QJsonDocument::JsonFormat format = QJsonDocument::Indented)
{
    const auto array = [](const std::vector<float>& values) {
        QJsonArray a;
        for (float v : values) {
            a.append(double(v));
        }
        return a;
    };
    // The expected text comes from Qt itself. The counters go in as qint64, which holds every
    // unsigned 32-bit value, and the floats are widened just as the direct writer does it.
    return QJsonDocument(QJsonObject{
                             {"seq", qint64(readings.seq)},
                             {"stamp", qint64(readings.stamp)},
                             {"angle_min", double(readings.angle_min)},
                             {"angle_max", double(readings.angle_max)},
                             {"angle_increment", double(readings.angle_increment)},
                             {"time_increment", double(readings.time_increment)},
                             {"scan_time", double(readings.scan_time)},
                             {"range_min", double(readings.range_min)},
                             {"range_max", double(readings.range_max)},
                             {"ranges", array(readings.ranges)},
                             {"intensities", array(readings.intensities)},
                         })
        .toJson(format);
}

TEST(SensorJson, ScansAndArraysAreTheBytesOfQtsDocument)
{
    // Scans as the robot sends them and odd ones: empty, no echo (0),
    // infinities and NaN (null), tiny and huge values, -0.
    std::mt19937 random(17);
    // The generator above has a fixed seed, so a scan number that fails comes up again with the
    // same values on the next run.
    std::uniform_real_distribution<float> metres(0.0f, 30.0f);
    const float odd[] = {0.0f, -0.0f, std::numeric_limits<float>::infinity(),
                         std::numeric_limits<float>::quiet_NaN(), 1e-30f, 3e38f, 1e-5f, 123456.7f};
    for (int scan = 0; scan < 60; ++scan) {
        zor::kestro::api2::LaserRangeFinderReadings readings;
        // The first scan takes the largest unsigned 32-bit number; the others take whatever the
        // generator gives.
        readings.seq = scan == 0 ? 4294967295u : random();
        readings.stamp = random();
        readings.angle_min = -2.35619f;
        readings.angle_max = metres(random) - 15.0f;
        readings.angle_increment = 0.0065540750511f;
        readings.time_increment = scan % 3 == 0 ? 0.0f : 1.7361e-05f;
        readings.scan_time = 0.1f;
        readings.range_min = 0.02f;
        // Runs through the odd values so that a single member meets them too, not just array
        // elements: scan 2 has infinity here and scan 3 has NaN.
        readings.range_max = odd[scan % 8];
        // The first two scans are empty for certain, one with an even and one with an odd number;
        // the others have 0 to 399 ranges.
        const size_t count = scan < 2 ? 0 : random() % 400;
        for (size_t i = 0; i < count; ++i) {
            // Odd values sit at 5, 42, 79 and so on. As 37 leaves 5 when divided by 8, the picks
            // run through entries 5, 2, 7, 4, 1, 6, 3, 0, so a scan of at least 265 ranges
            // contains all eight.
            readings.ranges.push_back(i % 37 == 5 ? odd[i % 8] : metres(random));
            // Scans with an odd number keep an empty intensity array beside their ranges. In the
            // others most intensities are rounded, which covers whole numbers from 0 to 300.
            if (scan % 2 == 0) {
                readings.intensities.push_back(i % 11 == 3 ? odd[i % 8] : std::round(metres(random) * 10));
            }
        }
        // Stops at the first difference, since each body can run to hundreds of lines.
        ASSERT_EQ(scanJson(readings), documentScanJson(readings)) << "scan " << scan;
        ASSERT_EQ(scanJson(readings, JsonLayout::Compact), documentScanJson(readings, QJsonDocument::Compact))
            << "scan " << scan;

        QJsonArray values;
        // At most ten values, and none for an empty scan, where the function is called with a
        // count of 0 and must not read through the pointer.
        for (size_t i = 0; i < std::min<size_t>(count, 10); ++i) {
            values.append(double(readings.ranges[i]));
        }
        EXPECT_EQ(analogInputJson(readings.ranges.data(), unsigned(values.size())),
                  QJsonDocument(values).toJson(QJsonDocument::Indented));
        // distanceSensorJson takes no count and reads nine values in any case, so shorter scans
        // must not be passed to it.
        if (count >= distanceSensorCount) {
            // values holds nine or ten entries at this point, so at most one is removed.
            while (values.size() > int(distanceSensorCount)) {
                values.removeLast();
            }
            EXPECT_EQ(distanceSensorJson(readings.ranges.data()), QJsonDocument(values).toJson(QJsonDocument::Indented));
        }
    }
}

} // namespace
