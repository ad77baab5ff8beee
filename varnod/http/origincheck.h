#pragma once
// Refuses writes that a browser sends on behalf of another web site: a page
// that a visitor of the robot's network opens could otherwise drive the
// robot or rewrite its configuration with a "simple" cross-site POST.

#include "httpmessage.h"

#include <QSet>
#include <QString>
#include <QStringList>

#include <mutex>

class OriginCheck
{
public:
    // scheme: the listener's ("http" or "https"); allowedOrigins: origins
    // whose writes are accepted all the same (Network/alloworigins).
    OriginCheck(const QString& scheme, const QStringList& allowedOrigins);

    // False when the request's Origin header is present and names neither
    // the address the request was sent to (the listener's scheme with the
    // host and port of the Host header) nor an allowed origin, or when its
    // Sec-Fetch-Site header says "cross-site". Requests without these
    // headers (curl, scripts, the robot's own tools) pass. The first refusal
    // of each origin is logged at level 0.
    bool allows(const HttpRequest& request) const;

    // An origin in the canonical form "scheme://host:port" (host in lower
    // case, the scheme's default port written out), or empty when the text
    // is no origin.
    static QString canonical(const QString& origin);

private:
    void logRefusal(const QString& origin) const;

    const QString scheme;
    QSet<QString> allowed;
    mutable std::mutex mutex;
    mutable QSet<QString> logged; // origins already logged
};
