#pragma once

#include "querymap.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <vector>

class ScriptRunner;

// The router of the JSON interface under /data. Each operation has one table,
// searched in order for the first row whose path matches (whole text, or the
// beginning for prefix rows) and whose role the request's sid holds; a match
// whose role check fails lets the search go on. Nothing found: reads answer
// an empty body, writes false.
class DataHandler
{
public:
    struct ReadRow
    {
        QString path;
        bool prefix;   // match paths that begin with path
        int minRole;   // 0 guest, 1 operator, 2 admin
        std::function<QByteArray(const QString& path, const QueryMap& query)> serve;
    };

    struct WriteRow
    {
        QString path;
        int minRole;
        std::function<bool(const QByteArray& body, const QueryMap& query, QByteArray& reply)> serve;
    };

    // The tables of varnod's endpoints.
    DataHandler();
    // Given tables instead (for tests of the search).
    DataHandler(std::vector<ReadRow> reads, std::vector<WriteRow> writes);
    ~DataHandler();
    DataHandler(const DataHandler&) = delete;
    DataHandler& operator=(const DataHandler&) = delete;

    // A read: UTF-8 JSON text, or empty when refused or unknown.
    QByteArray data(const QString& path, const QueryMap& query) const;

    // A write: the serving row's result, false when refused or unknown. reply
    // receives the body to send back (empty unless the row writes one).
    bool setData(const QString& path, const QueryMap& query, const QByteArray& body,
                 QByteArray& reply) const;

    // True when body, read as JSON text, names a key twice in one object and
    // an earlier value of that key is an array or an object. Qt's JSON parser
    // loses the memory of such a value, so setData refuses these bodies before
    // a row parses them; clients never need to send them.
    static bool hasRepeatedContainerKey(const QByteArray& body);

private:
    std::vector<ReadRow> readRows;
    std::vector<WriteRow> writeRows;
    ScriptRunner* scriptRunner = nullptr; // the program runner, owned
};
