/*
 * Each start builds a FakeSpeechTask from the options and handler, lists it in fileTasks or
 * liveTasks, and then calls onStart. The test drives results later through the report calls, which
 * run the stored handler on whatever thread calls them. Appended buffers can come from another
 * thread and are guarded by a mutex. The end and cancel counts are atomic.
 */
#include "support/FakeSystemSpeechRecognizer.h"

#include <QFile>

namespace quill::test {

FakeSpeechTask::FakeSpeechTask(SpeechRecognitionOptions options_, SpeechResultHandler handler)
    : options(std::move(options_))
    , m_handler(std::move(handler))
{
}

void FakeSpeechTask::appendAudioBuffer(const AudioBuffer &buffer)
{
    // appendAudioBuffer and appendedBuffers may run on different threads, so both take the same
    // mutex.
    const std::lock_guard lock(m_mutex);
    m_buffers.append(buffer);
}

void FakeSpeechTask::endAudio() { ++m_endAudioCount; }

void FakeSpeechTask::cancel() { ++m_cancelCount; }

QList<AudioBuffer> FakeSpeechTask::appendedBuffers() const
{
    const std::lock_guard lock(m_mutex);
    // A copy is taken under the lock, so the caller can iterate over it without holding the mutex.
    return m_buffers;
}

void FakeSpeechTask::report(const std::optional<SpeechRecognitionResult> &result, std::exception_ptr error)
{
    // A task made with an empty handler quietly drops every report.
    if (m_handler)
        m_handler(result, std::move(error));
}

// reportPartial and reportFinal differ only in the first field, false versus true, and only the
// final report carries segment confidences.
void FakeSpeechTask::reportPartial(const QString &text) { report(SpeechRecognitionResult {false, text, {}}, nullptr); }

void FakeSpeechTask::reportFinal(const QString &text, QList<double> segmentConfidences)
{
    report(SpeechRecognitionResult {true, text, std::move(segmentConfidences)}, nullptr);
}

void FakeSpeechTask::reportError(const QString &description)
{
    report(std::nullopt, std::make_exception_ptr(SpeechRecognitionError(description)));
}

// The handler receives no result and a null error pointer.
void FakeSpeechTask::reportNothing() { report(std::nullopt, nullptr); }

QCoro::Task<SpeechAuthorizationStatus> FakeSystemSpeechRecognizer::requestAuthorization()
{
    ++authorizationRequests;
    co_return authorizationAnswer;
}

std::shared_ptr<SpeechRecognitionTask> FakeSystemSpeechRecognizer::recognizeFile(const QString &path,
                                                                                 SpeechRecognitionOptions options,
                                                                                 SpeechResultHandler handler)
{
    auto task = std::make_shared<FakeSpeechTask>(std::move(options), std::move(handler));
    task->path = path;
    // Bytes and permissions are captured at start, so later changes to the file, or its deletion,
    // do not alter what was recorded; a file that cannot be opened leaves fileBytes empty.
    QFile file(path);
    if (file.open(QIODevice::ReadOnly))
        task->fileBytes = file.readAll();
    task->filePermissions = QFile::permissions(path);
    // The task is listed before onStart runs, so a callback that reports at once already finds it
    // in fileTasks.
    fileTasks.append(task);
    if (onStart)
        onStart(*task);
    return task;
}

std::shared_ptr<LiveSpeechRecognitionTask>
FakeSystemSpeechRecognizer::startLiveRecognition(SpeechRecognitionOptions options, SpeechResultHandler handler)
{
    auto task = std::make_shared<FakeSpeechTask>(std::move(options), std::move(handler));
    liveTasks.append(task);
    if (onStart)
        onStart(*task);
    return task;
}

} // namespace quill::test
