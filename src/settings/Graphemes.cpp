#include "settings/Graphemes.h"

#include <QTextBoundaryFinder>

#include <array>

namespace quill {

namespace {

// Short texts (stream tails, triggers) get their break attributes on the stack; longer ones
// make the finder allocate.
class GraphemeFinder
{
public:
    explicit GraphemeFinder(QStringView text)
        : m_finder(QTextBoundaryFinder::Grapheme, text, m_attributes.data(), qsizetype(m_attributes.size()))
    {
    }

    QTextBoundaryFinder &operator*() { return m_finder; }
    QTextBoundaryFinder *operator->() { return &m_finder; }

private:
    std::array<unsigned char, 256> m_attributes {};
    QTextBoundaryFinder m_finder;
};

} // namespace

qsizetype graphemeCount(QStringView text)
{
    if (text.isEmpty())
        return 0;
    GraphemeFinder finder(text);
    qsizetype count = 0;
    while (finder->toNextBoundary() != -1)
        ++count;
    return count;
}

QStringView graphemePrefix(QStringView text, qsizetype count)
{
    if (count <= 0)
        return text.first(0);
    if (text.size() <= count)
        return text; // never more characters than UTF-16 units
    GraphemeFinder finder(text);
    qsizetype end = 0;
    for (qsizetype i = 0; i < count; ++i) {
        end = finder->toNextBoundary();
        if (end == -1)
            return text;
    }
    return text.first(end);
}

qsizetype graphemeSuffixStart(QStringView text, qsizetype count)
{
    if (text.size() <= count)
        return 0;
    GraphemeFinder finder(text);
    finder->toEnd();
    qsizetype start = text.size();
    for (qsizetype i = 0; i < count && start > 0; ++i)
        start = finder->toPreviousBoundary();
    return start < 0 ? 0 : start;
}

bool isGraphemeBoundary(QStringView text, qsizetype position)
{
    if (position <= 0 || position >= text.size())
        return true;
    // A break depends on the code points next to it (regional-indicator pairs aside), so a small
    // window keeps this cheap inside long texts.
    const qsizetype from = std::max<qsizetype>(0, position - 8);
    const qsizetype to = std::min<qsizetype>(text.size(), position + 8);
    GraphemeFinder finder(text.sliced(from, to - from));
    finder->setPosition(position - from);
    return finder->isAtBoundary();
}

} // namespace quill
