#pragma once

#include <QByteArray>
#include <QString>

// Login passwords in the settings are either plain texts or salted hashes in
// the text form of libsodium's password hashing (argon2id), which begins
// with "$argon2". These helpers check a given password against either form
// and make new hashes.

// Prepares libsodium; safe to call any number of times and from any thread.
// False when the library cannot be used (then no hash ever matches).
bool initPasswordHashing();

// True when configured is a hash text rather than a plain password.
bool isPasswordHash(const QString& configured);

// True when given is the password that configured stands for. A hash text is
// checked with libsodium; any other text is compared in a time that does not
// depend on where the two first differ. An empty given or configured text
// never matches.
bool passwordMatches(const QString& given, const QString& configured);

// The hash text of password with a fresh salt and moderate limits, so that a
// check stays fast on the robot. Empty on failure (out of memory, libsodium
// unusable).
QByteArray hashPassword(const QByteArray& password);
