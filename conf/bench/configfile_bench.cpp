// Throughput of the configuration file reader and rewriter on generated files
// of 100 and 100,000 lines. Run build/bin/conf_bench; the bytes_per_second
// column is the figure to watch, and it should be about the same for both
// sizes (cost grows linearly with the file).
#include "configfile.h"

#include <QBuffer>
#include <QFile>
#include <QTemporaryDir>
#include <QTextStream>

#include <benchmark/benchmark.h>

namespace {

// A file shaped like the robot's configuration: groups of a few dozen keys,
// comments, blank lines, annotations and a restart block.
QByteArray generate(int lines)
{
    QByteArray text;
    text.reserve(lines * 32);
    text += "#@restart command begin\n#@name drived\n#@cmd systemctl restart drived\n";
    int written = 3;
    int group = 0;
    while (written < lines) {
        switch (written % 40) {
        case 0:
            text += "\n[group" + QByteArray::number(group++) + "]\n";
            written += 2;
            break;
        case 7:
            text += "# the speed limit of the drive in m/s\n";
            ++written;
            break;
        case 13:
            text += "#@web selection slow medium fast\n";
            ++written;
            break;
        default:
            text += "key" + QByteArray::number(written) + "=value " + QByteArray::number(written * 7) + "\n";
            ++written;
            break;
        }
    }
    return text;
}

struct Fixture
{
    explicit Fixture(int lines)
        : content(generate(lines))
    {
        path = dir.filePath("bench.conf");
        QFile file(path);
        file.open(QIODevice::WriteOnly);
        file.write(content);
    }
    QTemporaryDir dir;
    QString path;
    QByteArray content;
};

void BM_Read(benchmark::State& state)
{
    Fixture fixture(int(state.range(0)));
    ConfigFile config;
    for (auto _ : state) {
        if (!config.read(fixture.path)) {
            state.SkipWithError("read failed");
            break;
        }
        benchmark::DoNotOptimize(config.values.size());
    }
    state.SetBytesProcessed(state.iterations() * fixture.content.size());
    state.counters["keys"] = double(config.values.size());
}

void BM_Rewrite(benchmark::State& state)
{
    Fixture fixture(int(state.range(0)));
    QByteArray output;
    output.reserve(fixture.content.size() + 1024);
    int turn = 0;
    for (auto _ : state) {
        QBuffer source(&fixture.content);
        source.open(QIODevice::ReadOnly);
        output.clear();
        QBuffer destination(&output);
        destination.open(QIODevice::WriteOnly);
        QTextStream in(&source);
        QTextStream out(&destination);
        // Replace every tenth key so that both paths of the writer are taken.
        ++turn;
        const RewriteResult result = rewriteValues(
            in, out, [turn](const QString& fullKey, const QString&) -> std::optional<QString> {
                if (fullKey.endsWith(QLatin1Char('0'))) {
                    return QString::number(turn);
                }
                return std::nullopt;
            });
        out.flush();
        benchmark::DoNotOptimize(result.expected.size());
    }
    state.SetBytesProcessed(state.iterations() * fixture.content.size());
}

} // namespace

BENCHMARK(BM_Read)->Arg(100)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Rewrite)->Arg(100)->Arg(100000)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
