/*
 * Switches digital outputs and relays from JSON request bodies. Both setData() methods parse the
 * body against a fixed count, log a refusal and return false before setValues() is reached. An
 * accepted body goes to the library in one call.
 */
#include "myoutputs.h"

#include "log.h"
#include "switchvalues.h"

using zor::kestro::daemons::logMessage;

MyDigitalOutputArray::MyDigitalOutputArray() = default;

MyDigitalOutputArray::~MyDigitalOutputArray() = default;

bool MyDigitalOutputArray::setData(const QByteArray& body)
{
    const SwitchValues request = SwitchValues::parse(body, outputCount);
    switch (request.outcome) {
    case SwitchValues::InvalidJson:
        logMessage("Error: MyDigitalOutputArray::setData - Invalid JSON: " + request.jsonError, 0);
        return false;
    case SwitchValues::WrongCount:
        // The 8 is written out in this text, so it has to change together with outputCount.
        logMessage("Error: MyDigitalOutputArray::setData - Expected array with 8 entries", 0);
        return false;
    case SwitchValues::Accepted:
        break;
    }
    // Passes the same count that parse() checked, since setValues() gets only a bare pointer to
    // the values.
    setValues(request.values.data(), outputCount);
    return true;
}

MyRelayArray::MyRelayArray() = default;

MyRelayArray::~MyRelayArray() = default;

bool MyRelayArray::setData(const QByteArray& body)
{
    const SwitchValues request = SwitchValues::parse(body, relayCount);
    switch (request.outcome) {
    case SwitchValues::InvalidJson:
        logMessage("Error: MyRelayArray::setData - Invalid JSON: " + request.jsonError, 0);
        return false;
    case SwitchValues::WrongCount:
        // As above, "two" has to follow relayCount.
        logMessage("Error: MyRelayArray::setData - Expected array with two entries", 0);
        return false;
    case SwitchValues::Accepted:
        break;
    }
    setValues(request.values.data(), relayCount);
    return true;
}
