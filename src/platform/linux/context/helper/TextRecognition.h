// Text in an image with Tesseract: the layout found once, then each line recognised by a pool of
// engines (one thread each, made when first needed and kept). Thread-confined to its caller.
#pragma once

#include <QImage>
#include <QJsonArray>

#include <memory>
#include <optional>
#include <vector>

namespace tesseract {
class TessBaseAPI;
}

namespace quill::helper {

class TextRecognition
{
public:
    static constexpr int maxEngines = 8;

    TextRecognition();
    ~TextRecognition();

    // The lines found: [{"text", "x", "y", "w", "h"}] in fractions of the image, y from the top.
    // Absent when Tesseract can't be started.
    std::optional<QJsonArray> recognize(QImage image, int engines = maxEngines);

private:
    std::unique_ptr<tesseract::TessBaseAPI> m_layout;
    bool m_layoutReady = false;
    std::vector<std::unique_ptr<tesseract::TessBaseAPI>> m_engines;
};

} // namespace quill::helper
