/*
 * Keeps one undecoded payload beside the decoded values and turns it into values when a caller
 * reads or changes them.
 */
#include "latestsensors.h"

#include "zor/rpc/protocol.h"

namespace zor {
namespace kestro {
namespace api2 {
namespace detail {

namespace proto = zor::rpc::protocol;

LatestSensors::LatestSensors(Refused refused) : refused_(std::move(refused)) {}

void LatestSensors::clear()
{
    std::lock_guard<std::mutex> lock(mutex_);
    newest_.clear();
    sensors_ = Sensors();
}

void LatestSensors::setState(QByteArray payload)
{
    std::lock_guard<std::mutex> lock(mutex_);
    newest_ = std::move(payload);
}

void LatestSensors::decodeNewest() const
{
    if (newest_.isEmpty()) {
        return;
    }
    const QByteArray payload = std::move(newest_);
    // Emptied before decoding, so a payload that fails is refused once and not on each later read.
    newest_ = QByteArray();
    QCborMap message;
    QString error;
    if (!proto::decodePayload(payload, &message, &error) || !codec::decodeState(message, &sensors_, &error)) {
        // Runs with mutex_ held, so the callback must not call back into this object.
        refused_(error);
    }
}

} // namespace detail
} // namespace api2
} // namespace kestro
} // namespace zor
