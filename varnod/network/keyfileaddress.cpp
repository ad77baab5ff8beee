#include "keyfileaddress.h"

KeyfileAddress parseKeyfileAddress(const QString& text)
{
    KeyfileAddress result;
    const int slash = text.indexOf('/');
    result.address = text.left(slash < 0 ? text.size() : slash);
    const QString rest = slash < 0 ? QString() : text.mid(slash + 1);
    const int comma = rest.indexOf(',');
    if (comma < 0) {
        result.netmask = rest;
        result.gateway = "0.0.0.0";
    } else {
        result.netmask = rest.left(comma);
        result.gateway = rest.mid(comma + 1);
    }
    return result;
}
