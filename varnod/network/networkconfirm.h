#pragma once

#include <QByteArray>

// Confirms the network changes that wait for it (Ethernet and WLAN alike):
// they stay, and nothing is rolled back. False when none was waiting.
bool confirmNetworkChange();

// The state of the wait as JSON text: {"timeout": seconds a change waits
// (0: changes are never rolled back), "waiting": the kinds of change that
// wait ("eth", "wlan"), "remaining": whole seconds, rounded up, until the
// first of them is rolled back (0 when none waits)}.
QByteArray networkConfirmState(int rollbackSeconds);
