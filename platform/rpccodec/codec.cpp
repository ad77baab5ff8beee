/*
 * Turns the robot's data structs into CBOR maps, tagged with a message type under "t", and back.
 * The encoders start from typed() and insert members under short keys; the matching decoder reads
 * the same keys through a Reader, so both sides must change together. A decoder fills a local
 * value and assigns it to *out after its readers report no fault. decodeState and decodeRobot
 * begin from a copy of *out, so what a message does not carry is kept, while the other decoders
 * begin from defaults. No decoder looks at "t"; choosing the right one is the caller's part.
 */
#include "zor/kestro/rpc/codec.h"

#include "zor/rpc/protocol.h"

#include <QCborArray>
#include <QCborValue>

#include <type_traits>

namespace zor {
namespace kestro {
namespace rpc {
namespace codec {

namespace proto = zor::rpc::protocol;

namespace {

// Starts a message map. The encoders add their members to the result, so none of them may use "t"
// as a key of its own: a second insert would replace the type.
QCborMap typed(const char* type)
{
    QCborMap map;
    map.insert(QStringLiteral("t"), QString::fromLatin1(type));
    return map;
}

// Keeps the order of the items and sends them as doubles or integers according to their C++ type.
// encodeRobot also uses it for the inner arrays of the charger versions.
template <typename Array>
QCborArray toArray(const Array& values)
{
    QCborArray array;
    for (const auto& v : values) {
        // decltype(v) is a const reference, which is_floating_point does not count as floating
        // point. Without the decay a distance of 0.05 would go through qint64 and be sent as 0.
        if constexpr (std::is_floating_point_v<std::decay_t<decltype(v)>>) {
            array.append(double(v));
        } else {
            array.append(qint64(v));
        }
    }
    return array;
}

bool isReal(const QCborValue& v)
{
    return v.isDouble() || v.isInteger();
}

// Copies the first N items of an array of numbers (integers may be sent as
// bools); the fault, or an empty text.
template <typename T, size_t N>
QString numbers(const QCborArray& items, std::array<T, N>* out)
{
    // Checked before the loop, so a short array leaves *out untouched. A bad item further on
    // leaves the items before it written, so callers pass a value that they drop on a fault.
    if (size_t(items.size()) < N) {
        return QStringLiteral("has fewer than %1 items").arg(N);
    }
    for (size_t i = 0; i < N; ++i) {
        const QCborValue item = items.at(qsizetype(i));
        if constexpr (std::is_floating_point_v<T>) {
            if (!isReal(item)) {
                return QStringLiteral("holds an item that is not a number");
            }
            (*out)[i] = T(item.toDouble());
        } else {
            // toInteger() gives 0 for a bool, so true has to go through toBool() to become 1. A
            // double is refused rather than cut to an integer.
            if (!item.isInteger() && !item.isBool()) {
                return QStringLiteral("holds an item that is not an integer");
            }
            (*out)[i] = item.isBool() ? T(item.toBool()) : T(item.toInteger());
        }
    }
    return QString();
}

// Reads the members of one map; the first fault is kept and later reads
// change nothing, so a decoder checks once at the end.
class Reader
{
public:
    // Keeps its own copy of the map, so a temporary such as the result of map() may be passed in.
    // A fault is written through error, which must not be null and must outlive the reader. The
    // text in where is put before the member names, as in "power/".
    Reader(const QCborMap& map, QString* error, QString where = QString())
        : map_(map), error_(error), where_(std::move(where))
    {
    }

    bool ok() const { return ok_; }

    // The typed reads share one pattern: fetch through member(), check the type, store. ok_ is
    // asked again at each step because member() or the type check may just have failed, and then
    // *out keeps what it held.
    template <typename T>
    void real(const char* name, T* out)
    {
        const QCborValue v = member(name);
        if (ok_ && !isReal(v)) {
            fail(name, "is not a number");
        }
        if (ok_) {
            *out = T(v.toDouble());
        }
    }

    // Stricter than real(): a CBOR double is refused even when it is whole, so 1.0 does not pass
    // for 1.
    template <typename T>
    void integer(const char* name, T* out)
    {
        const QCborValue v = member(name);
        if (ok_ && !v.isInteger()) {
            fail(name, "is not an integer");
        }
        if (ok_) {
            *out = T(v.toInteger());
        }
    }

    void boolean(const char* name, bool* out)
    {
        const QCborValue v = member(name);
        if (ok_ && !v.isBool()) {
            fail(name, "is not a bool");
        }
        if (ok_) {
            *out = v.toBool();
        }
    }

    void text(const char* name, QString* out)
    {
        const QCborValue v = member(name);
        if (ok_ && !v.isString()) {
            fail(name, "is not a text");
        }
        if (ok_) {
            *out = v.toString();
        }
    }

    // Goes through the QString overload, so the type check and its fault text stay in one place.
    void text(const char* name, std::string* out)
    {
        QString s;
        text(name, &s);
        if (ok_) {
            *out = s.toStdString();
        }
    }

    void bytes(const char* name, QByteArray* out)
    {
        const QCborValue v = member(name);
        if (ok_ && !v.isByteArray()) {
            fail(name, "is not a byte string");
        }
        if (ok_) {
            *out = v.toByteArray();
        }
    }

    void floats(const char* name, std::vector<float>* out)
    {
        QByteArray packed;
        bytes(name, &packed);
        // The floats travel as one byte string. bytes() has already checked the kind of member, so
        // a fault here is about the length or content of the packed data.
        if (ok_ && !proto::unpackFloats(packed, out)) {
            fail(name, "is not a whole number of packed floats");
        }
    }

    // The first N items of an array of numbers.
    template <typename T, size_t N>
    void array(const char* name, std::array<T, N>* out)
    {
        // N is the least length, not the exact one: nine numbers for the eight of "ain" pass, and
        // the ninth is not read.
        const QCborArray items = arrayOf(name, N);
        if (ok_) {
            const QString fault = numbers(items, out);
            if (!fault.isEmpty()) {
                fail(name, fault);
            }
        }
    }

    // An array of at least minimum items.
    QCborArray arrayOf(const char* name, size_t minimum)
    {
        const QCborValue v = member(name);
        if (ok_ && !v.isArray()) {
            fail(name, "is not an array");
        } else if (ok_ && size_t(v.toArray().size()) < minimum) {
            fail(name, QStringLiteral("has fewer than %1 items").arg(minimum));
        }
        // The array is empty after a fault, so a loop over the result does not run.
        return ok_ ? v.toArray() : QCborArray();
    }

    QCborMap map(const char* name)
    {
        const QCborValue v = member(name);
        if (ok_ && !v.isMap()) {
            fail(name, "is not a map");
        }
        // After a fault the map is empty, and a second reader on it would report its first member
        // as missing. Callers ask ok() before they read from the result.
        return ok_ ? v.toMap() : QCborMap();
    }

    bool has(const char* name) const { return map_.contains(QLatin1String(name)); }

    // With where_ "power/" and the name "voltage" the text begins with "power/voltage" in quotes.
    // One arg() call fills in all three parts, so a "%1" inside what, which can quote text from
    // the message, is not taken for a place marker.
    void fail(const char* name, const QString& what)
    {
        if (ok_) {
            ok_ = false;
            *error_ = QStringLiteral("\"%1%2\" %3").arg(where_, QLatin1String(name), what);
        }
    }

private:
    QCborValue member(const char* name)
    {
        // Once there is a fault nothing more is looked up, so a later member cannot add one of its
        // own.
        if (!ok_) {
            return QCborValue();
        }
        const QCborValue v = map_.value(QLatin1String(name));
        // value() gives undefined for an absent key. A CBOR null is not undefined: it passes here
        // and fails the caller's type check instead.
        if (v.isUndefined()) {
            fail(name, "is missing");
        }
        return v;
    }

    const QCborMap map_;
    QString* error_;
    QString where_;
    bool ok_ = true;
};

} // namespace

// ---- state

QCborMap encodeState(const Sensors& s)
{
    QCborMap state = typed(proto::type::State);
    state.insert(QStringLiteral("seq"), qint64(s.seq));
    state.insert(QStringLiteral("stamp"), qint64(s.stamp));
    // decodeState takes these six apart by index, so their order is part of the protocol; a new
    // value fits only at the end.
    state.insert(QStringLiteral("odo"), QCborArray{s.x, s.y, s.phi, double(s.vx), double(s.vy),
                                                   double(s.omega)});
    state.insert(QStringLiteral("bumper"), s.bumper);
    state.insert(QStringLiteral("ain"), toArray(s.ain));
    state.insert(QStringLiteral("din"), toArray(s.din));
    state.insert(QStringLiteral("dout"), toArray(s.dout));
    state.insert(QStringLiteral("relays"), toArray(s.relays));
    state.insert(QStringLiteral("dist"), toArray(s.dist));
    state.insert(QStringLiteral("distv"), toArray(s.distv));

    QCborMap power;
    power.insert(QStringLiteral("voltage"), double(s.voltage));
    power.insert(QStringLiteral("current"), double(s.current));
    power.insert(QStringLiteral("ext"), s.extPower);
    // The count is sent as it stands. The "chargers" array below has NumChargers entries whatever
    // the count says.
    power.insert(QStringLiteral("chargers"), s.numChargers);
    power.insert(QStringLiteral("type"), QString::fromStdString(s.batteryType));
    power.insert(QStringLiteral("low"), s.batteryLow);
    power.insert(QStringLiteral("lowcounter"), s.batteryLowShutdownCounter);
    state.insert(QStringLiteral("power"), power);

    // The charger versions are left out here, since encodeRobot sends them.
    QCborArray chargers;
    for (const Sensors::Charger& c : s.chargers) {
        QCborMap charger;
        charger.insert(QStringLiteral("time"), qint64(c.time));
        charger.insert(QStringLiteral("voltage"), double(c.voltage));
        charger.insert(QStringLiteral("current"), double(c.current));
        charger.insert(QStringLiteral("t1"), double(c.temp1));
        charger.insert(QStringLiteral("t2"), double(c.temp2));
        charger.insert(QStringLiteral("state_number"), c.stateNumber);
        charger.insert(QStringLiteral("state"), QString::fromStdString(c.state));
        chargers.append(charger);
    }
    state.insert(QStringLiteral("chargers"), chargers);
    return state;
}

bool decodeState(const QCborMap& message, Sensors* out, QString* error)
{
    // Starting from the held value keeps the charger versions, which this message does not carry,
    // and the entries of chargers it leaves out.
    Sensors s = *out;
    Reader r(message, error);
    r.integer("seq", &s.seq);
    r.integer("stamp", &s.stamp);
    // Read as doubles because the position needs them; the speeds are narrowed to float
    // afterwards. After a fault odo may be zero or partly filled, but that reaches only the local
    // s.
    std::array<double, 6> odo{};
    r.array("odo", &odo);
    s.x = odo[0], s.y = odo[1], s.phi = odo[2];
    s.vx = float(odo[3]), s.vy = float(odo[4]), s.omega = float(odo[5]);
    r.boolean("bumper", &s.bumper);
    r.array("ain", &s.ain);
    r.array("din", &s.din);
    r.array("dout", &s.dout);
    r.array("relays", &s.relays);
    r.array("dist", &s.dist);
    r.array("distv", &s.distv);

    Reader power(r.map("power"), error, QStringLiteral("power/"));
    // Both readers write to the same *error. When "power" itself is at fault, reading on from its
    // empty map would replace that text with one about "power/voltage".
    if (r.ok()) {
        power.real("voltage", &s.voltage);
        power.real("current", &s.current);
        power.boolean("ext", &s.extPower);
        power.integer("chargers", &s.numChargers);
        power.text("type", &s.batteryType);
        power.boolean("low", &s.batteryLow);
        power.integer("lowcounter", &s.batteryLowShutdownCounter);
    }
    // Any number of chargers; the robot's first ones are kept.
    const QCborArray chargers = r.arrayOf("chargers", 0);
    // Each reader has its own fault flag, so both are asked. Entries from the third on are not
    // looked at, whatever they hold.
    for (qsizetype i = 0; r.ok() && power.ok() && i < chargers.size() && i < NumChargers; ++i) {
        if (!chargers.at(i).isMap()) {
            r.fail("chargers", QStringLiteral("holds an item that is not a map"));
            break;
        }
        Sensors::Charger& c = s.chargers[size_t(i)];
        Reader charger(chargers.at(i).toMap(), error, QStringLiteral("chargers/%1/").arg(i));
        charger.integer("time", &c.time);
        charger.real("voltage", &c.voltage);
        charger.real("current", &c.current);
        charger.real("t1", &c.temp1);
        charger.real("t2", &c.temp2);
        charger.integer("state_number", &c.stateNumber);
        charger.text("state", &c.state);
        // A fault of this reader does not show in r or power, so it is tested before the next
        // charger is read.
        if (!charger.ok()) {
            return false;
        }
    }
    if (!r.ok() || !power.ok()) {
        return false;
    }
    *out = std::move(s);
    return true;
}

// ---- robot

QCborMap encodeRobot(const Robot& robot)
{
    QCborMap message = typed(proto::type::Robot);
    message.insert(QStringLiteral("rb"), robot.rb);
    message.insert(QStringLiteral("rw"), robot.rw);
    message.insert(QStringLiteral("gear"), robot.gear);
    QCborArray versions;
    for (const auto& v : robot.chargerVersions) {
        versions.append(toArray(v));
    }
    message.insert(QStringLiteral("chargerversions"), versions);
    return message;
}

bool decodeRobot(const QCborMap& message, Robot* out, QString* error)
{
    // When the message lists fewer chargers than NumChargers, the versions of the others stay as
    // they were.
    Robot robot = *out;
    Reader r(message, error);
    r.real("rb", &robot.rb);
    r.real("rw", &robot.rw);
    r.real("gear", &robot.gear);
    const QCborArray versions = r.arrayOf("chargerversions", 0);
    for (qsizetype i = 0; r.ok() && i < versions.size() && i < NumChargers; ++i) {
        // toArray() gives an empty array for an item of another kind, which numbers() refuses as
        // too short. Of more than three integers the first three are taken. After a fault r.ok()
        // ends the loop.
        const QString fault = numbers(versions.at(i).toArray(), &robot.chargerVersions[size_t(i)]);
        if (!versions.at(i).isArray() || !fault.isEmpty()) {
            r.fail("chargerversions", QStringLiteral("holds an item that is not three integers"));
        }
    }
    if (!r.ok()) {
        return false;
    }
    *out = robot;
    return true;
}

// ---- scan

QCborMap encodeScan(const Scan& scan)
{
    QCborMap message = typed(proto::type::Scan);
    message.insert(QStringLiteral("seq"), qint64(scan.seq));
    message.insert(QStringLiteral("stamp"), qint64(scan.stamp));
    message.insert(QStringLiteral("angle_min"), double(scan.angle_min));
    message.insert(QStringLiteral("angle_max"), double(scan.angle_max));
    message.insert(QStringLiteral("angle_increment"), double(scan.angle_increment));
    message.insert(QStringLiteral("time_increment"), double(scan.time_increment));
    message.insert(QStringLiteral("scan_time"), double(scan.scan_time));
    message.insert(QStringLiteral("range_min"), double(scan.range_min));
    message.insert(QStringLiteral("range_max"), double(scan.range_max));
    // The readings go out as byte strings, not as arrays of numbers, and decodeScan reads them
    // back with floats().
    message.insert(QStringLiteral("ranges"),
                   proto::packFloats(scan.ranges.data(), int(scan.ranges.size())));
    message.insert(QStringLiteral("intensities"),
                   proto::packFloats(scan.intensities.data(), int(scan.intensities.size())));
    return message;
}

bool decodeScan(const QCborMap& message, Scan* out, QString* error)
{
    // No member read below is optional, so there is nothing to keep from *out.
    Scan scan;
    Reader r(message, error);
    r.integer("seq", &scan.seq);
    r.integer("stamp", &scan.stamp);
    r.real("angle_min", &scan.angle_min);
    r.real("angle_max", &scan.angle_max);
    r.real("angle_increment", &scan.angle_increment);
    r.real("time_increment", &scan.time_increment);
    r.real("scan_time", &scan.scan_time);
    r.real("range_min", &scan.range_min);
    r.real("range_max", &scan.range_max);
    r.floats("ranges", &scan.ranges);
    r.floats("intensities", &scan.intensities);
    if (!r.ok()) {
        return false;
    }
    *out = std::move(scan);
    return true;
}

// ---- image

QCborMap encodeImage(const Image& image)
{
    QCborMap message = typed(proto::type::Image);
    message.insert(QStringLiteral("seq"), qint64(image.seq));
    message.insert(QStringLiteral("stamp"), qint64(image.stamp));
    message.insert(QStringLiteral("width"), qint64(image.width));
    message.insert(QStringLiteral("height"), qint64(image.height));
    message.insert(QStringLiteral("fps"), image.fps);
    message.insert(QStringLiteral("format"), QStringLiteral("jpeg"));
    message.insert(QStringLiteral("data"), image.jpeg);
    return message;
}

bool decodeImage(const QCborMap& message, Image* out, QString* error)
{
    Image image;
    Reader r(message, error);
    QString format;
    // Read first, so a picture in another format is refused for its format and not for some other
    // member that differs as well.
    r.text("format", &format);
    if (r.ok() && format != QLatin1String("jpeg")) {
        r.fail("format", QStringLiteral("is \"%1\", not \"jpeg\"").arg(format));
    }
    r.integer("seq", &image.seq);
    r.integer("stamp", &image.stamp);
    r.integer("width", &image.width);
    r.integer("height", &image.height);
    r.real("fps", &image.fps);
    r.bytes("data", &image.jpeg);
    if (!r.ok()) {
        return false;
    }
    *out = std::move(image);
    return true;
}

// ---- info

QCborMap encodeInfo(const Info& info)
{
    QCborMap message = typed(proto::type::Info);
    message.insert(QStringLiteral("which"), info.which == Info::ToolCharger
                                                ? QStringLiteral("toolcharger")
                                                : QStringLiteral("controller"));
    message.insert(QStringLiteral("json"), info.json);
    return message;
}

bool decodeInfo(const QCborMap& message, Info* out, QString* error)
{
    Info info;
    Reader r(message, error);
    QString which;
    r.text("which", &which);
    // After a fault which is empty and matches neither name. The r.ok() test then keeps a missing
    // member apart from an unknown name.
    if (which == QLatin1String("controller")) {
        info.which = Info::Controller;
    } else if (which == QLatin1String("toolcharger")) {
        info.which = Info::ToolCharger;
    } else if (r.ok()) {
        r.fail("which", QStringLiteral("names no known device: \"%1\"").arg(which));
    }
    r.bytes("json", &info.json);
    if (!r.ok()) {
        return false;
    }
    *out = std::move(info);
    return true;
}

// ---- vel

QCborMap encodeVelocity(const Velocity& velocity)
{
    QCborMap message = typed(proto::type::Velocity);
    message.insert(QStringLiteral("vx"), double(velocity.vx));
    message.insert(QStringLiteral("vy"), double(velocity.vy));
    message.insert(QStringLiteral("omega"), double(velocity.omega));
    // A negative stamp means there is none, and "ts" is left out. Zero counts as a stamp and is
    // sent.
    if (velocity.stamp >= 0) {
        message.insert(QStringLiteral("ts"), velocity.stamp);
    }
    return message;
}

bool decodeVelocity(const QCborMap& message, Velocity* out, QString* error)
{
    Velocity velocity;
    Reader r(message, error);
    r.real("vx", &velocity.vx);
    r.real("vy", &velocity.vy);
    r.real("omega", &velocity.omega);
    // integer() would refuse an absent member, so its presence is asked first. Without "ts" the
    // stamp stays -1; with it, a value of another type still refuses the whole message.
    if (r.has("ts")) {
        r.integer("ts", &velocity.stamp);
    }
    if (!r.ok()) {
        return false;
    }
    *out = velocity;
    return true;
}

// ---- dout, relay

QCborMap encodeSwitches(const char* type, const int* values, unsigned count)
{
    QCborArray array;
    for (unsigned i = 0; i < count; ++i) {
        // The values 1, 0, 7, -3, 1 go out as 1, 0, 1, 0, 1.
        array.append(values[i] > 0 ? 1 : 0);
    }
    QCborMap message = typed(type);
    message.insert(QStringLiteral("values"), array);
    return message;
}

bool decodeSwitches(const QCborMap& message, unsigned max, std::vector<int>* out, QString* error)
{
    Reader r(message, error);
    const QCborArray array = r.arrayOf("values", 0);
    std::vector<int> values;
    // Items past max are neither taken nor checked: with max 2, five values give two. A shorter
    // array gives a shorter vector, down to an empty one.
    for (qsizetype i = 0; r.ok() && i < array.size() && size_t(i) < max; ++i) {
        const QCborValue item = array.at(i);
        if (!item.isInteger() && !item.isBool()) {
            r.fail("values", QStringLiteral("holds an item that is not an integer"));
            break;
        }
        values.push_back(item.isBool() ? int(item.toBool()) : int(item.toInteger()));
    }
    if (!r.ok()) {
        return false;
    }
    *out = std::move(values);
    return true;
}

// ---- stateinterval

QCborMap encodeStateInterval(int milliseconds)
{
    // The range is checked on decoding; here the value is sent as given.
    QCborMap message = typed(proto::type::StateInterval);
    message.insert(QStringLiteral("ms"), milliseconds);
    return message;
}

bool decodeStateInterval(const QCborMap& message, int* milliseconds, QString* error)
{
    Reader r(message, error);
    // Held in 64 bits until the range is checked: 4294967396 narrowed to a 32-bit int first would
    // become 100 and pass.
    qint64 value = 0;
    r.integer("ms", &value);
    if (r.ok() && (value < 0 || value > MaxStateIntervalMs)) {
        r.fail("ms", QStringLiteral("is not from 0 to %1").arg(MaxStateIntervalMs));
    }
    if (!r.ok()) {
        return false;
    }
    *milliseconds = int(value);
    return true;
}

} // namespace codec
} // namespace rpc
} // namespace kestro
} // namespace zor
