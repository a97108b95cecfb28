// A 1280x800 screen of text recognised by the context helper's recognition, in this process:
// with one engine and with the pool (aim: under 250 ms), and the layout pass alone, which every
// call makes once before the lines are shared out. Engines are made before timing.
#include "helper/TextRecognition.h"

#include <benchmark/benchmark.h>

#include <QElapsedTimer>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>

#include <tesseract/baseapi.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include <unistd.h>

namespace {

const QString page
    = QStringLiteral("The quick brown fox jumps over the lazy dog while the committee reviews the quarterly budget. "
                     "Please send the revised proposal to Margaret before Thursday afternoon, including the figures "
                     "for shipping, storage and insurance. Meeting notes: discuss hiring plans, office move and the "
                     "new travel policy.");

QImage screenOfText()
{
    QImage screen(1280, 800, QImage::Format_RGB32);
    screen.fill(Qt::white);
    QPainter painter(&screen);
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(15);
    painter.setFont(font);
    painter.setPen(Qt::black);
    painter.drawText(QRect(20, 20, 1240, 760), Qt::TextWordWrap, (page + QLatin1Char(' ')).repeated(8));
    return screen;
}

void recognition(benchmark::State &state)
{
    const int engines = int(state.range(0));
    const QImage screen = screenOfText();
    quill::helper::TextRecognition recognition;
    // The first call makes the engines, one after another; it is not timed with the others.
    QElapsedTimer first;
    first.start();
    const auto warm = recognition.recognize(screen, engines);
    std::printf("first recognition with %d engine(s), the engines made in it: %lld ms\n", engines,
                static_cast<long long>(first.elapsed()));
    if (!warm || warm->isEmpty()) {
        state.SkipWithError("no text recognised");
        return;
    }
    for (auto _ : state) {
        const auto pieces = recognition.recognize(screen, engines);
        benchmark::DoNotOptimize(pieces);
    }
    state.counters["lines"] = double(warm->size());
    state.counters["threads"] = double(std::min(engines, int(std::thread::hardware_concurrency())));
}
BENCHMARK(recognition)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

void layoutOnly(benchmark::State &state)
{
    const QImage gray = screenOfText().convertToFormat(QImage::Format_Grayscale8);
    tesseract::TessBaseAPI layout;
    layout.InitForAnalysePage();
    layout.SetPageSegMode(tesseract::PSM_AUTO);
    int lines = 0;
    for (auto _ : state) {
        layout.SetImage(gray.constBits(), gray.width(), gray.height(), 1, int(gray.bytesPerLine()));
        tesseract::PageIterator *it = layout.AnalyseLayout();
        lines = 0;
        if (it) {
            do {
                ++lines;
            } while (it->Next(tesseract::RIL_TEXTLINE));
        }
        delete it;
        layout.Clear();
    }
    state.counters["lines"] = lines;
    layout.End();
}
BENCHMARK(layoutOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// The same page read whole by one engine, for comparison with the line-by-line single engine.
void wholePageOneEngine(benchmark::State &state)
{
    const QImage gray = screenOfText().convertToFormat(QImage::Format_Grayscale8);
    tesseract::TessBaseAPI engine;
    if (engine.Init(nullptr, "eng", tesseract::OEM_LSTM_ONLY) != 0) {
        state.SkipWithError("no engine");
        return;
    }
    engine.SetVariable("tessedit_do_invert", "0");
    engine.SetPageSegMode(tesseract::PSM_AUTO);
    for (auto _ : state) {
        engine.SetImage(gray.constBits(), gray.width(), gray.height(), 1, int(gray.bytesPerLine()));
        delete[] engine.GetUTF8Text();
        engine.Clear();
    }
    engine.End();
}
BENCHMARK(wholePageOneEngine)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

} // namespace

int main(int argc, char **argv)
{
    // As the application starts the helper: OpenMP reads its limit when it loads, so the
    // setting needs a fresh start of this program.
    if (!std::getenv("OMP_THREAD_LIMIT")) {
        setenv("OMP_THREAD_LIMIT", "1", 1);
        execv("/proc/self/exe", argv);
        std::perror("execv");
        return 1;
    }
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
