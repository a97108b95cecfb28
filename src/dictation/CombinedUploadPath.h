// A backend dictation whose recording goes out in one upload (the WebSocket never became
// ready, or failed): the form, the answer's events, and the fall-backs when it fails, the
// separate rewrite of a received transcript or the separate transcription of the recording.
// Also what the upload and the WebSocket's session start both send.
#pragma once

#include "service/CombinedDictationError.h"
#include "service/DesktopContext.h"
#include "settings/AppContext.h"
#include "settings/SettingsEnums.h"

#include <QByteArray>
#include <QCoroTask>
#include <QList>
#include <QMap>
#include <QString>

#include <memory>
#include <optional>

namespace quill {

class DictationSessionControllerImpl;
struct CombinedStream;

class CombinedUploadPath
{
public:
    // Returns when the upload or the separate flow it began has returned; handlers of the
    // upload may still be waiting to run.
    static QCoro::Task<> processCombinedDictation(std::shared_ptr<DictationSessionControllerImpl> controller,
                                                  QList<float> samples);
    // The whole recording through this application's transcription service, without hints.
    static QCoro::Task<> fallbackToSeparateFlow(std::shared_ptr<DictationSessionControllerImpl> controller,
                                                QList<float> samples);
    // One {"trigger": ...} per enabled snippet, in the store's order; none when snippets are off
    // or none qualifies.
    static std::optional<QList<QMap<QString, QString>>>
    buildSnippetTriggers(const DictationSessionControllerImpl &controller);
    static std::optional<QByteArray> createWAVData(const QList<float> &samples);

    // The dictation's choices as they stand now.
    static QString personaId(const DictationSessionControllerImpl &controller);
    static std::optional<QString> firstKnowledgeCardId(const DictationSessionControllerImpl &controller);
    static DictationRewriteMode currentRewriteMode(const DictationSessionControllerImpl &controller);
    static DesktopContext desktopContext(const DictationSessionControllerImpl &controller,
                                         const std::optional<AppContext> &context);
    // The context task's value, or a collection made now when there is no task.
    static QCoro::Task<std::optional<AppContext>>
    awaitContext(std::shared_ptr<DictationSessionControllerImpl> controller);

private:
    static QCoro::Task<> storeTranscript(std::shared_ptr<DictationSessionControllerImpl> controller,
                                         QString transcript);
    static QCoro::Task<> handleError(std::shared_ptr<DictationSessionControllerImpl> controller,
                                     std::shared_ptr<CombinedStream> stream, CombinedDictationError error);
};

} // namespace quill
