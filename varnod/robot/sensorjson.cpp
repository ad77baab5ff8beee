/*
 * Turns plain sensor values into JSON bodies in two ways. Some values are put into a QJsonArray or
 * QJsonObject and written by Qt; the power, charger, float array and scan bodies are appended as
 * text and have to match Qt's output byte for byte. The direct way does not sort, so its callers
 * must add members in the order of their names, as a QJsonObject would. It relies on the jsontext
 * helpers for the form of numbers and strings.
 */
#include "sensorjson.h"

#include "jsontext.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstring>

namespace {

QByteArray write(const QJsonArray& array)
{
    return QJsonDocument(array).toJson(QJsonDocument::Indented);
}

QByteArray write(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Indented);
}

// An object in the layout of Qt's indented writer, its members given in the
// writer's order (by name): the readings polled and streamed many times a
// second are written without building a document.
class IndentedObject
{
public:
    // Reserving changes the capacity and not the size, so isEmpty() still means that no member has
    // been written.
    IndentedObject() { out.reserve(512); }
    // Integers come through here as well: a double holds every 32-bit value exactly.
    void number(const char* key, double value)
    {
        name(key);
        appendJsonNumber(out, value);
    }
    void boolean(const char* key, bool value)
    {
        name(key);
        out += value ? "true" : "false";
    }
    void text(const char* key, const QByteArray& utf8)
    {
        name(key);
        // No quotes are added here; jsonString supplies them together with the escapes.
        out += jsonString(utf8);
    }
    // Closes the object. If nothing was written the opening brace is still missing, so both braces
    // are added. No member may follow, because the closing brace stays in the buffer.
    QByteArray end()
    {
        out += out.isEmpty() ? "{\n}\n" : "\n}\n";
        return out;
    }

private:
    // The first member opens the brace and later ones put a comma behind the value before them, so
    // no member has to know whether it is the last. For a = 1 and b = true the buffer grows from
    // {, newline, "a": 1 to that text plus a comma, a newline and "b": true. Keys are not escaped
    // and must be plain text.
    void name(const char* key)
    {
        out += out.isEmpty() ? "{\n    \"" : ",\n    \"";
        out += key;
        out += "\": ";
    }
    QByteArray out;
};

// Compact: "[v,v,...]".
void appendCompactFloatArray(QByteArray& out, const float* values, size_t count)
{
    const int start = out.size();
    // Two brackets, and for each value its longest text and a comma. The writes below go through a
    // bare pointer without a bounds check, so maxJsonNumberLength has to hold for every float.
    out.resize(start + 2 + int(count) * (maxJsonNumberLength + 1));
    char* p = out.data() + start;
    *p++ = '[';
    for (size_t i = 0; i < count; ++i) {
        p = writeJsonNumber(p, double(values[i]));
        *p++ = ',';
    }
    // Each value left a comma behind it; stepping back lets the bracket overwrite the last one.
    // With no values the step would hit the opening bracket instead.
    if (count > 0) {
        --p;
    }
    *p++ = ']';
    out.truncate(int(p - out.constData()));
}

// The arrays of measurements are written directly, in the layout of Qt's
// indented writer (four blanks per level, one value a line): a document
// would spend most of a scan's time on its 720 numbers, ten times a second.
void appendFloatArray(QByteArray& out, const float* values, size_t count, int level)
{
    // Room for every value at its longest, cut to what was written.
    const int indent = 4 * (level + 1);
    const int start = out.size();
    // At level 1 the indent is 8, so a value takes at most 8 + maxJsonNumberLength + 2 bytes, the
    // 2 being its comma and newline. The last indent leaves room for the blanks before the closing
    // bracket, which is itself appended after the cut.
    out.resize(start + 2 + int(count) * (indent + maxJsonNumberLength + 2) + indent);
    char* p = out.data() + start;
    *p++ = '[';
    *p++ = '\n';
    for (size_t i = 0; i < count; ++i) {
        std::memset(p, ' ', size_t(indent));
        p = writeJsonNumber(p + indent, double(values[i]));
        if (i + 1 < count) {
            *p++ = ',';
        }
        *p++ = '\n';
    }
    // The closing bracket stands one level further out than the values: no blanks at level 0, four
    // at level 1. An empty array still gets its line break, as Qt writes it.
    std::memset(p, ' ', size_t(indent - 4));
    p += indent - 4;
    out.truncate(int(p - out.constData()));
    out += ']';
}

QByteArray floatArrayJson(const float* values, size_t count)
{
    QByteArray out;
    appendFloatArray(out, values, count, 0);
    // Qt ends an indented document with a newline. An array inside a scan must not have one, so it
    // is added here and not in appendFloatArray.
    out += '\n';
    return out;
}

} // namespace

QByteArray odometryJson(double x, double y, double phi, float vx, float vy, float omega,
                        int sequence)
{
    // Widening keeps the float's exact value, so 0.1f is written as 0.10000000149011612.
    return write(QJsonArray{x, y, phi, double(vx), double(vy), double(omega), sequence});
}

QByteArray bumperJson(bool value)
{
    return write(QJsonObject{{"value", value}});
}

QByteArray analogInputJson(const float* values, unsigned count)
{
    return floatArrayJson(values, count);
}

QByteArray digitalInputJson(const int* values, unsigned count)
{
    QJsonArray array;
    for (unsigned i = 0; i < count; ++i) {
        array.append(values[i] > 0);
    }
    return write(array);
}

QByteArray distanceSensorJson(const float* distances)
{
    return floatArrayJson(distances, distanceSensorCount);
}

QByteArray powerManagementJson(const PowerManagementValues& values)
{
    IndentedObject o;
    o.boolean("batteryLow", values.batteryLow);
    o.number("batteryLowShutdownCounter", values.batteryLowShutdownCounter);
    o.text("batteryType", values.batteryType.toUtf8());
    o.boolean("ext_power", values.extPower);
    o.number("num_chargers", values.numChargers);
    o.number("voltage", double(values.voltage));
    return o.end();
}

QByteArray chargerJson(const ChargerValues& values)
{
    // Names sort by character code: digits come before letters, which puts bat1temp ahead of
    // batteryVoltage, and a name comes before longer ones that start with it, as state before
    // state_number. A new member has to go in at its sorted place.
    IndentedObject o;
    o.number("bat1temp", double(values.bat1temp));
    o.number("bat2temp", double(values.bat2temp));
    o.number("batteryVoltage", double(values.batteryVoltage));
    o.number("chargerNumber", values.chargerNumber);
    o.number("chargingCurrent", double(values.chargingCurrent));
    o.text("state", values.state.toUtf8());
    o.number("state_number", values.stateNumber);
    // The charger's running time travels as a signed 32-bit number.
    o.number("time", static_cast<qint32>(values.time));
    o.text("version", QByteArray::number(values.versionMajor) + '.' + QByteArray::number(values.versionMinor) + '.'
                          + QByteArray::number(values.versionPatch));
    return o.end();
}

QByteArray scanJson(const zor::kestro::api2::LaserRangeFinderReadings& readings, JsonLayout layout)
{
    // The members in the order of Qt's writer: by name.
    const bool indented = layout == JsonLayout::Indented;
    QByteArray out;
    // Sized for the indented layout: 8 blanks, the number, a comma and a newline per value, with
    // 512 for the rest. The compact layout needs less.
    out.reserve(int(512 + (8 + maxJsonNumberLength + 2) * (readings.ranges.size() + readings.intensities.size())));
    const auto name = [&out, indented](const char* key) {
        out += indented ? "    \"" : "\"";
        out += key;
        out += indented ? "\": " : "\":";
    };
    const char* const next = indented ? ",\n" : ",";
    const auto number = [&](const char* key, double value) {
        name(key);
        appendJsonNumber(out, value);
        out += next;
    };
    const auto array = [&](const char* key, const std::vector<float>& values) {
        name(key);
        if (indented) {
            appendFloatArray(out, values.data(), values.size(), 1);
        } else {
            appendCompactFloatArray(out, values.data(), values.size());
        }
        out += next;
    };
    out += indented ? "{\n" : "{";
    number("angle_increment", readings.angle_increment);
    number("angle_max", readings.angle_max);
    number("angle_min", readings.angle_min);
    array("intensities", readings.intensities);
    number("range_max", readings.range_max);
    number("range_min", readings.range_min);
    array("ranges", readings.ranges);
    number("scan_time", readings.scan_time);
    // As a double, a counter of 3000000000 is written unchanged, where a signed 32-bit number
    // would turn negative.
    number("seq", readings.seq);
    number("stamp", readings.stamp);
    // The last member does not use number(), which would leave a separator in front of the closing
    // brace.
    name("time_increment");
    appendJsonNumber(out, readings.time_increment);
    // Qt's compact form has no newline at the end, unlike the indented one.
    out += indented ? "\n}\n" : "}";
    return out;
}
