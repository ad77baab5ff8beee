/*
 * Treats the Ethernet and WLAN runners as one when a change is confirmed and when the remaining
 * wait is reported. A runner that does not exist counts as one with nothing waiting.
 */
#include "networkconfirm.h"

#include "configurerunner.h"
#include "log.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

using zor::kestro::daemons::logMessage;

bool confirmNetworkChange()
{
    ConfigureRunner* const runners[] = {EthConfigure::instance(), WlanConfigure::instance()};
    bool confirmed = false;
    for (ConfigureRunner* runner : runners) {
        // Both are confirmed, whatever the first one says.
        confirmed = (runner != nullptr && runner->confirm()) || confirmed;
    }
    if (confirmed) {
        logMessage("confirmNetworkChange - the network change is confirmed and stays", 1);
    } else {
        logMessage("Error: confirmNetworkChange - No network change waits for a confirmation", 0);
    }
    return confirmed;
}

QByteArray networkConfirmState(int rollbackSeconds)
{
    const struct
    {
        const char* kind;
        const ConfigureRunner* runner;
    } runners[] = {{"eth", EthConfigure::instance()}, {"wlan", WlanConfigure::instance()}};

    QJsonArray waiting;
    qint64 firstMs = -1;
    for (const auto& entry : runners) {
        const qint64 remaining = entry.runner ? entry.runner->rollbackRemainingMs() : -1;
        if (remaining < 0) {
            continue;
        }
        waiting.append(entry.kind);
        // -1 means that no waiting runner was seen yet; it must stay out of qMin, where it would
        // beat every real time.
        firstMs = firstMs < 0 ? remaining : qMin(firstMs, remaining);
    }
    QJsonObject object;
    object.insert("timeout", rollbackSeconds);
    object.insert("waiting", waiting);
    // Adding 999 before the division rounds up: 2001 ms gives 3 and 2000 ms gives 2, so 1 ms still
    // shows as 1.
    object.insert("remaining", firstMs < 0 ? 0 : int((firstMs + 999) / 1000));
    return QJsonDocument(object).toJson();
}
