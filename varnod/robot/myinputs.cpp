#include "myinputs.h"

#include "sensorjson.h"

#include <algorithm>
#include <vector>

// The library writes as many values as the robot reports; the buffers are
// never smaller than that, so a robot with more than inputBufferSize inputs
// cannot write past them.

MyBumper::MyBumper() = default;

MyBumper::~MyBumper() = default;

QByteArray MyBumper::toJson() const
{
    return bumperJson(value());
}

MyAnalogInputArray::MyAnalogInputArray() = default;

MyAnalogInputArray::~MyAnalogInputArray() = default;

QByteArray MyAnalogInputArray::toJson() const
{
    const unsigned count = numAnalogInputs();
    std::vector<float> buffer(std::max(count, inputBufferSize), 0.0f);
    values(buffer.data());
    return analogInputJson(buffer.data(), count);
}

MyDigitalInputArray::MyDigitalInputArray() = default;

MyDigitalInputArray::~MyDigitalInputArray() = default;

QByteArray MyDigitalInputArray::toJson() const
{
    const unsigned count = numDigitalInputs();
    std::vector<int> buffer(std::max(count, inputBufferSize), 0);
    values(buffer.data());
    return digitalInputJson(buffer.data(), count);
}

MyDistanceSensorArray::MyDistanceSensorArray() = default;

MyDistanceSensorArray::~MyDistanceSensorArray() = default;

QByteArray MyDistanceSensorArray::toJson() const
{
    std::vector<float> buffer(std::max(numDistanceSensors(), inputBufferSize), 0.0f);
    distances(buffer.data());
    return distanceSensorJson(buffer.data());
}
