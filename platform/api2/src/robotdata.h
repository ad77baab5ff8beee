#pragma once

#include "zor/kestro/api2/laserrangefinderreadings.h"
#include "zor/kestro/rpc/codec.h"

#include <QByteArray>

namespace zor {
namespace kestro {
namespace api2 {
namespace detail {

namespace codec = zor::kestro::rpc::codec;

using codec::NumAnalogInputs;
using codec::NumChargers;
using codec::NumDigitalInputs;
using codec::NumDigitalOutputs;
using codec::NumDistanceSensors;
using codec::NumRelays;

// The robot's values as last received.
using Sensors = codec::Sensors;

struct Image
{
    quint64 seq = 0;  // local number, counts every image this connection received
    QByteArray jpeg;
    unsigned width = 0;
    unsigned height = 0;
    double fps = 0.0;
};

enum class Topic { Camera, Scan };

} // namespace detail
} // namespace api2
} // namespace kestro
} // namespace zor
