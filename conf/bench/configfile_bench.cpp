// Throughput of the configuration file reader and rewriter on generated files
// of 100 and 100,000 lines. Run build/bin/conf_bench; the bytes_per_second
// column is the figure to watch, and it should be about the same for both
// sizes of one shape (cost grows linearly with the file).
#include "configfile.h"

#include <QBuffer>
#include <QFile>
#include <QTemporaryDir>
#include <QTextStream>

#include <benchmark/benchmark.h>

namespace {

// Two shapes of generated file:
// - dense: almost only short key lines ("key123=value 861", about 20 bytes
//   a line), the worst case per byte, since each key costs two strings and
//   a map node whatever its length;
// - typical: laid out like the robot's own files, every key with a line of
//   description, every third one annotated, path-like values, groups of ten
//   keys separated by blank lines, a restart block at the top.
QByteArray generate(int lines, bool dense)
{
    QByteArray text;
    text.reserve(lines * 48);
    text += "#@restart command begin\n#@name drived\n#@cmd systemctl restart drived\n";
    int written = 3;
    int group = 0;
    int key = 0;
    while (written < lines) {
        if (dense) {
            if (written % 40 == 0) {
                text += "\n[group" + QByteArray::number(group++) + "]\n";
                written += 2;
            } else if (written % 40 == 7) {
                text += "# the speed limit of the drive in m/s\n";
                ++written;
            } else if (written % 40 == 13) {
                text += "#@web selection slow medium fast\n";
                ++written;
            } else {
                text += "key" + QByteArray::number(written) + "=value " + QByteArray::number(written * 7) + "\n";
                ++written;
            }
            continue;
        }
        if (key % 10 == 0) {
            text += "\n[Group" + QByteArray::number(group++) + "]\n";
            written += 2;
        }
        text += "# Setting " + QByteArray::number(key) + ": what it controls and its unit\n";
        ++written;
        if (key % 3 == 0) {
            text += "#@web selection low medium high\n";
            ++written;
        }
        text += "setting" + QByteArray::number(key) + "=/usr/local/share/kestro/data/file" +
                QByteArray::number(key) + ".dat\n";
        ++written;
        ++key;
    }
    return text;
}

struct Fixture
{
    Fixture(int lines, bool dense)
        : content(generate(lines, dense))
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
    Fixture fixture(int(state.range(0)), state.range(1) != 0);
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
    Fixture fixture(int(state.range(0)), state.range(1) != 0);
    QByteArray output;
    output.reserve(fixture.content.size() + 1024);
    int turn = 0;
    for (auto _ : state) {
        QBuffer source(&fixture.content);
        source.open(QIODevice::ReadOnly);
        output.resize(0);  // keeps the capacity reserved above
        QBuffer destination(&output);
        destination.open(QIODevice::WriteOnly);
        // Replace every tenth key so that both paths of the writer are taken.
        ++turn;
        const RewriteResult result = rewriteValues(
            source, destination, [turn](const QString& fullKey, const QString&) -> std::optional<QString> {
                if (fullKey.endsWith(QLatin1Char('0'))) {
                    return QString::number(turn);
                }
                return std::nullopt;
            });
        benchmark::DoNotOptimize(result.expected.size());
    }
    state.SetBytesProcessed(state.iterations() * fixture.content.size());
}

} // namespace

// Arguments: number of lines, dense (1) or typical (0) file.
BENCHMARK(BM_Read)
    ->ArgNames({"lines", "dense"})
    ->ArgsProduct({{100, 100000}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Rewrite)
    ->ArgNames({"lines", "dense"})
    ->ArgsProduct({{100, 100000}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
