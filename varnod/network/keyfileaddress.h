#pragma once

#include <QString>

// One address entry of a NetworkManager keyfile, "ADDRESS/PREFIX[,GATEWAY]"
// (the text after "addressN=").
struct KeyfileAddress
{
    QString address;
    QString netmask;
    QString gateway;  // "0.0.0.0" when the entry names none
};

KeyfileAddress parseKeyfileAddress(const QString& text);
