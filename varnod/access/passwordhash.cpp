#include "passwordhash.h"

#include <sodium.h>

namespace {

bool samePlainPassword(const QByteArray& given, const QByteArray& configured)
{
    // The loop always runs over the whole given text; a length mismatch is
    // folded into the result instead of returning early.
    unsigned char difference = given.size() == configured.size() ? 0 : 1;
    for (int i = 0; i < given.size(); ++i) {
        difference |= static_cast<unsigned char>(given[i] ^ configured[i % configured.size()]);
    }
    return difference == 0;
}

} // namespace

bool initPasswordHashing()
{
    // sodium_init() returns 1 when it has already run; only -1 is a failure.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

bool isPasswordHash(const QString& configured)
{
    return configured.startsWith(QLatin1String("$argon2"));
}

bool passwordMatches(const QString& given, const QString& configured)
{
    if (given.isEmpty() || configured.isEmpty()) {
        return false;
    }
    const QByteArray password = given.toUtf8();
    if (!isPasswordHash(configured)) {
        return samePlainPassword(password, configured.toUtf8());
    }
    if (!initPasswordHashing()) {
        return false;
    }
    // crypto_pwhash_str_verify reads a NUL-terminated text, which QByteArray
    // guarantees; a malformed hash text simply fails to verify.
    const QByteArray hash = configured.toLatin1();
    return crypto_pwhash_str_verify(hash.constData(), password.constData(),
                                    static_cast<unsigned long long>(password.size()))
           == 0;
}

QByteArray hashPassword(const QByteArray& password)
{
    if (!initPasswordHashing()) {
        return QByteArray();
    }
    char text[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str(text, password.constData(), static_cast<unsigned long long>(password.size()),
                          crypto_pwhash_OPSLIMIT_INTERACTIVE, crypto_pwhash_MEMLIMIT_INTERACTIVE)
        != 0) {
        return QByteArray();
    }
    return QByteArray(text);
}
