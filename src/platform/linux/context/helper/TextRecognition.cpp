#include "TextRecognition.h"

#include <QJsonObject>
#include <QRect>
#include <QString>

#include <tesseract/baseapi.h>

#include <algorithm>
#include <atomic>
#include <thread>

namespace quill::helper {

namespace {

// Lines shorter than this (in pixels; 9 pt at 96 dpi) are read at twice their size.
constexpr int smallTextHeight = 12;

bool initEngine(tesseract::TessBaseAPI &engine)
{
    // Debian's English model is LSTM-only.
    if (engine.Init(nullptr, "eng", tesseract::OEM_LSTM_ONLY) != 0)
        return false;
    // The page is inverted to dark text on light already; Tesseract's own guess costs a second pass.
    engine.SetVariable("tessedit_do_invert", "0");
    // The layout pass found the line already: finding it again in the clip cost about a sixth
    // of each line's time.
    engine.SetPageSegMode(tesseract::PSM_RAW_LINE);
    return true;
}

struct Line
{
    QRect box;
    QString text;
};

} // namespace

TextRecognition::TextRecognition()
    : m_layout(std::make_unique<tesseract::TessBaseAPI>())
{
}

TextRecognition::~TextRecognition()
{
    for (auto &engine : m_engines)
        engine->End();
    m_layout->End();
}

std::optional<QJsonArray> TextRecognition::recognize(QImage image, int engines)
{
    if (image.isNull())
        return std::nullopt;
    QImage gray = image.convertToFormat(QImage::Format_Grayscale8);
    // Light text on a dark ground is turned into dark on light.
    qint64 sum = 0;
    for (int y = 0; y < gray.height(); ++y) {
        const uchar *row = gray.constScanLine(y);
        for (int x = 0; x < gray.width(); ++x)
            sum += row[x];
    }
    if (sum < qint64(128) * gray.width() * gray.height())
        gray.invertPixels();

    if (!m_layoutReady) {
        m_layout->InitForAnalysePage();
        m_layoutReady = true;
    }
    m_layout->SetPageSegMode(tesseract::PSM_AUTO);
    m_layout->SetImage(gray.constBits(), gray.width(), gray.height(), 1, int(gray.bytesPerLine()));
    std::vector<Line> lines;
    if (tesseract::PageIterator *it = m_layout->AnalyseLayout()) {
        if (!it->Empty(tesseract::RIL_TEXTLINE)) {
            do {
                int left = 0, top = 0, right = 0, bottom = 0;
                if (it->BoundingBox(tesseract::RIL_TEXTLINE, &left, &top, &right, &bottom) && right > left
                    && bottom > top)
                    lines.push_back({QRect(QPoint(left, top), QPoint(right - 1, bottom - 1)), {}});
            } while (it->Next(tesseract::RIL_TEXTLINE));
        }
        delete it;
    }
    m_layout->Clear();

    const int wanted
        = std::clamp(std::min(engines, int(std::max(1u, std::thread::hardware_concurrency()))), 1, maxEngines);
    const int count = std::min(wanted, int(std::max<size_t>(lines.size(), 1)));
    while (int(m_engines.size()) < count) {
        auto engine = std::make_unique<tesseract::TessBaseAPI>();
        if (!initEngine(*engine))
            return std::nullopt;
        m_engines.push_back(std::move(engine));
    }

    std::atomic<size_t> next {0};
    const auto work = [&](tesseract::TessBaseAPI &engine) {
        for (size_t i = next++; i < lines.size(); i = next++) {
            Line &line = lines[i];
            // A little margin around the line, and small text at twice its size.
            QImage clip = gray.copy(line.box.adjusted(-3, -3, 3, 3).intersected(gray.rect()));
            if (line.box.height() < smallTextHeight)
                clip = clip.scaled(clip.size() * 2, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
            engine.SetImage(clip.constBits(), clip.width(), clip.height(), 1, int(clip.bytesPerLine()));
            char *text = engine.GetUTF8Text();
            line.text = QString::fromUtf8(text).trimmed();
            delete[] text;
            engine.Clear();
        }
    };
    std::vector<std::thread> threads;
    for (int i = 1; i < count; ++i)
        threads.emplace_back(work, std::ref(*m_engines[size_t(i)]));
    work(*m_engines[0]);
    for (auto &thread : threads)
        thread.join();

    QJsonArray pieces;
    const double width = gray.width();
    const double height = gray.height();
    for (const Line &line : lines) {
        if (line.text.isEmpty())
            continue;
        pieces.append(QJsonObject {{QStringLiteral("text"), line.text},
                                   {QStringLiteral("x"), line.box.x() / width},
                                   {QStringLiteral("y"), line.box.y() / height},
                                   {QStringLiteral("w"), line.box.width() / width},
                                   {QStringLiteral("h"), line.box.height() / height}});
    }
    return pieces;
}

} // namespace quill::helper
