#pragma once
// Refuses requests whose Host header names another machine. A web page of
// any site can make its own name resolve to the robot's address (DNS
// rebinding); the browser then sends the page's name as Host, and to the
// browser the robot's replies are that site's own. Answering only the names
// the robot really goes by keeps such pages from reading or writing anything.

#include "httpmessage.h"

#include <QSet>
#include <QString>
#include <QStringList>

#include <mutex>

class HostCheck
{
public:
    // ownNames: the names of this machine (see machineNames());
    // allowedNames: further names it is reached by (Network/allowedhosts).
    // Both are host names without port, compared without regard to case.
    HostCheck(const QStringList& ownNames, const QStringList& allowedNames);

    // True when the request's Host header is an IP literal (IPv6 in
    // brackets), "localhost", one of the names given to the constructor, each
    // with or without a port. An HTTP/1.0 request without Host passes (such
    // clients name no host); an HTTP/1.1 one does not. The first refusal of
    // each name is logged at level 0.
    bool allows(const HttpRequest& request) const;

    // The machine's host name and NAME.local (its mDNS name), read now; empty
    // when the system names no host.
    static QStringList machineNames();

    // The host part of a Host header value in lower case without a trailing
    // dot (an IPv6 literal keeps its brackets), or empty when the value is no
    // host with an optional decimal port.
    static QString hostOf(const QString& hostHeader);

private:
    static bool isIpLiteral(const QString& host);
    void logRefusal(const QString& host) const;

    QSet<QString> names;
    mutable std::mutex mutex;
    mutable QSet<QString> logged; // names already logged
};
