// Figures for the configuration tree and for rewriting one file.
//   config_benchmark [--benchmark_...]
#include "configfilewriter.h"
#include "configtree.h"

#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

namespace {

void writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        file.write(bytes);
    }
}

// 50 files of 200 annotated keys each, in 4 groups per file.
void BM_createConfigData(benchmark::State& state)
{
    QTemporaryDir dir;
    for (int f = 0; f < 50; ++f) {
        QByteArray text = "#@restart command begin\n#@name daemon" + QByteArray::number(f) + "\n";
        for (int k = 0; k < 200; ++k) {
            // Headers come before keys 0, 50, 100 and 150, so key149 belongs to group2.
            if (k % 50 == 0) {
                text += "[group" + QByteArray::number(k / 50) + "]\n";
            }
            text += (k % 2 ? "#@web selection slow medium fast\n" : "#@web int\n");
            text += "# key " + QByteArray::number(k) + "\n";
            text += "key" + QByteArray::number(k) + "=value" + QByteArray::number(k) + "\n";
        }
        writeFile(dir.filePath(QString("file%1.conf").arg(f)), text);
    }
    qint64 bytes = 0;
    // The files are on disk before the timed loop starts, so an iteration covers reading them and
    // building the JSON, not creating them.
    for (auto _ : state) {
        const QByteArray json = createConfigData(dir.path());
        bytes += json.size();
        benchmark::DoNotOptimize(json.constData());
    }
    // bytes adds up over the iterations; dividing by their number gives the size of one reply.
    state.counters["reply_bytes"] = double(bytes) / double(state.iterations());
}
BENCHMARK(BM_createConfigData)->Unit(benchmark::kMillisecond);

// One value changed in a file of 5,000 key lines (with backup and fsync).
void BM_writeConfigFile(benchmark::State& state)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("big.conf");
    QByteArray text = "#@restart command begin\n#@name drived\n";
    for (int k = 0; k < 5000; ++k) {
        // The groups run from group0 to group9; 2500 / 500 is 5, so key2500 is the first key of
        // group5, the full key rewritten below.
        if (k % 500 == 0) {
            text += "[group" + QByteArray::number(k / 500) + "]\n";
        }
        text += "key" + QByteArray::number(k) + "=value " + QByteArray::number(k) + "\n";
    }
    writeFile(path, text);
    int round = 0;
    for (auto _ : state) {
        // The counter makes each value new: "value 2500" becomes "1", then "2". With a repeated
        // value writeConfigFile would find nothing to change and skip the rewrite.
        const ConfigFileWrite written = writeConfigFile(path, {{"group5/key2500", QString::number(++round)}});
        // An unchanged file also answers ok, but with an empty name, so the second test catches an
        // iteration that rewrote nothing.
        if (!written.ok || written.name.isEmpty()) {
            state.SkipWithError("rewrite failed");
            break;
        }
    }
}
BENCHMARK(BM_writeConfigFile)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
