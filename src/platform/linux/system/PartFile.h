// A download's unfinished file, written through a descriptor of its own. It is opened without
// following a link and kept only while it is a regular file of ours, so a link planted at its name
// is never written through, nor a FIFO waited on; it is removed by its name, never through what a
// link there would point at. What fails goes to the owner's `Fail`, which throws the owner's error.
#pragma once

#include <QByteArray>
#include <QString>

#include <functional>

namespace quill {

class PartFile
{
public:
    enum class Mode {
        create, // a new file only: fails when anything is at the name
        truncate,
        append,
    };
    enum class Problem {
        open, // reason: the system's
        notOurs, // something else than a regular file of ours is at the name
        write, // reason: the system's
    };
    // Must throw: what a failed call does is the owner's to say.
    using Fail = std::function<void(Problem problem, const QString &path, const QString &reason)>;

    PartFile(QString path, Fail fail);
    ~PartFile();
    PartFile(const PartFile &) = delete;
    PartFile &operator=(const PartFile &) = delete;

    const QString &path() const { return m_path; }

    void open(Mode mode);
    void write(const QByteArray &bytes);
    void close();
    void discard();

    // A descriptor of the file at `path` opened with `flags` as the part is, or -1 with the
    // problem and the system's reason.
    static int openOwnFile(const QString &path, int flags, Problem &problem, QString &reason);

private:
    [[noreturn]] void failWith(Problem problem, const QString &reason) const;

    QString m_path;
    Fail m_fail;
    int m_fd = -1;
};

} // namespace quill
