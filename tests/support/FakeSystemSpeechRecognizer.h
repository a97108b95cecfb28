// A scripted system speech recognizer. Authorization and availability are set by the test;
// every recognition is recorded (its options, the file's bytes and permissions as they were
// when it started, the buffers appended, whether audio ended and whether it was cancelled),
// and the test reports results and errors through it, from whichever thread it likes.
#pragma once

#include "platform/SystemSpeechRecognizer.h"

#include <QFileDevice>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace quill::test {

class FakeSpeechTask final : public LiveSpeechRecognitionTask
{
public:
    FakeSpeechTask(SpeechRecognitionOptions options, SpeechResultHandler handler);

    // What the recognizer was asked.
    const SpeechRecognitionOptions options;
    QString path; // for a file recognition
    QByteArray fileBytes; // read when it started
    QFileDevice::Permissions filePermissions;

    void appendAudioBuffer(const AudioBuffer &buffer) override;
    void endAudio() override;
    void cancel() override;

    QList<AudioBuffer> appendedBuffers() const;
    int endAudioCount() const { return m_endAudioCount.load(); }
    int cancelCount() const { return m_cancelCount.load(); }

    // Reports to the handler on the calling thread, as the recognizer would on its own.
    void reportPartial(const QString &text);
    void reportFinal(const QString &text, QList<double> segmentConfidences = {});
    void reportError(const QString &description);
    void reportNothing(); // neither result nor error

private:
    void report(const std::optional<SpeechRecognitionResult> &result, std::exception_ptr error);

    const SpeechResultHandler m_handler;
    mutable std::mutex m_mutex;
    QList<AudioBuffer> m_buffers;
    std::atomic_int m_endAudioCount = 0;
    std::atomic_int m_cancelCount = 0;
};

class FakeSystemSpeechRecognizer final : public SystemSpeechRecognizer
{
public:
    // The script.
    SpeechAuthorizationStatus authorizationAnswer = SpeechAuthorizationStatus::authorized;
    bool available = true;
    // Given when not available.
    QString unavailableDescription = QStringLiteral("The fake recognizer is unavailable.");
    // Called as each recognition starts, after it was recorded; may report at once.
    std::function<void(FakeSpeechTask &task)> onStart;

    // What happened.
    int authorizationRequests = 0;
    QList<std::shared_ptr<FakeSpeechTask>> fileTasks;
    QList<std::shared_ptr<FakeSpeechTask>> liveTasks;

    QCoro::Task<SpeechAuthorizationStatus> requestAuthorization() override;
    bool isAvailable() const override { return available; }
    QString unavailabilityDescription() const override { return available ? QString() : unavailableDescription; }
    std::shared_ptr<SpeechRecognitionTask> recognizeFile(const QString &path, SpeechRecognitionOptions options,
                                                         SpeechResultHandler handler) override;
    std::shared_ptr<LiveSpeechRecognitionTask> startLiveRecognition(SpeechRecognitionOptions options,
                                                                    SpeechResultHandler handler) override;
};

} // namespace quill::test
